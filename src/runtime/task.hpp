#pragma once
// Coroutine tasks and their handles.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace boost::asio {
class io_context;
}

namespace qf::runtime {

template <typename T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

namespace detail {
struct TaskState;
}

// Owns nothing: dropping a handle detaches the task. `abort` ends the task at
// its next suspension (a pending wait completes with operation_aborted and
// every later co_await throws), so its frame unwinds normally.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  // Idempotent and callable from any thread.
  void abort() const;
  bool is_finished() const;
  // True when the task ended because it was aborted.
  bool was_aborted() const;
  // Waits until the task has ended, whatever the reason.
  Task<void> join() const;

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Starts a task on its own strand of the given context. The coroutine must
// not refer to anything that dies before it ends: pass arguments by value.
TaskHandle spawn(boost::asio::io_context& ctx, Task<void> task);
// Same, on the context behind an executor (e.g. `co_await this_coro::executor`).
TaskHandle spawn(const Executor& ex, Task<void> task);
// Same, on the current runtime (see Runtime::current).
TaskHandle spawn(Task<void> task);

// The executor of the running coroutine.
Task<Executor> current_executor();

}  // namespace qf::runtime
