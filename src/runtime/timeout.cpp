/*
 * Races the task against a sleep and turns the outcome into true, false or the task's rethrown
 * exception.
 */
#include "runtime/timeout.hpp"

#include "runtime/detail/race.hpp"

#include <exception>

namespace qf::runtime {

Task<bool> timeout(const TimeSource& clock, Clock::duration limit, Task<void> task) {
  const auto deadline = clock.deadline_after(limit);
  const auto end = co_await detail::race(std::move(task), clock.sleep_until(deadline));
  if (!end.task_error) co_return true;
  // The limit won: the timer ended first, without an error of its own.
  if (!end.task_first && !end.other_error) co_return false;
  std::rethrow_exception(end.task_error);
}

}  // namespace qf::runtime
