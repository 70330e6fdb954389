#pragma once
// One sink's cycle: what its task takes from its lane before it delivers.

#include "config/common/rate_limit.hpp"
#include "runtime/clock.hpp"
#include "runtime/stop.hpp"
#include "runtime/task.hpp"
#include "shippers/sink_lane.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace qf::log {
class Logger;
}

namespace qf::shippers {

// The first items of a cycle: at most `max_events` from `rx` appended to
// `gathering`. The wait ends with items (`count`; 0 once the lane is closed
// and empty), when a drain begins, or (`waited`) once `wait` has passed or
// `interrupt` is stopped (a drain may have begun meanwhile): a sink whose
// peer is away asks for a probe then, or looks again. `wait` and
// `interrupt` are not given together.
struct LaneWait {
  enum class Ended { items, drained, waited } ended = Ended::items;
  size_t count = 0;
};
runtime::Task<LaneWait> next_items(runtime::Receiver<SinkItem>& rx, std::vector<SinkItem>& gathering,
                                   size_t max_events, const runtime::TimeSource& clock, runtime::StopToken drain,
                                   std::optional<runtime::Clock::duration> wait,
                                   runtime::StopToken interrupt = {});

// Takes more from `rx` into `gathering` (which holds the cycle's first
// items) until it holds `max_events` events or `batch_max_bytes` bytes, or
// `batch_interval` has passed since the call, or a drain begins. With a
// `stamp`, each item taken gets the stamp (see stamp_taken) first.
struct CycleStamp {
  log::Logger* logger = nullptr;
  std::string_view key;
};
// What an item counts toward `batch_max_bytes`, called once per item in
// gathering order: by default its JSON length. A sink that sends the JSON
// text can write it here once and keep it for the send.
using ItemBytes = std::function<uint64_t(const SinkItem&)>;
runtime::Task<void> gather_cycle(runtime::Receiver<SinkItem>& rx, std::vector<SinkItem>& gathering,
                                 const config::RateLimitConfig& limits, const runtime::TimeSource& clock,
                                 runtime::StopToken drain, size_t max_events, CycleStamp stamp = {},
                                 ItemBytes item_bytes = {});

// While debug logging is on for `logger`, each item from `from` on gets
// `key` = the current UTC time in its `extra`, on its own copy of the event
// (other sinks and the queue share the event).
void stamp_taken(std::vector<SinkItem>& items, size_t from, const CycleStamp& stamp,
                 const runtime::TimeSource& clock);

}  // namespace qf::shippers
