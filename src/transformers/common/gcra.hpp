#pragma once
// The generic cell rate algorithm: a rate limiter whose whole state per
// bucket is one time point.
//
// A bucket lets through a burst of up to `burst` events at once, then one
// event per `interval`. Seen as a bucket of allowance: it starts full with
// `burst` events, each event let through uses one, it refills continuously
// at one event per interval up to `burst`, and an event that finds less than
// one event of allowance is refused and uses nothing. The state is the
// theoretical arrival time (TAT): the time at which the bucket would be full
// again. Times are kept as 128-bit nanosecond counts, so that no setting
// (an interval of 2^64 ms, a burst of 2^32) can overflow or wrap them.

#include "runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

namespace qf::transformers {

class Gcra {
 public:
  using Clock = runtime::Clock;
  __extension__ using Nanos = __int128;
  // The burst is a 32-bit count; larger settings saturate to this.
  static constexpr std::uint64_t kMaxBurst = std::numeric_limits<std::uint32_t>::max();

  struct Bucket {
    // Nanoseconds on the steady clock at and after which the bucket is
    // full. A new bucket is full at once.
    Nanos tat = std::numeric_limits<std::int64_t>::min();
  };

  // `interval` below 1 ns counts as 1 ns (a caller with a zero window does
  // not limit at all); `burst` 0 counts as 1, above kMaxBurst as kMaxBurst.
  Gcra(Clock::duration interval, std::uint64_t burst) noexcept;
  // An interval of whole milliseconds; 0 counts as 1 ns as above.
  static Gcra from_millis(std::uint64_t interval_ms, std::uint64_t burst) noexcept;

  // Whether one event may pass at `now`; when it may, it uses one event of
  // the bucket's allowance.
  bool try_take(Bucket& bucket, Clock::time_point now) const noexcept;
  // Whether the bucket is full at `now`: forgetting it then changes nothing,
  // as a new bucket starts full.
  bool is_full(const Bucket& bucket, Clock::time_point now) const noexcept { return bucket.tat <= nanos(now); }

  Nanos interval_nanos() const noexcept { return interval_; }
  std::uint64_t burst() const noexcept { return burst_; }

 private:
  Gcra(Nanos interval, std::uint64_t burst) noexcept;
  static Nanos nanos(Clock::time_point t) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  Nanos interval_;
  std::uint64_t burst_;
  // How far ahead of now the TAT may lie for an event to pass:
  // interval * (burst - 1).
  Nanos tolerance_;
};

}  // namespace qf::transformers
