#pragma once
// The ingestion rule's alert throttle: per bucket, the time of the last
// alert sent, shared by all input tasks of one rule and kept across stop
// and start.
//
// Buckets come from event fields, so their number is capped. An entry at
// least one window old decides nothing any more (the next match is sent
// either way), so such entries go first, from the old end a few at a time
// as new buckets arrive; a full map then drops its least recently used
// bucket. No decision sweeps the whole map.

#include "runtime/clock.hpp"
#include "transformers/common/bounded_cache.hpp"
#include "transformers/common/keyed_hash.hpp"
#include "transformers/common/rate_limited_log.hpp"
#include "vrl/value.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qf::transformers::ingestion_rule {

using runtime::Clock;

// The bucket of an event value: "null" without `group_by`; otherwise the
// value reached by looking up each '.'-separated piece of `group_by` in
// turn, rendered as text ("null" when a piece is missing or the value on
// the way is not an object).
std::string alert_bucket(const vrl::Value& event, std::string_view group_by);
std::string alert_bucket(const vrl::Value& event, const std::optional<std::string>& group_by);

class AlertThrottle {
 public:
  explicit AlertThrottle(std::size_t max_buckets);

  // Whether a match of `bucket` at `now` raises an alert: the first of a
  // bucket, or the first at least `window` after the last alert sent. A
  // match that raises one becomes the bucket's last alert.
  bool admit(const std::string& bucket, Clock::time_point now, Clock::duration window);

  void clear();
  std::size_t size() const;
  // Buckets still inside their window dropped because the map was full: in
  // all, and since the last take. Any thread, no lock.
  std::uint64_t evicted_live() const { return evicted_.total(); }
  std::uint64_t take_evicted() { return evicted_.take(); }

 private:
  mutable std::mutex mu_;
  BoundedCache<std::uint64_t, Clock::time_point, PrehashedKey> last_alert_;
  LossTally evicted_;
};

}  // namespace qf::transformers::ingestion_rule
