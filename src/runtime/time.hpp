#pragma once
// Sleeping and intervals, on a given clock or on the real one.

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <memory>

namespace qf::runtime {

// On the real clock.
Task<void> sleep_for(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);
// On `clock`; the deadline is taken when the call is made.
Task<void> sleep_for(const TimeSource& clock, Clock::duration d);
Task<void> sleep_until(const TimeSource& clock, Clock::time_point t);

// Ticks every `period`. The first tick completes at once; a tick that is
// late does not cause a burst of catch-up ticks: the next one is scheduled one
// period after the late tick.
class Interval {
 public:
  explicit Interval(Clock::duration period, TimeSourcePtr clock = real_time());
  ~Interval();
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;

  // Waits for the next tick; must be awaited by one task at a time.
  Task<void> tick();
  Clock::duration period() const { return period_; }
  // The next tick comes one full period from now.
  void reset();

 private:
  Clock::duration period_;
  TimeSourcePtr clock_;
  Clock::time_point next_;
  bool first_ = true;
};

}  // namespace qf::runtime
