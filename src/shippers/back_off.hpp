#pragma once
// How long a sink waits before it tries its peer again after a failure
// (cannot connect, peer unavailable, overloaded or hung): 250 ms after the
// first, doubling up to 5 s, back to none after a success. The ceiling is
// short so that a sink resumes within seconds of its peer's return; a try
// while the peer is away costs one small request and no queued attempt.
// Not thread-safe: the owner guards it.

#include "runtime/clock.hpp"

#include <algorithm>
#include <chrono>

namespace qf::shippers {

// How long one delivery may wait for its peer before the peer counts as
// away (hung as much as refusing): one batch interval, but no less than a
// few seconds, so a slow peer is not taken for a dead one.
inline constexpr std::chrono::milliseconds kLeastStallLimit{5'000};
inline std::chrono::milliseconds stall_limit(std::chrono::milliseconds batch_interval) {
  return std::max(batch_interval, kLeastStallLimit);
}

class BackOff {
 public:
  using Duration = runtime::Clock::duration;
  using TimePoint = runtime::Clock::time_point;

  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMostDelay{5'000};

  // True while a failure's delay has not passed.
  bool waiting(TimePoint now) const { return delay_ > Duration::zero() && now < resume_at_; }
  // One more failure: the delay grows and runs from `now`.
  void fail(TimePoint now) {
    delay_ = delay_ == Duration::zero() ? Duration(kFirstDelay) : std::min<Duration>(delay_ * 2, kMostDelay);
    resume_at_ = now + delay_;
  }
  // A success: the next failure starts from the first delay again.
  void reset() { delay_ = Duration::zero(); }

  Duration delay() const { return delay_; }
  TimePoint resume_at() const { return resume_at_; }

 private:
  Duration delay_ = Duration::zero();
  TimePoint resume_at_{};
};

}  // namespace qf::shippers
