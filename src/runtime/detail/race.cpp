#include "runtime/detail/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qf::runtime {

namespace detail {

// Whichever ends first, by value or by exception, cancels the other (Asio's
// `||` waits for a success instead, so a failing task would sit out the whole
// limit and its error would read as a timeout).
Task<RaceEnd> race(Task<void> task, Task<void> other) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  if (auto strand = strand_for_group(ex))
    co_return co_await asio::co_spawn(*strand, race(std::move(task), std::move(other)), asio::use_awaitable);
  auto [order, task_error, other_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(task), asio::deferred),
                                                       asio::co_spawn(ex, std::move(other), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return RaceEnd{order[0] == 0, task_error, other_error};
}

}  // namespace detail

}  // namespace qf::runtime
