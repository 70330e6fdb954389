#pragma once
// A clock for tests: time moves only when the test moves it.
//
// Sleepers queue on the clock with their deadline. advance() moves time
// forward in steps: each step sets the clock to the earliest deadline due,
// wakes that one sleeper and waits until its task has run up to its next
// wait. A task that sleeps again within the advance is therefore woken again
// in turn, and sleepers wake in deadline order (equal deadlines in the order
// they went to sleep). Thread-safe; sleeps are cancelled like any wait.

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace qf::runtime {

namespace detail {
struct ManualClockState;
}

class ManualClock final : public TimeSource {
 public:
  // Far from the steady clock's zero, so that now() minus a long time is
  // still a valid reading.
  static constexpr Clock::time_point kSteadyStart{std::chrono::hours(24 * 365)};
  // 2026-01-01T00:00:00Z.
  static constexpr SystemClock::time_point kSystemStart{std::chrono::seconds(1'767'225'600)};

  explicit ManualClock(SystemClock::time_point system_start = kSystemStart, Clock::time_point steady_start = kSteadyStart);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Clock::time_point now() const override;
  // Moves with now(), unless set apart by set_system_now().
  SystemClock::time_point system_now() const override;
  // The returned task keeps what it needs: it may outlive this object.
  Task<void> sleep_until(Clock::time_point t) const override;

  // Moves time forward by `d`, or to `t`, waking what falls due on the way
  // (see above). Time never goes back: a point already passed changes
  // nothing. Completes once the last woken task has reached its next wait.
  // One advance at a time; a task it wakes must not await an advance itself.
  Task<void> advance(Clock::duration d);
  Task<void> advance_to(Clock::time_point t);

  // A step of the wall clock alone (an operator or NTP setting the time);
  // steady time and the sleepers are untouched.
  void set_system_now(SystemClock::time_point t);

  // Sleepers waiting now, and the earliest of their deadlines.
  size_t sleepers() const;
  std::optional<Clock::time_point> next_deadline() const;
  // Completes once at least `n` sleepers are waiting: "the task is asleep".
  Task<void> wait_for_sleepers(size_t n) const;

 private:
  std::shared_ptr<detail::ManualClockState> state_;
};

}  // namespace qf::runtime
