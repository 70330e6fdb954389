// Which file a start runs, and what it says about the file: keys it does not
// know and identifiers given twice are named with their line, and with no
// file of the default name it runs config.yml from the working directory
// (watching that file), or, with none at all, says which files it looked
// for. The real binary.

#include "cli/agent_process.hpp"
#include "cli/run_checks.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "support/ports.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::ChildRun;
using qf::cli::testing::delivered;
using qf::cli::testing::run_child;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::testing_support::free_port;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;
using Client = qf::collectors::testing::Client;

std::string syslog_into(uint16_t port, const std::string& sinks) {
  return qf::cli::testing::agent_preamble() + "sources:\n  syslog_in: {type: rsyslog, includes: [\"127.0.0.1\"]}\n" +
         "rsyslog_server: {tcp_addr: \"127.0.0.1:" + std::to_string(port) + "\", default_source: syslog_in}\n" +
         "sinks:\n" + sinks;
}

// Sends lines 0..n-1 over one TCP connection.
void send_lines(uint16_t port, int n) {
  std::optional<Client> client;
  ASSERT_TRUE(wait_for([&] {
    client.emplace(Client::tcp("127.0.0.1", port));
    return client->ok();
  }));
  std::string lines;
  for (int i = 0; i < n; ++i) lines += syslog_line(i);
  client->send(lines);
}

// The agent started as `quorlen-fwd start` in `dir`, with no --config.
class BareStart {
 public:
  explicit BareStart(const fs::path& dir) {
    std::string bin = QF_CLI_BINARY, start = "start";
    char* argv[] = {bin.data(), start.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      int out = ::open("agent.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
  }
  ~BareStart() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BareStart(const BareStart&) = delete;
  BareStart& operator=(const BareStart&) = delete;
  bool ended() {
    int st = 0;
    if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_.has_value();
  }
  std::optional<int> stop() {
    ::kill(pid_, SIGTERM);
    wait_for([&] { return ended(); }, 40s);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Mistyped keys and a repeated identifier: the agent runs with what it
// understood, and says what it passed over, key by key, with the line.
TEST(StartFiles, UnknownKeysAndRepeatedIdentifiersAreNamedWithTheirLine) {
  TempDir dir("qf-start-files");
  const uint16_t port = free_port(SOCK_STREAM);
  // Line numbers below count from the first line of this text.
  const std::string sinks =
      "  out:\n"                     // +1
      "    type: file\n"             // +2
      "    path: ./first\n"          // +3
      "  out:\n"                     // +4
      "    type: file\n"             // +5
      "    path: ./out\n"            // +6
      "    max_file: 3\n"            // +7
      "sink:\n"                      // +8
      "  extra: {type: file}\n";     // +9
  const std::string text = syslog_into(port, sinks);
  const fs::path config = dir.write("config.yml", text);
  std::size_t sinks_line = 1;
  for (std::size_t at = 0; (at = text.find('\n', at)) < text.find("sinks:\n"); ++at) ++sinks_line;

  Agent agent(dir.path(), config);
  const fs::path log = dir / "logs/default.log";
  ASSERT_TRUE(agent.wait_for_log(log, "Entering main processing loop", 30s)) << read_file(dir / "agent.out");
  const std::string f = config.string();
  const std::string logged = read_file(log);
  for (const std::string& w :
       {"Identifier 'out' is given twice in 'sinks' (" + f + ", lines " + std::to_string(sinks_line + 1) + " and " +
            std::to_string(sinks_line + 4) + "): the later one is used",
        "Unknown key 'max_file' in 'sinks.out' is ignored (" + f + ", line " + std::to_string(sinks_line + 7) + ")",
        "Unknown key 'sink' at the top level is ignored (" + f + ", line " + std::to_string(sinks_line + 8) + ")"})
    EXPECT_EQ(qf::cli::testing::count_of(logged, w), 1u) << w << "\n" << logged;

  // The later `out` is the sink that runs.
  send_lines(port, 10);
  EXPECT_TRUE(wait_for([&] { return delivered(dir / "out").size() == 10; })) << delivered(dir / "out").size();
  EXPECT_FALSE(fs::exists(dir / "first"));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << read_file(dir / "agent.out");
}

// No quorlen-fwd.yml: config.yml in the working directory runs, the log
// says so, and the watcher follows that file (an edit of it is applied).
TEST(StartFiles, WithoutTheDefaultFileConfigYmlRunsAndIsWatched) {
  TempDir dir("qf-start-files");
  const uint16_t port = free_port(SOCK_STREAM);
  const std::string out = "  out: {type: file, inputs: [syslog_in], path: ./out}\n";
  const fs::path config = dir.write("config.yml", syslog_into(port, out));
  BareStart agent(dir.path());
  const fs::path log = dir / "logs/default.log";
  ASSERT_TRUE(wait_for([&] {
    return read_file(log).find("Entering main processing loop") != std::string::npos || agent.ended();
  }, 30s)) << read_file(dir / "agent.out");
  ASSERT_FALSE(agent.ended()) << read_file(dir / "agent.out");
  EXPECT_NE(read_file(log).find("Config file not found: quorlen-fwd.yml; using config.yml from the working "
                                "directory instead"),
            std::string::npos)
      << read_file(log);
  // The snapshot is that of the file run.
  EXPECT_NE(read_file(dir / ".quorlen-resolved.yaml").find("syslog_in"), std::string::npos);

  dir.write("config.yml", syslog_into(port, out + "  second: {type: file, inputs: [syslog_in], path: ./second}\n"));
  ASSERT_TRUE(wait_for([&] { return read_file(log).find("Local config reloaded successfully") != std::string::npos; }))
      << read_file(log);
  send_lines(port, 20);
  EXPECT_TRUE(wait_for([&] { return delivered(dir / "second").size() == 20; })) << delivered(dir / "second").size();
  EXPECT_TRUE(wait_for([&] { return delivered(dir / "out").size() == 20; })) << delivered(dir / "out").size();
  EXPECT_EQ(agent.stop(), 0) << read_file(dir / "agent.out");
}

// No file of any of the three names: the start says which it looked for,
// and makes nothing.
TEST(StartFiles, WithoutAnyFileTheStartNamesTheFilesLookedFor) {
  TempDir dir("qf-start-files");
  ChildRun r = run_child(QF_CLI_BINARY, {"start"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err,
            "No config file found: looked for quorlen-fwd.yml, then config.yml and config.yaml in the working "
            "directory\n");
  for (const char* made : {"logs", ".quorlen-resolved.yaml", "quorlen-fwd.db"})
    EXPECT_FALSE(fs::exists(dir / made)) << made;
}

}  // namespace
