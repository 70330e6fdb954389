/*
 * Each call makes three pipes, forks, and execs the program in the child. The parent closes its
 * copies of the child's pipe ends, since end of file on an output comes only when no writer is
 * left. It then writes the input, drains both outputs together until they end or time runs out,
 * and reaps the child.
 */
#pragma once
// Runs a program as a child process in a given directory, with standard
// input fed from a string, and collects its status and output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace qf::cli::testing {

struct ChildRun {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

inline ChildRun run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd, const std::string& input = {},
                     const std::vector<std::string>& env = {},
                     std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  int in[2], out[2], err[2];
  // dup2 clears close-on-exec on its copies, so descriptors 0 to 2 survive the exec while the
  // original pipe ends close.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  std::vector<std::string> store{program.string()};
  store.insert(store.end(), args.begin(), args.end());
  // These pointers refer into store, which must not change before the exec.
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  // A non-empty env replaces the inherited environment entirely; an empty one keeps it.
  std::vector<std::string> env_store = env;
  std::vector<char*> envp;
  if (!env.empty()) {
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A relative program path is resolved after this, so against cwd.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (env.empty()) ::execv(argv[0], argv.data());
    else ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!input.empty()) {
    ssize_t n = ::write(in[1], input.data(), input.size());
    (void)n;
  }
  ::close(in[1]);
  ChildRun r;
  struct pollfd pfd[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  const auto deadline = std::chrono::steady_clock::now() + bound;  // then killed
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(pfd, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN; read then returns 0.
      if (pfd[i].fd < 0 || !(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(pfd[i].fd, buf, sizeof buf);
      if (n <= 0) {
        // poll skips negative descriptors; out and err keep the real ones for closing.
        pfd[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed at the deadline by SIGKILL (9) gives 128 + 9 = 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace qf::cli::testing
