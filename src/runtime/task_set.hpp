#pragma once
// An owning set of tasks: what a component started ends with it.

#include "runtime/task.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace qf::runtime {

namespace detail {
struct TaskSetState;
}

// Tasks spawned into the set are owned by it: `stop` (or the destructor)
// aborts every one still running and waits until each has ended. Tasks that
// end are dropped from the set at once, so a long-lived set holds only those
// still running.
//
// The usual end of an owner is a drain under a deadline, then a stop:
//   co_await timeout(deadline, tasks.join_all());
//   size_t cut = co_await tasks.stop();
//
// The destructor is the safety net for an owner that did not stop its set.
// It refuses new tasks, aborts the others, and returns only once each has
// ended, so none can touch the owner afterwards:
// - off the runtime's workers it blocks until they have ended (an abort ends
//   a task at its next suspension, so that is prompt);
// - on a worker thread blocking would hold up the very thread (maybe the only
//   one) that must run the aborted tasks, so it runs the runtime's ready
//   handlers on this thread while it waits, as a worker would;
// - a task of the set that destroys the set is not waited for (it is the
//   caller); as with `delete this`, it must not touch the owner afterwards;
//   its next wait throws;
// - tasks whose runtime has stopped are not waited for: nothing runs them,
//   and their frames go with the runtime.
// A destructor called while the owner holds a lock that its tasks take would
// deadlock in either case; prefer `co_await stop()` from a task.
class TaskSet {
 public:
  // Spawns on the current runtime (see Runtime::current).
  TaskSet();
  // Spawns on the context behind the executor.
  explicit TaskSet(Executor ex);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Spawns a task into the set. Once the set is stopped the task is dropped
  // without running and the handle tells it was aborted.
  TaskHandle spawn(Task<void> task, std::string_view target = kTaskTarget);
  TaskHandle spawn(Task<Result<void>> task, std::string_view target = kTaskTarget);

  // Tasks not yet ended.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  bool is_stopped() const;

  // Waits until every task has ended by itself, those spawned meanwhile too.
  // Not to be awaited by one of the set's own tasks, which would wait for
  // itself. The returned task does not refer to this set.
  Task<void> join_all() const;

  // Aborts every task and waits until each has ended; the set stays open.
  // Tasks spawned meanwhile are aborted as well. Returns how many ended by
  // the abort. Called from one of the set's tasks, that one is aborted but
  // not waited for. The returned task does not refer to this set.
  Task<std::size_t> abort_all() const;

  // Refuses new tasks from now on, then as abort_all.
  Task<std::size_t> stop() const;

 private:
  TaskHandle spawn_task(Task<void> task, std::string_view target);
  static Task<std::size_t> abort_and_join(std::shared_ptr<detail::TaskSetState> s);

  std::optional<Executor> ex_;
  std::shared_ptr<detail::TaskSetState> s_;
};

}  // namespace qf::runtime
