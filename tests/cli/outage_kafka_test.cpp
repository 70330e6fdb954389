// A Kafka sink whose brokers are away, through the real binary, with
// numbered syslog lines over TCP counted in librdkafka's mock cluster (in
// this process, on loopback):
// - brokers away for longer than the queue's retries times its flush
//   interval: once they are back every line reaches the topic, and nothing
//   is given up;
// - brokers refusing, or hung (connections open, nothing answered), and the
//   agent killed a few seconds past the stall limit: what it had taken in
//   was in the delivery queue, not only in the producer's memory, and the
//   agent started again with the brokers back delivers every line (but for
//   those of the last interval before the kill).

#include "cli/agent_process.hpp"
#include "cli/kafka_read_back.hpp"
#include "cli/run_checks.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "kafka/mock_cluster.hpp"
#include "shippers/back_off.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::count_of;
using qf::cli::testing::kafka_read_back;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;
using SyslogClient = qf::collectors::testing::Client;

// The sink's stall limit: its batch interval is short.
const auto kStall = qf::shippers::stall_limit(std::chrono::milliseconds(200));

std::string lines(int from, int to) {
  std::string burst;
  for (int i = from; i < to; ++i) burst += syslog_line(i);
  return burst;
}

// How many of the lines [0, n) the cluster holds (each counted once).
size_t held_of(const std::map<int, int>& seen, int n) {
  size_t k = 0;
  for (int i = 0; i < n; ++i) k += seen.count(i);
  return k;
}

class KafkaOutage : public ::testing::Test {
 protected:
  // Syslog over TCP into one Kafka sink `k`, with `timeouts` (a flow map)
  // for its producer; the queue's Kafka policy spends at most two attempts
  // per event and passes every second.
  void write_config(const std::string& timeouts) {
    dir.write("config.yml", qf::cli::testing::agent_preamble(false) + R"(sources:
  syslog:
    type: rsyslog
    includes: ["127.0.0.1"]
inventory:
  backpressure_on_limit: false
  per_shipper:
    kafka: {ttl: 86400, max_retries: 2, flush_interval_secs: 1}
sinks:
  k:
    type: kafka
    inputs: ["syslog"]
    bootstrap_servers: [")" + cluster.bootstraps() +
                                R"("]
    batch_interval: 200
    batch_size: 100
)" + (timeouts.empty() ? std::string() : "    timeouts: " + timeouts + "\n") +
                                R"(rsyslog_server:
  tcp_addr: "127.0.0.1:)" + std::to_string(port) +
                                R"("
  default_source: syslog
)");
  }

  void start() {
    agent.emplace(dir.path(), dir / "config.yml");
    ASSERT_TRUE(agent->wait_for_log(dir / "logs/default.log", "Entering main processing loop", 30s)) << log();
    ASSERT_TRUE(wait_for([&] {
      client.emplace(SyslogClient::tcp("127.0.0.1", port));
      return client->ok();
    })) << log();
  }

  // The first lines delivered with the brokers up: the sink's producers
  // are connected and know the topic.
  void deliver_first(int n) {
    client->send(lines(0, n));
    ASSERT_TRUE(wait_for([&] { return held_of(kafka_read_back(cluster.bootstraps()), n) == size_t(n); }, 30s))
        << log();
  }

  // Until every line of [0, n) is in the cluster; what it holds then.
  std::map<int, int> wait_all(int n) {
    std::map<int, int> seen;
    wait_for(
        [&] {
          seen = kafka_read_back(cluster.bootstraps());
          return held_of(seen, n) == size_t(n);
        },
        40s);
    return seen;
  }

  std::string log() const { return read_file(dir / "logs/default.log") + read_file(dir / "agent.out"); }

  void killed_while_away(bool hung);

  qf::kafka::testing::MockCluster cluster;
  TempDir dir{"qf-kafka-outage"};
  const uint16_t port = qf::testing_support::free_port(SOCK_STREAM);
  std::optional<Agent> agent;
  std::optional<SyslogClient> client;
};

// Brokers refusing for ten seconds, five times the queue's two attempts at
// one pass a second, with lines coming in throughout (the producers' request
// time-out is short, so a sink that spent attempts while the brokers were
// away would give the queued lines up): afterwards every line is in the
// topic, and the queue gave nothing up.
TEST_F(KafkaOutage, BrokersAwayLongerThanRetriesTimesTheFlushIntervalLoseNothing) {
  constexpr int kFirst = 50, kLines = 650;
  write_config("{request_timeout_ms: 1000}");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(deliver_first(kFirst));

  cluster.set_down(true);
  const auto outage = std::chrono::steady_clock::now();
  for (int from = kFirst; from < kLines; from += 100) {
    client->send(lines(from, std::min(from + 100, kLines)));
    std::this_thread::sleep_for(1500ms);
  }
  std::this_thread::sleep_until(outage + 10s);
  cluster.set_down(false);

  const auto seen = wait_all(kLines);
  EXPECT_EQ(held_of(seen, kLines), size_t(kLines)) << log();
  for (int i = 0; i < kLines; ++i)
    if (!seen.count(i)) ADD_FAILURE() << "line " << i << " missing";
  EXPECT_EQ(count_of(log(), "Gave up"), 0u) << log();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0) << log();
}

// Brokers away (refusing, or hung), the agent killed a few seconds past the
// stall limit of the lines it took in: started again with the brokers back,
// it delivers every one of them from its delivery queue. Lines of the last
// second before the kill may be missing; none before.
void KafkaOutage::killed_while_away(bool hung) {
  constexpr int kFirst = 50, kAccepted = 550, kLate = 600;
  // Default producer settings: its messages would wait five minutes.
  write_config("");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(deliver_first(kFirst));

  if (hung) cluster.hang(true);
  else cluster.set_down(true);
  const auto outage = std::chrono::steady_clock::now();
  client->send(lines(kFirst, kAccepted));
  std::this_thread::sleep_until(outage + kStall + 3s * qf::testing_support::kSlowdown);
  // Taken in within the last interval: these may be lost.
  client->send(lines(kAccepted, kLate));
  std::this_thread::sleep_for(1s);
  agent->signal(SIGKILL);
  ASSERT_EQ(agent->wait(), 128 + SIGKILL);
  agent.reset();
  client.reset();

  if (hung) cluster.hang(false);
  else cluster.set_down(false);
  ASSERT_NO_FATAL_FAILURE(start());
  const auto seen = wait_all(kAccepted);
  EXPECT_EQ(held_of(seen, kAccepted), size_t(kAccepted)) << log();
  for (int i = 0; i < kAccepted; ++i)
    if (!seen.count(i)) ADD_FAILURE() << "line " << i << " missing";
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0) << log();
}

TEST_F(KafkaOutage, KilledWhileTheBrokersRefuseTheQueueHoldsWhatWasTakenIn) { killed_while_away(false); }

TEST_F(KafkaOutage, KilledWhileTheBrokersHangTheQueueHoldsWhatWasTakenIn) { killed_while_away(true); }

}  // namespace
