#pragma once
// Sleeping, intervals and deadlines.

#include "runtime/task.hpp"

#include <chrono>
#include <memory>

namespace qf::runtime {

using Clock = std::chrono::steady_clock;

Task<void> sleep_for(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

// Ticks every `period`. The first tick completes at once; a tick that is
// late does not cause a burst of catch-up ticks: the next one is scheduled one
// period after the late tick.
class Interval {
 public:
  explicit Interval(Clock::duration period);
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
  Clock::time_point next_;
  bool first_ = true;
};

}  // namespace qf::runtime
