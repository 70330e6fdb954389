#pragma once
// SIGINT and SIGTERM caught for as long as the listener lives: the agent's
// run holds one from its first step to its last, so a signal during the
// start, between two loop turns or during the drain never falls back to the
// default action (which would end the process with nothing drained).
//
// SIGHUP, which operators send to have a daemon re-read its configuration,
// is caught as well and never stops anything: it asks the hot-reload
// watcher to read the files now. One that comes before the watcher exists
// (during the start) is passed on once it does.

#include "runtime/bell.hpp"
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

  // Stops once the first SIGINT or SIGTERM came.
  runtime::StopToken token() const;
  // How many SIGINT and SIGTERM signals arrived so far.
  unsigned signals() const;

  // Where SIGHUP rings from now on (the watcher's reload trigger).
  void on_reload(runtime::BellRinger reload);
  // How many SIGHUP signals arrived so far.
  unsigned reloads() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace qf::cli
