#pragma once

#include "runtime/detail/wait.hpp"
#include "runtime/task.hpp"

#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <exception>

namespace qf::runtime::detail {

struct TaskState : WaitOwner {
  TaskState(Executor s, std::shared_ptr<ContextLife> l) : strand(std::move(s)), life(std::move(l)) {}
  void finish(std::exception_ptr e);
  // Finished, or its context is gone (the frame was destroyed with it).
  bool over() const {
    return finished.load(std::memory_order_acquire) || !life->alive.load(std::memory_order_acquire);
  }

  Executor strand;
  std::shared_ptr<ContextLife> life;
  boost::asio::cancellation_signal signal;  // touched only on the strand
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
  bool abort_delivered = false;  // on the strand
  bool aborted = false;          // under mu
  WaitList joiners;
};

}  // namespace qf::runtime::detail
