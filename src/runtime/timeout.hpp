#pragma once
// Bounding a wait. Included only where needed: it pulls in Asio's parallel
// groups.

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>

namespace qf::runtime {

namespace detail {

template <typename T>
Task<std::optional<T>> optional_result(Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

// Whichever ends first, by value or by exception, cancels the other (Asio's
// `||` waits for a success instead, so a failing task would sit out the whole
// limit and its error would read as a timeout). Runs on a strand.
template <typename T>
Task<std::optional<T>> timeout_on_strand(const TimeSource& clock, Clock::time_point deadline, Task<T> task) {
  namespace asio = boost::asio;
  Task<void> expiry = clock.sleep_until(deadline);
  auto ex = co_await asio::this_coro::executor;
  auto [order, task_error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, optional_result(std::move(task)), asio::deferred),
          asio::co_spawn(ex, std::move(expiry), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!task_error) co_return std::move(value);
  if (order[0] == 1 && !timer_error) co_return std::nullopt;
  std::rethrow_exception(task_error);
}

inline Task<bool> timeout_on_strand(const TimeSource& clock, Clock::time_point deadline, Task<void> task) {
  namespace asio = boost::asio;
  Task<void> expiry = clock.sleep_until(deadline);
  auto ex = co_await asio::this_coro::executor;
  auto [order, task_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(task), asio::deferred),
                                                       asio::co_spawn(ex, std::move(expiry), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!task_error) co_return true;
  if (order[0] == 1 && !timer_error) co_return false;
  std::rethrow_exception(task_error);
}

// Runs the wait where its parallel group is safe: here on a strand, else on
// a strand of its own.
template <typename R, typename T>
Task<R> bounded(const TimeSource& clock, Clock::duration limit, Task<T> task) {
  namespace asio = boost::asio;
  const auto deadline = clock.deadline_after(limit);
  auto ex = co_await asio::this_coro::executor;
  if (auto strand = strand_for_group(ex))
    co_return co_await asio::co_spawn(*strand, timeout_on_strand(clock, deadline, std::move(task)),
                                      asio::use_awaitable);
  co_return co_await timeout_on_strand(clock, deadline, std::move(task));
}

}  // namespace detail

// The task's value, or none when `limit` passed first on `clock` (the task is
// then cancelled at its pending wait). An exception from the task is rethrown
// at once. A value the task produced is never dropped, even if the limit
// passed while it was being delivered. The limit counts from the start of the
// wait; `clock` is only used then.
template <typename T>
Task<std::optional<T>> timeout(const TimeSource& clock, Clock::duration limit, Task<T> task) {
  return detail::bounded<std::optional<T>>(clock, limit, std::move(task));
}

// True when the task finished within `limit` on `clock`; its exception is
// rethrown.
inline Task<bool> timeout(const TimeSource& clock, Clock::duration limit, Task<void> task) {
  return detail::bounded<bool>(clock, limit, std::move(task));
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
