#pragma once
// Waiting for process signals.

#include "runtime/task.hpp"

#include <vector>

namespace qf::runtime {

// Completes with the number of the first of the given signals to arrive.
Task<int> wait_for_signal(std::vector<int> signals);
// Ctrl+C (SIGINT) or SIGTERM.
Task<int> wait_for_shutdown_signal();

}  // namespace qf::runtime
