#include "runtime/stop.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/system/system_error.hpp>

namespace qf::runtime {

namespace {

Task<void> wait_for_stop(std::shared_ptr<detail::StopState> s) {
  co_await detail::async_wait(
      s, s->waiters, 0, [&s] { return s->requested.load(std::memory_order_acquire); }, boost::asio::use_awaitable);
}

}  // namespace

Task<void> StopToken::wait() const {
  // A token that can never stop waits on a state of its own that no one
  // will ever request.
  return wait_for_stop(s_ ? s_ : std::make_shared<detail::StopState>());
}

bool StopSource::request_stop() const {
  if (s_->requested.exchange(true, std::memory_order_acq_rel)) return false;
  detail::WaitList wake;
  {
    // A waiter checks the flag under the lock, so taking the lock after
    // setting it loses no one.
    std::lock_guard lock(s_->mu);
    s_->waiters.take_all(wake);
  }
  detail::complete_all(wake);
  return true;
}

namespace detail {

bool is_operation_aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace detail

Task<bool> until_stopped(StopToken stop, Task<void> task) {
  namespace asio = boost::asio;
  if (stop.stop_requested()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  // The group below needs a strand (see strand_for_group).
  if (auto strand = detail::strand_for_group(ex))
    co_return co_await asio::co_spawn(*strand, until_stopped(std::move(stop), std::move(task)), asio::use_awaitable);
  auto [order, task_error, stop_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(task), asio::deferred),
                                                       asio::co_spawn(ex, stop.wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!task_error) co_return true;
  if (order[0] == 1 && !stop_error && detail::is_operation_aborted(task_error)) co_return false;
  std::rethrow_exception(task_error);
}

}  // namespace qf::runtime
