#pragma once
// SIGINT and SIGTERM caught for as long as the listener lives: the agent's
// run holds one from its first step to its last, so a signal during the
// start, between two loop turns or during the drain never falls back to the
// default action (which would end the process with nothing drained).

#include "runtime/stop.hpp"
#include "runtime/task.hpp"

#include <memory>

namespace qf::cli {

class ShutdownListener {
 public:
  // Installs the handlers at once.
  explicit ShutdownListener(runtime::Executor ex);
  ~ShutdownListener();
  ShutdownListener(const ShutdownListener&) = delete;
  ShutdownListener& operator=(const ShutdownListener&) = delete;

  // Stops once the first signal came.
  runtime::StopToken token() const;
  // How many signals arrived so far.
  unsigned signals() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace qf::cli
