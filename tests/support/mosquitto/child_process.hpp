#pragma once
// A child process of a test (a broker, a command-line client): started from
// an argument list without a shell, its output into files, ended by its pid.
// It dies with the test process too, should the test be killed.


#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qf::testing_support {

class ChildProcess {
 public:
  // Runs argv[0] (searched in PATH); stdout and stderr go to the files.
  ChildProcess(std::vector<std::string> argv, const std::filesystem::path& out, const std::filesystem::path& err);
  ~ChildProcess();  // kill()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True while it has not exited (reaps it once it has).
  bool running();
  // Its exit status (128 + signal when killed by one), or -1 when it has not
  // ended within `limit`.
  int wait(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL when it is still there after `grace`; reaps it.
  // Idempotent.
  void kill(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

struct CommandResult {
  int status = -1;  // -1: killed at its time limit
  std::string out;
  std::string err;
};

// Runs a command to its end, killed after `limit`; its output is read from
// files under `dir`.
CommandResult run_command(std::vector<std::string> argv, const std::filesystem::path& dir,
                          std::chrono::milliseconds limit);

// True once a TCP connect to address:port succeeds within `limit`.
bool wait_for_port(const std::string& address, uint16_t port, std::chrono::milliseconds limit);

}  // namespace qf::testing_support
