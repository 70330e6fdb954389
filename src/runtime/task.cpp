#include "runtime/task.hpp"

#include "runtime/detail/task_state.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qf::runtime {

namespace detail {

void TaskState::finish(std::exception_ptr e) {
  bool aborted_now = false;
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      if (err.code() == boost::asio::error::operation_aborted) aborted_now = true;
      else log::get("runtime::task").error("task ended with an error: {}", err.what());
    } catch (const std::exception& err) {
      log::get("runtime::task").error("task ended with an exception: {}", err.what());
    } catch (...) {
      log::get("runtime::task").error("task ended with an unknown exception");
    }
  }
  WaitList wake;
  {
    std::lock_guard lock(mu);
    finished.store(true, std::memory_order_release);
    aborted = aborted_now;
    joiners.take_all(wake);
  }
  complete_all(wake);
}

}  // namespace detail

void TaskHandle::abort() const {
  if (!state_) return;
  if (state_->abort_requested.exchange(true)) return;
  if (state_->finished.load(std::memory_order_acquire)) return;
  boost::asio::post(state_->strand, [s = state_] {
    if (!s->finished.load(std::memory_order_acquire)) s->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const { return !state_ || state_->finished.load(std::memory_order_acquire); }

bool TaskHandle::was_aborted() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->aborted;
}

Task<void> TaskHandle::join() const {
  if (!state_) co_return;
  auto s = state_;
  co_await detail::async_wait(
      s, s->joiners, 0, [s] { return s->finished.load(std::memory_order_acquire); }, boost::asio::use_awaitable);
}

TaskHandle spawn(boost::asio::io_context& ctx, Task<void> task) {
  auto state = std::make_shared<detail::TaskState>(boost::asio::make_strand(ctx));
  boost::asio::co_spawn(state->strand, std::move(task),
                        boost::asio::bind_cancellation_slot(state->signal.slot(),
                                                            [state](std::exception_ptr e) { state->finish(e); }));
  return TaskHandle(state);
}

TaskHandle spawn(const Executor& ex, Task<void> task) {
  auto& ctx = static_cast<boost::asio::io_context&>(boost::asio::query(ex, boost::asio::execution::context));
  return spawn(ctx, std::move(task));
}

TaskHandle spawn(Task<void> task) {
  Runtime* rt = Runtime::current();
  if (!rt) throw std::logic_error("spawn: no runtime is running");
  return rt->spawn(std::move(task));
}

Task<Executor> current_executor() { co_return co_await boost::asio::this_coro::executor; }

}  // namespace qf::runtime
