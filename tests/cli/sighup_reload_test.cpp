// SIGHUP through the binary: the signal operators send a daemon to have it
// re-read its configuration. The agent keeps running and keeps what it
// holds (an OpenSearch sink's batch that waits five seconds is delivered),
// re-reads its files at once even with the file watcher off, says when
// nothing changed, and applies an edit it was told about.

#include "cli/agent_process.hpp"
#include "cli/run_checks.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "support/opensearch_emulator/opensearch_emulator.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::count_of;
using qf::cli::testing::delivered;
using qf::cli::testing::range;
using qf::cli::testing::sorted;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::collectors::testing::free_port;
using qf::testing_support::OpenSearchEmulator;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;
using Client = qf::collectors::testing::Client;

std::set<int> stored(const OpenSearchEmulator& os) {
  static const std::regex line_re("burst-line-([0-9]+) end");
  std::set<int> out;
  for (const auto& index : os.indices())
    for (const auto& doc : os.documents(index))
      for (auto it = std::sregex_iterator(doc.source.begin(), doc.source.end(), line_re); it != std::sregex_iterator();
           ++it)
        out.insert(std::stoi((*it)[1]));
  return out;
}

std::set<int> numbers(int from, int to) {
  const auto v = range(from, to);
  return {v.begin(), v.end()};
}

std::string lines(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += syslog_line(i);
  return text;
}

// Syslog over TCP into an OpenSearch sink that gathers for five seconds;
// the file watcher is off, so only a SIGHUP makes the agent read its files.
std::string config_text(uint16_t port, const std::string& cluster_url, const std::string& more_sinks = "") {
  return "logging:\n  level: info\n  dir: ./logs\n"
         "resources_threshold:\n  cpu: {threshold_percentage: 101}\n  memory: {threshold_percentage: 101}\n"
         "hot_reload:\n  enabled: false\n"
         "sources:\n  syslog:\n    type: rsyslog\n    includes: [\"127.0.0.1\"]\n"
         "sinks:\n  search:\n    type: quorlen\n    inputs: [\"syslog\"]\n    url: \"" +
         cluster_url + "\"\n    batch_interval: 5000\n    batch_size: 1000\n" + more_sinks +
         "rsyslog_server:\n  tcp_addr: \"127.0.0.1:" + std::to_string(port) + "\"\n  default_source: syslog\n";
}

TEST(SighupReload, ReReadsTheFilesAndLosesNothing) {
  OpenSearchEmulator os;
  TempDir dir("qf-sighup");
  const uint16_t port = free_port(SOCK_STREAM);
  const fs::path config = dir.write("config.yml", config_text(port, os.url()));
  Agent agent(dir.path(), config);
  const auto log = [&] { return read_file(dir / "logs/default.log"); };
  ASSERT_TRUE(agent.wait_for_log(dir / "logs/default.log", "Entering main processing loop", 30s))
      << log() << read_file(dir / "agent.out");
  ASSERT_TRUE(wait_for([&] { return log().find("Hot-reload is disabled") != std::string::npos; })) << log();

  std::optional<Client> client;
  ASSERT_TRUE(wait_for([&] {
    client.emplace(Client::tcp("127.0.0.1", port));
    return client->ok();
  })) << log();
  client->send(lines(0, 20));
  // The lines wait in the sink's batch: a signal that ended the agent now
  // would lose them.
  agent.signal(SIGHUP);
  ASSERT_TRUE(wait_for([&] { return log().find("Local config reloaded: nothing changed, nothing applied") != std::string::npos; }))
      << log() << read_file(dir / "agent.out");
  EXPECT_TRUE(agent.alive()) << read_file(dir / "agent.out");
  EXPECT_NE(log().find("SIGHUP received; re-reading the configuration"), std::string::npos) << log();
  ASSERT_TRUE(wait_for([&] { return stored(os) == numbers(0, 20); }, 30s)) << stored(os).size() << "\n" << log();

  // An edit, told with SIGHUP: applied now, with the watcher off.
  std::string text = config_text(port, os.url(),
                                 "  copy:\n    type: file\n    inputs: [\"syslog\"]\n    path: ./copy\n    max_size_mb: 10\n");
  dir.write("config.yml", text);
  agent.signal(SIGHUP);
  ASSERT_TRUE(wait_for([&] { return log().find("Local config reloaded successfully") != std::string::npos; }))
      << log();
  client->send(lines(20, 25));
  ASSERT_TRUE(wait_for([&] { return sorted(delivered(dir / "copy")) == range(20, 25); }, 30s)) << log();
  ASSERT_TRUE(wait_for([&] { return stored(os) == numbers(0, 25); }, 30s)) << log();
  EXPECT_EQ(count_of(log(), "Shutdown signal received"), 0u);

  client.reset();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << read_file(dir / "agent.out");
  EXPECT_EQ(stored(os), numbers(0, 25));
}

}  // namespace
