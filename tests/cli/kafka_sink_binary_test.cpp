// The real binary with a Kafka sink: syslog lines taken in over TCP reach
// librdkafka's mock cluster (in this process, on loopback), read back with a
// plain consumer. After SIGTERM the agent has exited cleanly and each line
// is in Kafka exactly once; started again on the same store it sends none
// of them again (every delivery was confirmed before the exit). A
// transactional sink whose commit is answered long after its request
// time-out goes on with the next batches, each line read once.

#include "cli/agent_process.hpp"
#include "cli/kafka_read_back.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "kafka/mock_cluster.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <librdkafka/rdkafka.h>

#include <signal.h>
#include <sys/socket.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::collectors::testing::free_port;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;
using SyslogClient = qf::collectors::testing::Client;

// How many times each burst number is held by the cluster (with
// `committed`, as a read_committed consumer reads it).
std::map<int, int> read_back(const std::string& bootstraps, bool committed = false) {
  return qf::cli::testing::kafka_read_back(bootstraps, committed);
}

// A TCP syslog client of the agent's listener on `port`, once it accepts;
// none if it never does.
std::optional<SyslogClient> connect_syslog(uint16_t port) {
  std::optional<SyslogClient> client;
  if (!wait_for([&] {
        client.emplace(SyslogClient::tcp("127.0.0.1", port));
        return client->ok();
      }))
    client.reset();
  return client;
}

// Lines [from, to) as one burst.
std::string syslog_lines(int from, int to) {
  std::string burst;
  for (int i = from; i < to; ++i) burst += syslog_line(i);
  return burst;
}

TEST(KafkaSinkBinary, SyslogLinesReachTheClusterOnceAndSurviveSigterm) {
  constexpr int kLines = 200;
  qf::kafka::testing::MockCluster cluster;
  TempDir dir{"qf-kafka-sink-bin"};
  const uint16_t port = free_port(SOCK_STREAM);
  dir.write("config.yml", R"(logging:
  level: info
  dir: ./logs
sources:
  syslog:
    type: rsyslog
    includes: ["127.0.0.1"]
sinks:
  k:
    type: kafka
    inputs: ["syslog"]
    bootstrap_servers: [")" + cluster.bootstraps() +
                                R"("]
    timeouts: {request_timeout_ms: 3000, message_timeout_ms: 10000}
resources_threshold:
  cpu: {threshold_percentage: 101}
  memory: {threshold_percentage: 101}
rsyslog_server:
  tcp_addr: "127.0.0.1:)" + std::to_string(port) +
                                R"("
  default_source: syslog
)");
  Agent agent(dir.path(), dir / "config.yml");
  const auto log = [&] { return read_file(dir / "logs/default.log") + read_file(dir / "agent.out"); };
  ASSERT_TRUE(agent.wait_for_log(dir / "logs/default.log", "Entering main processing loop", 30s)) << log();
  auto client = connect_syslog(port);
  ASSERT_TRUE(client) << log();
  client->send(syslog_lines(0, kLines / 2));
  ASSERT_TRUE(wait_for([&] { return read_back(cluster.bootstraps()).size() >= kLines / 2; }, 20s)) << log();
  client->send(syslog_lines(kLines / 2, kLines));
  ASSERT_TRUE(wait_for([&] { return read_back(cluster.bootstraps()).size() >= kLines; }, 20s)) << log();
  client.reset();

  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait(), 0) << log();
  const auto seen = read_back(cluster.bootstraps());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    const auto it = seen.find(i);
    EXPECT_TRUE(it != seen.end() && it->second == 1) << "line " << i << " held "
                                                     << (it == seen.end() ? 0 : it->second) << " times";
  }
  EXPECT_EQ(log().find("Failed to connect to Kafka sink"), std::string::npos) << log();

  Agent again(dir.path(), dir / "config.yml");
  // The log is appended to: the second run's line is the second one.
  const auto runs = [&] {
    const std::string text = read_file(dir / "logs/default.log");
    size_t n = 0;
    for (auto at = text.find("Entering main processing loop"); at != std::string::npos;
         at = text.find("Entering main processing loop", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(wait_for([&] { return runs() >= 2 || !again.alive(); }, 30s)) << log();
  ASSERT_TRUE(again.alive()) << log();
  const auto doubled = [&] {
    for (const auto& [n, times] : read_back(cluster.bootstraps()))
      if (times > 1) return true;
    return false;
  };
  EXPECT_FALSE(wait_for(doubled, 3s)) << log();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0) << log();
}

// A syslog source over TCP on `port` and one transactional Kafka sink `k`
// with `settings` (YAML lines under the sink, each indented four spaces).
std::string transactional_config(const std::string& bootstraps, uint16_t port, const std::string& settings) {
  return qf::cli::testing::agent_preamble(false) + R"(sources:
  syslog:
    type: rsyslog
    includes: ["127.0.0.1"]
sinks:
  k:
    type: kafka
    inputs: ["syslog"]
    bootstrap_servers: [")" + bootstraps + R"("]
)" + settings + R"(rsyslog_server:
  tcp_addr: "127.0.0.1:)" + std::to_string(port) + R"("
  default_source: syslog
)";
}

// The first commit is answered six request time-outs late: the sink makes
// the commit again (no abort, no new producer, nothing queued), and the
// next bursts arrive without a restart, each line once under read_committed.
TEST(KafkaSinkBinary, TransactionalSinkGoesOnAfterASlowCommit) {
  constexpr int kBursts = 3, kPerBurst = 50;
  qf::kafka::testing::MockCluster cluster;
  TempDir dir{"qf-kafka-txn-bin"};
  const uint16_t port = free_port(SOCK_STREAM);
  dir.write("config.yml",
            transactional_config(cluster.bootstraps(), port,
                                 "    transactional_id: qf-bin-tx\n"
                                 "    timeouts: {request_timeout_ms: 1000, message_timeout_ms: 10000}\n"));
  Agent agent(dir.path(), dir / "config.yml");
  const auto log = [&] { return read_file(dir / "logs/default.log") + read_file(dir / "agent.out"); };
  ASSERT_TRUE(agent.wait_for_log(dir / "logs/default.log", "Entering main processing loop", 30s)) << log();
  ASSERT_NE(log().find("Kafka sink k connected"), std::string::npos) << log();
  cluster.push_end_txn(RD_KAFKA_RESP_ERR_NO_ERROR, 6000);
  auto client = connect_syslog(port);
  ASSERT_TRUE(client) << log();
  for (int b = 0; b < kBursts; ++b) {
    client->send(syslog_lines(b * kPerBurst, (b + 1) * kPerBurst));
    const size_t want = static_cast<size_t>((b + 1) * kPerBurst);
    ASSERT_TRUE(wait_for([&] { return read_back(cluster.bootstraps(), true).size() >= want; }, 30s))
        << "burst " << b << "\n"
        << log();
  }
  client.reset();
  const auto seen = read_back(cluster.bootstraps(), true);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kBursts * kPerBurst));
  for (const auto& [n, times] : seen) EXPECT_EQ(times, 1) << "line " << n;
  const std::string text = log();
  for (const char* bad : {"Conflicting", "Kafka transaction failed", "Enqueueing event"})
    EXPECT_EQ(text.find(bad), std::string::npos) << bad << "\n" << text;
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << log();
}

// A transactional id and nothing else: the client settings a transactional
// producer needs are derived from the defaults, so the sink starts and
// each line is read once under read_committed.
TEST(KafkaSinkBinary, TransactionalSinkWithDefaultSettingsDelivers) {
  constexpr int kLines = 50;
  qf::kafka::testing::MockCluster cluster;
  TempDir dir{"qf-kafka-txn-defaults"};
  const uint16_t port = free_port(SOCK_STREAM);
  dir.write("config.yml",
            transactional_config(cluster.bootstraps(), port, "    transactional_id: qf-bin-tx-defaults\n"));
  Agent agent(dir.path(), dir / "config.yml");
  const auto log = [&] { return read_file(dir / "logs/default.log") + read_file(dir / "agent.out"); };
  ASSERT_TRUE(agent.wait_for_log(dir / "logs/default.log", "Entering main processing loop", 30s)) << log();
  ASSERT_TRUE(wait_for([&] { return log().find("Kafka sink k connected") != std::string::npos; }, 20s)) << log();
  auto client = connect_syslog(port);
  ASSERT_TRUE(client) << log();
  client->send(syslog_lines(0, kLines));
  ASSERT_TRUE(wait_for([&] { return read_back(cluster.bootstraps(), true).size() >= kLines; }, 30s)) << log();
  client.reset();
  const auto seen = read_back(cluster.bootstraps(), true);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kLines));
  for (const auto& [n, times] : seen) EXPECT_EQ(times, 1) << "line " << n;
  EXPECT_EQ(log().find("Set up 0 of"), std::string::npos) << log();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << log();
}

}  // namespace
