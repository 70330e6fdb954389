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
  // Runs on the strand, after every abort that reached the task. The task
  // counts as aborted when an abort reached it before it ended, whatever it
  // then did; an operation_aborted error without an abort is an error.
  bool aborted_now = abort_delivered;
  if (e) {
    auto& log = log::get("runtime::task");
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      if (aborted_now) log.debug("task ended after abort: {}", err.what());
      else log.error("task ended with an error: {}", err.what());
    } catch (const std::exception& err) {
      if (aborted_now) log.debug("task ended after abort: {}", err.what());
      else log.error("task ended with an exception: {}", err.what());
    } catch (...) {
      if (!aborted_now) log.error("task ended with an unknown exception");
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

namespace {

Task<void> join_state(std::shared_ptr<TaskState> s) {
  co_await async_wait(
      s, s->joiners, 0, [&s] { return s->finished.load(std::memory_order_acquire); }, boost::asio::use_awaitable);
}

TaskHandle spawn_on(Executor strand, boost::asio::execution_context& ctx, Task<void> task) {
  auto state = std::make_shared<TaskState>(strand, wait_service_for(ctx).life());
  if (!state->life->attach(state.get())) throw std::logic_error("spawn: the execution context is shut down");
  boost::asio::co_spawn(strand, std::move(task),
                        boost::asio::bind_cancellation_slot(state->signal.slot(),
                                                            [state](std::exception_ptr e) { state->finish(e); }));
  return TaskHandle(state);
}

}  // namespace

}  // namespace detail

void TaskHandle::abort() const {
  if (!state_) return;
  if (state_->abort_requested.exchange(true)) return;
  if (state_->over()) return;
  Executor strand;
  {
    std::lock_guard lock(state_->life->mu);
    if (!state_->life->alive.load(std::memory_order_relaxed)) return;
    strand = state_->strand;
  }
  boost::asio::post(strand, [s = state_] {
    if (s->finished.load(std::memory_order_acquire)) return;
    s->abort_delivered = true;
    s->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const { return !state_ || state_->over(); }

bool TaskHandle::was_aborted() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->aborted;
}

// Not a coroutine itself: the returned task must not depend on this handle.
Task<void> TaskHandle::join() const {
  if (!state_) return []() -> Task<void> { co_return; }();
  return detail::join_state(state_);
}

TaskHandle spawn(boost::asio::io_context& ctx, Task<void> task) {
  // The strand service is registered before the waiter service, so that at
  // shutdown waiters are destroyed while strands still take posts.
  auto strand = boost::asio::make_strand(ctx);
  return detail::spawn_on(std::move(strand), ctx, std::move(task));
}

TaskHandle spawn(const Executor& ex, Task<void> task) {
  // A task gets a strand of its own on the underlying context, not one nested
  // in the strand of the task that spawns it.
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* io = ex.target<IoExecutor>()) return spawn(io->context(), std::move(task));
  if (const auto* st = ex.target<boost::asio::strand<IoExecutor>>())
    return spawn(st->get_inner_executor().context(), std::move(task));
  // Any other executor (the blocking pool, a strand of it): a strand on top.
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  Executor strand = boost::asio::make_strand(ex);
  return detail::spawn_on(std::move(strand), ctx, std::move(task));
}

TaskHandle spawn(Task<void> task) {
  Runtime* rt = Runtime::current();
  if (!rt) throw std::logic_error("spawn: no runtime is running");
  return rt->spawn(std::move(task));
}

Task<Executor> current_executor() { co_return co_await boost::asio::this_coro::executor; }

}  // namespace qf::runtime
