#include "runtime/stop.hpp"

#include "runtime/detail/race.hpp"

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
  if (stop.stop_requested()) co_return false;
  const auto end = co_await detail::race(std::move(task), stop.wait());
  if (!end.task_error) co_return true;
  if (!end.task_first && !end.other_error && detail::is_operation_aborted(end.task_error)) co_return false;
  std::rethrow_exception(end.task_error);
}

}  // namespace qf::runtime
