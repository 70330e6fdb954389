#pragma once

#include "runtime/detail/wait.hpp"
#include "runtime/task.hpp"

#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <optional>

namespace qf::log {
class Logger;
}

namespace qf::runtime::detail {

struct TaskState final : WaitOwner, ContextBound {
  TaskState(Executor s, std::shared_ptr<ContextLife> l, log::Logger* lg)
      : strand(std::move(s)), life(std::move(l)), logger(lg) {}
  ~TaskState() { life->detach(this); }
  void finish(std::exception_ptr e);
  // Finished, or its context is gone (the frame was destroyed with it).
  bool over() const {
    return finished.load(std::memory_order_acquire) || !life->alive.load(std::memory_order_acquire);
  }
  // Under mu: how it ended, once over.
  std::optional<TaskOutcome> outcome_locked() const;
  // The strand, and the cancellation handler that holds a copy of it.
  void release_context() override {
    strand = Executor();
    signal.slot().clear();
  }

  Executor strand;  // under life->mu once the task is spawned
  std::shared_ptr<ContextLife> life;
  log::Logger* logger;                      // where a failure is reported
  boost::asio::cancellation_signal signal;  // touched only on the strand
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
  // Set as the body is about to start; with abort_requested it tells (in
  // either order) whether the body will run at all.
  std::atomic<bool> started{false};
  bool abort_delivered = false;             // on the strand
  std::optional<TaskOutcome> result;        // under mu, once finished
  WaitList joiners;
  // Called once the task has finished (not when its context is destroyed
  // first), outside every lock; set before the task starts.
  std::function<void(TaskState*)> on_end;
};

// Spawns with a hook that runs once the task has finished.
TaskHandle spawn_with(boost::asio::io_context& ctx, Task<void> task, std::string_view target,
                      std::function<void(TaskState*)> on_end);
TaskHandle spawn_with(const Executor& ex, Task<void> task, std::string_view target,
                      std::function<void(TaskState*)> on_end);
TaskHandle spawn_on(Executor strand, boost::asio::execution_context& ctx, Task<void> task, std::string_view target,
                    std::function<void(TaskState*)> on_end);

}  // namespace qf::runtime::detail
