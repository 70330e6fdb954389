/*
 * Looks commands up in a PATH value and runs them as child processes, handing back exit code and
 * captured output. A run goes through fixed stages: create two pipes, spawn the child on their
 * write ends, drain the read ends until both close or the deadline passes, then reap the child.
 * The small RAII types in the anonymous namespace release descriptors and spawn actions on the
 * early error returns too.
 */
#include "cli/commands/service/process.hpp"

#include "runtime/os_error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qf::cli::service {

namespace {

constexpr std::size_t kMaxCapture = 1024 * 1024;

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

struct FileActions {
  posix_spawn_file_actions_t a;
  FileActions() { posix_spawn_file_actions_init(&a); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a); }
};

}  // namespace

std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  // An empty entry is skipped but the walk goes on: "/usr/bin::/bin" tries /usr/bin, then /bin.
  // Relative entries are skipped as well, so the result never depends on the working directory.
  while (start <= search_path.size()) {
    std::size_t colon = search_path.find(':', start);
    std::string_view dir = search_path.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout) {
  Pipe out_pipe, err_pipe;
  int fds[2];
  // Close-on-exec keeps these descriptors out of the child; the dup2 actions below make copies 1
  // and 2, which do survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error("pipe", errno);
  out_pipe.read = fds[0];
  out_pipe.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error("pipe", errno);
  err_pipe.read = fds[0];
  err_pipe.write = fds[1];

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.a, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.a, out_pipe.write, 1);
  posix_spawn_file_actions_adddup2(&fa.a, err_pipe.write, 2);

  std::vector<std::string> argv_store;
  argv_store.push_back(program.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa.a, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself, so rc is reported rather than errno.
  if (rc != 0) return os_error(fmt::format("Failed to run {}", program.string()), rc);
  ::close(out_pipe.write);
  // The parent must drop its write ends, or the reads below would never see end of file. The -1
  // keeps ~Pipe from closing the number a second time.
  out_pipe.write = -1;
  ::close(err_pipe.write);
  err_pipe.write = -1;

  ProcessOutput result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  int open_streams = 2;
  struct pollfd pfd[2] = {{out_pipe.read, POLLIN, 0}, {err_pipe.read, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  while (open_streams > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int n = ::poll(pfd, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (pfd[i].fd < 0 || !(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(pfd[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // poll ignores negative descriptors, so a finished stream stays in the array without
        // waking the loop.
        pfd[i].fd = -1;
        --open_streams;
        continue;
      }
      // Reading goes on past the cap so the child does not block on a full pipe. With 1048000
      // bytes held, room is 576, and the rest of a 4096-byte read is dropped.
      std::size_t room = kMaxCapture - std::min(kMaxCapture, sinks[i]->size());
      sinks[i]->append(buf, std::min(room, static_cast<std::size_t>(got)));
    }
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return os_error("waitpid", errno);
  }
  // Checked only after waitpid, so a killed child is reaped and leaves no zombie.
  if (timed_out)
    return Error::format(ErrorKind::timed_out, "{} did not finish within {} ms", program.string(), timeout.count());
  // A child ended by SIGTERM (15) gives 143.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

}  // namespace qf::cli::service
