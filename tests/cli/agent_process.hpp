#pragma once
// The real agent binary as a child process for scenario tests: started with
// `--config <file> start` in a directory of the test's own (its store, logs
// and sinks live there), waited for by its log lines, signalled, and killed
// when the test ends without having seen it exit.

#include "support/instrumented.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qf::cli::testing {

using namespace std::chrono_literals;

inline std::string syslog_line(int i) {
  return "<13>Dec 15 10:00:00 testhost app: burst-line-" + std::to_string(i) + " end\n";
}

// Polls `cond` until it holds or `bound` passes (longer for an agent built
// with sanitizers, which runs several times slower).
template <typename Cond>
bool wait_for(Cond cond, std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound * testing_support::kSlowdown;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// What a binary test's configuration starts with: logs under ./logs and no
// pause for the host's load; with `live_reload`, the file is looked at every
// 100 ms.
inline std::string agent_preamble(bool live_reload = true) {
  std::string s =
      "logging:\n  level: info\n  dir: ./logs\n"
      "resources_threshold:\n  cpu: {threshold_percentage: 101}\n  memory: {threshold_percentage: 101}\n";
  if (live_reload) s += "hot_reload:\n  poll_interval_ms: 100\n  debounce_ms: 10\n";
  return s;
}

// Syslog over TCP on `port` into a file sink at `sink_path`; with
// `live_reload`, the file is watched for changes.
inline std::filesystem::path write_syslog_file_config(const qf::testing_support::TempDir& dir, uint16_t port,
                                                      const std::string& sink_path = "./out",
                                                      bool live_reload = false) {
  return dir.write("config.yml", agent_preamble(live_reload) + R"(sources:
  syslog:
    type: rsyslog
    includes: ["127.0.0.1"]
sinks:
  out:
    type: file
    inputs: ["syslog"]
    path: )" + sink_path + R"(
    max_size_mb: 200
rsyslog_server:
  tcp_addr: "127.0.0.1:)" + std::to_string(port) + R"("
  default_source: syslog
)");
}

class Agent {
 public:
  // With `nofile`, the agent runs under that open-files limit (soft and
  // hard), which it cannot raise. `wrapper`: a command line the binary and
  // its arguments are appended to (it must exec them).
  Agent(const std::filesystem::path& dir, const std::filesystem::path& config,
        std::optional<rlim_t> nofile = std::nullopt, std::vector<std::string> wrapper = {}) {
    // Built before the fork: the child of a threaded test only execs.
    std::vector<std::string> words = std::move(wrapper);
    for (std::string w : {std::string(QF_CLI_BINARY), std::string("--config"), config.string(), std::string("start")})
      words.push_back(std::move(w));
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (nofile) {
        rlimit rl{*nofile, *nofile};
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(125);
      }
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      int out = ::open("agent.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Agent() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  void signal(int sig) const { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  bool alive() { return !wait(std::chrono::milliseconds(0)).has_value(); }
  // The exit status (128 + signal when killed), or none after `bound`.
  std::optional<int> wait(std::chrono::milliseconds bound = 40s) {
    wait_for(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return status_.has_value();
        },
        bound);
    return status_;
  }
  // Whether `text` showed up in the log at `log` before the process ended
  // or `bound` passed.
  bool wait_for_log(const std::filesystem::path& log, const std::string& text, std::chrono::milliseconds bound = 20s) {
    bool seen = false;
    wait_for(
        [&] {
          seen = qf::testing_support::read_file(log).find(text) != std::string::npos;
          return seen || wait(0ms).has_value();
        },
        bound);
    return seen;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The burst numbers found in the files of a file sink's directory.
inline std::vector<int> delivered(const std::filesystem::path& dir) {
  std::vector<int> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  static const std::regex line_re("burst-line-([0-9]+) end");
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string text = qf::testing_support::read_file(entry.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line_re); it != std::sregex_iterator(); ++it)
      out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

}  // namespace qf::cli::testing
