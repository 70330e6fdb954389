#pragma once
// Where time comes from. Everything that waits or reads the time takes a
// TimeSource, so that tests can drive time by hand (ManualClock) instead of
// waiting for it. Components get theirs in their context struct; real_time()
// is the process-wide default.

#include "runtime/task.hpp"

#include <chrono>
#include <memory>

namespace qf::runtime {

// Intervals, deadlines and windows are measured on the steady clock.
using Clock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  // The steady reading, for intervals and deadlines.
  virtual Clock::time_point now() const = 0;
  // The wall-clock reading, only where a date is stored or compared with
  // another process's (stamps, leases).
  virtual SystemClock::time_point system_now() const = 0;
  // Completes once now() has reached `t`, at once when it already has. The
  // wait is cancelled like any other (an aborted task, a lost timeout race).
  // The returned task needs nothing from this object after it was made.
  virtual Task<void> sleep_until(Clock::time_point t) const = 0;

  // `d` from now, saturating instead of overflowing the clock's range.
  Clock::time_point deadline_after(Clock::duration d) const;
};

using TimeSourcePtr = std::shared_ptr<const TimeSource>;

// The operating system's clocks and the runtime's timers. Never destroyed.
const TimeSourcePtr& real_time();

// `t + d` without overflowing past the ends of the clock's range.
Clock::time_point saturating_add(Clock::time_point t, Clock::duration d);

}  // namespace qf::runtime
