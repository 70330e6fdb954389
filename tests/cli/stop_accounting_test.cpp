// What a SIGTERM does with the events the agent holds when its output cannot
// keep up: every accepted event is either stored (and delivered after the
// next start) or counted by number in the log of the run that stopped.
//
// The agent runs under a file-size limit (RLIMIT_FSIZE, through prlimit):
// its file sink starts on a file already past the limit, so every write
// fails with EFBIG, and the delivery queue's store meets the same limit
// once it has grown to it. The limit sits above the log's rotation size, so
// the log itself stays whole.

#include "cli/agent_process.hpp"
#include "cli/run_checks.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "support/opensearch_emulator/opensearch_emulator.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::delivered;
using qf::cli::testing::wait_for;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;
using Client = qf::collectors::testing::Client;
using qf::collectors::testing::free_port;

constexpr std::uintmax_t kFileLimit = 3u << 20;  // above the log's 1 MiB rotation

// A line of about 1 KiB, so that the store reaches the limit after a few
// thousand events.
std::string long_line(int i) {
  return "<13>Dec 15 10:00:00 testhost app: burst-line-" + std::to_string(i) + " end " + std::string(900, 'x') + "\n";
}

// Every number a loss line of the log gives, summed: each says how many
// accepted events did not reach the delivery queue or were not stored.
std::uint64_t counted_losses(const std::string& log, std::string* lines = nullptr) {
  static const std::vector<std::regex> patterns = {
      std::regex(R"(Inventory stopped with (\d+) accepted events not stored)"),
      std::regex(R"(File sink '[^']*' lost (\d+) events)"),
      std::regex(R"(lost (\d+) events on their way between components)"),
      std::regex(R"(stop deadline passed: \d+ tasks cut short, (\d+) events not handed on)"),
      std::regex(R"(stop deadline passed: (\d+) events it held not handed on)"),
      std::regex(R"(dropped (\d+) events on closed output channels)"),
      std::regex(R"(\d+ tasks cut off, (\d+) received lines not handed on)"),
      std::regex(R"(Failed to persist event to inventory: .*\((\d+) events of sink)"),
      std::regex(R"(sink \S+ lost (\d+) events it could not deliver)"),
      std::regex(R"(File shipper dropped (\d+) events: a sink's channel was closed)"),
      std::regex(R"(File shipper lost (\d+) events it could not write)"),
      // One event per queued message.
      std::regex(R"(Gave up (\d+) queued messages for shipper)"),
  };
  std::uint64_t total = 0;
  for (const auto& re : patterns) {
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
      total += std::stoull((*it)[1]);
      if (lines) *lines += it->str() + "\n";
    }
  }
  return total;
}

// The main log with its rotated files (the error file repeats its errors).
std::string all_logs(const TempDir& dir) {
  std::string text;
  if (!fs::exists(dir / "logs")) return text;
  for (const auto& e : fs::directory_iterator(dir / "logs"))
    if (e.path().filename().string().starts_with("default.log")) text += read_file(e.path());
  return text;
}

// The warnings and errors of a log, for a failure's message.
std::string problems(const std::string& log) {
  std::string out;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + at, end - at);
    if (line.find(" WARN ") != std::string_view::npos || line.find("ERROR") != std::string_view::npos)
      out.append(line).push_back('\n');
    at = end + 1;
  }
  return out;
}

struct Scenario {
  const char* name;
  const char* sink_inputs;
  int paths;  // events per line that reach the sink
};

class StopWithAFailingOutput : public ::testing::TestWithParam<Scenario> {};

// Reduce groups that never close (condition false, one group per line) and a
// file sink whose every write fails: at SIGTERM the agent holds thousands of
// events in its channels, the reduce's groups and the sink.
TEST_P(StopWithAFailingOutput, EveryLineIsDeliveredAfterTheRestartOrCounted) {
  const Scenario& sc = GetParam();
  TempDir dir("qf-stop-acct");
  const uint16_t port = free_port(SOCK_STREAM);
  const fs::path config = dir.write("config.yml", std::string(R"(logging:
  level: info
  dir: ./logs
  max_size_mb: 1
sources:
  syslog:
    type: rsyslog
    includes: ["127.0.0.1"]
transforms:
  r:
    type: reduce
    inputs: ["syslog"]
    condition: "false"
    group_by: ".raw"
sinks:
  out:
    type: file
    inputs: )") + sc.sink_inputs + R"(
    path: ./out
    max_size_mb: 200
channel_buffers:
  orchestrator_capacity: 200
  shipper_capacity: 200
resources_threshold:
  cpu: {threshold_percentage: 101}
  memory: {threshold_percentage: 101}
rsyslog_server:
  tcp_addr: "127.0.0.1:)" + std::to_string(port) + R"("
  default_source: syslog
)");
  // The sink's file is past the limit already: every write fails.
  fs::create_directories(dir / "out");
  {
    std::ofstream filler(dir / "out/out-events.ndjson", std::ios::binary);
    filler << std::string(kFileLimit + 4096, '#') << "\n";
  }

  constexpr int kLines = 5000;
  {
    const std::string fsize = "--fsize=" + std::to_string(kFileLimit);
    Agent agent(dir.path(), config, std::nullopt, {"/usr/bin/prlimit", fsize, "--"});
    const fs::path log = dir / "logs/default.log";
    ASSERT_TRUE(agent.wait_for_log(log, "Entering main processing loop")) << read_file(dir / "agent.out");
    std::optional<Client> client;
    ASSERT_TRUE(wait_for([&] {
      client.emplace(Client::tcp("127.0.0.1", port));
      return client->ok();
    }));
    std::string lines;
    for (int i = 0; i < kLines; ++i) lines += long_line(i);
    client->send(lines);
    ::shutdown(client->fd(), SHUT_WR);
    // Fed by the reduce alone, the sink gets nothing before the stop: the
    // groups never close. Without a registry the sender flows at once, with
    // no join to wait for.
    if (sc.paths > 1) {
      ASSERT_TRUE(agent.wait_for_log(log, "Failed to write events to file sink 'out'")) << read_file(log);
    }
    // Every line accepted: the agent closes the connection once it has read
    // to the end. Lines a slowed agent has not read yet are the sender's,
    // still in the socket (TCP back-pressure), and a stop does not take them.
    ASSERT_TRUE(client->closed_by_peer(30s)) << problems(read_file(log));
    const auto signalled = std::chrono::steady_clock::now();
    agent.signal(SIGTERM);
    auto status = agent.wait(60s);
    ASSERT_TRUE(status.has_value());
    // Not killed by SIGXFSZ: writes past the limit fail with EFBIG instead.
    EXPECT_EQ(*status, 0) << read_file(dir / "agent.out");
    // The orchestrator's stop deadline (30 s) with a margin for the start of
    // the stop and the process's end.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 40s);
  }
  std::string loss_lines;
  const std::string first_log = all_logs(dir);
  const std::uint64_t lost = counted_losses(first_log, &loss_lines);
  const std::uint64_t expected = static_cast<std::uint64_t>(kLines) * sc.paths;

  // The next start, without the limit, hands back what was stored.
  fs::remove_all(dir / "logs");
  Agent again(dir.path(), config);
  wait_for([&] { return delivered(dir / "out").size() + lost >= expected; }, 40s);
  std::this_thread::sleep_for(300ms);  // nothing more comes than expected
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(60s), 0);

  const std::vector<int> got = delivered(dir / "out");
  std::set<int> distinct(got.begin(), got.end());
  for (int n : distinct) ASSERT_TRUE(n >= 0 && n < kLines) << n;
  // Every event is in the file once, or counted: the counts say exactly
  // what is missing, no more and no less.
  EXPECT_EQ(got.size() + lost, expected) << "delivered " << got.size() << " (" << distinct.size()
                                         << " distinct), counted lost " << lost << ":\n"
                                         << loss_lines << "\nThe first run's warnings:\n"
                                         << problems(first_log);
  if (sc.paths == 1) {
    EXPECT_EQ(distinct.size(), got.size()) << "a line came twice";
  }
}

INSTANTIATE_TEST_SUITE_P(Sinks, StopWithAFailingOutput,
                         ::testing::Values(Scenario{"SourceAndReduce", R"(["syslog", "r"])", 2},
                                           Scenario{"ReduceOnly", R"(["r"])", 1}),
                         [](const auto& info) { return std::string(info.param.name); });


// The burst numbers of the documents a cluster stored, in any index.
std::vector<int> stored(const qf::testing_support::OpenSearchEmulator& os) {
  std::vector<int> out;
  static const std::regex line_re("burst-line-([0-9]+) end");
  for (const auto& index : os.indices()) {
    for (const auto& doc : os.documents(index)) {
      std::smatch m;
      if (std::regex_search(doc.source, m, line_re)) out.push_back(std::stoi(m[1]));
    }
  }
  return out;
}

// The delivery queue at its limit with back-pressure and the cluster down:
// the sink holds what the queue refused and its inputs wait. SIGTERM still
// ends the process within the stop deadline, what was held is stored beyond
// the limit (or counted), and once the cluster is back the next start
// delivers it.
TEST(StopWithBackPressure, EndsWithinTheDeadlineWhileTheClusterIsDownAndLosesNothing) {
  using qf::testing_support::OpenSearchEmulator;
  TempDir dir("qf-stop-bp");
  const uint16_t port = free_port(SOCK_STREAM);
  const uint16_t cluster = free_port(SOCK_STREAM);
  const fs::path config = dir.write("config.yml", R"(logging:
  level: info
  dir: ./logs
sources:
  syslog:
    type: rsyslog
    includes: ["127.0.0.1"]
inventory:
  max_messages: 50
  backpressure_on_limit: true
  per_shipper:
    quorlen: {ttl: 86400, max_retries: 1000, flush_interval_secs: 1}
sinks:
  search:
    type: quorlen
    inputs: ["syslog"]
    url: http://127.0.0.1:)" + std::to_string(cluster) + R"(
    batch_interval: 50
    batch_size: 20
channel_buffers:
  orchestrator_capacity: 1000
  shipper_capacity: 100
resources_threshold:
  cpu: {threshold_percentage: 101}
  memory: {threshold_percentage: 101}
rsyslog_server:
  tcp_addr: "127.0.0.1:)" + std::to_string(port) + R"("
  default_source: syslog
)");
  constexpr int kLines = 600;
  {
    Agent agent(dir.path(), config);
    const fs::path log = dir / "logs/default.log";
    ASSERT_TRUE(agent.wait_for_log(log, "Entering main processing loop")) << read_file(dir / "agent.out");
    std::optional<Client> client;
    ASSERT_TRUE(wait_for([&] {
      client.emplace(Client::tcp("127.0.0.1", port));
      return client->ok();
    }));
    std::string lines;
    for (int i = 0; i < kLines; ++i) lines += qf::cli::testing::syslog_line(i);
    client->send(lines);
    ASSERT_TRUE(agent.wait_for_log(log, "the delivery queue is full (backpressure)")) << read_file(log);
    std::this_thread::sleep_for(1s);  // the sink retries the cluster and the queue meanwhile
    const auto signalled = std::chrono::steady_clock::now();
    agent.signal(SIGTERM);
    auto status = agent.wait(60s);
    ASSERT_TRUE(status.has_value()) << "still running a minute after SIGTERM\n" << read_file(log);
    EXPECT_EQ(*status, 0) << read_file(dir / "agent.out");
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 40s) << read_file(log);
    ::shutdown(client->fd(), SHUT_RDWR);
  }
  std::string loss_lines;
  const std::uint64_t lost = counted_losses(all_logs(dir), &loss_lines);

  OpenSearchEmulator::Options back;
  back.port = cluster;
  OpenSearchEmulator os(back);
  fs::remove_all(dir / "logs");
  Agent again(dir.path(), config);
  wait_for([&] { return stored(os).size() + lost >= static_cast<std::size_t>(kLines); }, 40s);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(60s), 0);
  const std::vector<int> got = stored(os);
  const std::set<int> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size() + lost, static_cast<std::size_t>(kLines)) << "stored " << got.size() << " ("
                                                                      << distinct.size() << " distinct), lost "
                                                                      << lost << ":\n"
                                                                      << loss_lines;
  EXPECT_EQ(lost, 0u) << loss_lines;
}

}  // namespace
