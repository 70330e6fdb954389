#pragma once
// Coroutine tasks, their handles and how they ended.

#include "runtime/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace qf::runtime {

template <typename T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// The log target of tasks spawned without one.
inline constexpr std::string_view kTaskTarget = "runtime::task";

namespace detail {
struct TaskState;
}

// How a task ended.
enum class TaskEnd {
  finished,  // its body returned
  aborted,   // an abort reached it before it ended (or its runtime went first)
  failed,    // an exception escaped it, or it returned an error
};

class TaskOutcome {
 public:
  static TaskOutcome finished() { return TaskOutcome(TaskEnd::finished); }
  static TaskOutcome aborted() { return TaskOutcome(TaskEnd::aborted); }
  static TaskOutcome failed(Error error) {
    TaskOutcome o(TaskEnd::failed);
    o.error_ = std::move(error);
    return o;
  }

  TaskEnd end() const { return end_; }
  bool is_finished() const { return end_ == TaskEnd::finished; }
  bool is_aborted() const { return end_ == TaskEnd::aborted; }
  bool is_failed() const { return end_ == TaskEnd::failed; }
  // The error of a failed task.
  const Error& error() const {
    assert(is_failed());
    return *error_;
  }

  bool operator==(const TaskOutcome&) const = default;

 private:
  explicit TaskOutcome(TaskEnd end) : end_(end) {}
  TaskEnd end_;
  std::optional<Error> error_;
};

// Owns nothing: dropping a handle detaches the task. `abort` ends the task at
// its next suspension (a pending wait completes with operation_aborted and
// every later co_await throws), so its frame unwinds normally.
//
// A task that fails is logged once, at error level, under the target it was
// spawned with; joining it gives the same error without logging again.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  // Idempotent and callable from any thread.
  void abort() const;
  // True once the task has ended, whatever the reason (an empty handle has).
  bool is_finished() const;
  // True when the task ended because it was aborted.
  bool was_aborted() const;
  // How the task ended; none while it runs. An empty handle counts as
  // finished.
  std::optional<TaskOutcome> outcome() const;
  // Waits until the task has ended and tells how. Aborting the joiner leaves
  // the task alone.
  Task<TaskOutcome> join() const;

  bool operator==(const TaskHandle& o) const { return state_ == o.state_; }

 private:
  friend class TaskSet;
  std::shared_ptr<detail::TaskState> state_;
};

// Starts a task on its own strand of the given context; it first runs once
// spawn has returned, never inside it. The coroutine must not refer to
// anything that dies before it ends: pass arguments by value. `target` names
// the logger its failure is reported under.
TaskHandle spawn(boost::asio::io_context& ctx, Task<void> task, std::string_view target = kTaskTarget);
// Same, on the context behind an executor (e.g. `co_await this_coro::executor`).
TaskHandle spawn(const Executor& ex, Task<void> task, std::string_view target = kTaskTarget);
// Same, on the current runtime (see Runtime::current).
TaskHandle spawn(Task<void> task, std::string_view target = kTaskTarget);

// A task that returns an error fails with that error.
TaskHandle spawn(boost::asio::io_context& ctx, Task<Result<void>> task, std::string_view target = kTaskTarget);
TaskHandle spawn(const Executor& ex, Task<Result<void>> task, std::string_view target = kTaskTarget);
TaskHandle spawn(Task<Result<void>> task, std::string_view target = kTaskTarget);

// The executor of the running coroutine.
Task<Executor> current_executor();

namespace detail {
// Runs `task` and keeps its value in `out`, which must outlive it: lets a
// wait of any value type go through one wait written for Task<void>.
template <typename T>
Task<void> store_into(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// Throws the returned error as an ErrorException, so it becomes the task's.
Task<void> raise_error(Task<Result<void>> task);

// Asio's parallel groups assume their parts complete one at a time: on an
// executor that runs on several threads at once (the bare context, as gRPC's
// callbacks use it) a part can complete on another thread while the group is
// still being set up. None when `ex` is a strand already; else a new strand
// on it, where such a group is to run.
std::optional<Executor> strand_for_group(const Executor& ex);
}  // namespace detail

}  // namespace qf::runtime
