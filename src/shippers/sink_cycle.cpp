/*
 * Fills one sink's batch from its lane in two steps over the same `gathering` vector: next_items
 * waits for the first items, then gather_cycle tops them up until a limit, the interval or a drain
 * ends the cycle. Each newly taken stretch is stamped before its bytes are counted, so the count
 * includes the stamp.
 */
#include "shippers/sink_cycle.hpp"

#include "inventory/manager.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"

#include <algorithm>
#include <memory>

namespace qf::shippers {

void stamp_taken(std::vector<SinkItem>& items, size_t from, const CycleStamp& stamp,
                 const runtime::TimeSource& clock) {
  if (!stamp.logger || from >= items.size() || !stamp.logger->enabled(log::Level::debug)) return;
  // Read once per call, so items taken together carry the same time.
  const auto at = inventory::utc_stamp(clock.system_now());
  for (size_t i = from; i < items.size(); ++i) {
    auto copy = std::make_shared<types::LogEvent>(*items[i].event);
    inventory::stamp_extra(*copy, stamp.key, at);
    items[i].event = std::move(copy);
  }
}

runtime::Task<LaneWait> next_items(runtime::Receiver<SinkItem>& rx, std::vector<SinkItem>& gathering,
                                   size_t max_events, const runtime::TimeSource& clock, runtime::StopToken drain,
                                   std::optional<runtime::Clock::duration> wait, runtime::StopToken interrupt) {
  auto recv = runtime::until_stopped(drain, rx.recv_many(gathering, max_events));
  // The outer optional is empty when `wait` or `interrupt` ended the receive, the inner one when
  // the drain did. Three items received give 3 inside both; a closed, empty lane gives 0.
  std::optional<std::optional<size_t>> got;
  if (wait) got = co_await runtime::timeout(clock, *wait, std::move(recv));
  else if (interrupt.stop_possible()) got = co_await runtime::until_stopped(std::move(interrupt), std::move(recv));
  else got = co_await std::move(recv);
  if (!got) co_return LaneWait{LaneWait::Ended::waited, 0};
  if (!*got) co_return LaneWait{LaneWait::Ended::drained, 0};
  co_return LaneWait{LaneWait::Ended::items, **got};
}

runtime::Task<void> gather_cycle(runtime::Receiver<SinkItem>& rx, std::vector<SinkItem>& gathering,
                                 const config::RateLimitConfig& limits, const runtime::TimeSource& clock,
                                 runtime::StopToken drain, size_t max_events, CycleStamp stamp,
                                 ItemBytes item_bytes) {
  // A configured 0 counts as 1, since `bytes >= 0` would end the cycle even with nothing gathered.
  const uint64_t max_bytes = std::max<uint64_t>(limits.batch_max_bytes, 1);
  const auto deadline = clock.deadline_after(std::chrono::milliseconds(limits.effective_batch_interval_ms()));
  // Index of the first item not yet stamped and counted; it keeps each item from being handled
  // twice across rounds.
  size_t counted = 0;
  uint64_t bytes = 0;
  for (;;) {
    stamp_taken(gathering, counted, stamp, clock);
    if (item_bytes)
      for (; counted < gathering.size(); ++counted) bytes += item_bytes(gathering[counted]);
    else
      for (; counted < gathering.size(); ++counted) bytes += gathering[counted].event->json_len();
    // Checked only after a whole stretch was added, so the byte limit can be passed: with a limit
    // of 1000, two items of 600 taken together end the cycle at 1200. Going on means there is room
    // for at least one event, so the subtractions below cannot wrap.
    if (gathering.size() >= max_events || bytes >= max_bytes) co_return;
    // Items already in the lane are taken without looking at the clock or the drain; those end the
    // cycle only once the lane has nothing ready.
    if (rx.try_recv_many(gathering, max_events - gathering.size()) == runtime::RecvStatus::ok) continue;
    const auto now = clock.now();
    if (now >= deadline || drain.stop_requested()) co_return;
    auto more = co_await runtime::timeout(
        clock, deadline - now, runtime::until_stopped(drain, rx.recv_many(gathering, max_events - gathering.size())));
    if (!more || !*more || **more == 0) co_return;
  }
}

}  // namespace qf::shippers
