#pragma once

#include "runtime/detail/wait.hpp"
#include "runtime/task.hpp"

#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <exception>

namespace qf::runtime::detail {

struct TaskState : WaitOwner {
  explicit TaskState(Executor s) : strand(std::move(s)) {}
  void finish(std::exception_ptr e);

  Executor strand;
  boost::asio::cancellation_signal signal;  // touched only on the strand
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
  bool aborted = false;  // under mu
  WaitList joiners;
};

}  // namespace qf::runtime::detail
