#pragma once
// How long a sink waits before it tries its peer again after a failure
// (cannot connect, peer unavailable or overloaded): 250 ms after the first,
// doubling up to 30 s, back to none after a success. Not thread-safe: the
// owner guards it.

#include "runtime/clock.hpp"

#include <algorithm>
#include <chrono>

namespace qf::shippers {

class BackOff {
 public:
  using Duration = runtime::Clock::duration;
  using TimePoint = runtime::Clock::time_point;

  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMostDelay{30'000};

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
