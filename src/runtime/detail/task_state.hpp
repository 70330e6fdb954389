#pragma once

#include "runtime/detail/wait.hpp"
#include "runtime/task.hpp"

#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <exception>

namespace qf::runtime::detail {

struct TaskState final : WaitOwner, ContextBound {
  TaskState(Executor s, std::shared_ptr<ContextLife> l) : strand(std::move(s)), life(std::move(l)) {}
  ~TaskState() { life->detach(this); }
  void finish(std::exception_ptr e);
  // Finished, or its context is gone (the frame was destroyed with it).
  bool over() const {
    return finished.load(std::memory_order_acquire) || !life->alive.load(std::memory_order_acquire);
  }
  // The strand, and the cancellation handler that holds a copy of it.
  void release_context() override {
    strand = Executor();
    signal.slot().clear();
  }

  Executor strand;  // under life->mu once the task is spawned
  std::shared_ptr<ContextLife> life;
  boost::asio::cancellation_signal signal;  // touched only on the strand
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
  bool abort_delivered = false;  // on the strand
  bool aborted = false;          // under mu
  WaitList joiners;
};

}  // namespace qf::runtime::detail
