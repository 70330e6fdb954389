#pragma once
// Bounding a wait.

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

#include <optional>

namespace qf::runtime {

// True when the task finished within `limit` on `clock`; its exception is
// rethrown. Its parallel group is built once, in the runtime's own objects.
Task<bool> timeout(const TimeSource& clock, Clock::duration limit, Task<void> task);

// The task's value, or none when `limit` passed first on `clock` (the task is
// then cancelled at its pending wait). An exception from the task is rethrown
// at once. A value the task produced is never dropped, even if the limit
// passed while it was being delivered. The limit counts from the start of the
// wait; `clock` is only used then.
template <typename T>
Task<std::optional<T>> timeout(const TimeSource& clock, Clock::duration limit, Task<T> task) {
  std::optional<T> value;
  co_await timeout(clock, limit, detail::store_into(std::move(task), value));
  co_return value;
}

// The same on the real clock.
template <typename T>
Task<std::optional<T>> timeout(Clock::duration limit, Task<T> task) {
  return timeout(*real_time(), limit, std::move(task));
}

inline Task<bool> timeout(Clock::duration limit, Task<void> task) {
  return timeout(*real_time(), limit, std::move(task));
}

}  // namespace qf::runtime
