#include "runtime/task.hpp"

#include "runtime/detail/task_state.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qf::runtime {

namespace detail {

namespace {

log::Logger* logger_for(std::string_view target) {
  if (target == kTaskTarget) {
    static log::Logger& fallback = log::get(kTaskTarget);
    return &fallback;
  }
  return &log::get(target);
}

// The log line of a failure, as the exception's type tells it.
void report_failure(log::Logger& log, const std::exception_ptr& e, const Error& error) {
  try {
    std::rethrow_exception(e);
  } catch (const ErrorException&) {
    log.error("task ended with an error: {}", error.full());
  } catch (const boost::system::system_error& err) {
    log.error("task ended with an error: {}", err.what());
  } catch (const std::exception& err) {
    log.error("task ended with an exception: {}", err.what());
  } catch (...) {
    log.error("task ended with an unknown exception");
  }
}

}  // namespace

void TaskState::finish(std::exception_ptr e) {
  // Runs on the strand, after every abort that reached the task. The task
  // counts as aborted when an abort reached it before it ended, whatever it
  // then did; an operation_aborted error without an abort is a failure.
  std::optional<TaskOutcome> out;
  if (abort_delivered) {
    if (e) logger->debug("task ended after abort: {}", error_from(e).full());
    out = TaskOutcome::aborted();
  } else if (e) {
    Error error = error_from(e);
    report_failure(*logger, e, error);
    out = TaskOutcome::failed(std::move(error));
  } else {
    out = TaskOutcome::finished();
  }
  WaitList wake;
  {
    std::lock_guard lock(mu);
    result = std::move(out);
    finished.store(true, std::memory_order_release);
    joiners.take_all(wake);
  }
  // Before the joiners resume: an owner woken by the join finds the task
  // gone from its set.
  if (on_end) on_end(this);
  complete_all(wake);
}

std::optional<TaskOutcome> TaskState::outcome_locked() const {
  if (result) return result;
  if (!life->alive.load(std::memory_order_acquire)) return TaskOutcome::aborted();
  return std::nullopt;
}

Task<void> raise_error(Task<Result<void>> task) {
  Result<void> r = co_await std::move(task);
  if (!r.ok()) throw ErrorException(std::move(r).error());
}

namespace {

Task<TaskOutcome> join_state(std::shared_ptr<TaskState> s) {
  co_await async_wait(
      s, s->joiners, 0, [&s] { return s->finished.load(std::memory_order_acquire); }, boost::asio::use_awaitable);
  TaskOutcome out = TaskOutcome::aborted();
  {
    std::lock_guard lock(s->mu);
    if (s->result) out = *s->result;
  }
  co_return out;
}

}  // namespace

TaskHandle spawn_on(Executor strand, boost::asio::execution_context& ctx, Task<void> task, std::string_view target,
                    std::function<void(TaskState*)> on_end) {
  auto state = std::make_shared<TaskState>(strand, wait_service_for(ctx).life(), logger_for(target));
  state->on_end = std::move(on_end);
  if (!state->life->attach(state.get())) throw std::logic_error("spawn: the execution context is shut down");
  // The task starts from the strand, so that it never runs inside spawn (its
  // owner may hold a lock there), and a task aborted before it started never
  // runs at all.
  boost::asio::post(strand, [state, strand, task = std::move(task)]() mutable {
    state->started.store(true);
    if (state->abort_requested.load()) {
      state->abort_delivered = true;
      state->finish(nullptr);
      return;
    }
    boost::asio::co_spawn(strand, std::move(task),
                          boost::asio::bind_cancellation_slot(state->signal.slot(),
                                                              [state](std::exception_ptr e) { state->finish(e); }));
  });
  return TaskHandle(state);
}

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
  auto o = outcome();
  return o && o->is_aborted();
}

std::optional<TaskOutcome> TaskHandle::outcome() const {
  if (!state_) return TaskOutcome::finished();
  std::lock_guard lock(state_->mu);
  return state_->outcome_locked();
}

// Not a coroutine itself: the returned task must not depend on this handle.
Task<TaskOutcome> TaskHandle::join() const {
  if (!state_) return []() -> Task<TaskOutcome> { co_return TaskOutcome::finished(); }();
  return detail::join_state(state_);
}

namespace detail {

TaskHandle spawn_with(boost::asio::io_context& ctx, Task<void> task, std::string_view target,
                      std::function<void(TaskState*)> on_end) {
  // The strand service is registered before the waiter service, so that at
  // shutdown waiters are destroyed while strands still take posts.
  auto strand = boost::asio::make_strand(ctx);
  return spawn_on(std::move(strand), ctx, std::move(task), target, std::move(on_end));
}

TaskHandle spawn_with(const Executor& ex, Task<void> task, std::string_view target,
                      std::function<void(TaskState*)> on_end) {
  // A task gets a strand of its own on the underlying context, not one nested
  // in the strand of the task that spawns it.
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* io = ex.target<IoExecutor>()) return spawn_with(io->context(), std::move(task), target, std::move(on_end));
  if (const auto* st = ex.target<boost::asio::strand<IoExecutor>>())
    return spawn_with(st->get_inner_executor().context(), std::move(task), target, std::move(on_end));
  // Any other executor (the blocking pool, a strand of it): a strand on top.
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  Executor strand = boost::asio::make_strand(ex);
  return spawn_on(std::move(strand), ctx, std::move(task), target, std::move(on_end));
}

}  // namespace detail

TaskHandle spawn(boost::asio::io_context& ctx, Task<void> task, std::string_view target) {
  return detail::spawn_with(ctx, std::move(task), target, {});
}

TaskHandle spawn(const Executor& ex, Task<void> task, std::string_view target) {
  return detail::spawn_with(ex, std::move(task), target, {});
}

TaskHandle spawn(Task<void> task, std::string_view target) {
  Runtime* rt = Runtime::current();
  if (!rt) throw std::logic_error("spawn: no runtime is running");
  return spawn(rt->context(), std::move(task), target);
}

TaskHandle spawn(boost::asio::io_context& ctx, Task<Result<void>> task, std::string_view target) {
  return spawn(ctx, detail::raise_error(std::move(task)), target);
}

TaskHandle spawn(const Executor& ex, Task<Result<void>> task, std::string_view target) {
  return spawn(ex, detail::raise_error(std::move(task)), target);
}

TaskHandle spawn(Task<Result<void>> task, std::string_view target) {
  return spawn(detail::raise_error(std::move(task)), target);
}

Task<Executor> current_executor() { co_return co_await boost::asio::this_coro::executor; }

namespace detail {

std::optional<Executor> strand_for_group(const Executor& ex) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (ex.target<boost::asio::strand<IoExecutor>>() || ex.target<boost::asio::strand<Executor>>()) return std::nullopt;
  // A strand of the context's own executor fits in the executor's storage; one
  // of the type-erased executor would be shared through a reference count.
  if (const auto* io = ex.target<IoExecutor>()) return Executor(boost::asio::make_strand(*io));
  return Executor(boost::asio::make_strand(ex));
}

}  // namespace detail

}  // namespace qf::runtime
