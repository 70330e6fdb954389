/*
 * Turns durations into deadlines on a clock and waits for those; an interval carries its next
 * deadline from one tick to the next.
 */
#include "runtime/time.hpp"

namespace qf::runtime {

Task<void> sleep_until(Clock::time_point t) { return real_time()->sleep_until(t); }

Task<void> sleep_for(Clock::duration d) {
  const TimeSource& clock = *real_time();
  return clock.sleep_until(clock.deadline_after(d));
}

Task<void> sleep_until(const TimeSource& clock, Clock::time_point t) { return clock.sleep_until(t); }

Task<void> sleep_for(const TimeSource& clock, Clock::duration d) {
  return clock.sleep_until(clock.deadline_after(d));
}

Interval::Interval(Clock::duration period, TimeSourcePtr clock)
    : period_(period), clock_(clock ? std::move(clock) : real_time()), next_(clock_->now()) {}
Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;

Task<void> Interval::tick() {
  if (first_) {
    first_ = false;
    // The schedule counts from the first tick, not from construction.
    next_ = saturating_add(clock_->now(), period_);
    co_return;
  }
  co_await clock_->sleep_until(next_);
  auto now = clock_->now();
  next_ = saturating_add(next_, period_);
  // With period 10 and a deadline of 20, waking at 25 keeps 30, while waking at 35 skips to 45.
  if (next_ <= now) next_ = saturating_add(now, period_);
}

void Interval::reset() {
  // Otherwise a first tick after the reset would still complete at once.
  first_ = false;
  next_ = saturating_add(clock_->now(), period_);
}

}  // namespace qf::runtime
