#pragma once
// The one parallel group behind the timed and the stoppable waits.

#include "runtime/task.hpp"

#include <exception>

namespace qf::runtime::detail {

struct RaceEnd {
  bool task_first = false;
  std::exception_ptr task_error;
  std::exception_ptr other_error;
};

// Runs both until the first ends, cancels the other and waits for it too
// (on a strand: see strand_for_group).
Task<RaceEnd> race(Task<void> task, Task<void> other);

}  // namespace qf::runtime::detail
