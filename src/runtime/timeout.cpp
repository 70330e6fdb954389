#include "runtime/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace qf::runtime {

namespace {

// Whichever ends first, by value or by exception, cancels the other (Asio's
// `||` waits for a success instead, so a failing task would sit out the whole
// limit and its error would read as a timeout). Runs on a strand.
Task<bool> timeout_on_strand(const TimeSource& clock, Clock::time_point deadline, Task<void> task) {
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

}  // namespace

// Runs the wait where its parallel group is safe: here on a strand, else on
// a strand of its own.
Task<bool> timeout(const TimeSource& clock, Clock::duration limit, Task<void> task) {
  namespace asio = boost::asio;
  const auto deadline = clock.deadline_after(limit);
  auto ex = co_await asio::this_coro::executor;
  if (auto strand = detail::strand_for_group(ex))
    co_return co_await asio::co_spawn(*strand, timeout_on_strand(clock, deadline, std::move(task)),
                                      asio::use_awaitable);
  co_return co_await timeout_on_strand(clock, deadline, std::move(task));
}

}  // namespace qf::runtime
