/*
 * Settles each event by arithmetic on one stored time per bucket, against a tolerance fixed at
 * construction.
 */
#include "transformers/common/gcra.hpp"

#include <algorithm>

namespace qf::transformers {

Gcra::Gcra(Nanos interval, std::uint64_t burst) noexcept
    : interval_(std::max<Nanos>(interval, 1)),
      burst_(std::clamp<std::uint64_t>(burst, 1, kMaxBurst)),
      tolerance_(interval_ * static_cast<Nanos>(burst_ - 1)) {}

Gcra::Gcra(Clock::duration interval, std::uint64_t burst) noexcept
    : Gcra(static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count()), burst) {}

Gcra Gcra::from_millis(std::uint64_t interval_ms, std::uint64_t burst) noexcept {
  return Gcra(static_cast<Nanos>(interval_ms) * 1'000'000, burst);
}

bool Gcra::try_take(Bucket& bucket, Clock::time_point now) const noexcept {
  const Nanos t = nanos(now);
  // Refused while the TAT lies more than the tolerance ahead of now.
  if (bucket.tat - t > tolerance_) return false;
  // The max keeps idle time from adding allowance beyond a full bucket. With interval 10 and burst
  // 3, events at 0 move tat to 10, 20, 30; a fourth is refused, as 30 exceeds 20.
  bucket.tat = std::max(bucket.tat, t) + interval_;
  return true;
}

}  // namespace qf::transformers
