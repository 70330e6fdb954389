/*
 * Starts commands as child processes without a shell and watches them by polling. The pid field
 * carries the state: positive while a child is not yet reaped, -1 once its status is stored, so
 * running(), wait() and kill() may be called in any order and repeatedly. wait() polls through
 * running(), which does the reaping, and kill() uses both before it escalates. run_command() wraps
 * one child for the length of a command, and wait_for_port() probes a listener by connecting to
 * it.
 */
#include "support/mosquitto/child_process.hpp"

#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>

namespace qf::testing_support {

namespace {

// Follows the shell's convention: an exit with 3 gives 3, a death by SIGKILL (9) gives 128 + 9 =
// 137.
int decoded_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

sockaddr_in loopback(const std::string& address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("not an IPv4 address: " + address);
  return sa;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::filesystem::path& out,
                           const std::filesystem::path& err) {
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  // The pointers lead into argv's own strings, so argv must not change before the fork.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0 || err_fd < 0) {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    throw std::runtime_error("cannot open the output files of " + argv.front());
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that dies after the prctl call; one that died between fork
    // and prctl shows as a changed parent pid.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // Standard input is empty, so a command that reads it gets end of file. The copies dup2 makes
    // lack close-on-exec and survive the exec.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  if (pid_ < 0) throw std::runtime_error("fork failed for " + argv.front());
}

ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int raw = 0;
  // WNOHANG gives 0 while the child runs. An ended child yields its status just once, so it is
  // stored and the pid dropped, which keeps later signals from a reused pid.
  const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = decoded_status(raw);
    pid_ = -1;
    return false;
  }
  return r == 0;
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    // Tested after a poll, so a limit of zero still notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

void ChildProcess::kill(std::chrono::milliseconds grace) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (wait(grace) != -1) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  if (::waitpid(pid_, &raw, 0) == pid_) status_ = decoded_status(raw);
  pid_ = -1;
}

CommandResult run_command(std::vector<std::string> argv, const std::filesystem::path& dir,
                          std::chrono::milliseconds limit) {
  // Keeps the output files of commands sharing a directory apart, across threads too: cmd-0.out,
  // then cmd-1.out.
  static std::atomic<unsigned> serial{0};
  const std::string stem = "cmd-" + std::to_string(serial.fetch_add(1));
  const auto out = dir / (stem + ".out");
  const auto err = dir / (stem + ".err");
  CommandResult result;
  {
    ChildProcess child(std::move(argv), out, err);
    result.status = child.wait(limit);
    // Does nothing after a normal end; after a timeout it ends the child before its files are
    // read, and the status stays -1.
    child.kill();
  }
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

bool wait_for_port(const std::string& address, uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const sockaddr_in sa = loopback(address, port);
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Every attempt takes a new socket, since one whose connect failed cannot be relied on for
    // another.
    const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (up) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qf::testing_support
