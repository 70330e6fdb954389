// What the binary writes says only what happened, in plain text where no
// person reads it at a terminal: its standard output redirected to a file
// carries no colour sequences, and an edit that changes nothing (a comment,
// a mistyped key the reader skips) is reported as changing nothing.

#include "cli/agent_process.hpp"
#include "cli/run_checks.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::agent_preamble;
using qf::cli::testing::count_of;
using qf::cli::testing::wait_for;
using qf::collectors::testing::free_port;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

std::string config_text(uint16_t port, const std::string& sink_extra = "") {
  return agent_preamble(true) +
         "sources:\n  syslog:\n    type: rsyslog\n    includes: [\"127.0.0.1\"]\n"
         "sinks:\n  out:\n    type: file\n    inputs: [\"syslog\"]\n    path: ./out\n" +
         sink_extra + "rsyslog_server:\n  tcp_addr: \"127.0.0.1:" + std::to_string(port) +
         "\"\n  default_source: syslog\n";
}

TEST(TruthfulLines, PlainOutputAndAnEditThatChangesNothingSaysSo) {
  TempDir dir("qf-truthful-output");
  const uint16_t port = free_port(SOCK_STREAM);
  const fs::path config = dir.write("config.yml", config_text(port));
  Agent agent(dir.path(), config);
  const auto log = [&] { return read_file(dir / "logs/default.log"); };
  ASSERT_TRUE(agent.wait_for_log(dir / "logs/default.log", "Entering main processing loop", 30s))
      << log() << read_file(dir / "agent.out");

  // `max_file` for `max_files`, and a comment: the same configuration.
  dir.write("config.yml", config_text(port, "    max_file: 3  # keep three\n"));
  ASSERT_TRUE(wait_for([&] { return log().find("Local config reloaded: nothing changed, nothing applied") != std::string::npos; }))
      << log();
  // A real edit after it is applied, and said so.
  dir.write("config.yml", config_text(port, "    max_files: 3\n"));
  ASSERT_TRUE(wait_for([&] { return log().find("Local config reloaded successfully") != std::string::npos; })) << log();
  EXPECT_EQ(count_of(log(), "Local config reloaded successfully"), 1u) << log();

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << read_file(dir / "agent.out");
  const std::string out = read_file(dir / "agent.out");
  // Standard output got the log lines, as plain text.
  EXPECT_NE(out.find("Entering main processing loop"), std::string::npos) << out;
  EXPECT_NE(out.find(" INFO "), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(log().find('\x1b'), std::string::npos);
}

}  // namespace
