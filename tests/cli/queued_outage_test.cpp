// Sinks whose peer is away, with the real binary: what they could not
// deliver is in the delivery queue (not only in memory) and reaches the
// peer once it is back. An MQTT sink whose broker is down, killed with
// SIGKILL and started again after the broker came back; an alert sink whose
// registry answers 500 for a while, without a restart; and alerts stored
// under the name the alert sinks were once queued by.

#include "cli/agent_process.hpp"
#include "cli/queued_store.hpp"
#include "cli/run_checks.hpp"
#include "config/inventory.hpp"
#include "inventory/manager.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "storage/store.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/mosquitto/child_process.hpp"
#include "support/mosquitto/mosquitto.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"
#include "types/log_event.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <lmdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::LineSender;
using qf::cli::testing::queued_messages;
using qf::cli::testing::range;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::testing_support::Answer;
using qf::testing_support::FakeRegistry;
using qf::testing_support::Mosquitto;
using qf::testing_support::MosquittoSubscriber;
using qf::testing_support::MqttClientOptions;
using qf::testing_support::MqttMessage;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

// The distinct burst numbers in `texts`.
std::set<int> numbers_in(const std::vector<std::string>& texts) {
  static const std::regex line_re("burst-line-([0-9]+) end");
  std::set<int> out;
  for (const auto& t : texts)
    for (auto it = std::sregex_iterator(t.begin(), t.end(), line_re); it != std::sregex_iterator(); ++it)
      out.insert(std::stoi((*it)[1]));
  return out;
}

std::set<int> all_of(int n) {
  const auto v = range(0, n);
  return {v.begin(), v.end()};
}

std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += syslog_line(i);
  return s;
}

class QueuedOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    reg.on("POST", "/devices/join", {Answer::json(200, R"({"_id":"dev-lo","token":"tok-lo","status":"active"})")});
    reg.on("PATCH", "/client/config", {Answer::json(200, "{}")});
    reg.on("POST", "/client/alerts", {Answer::json(200, "{}")});
    // Without a configuration of its own: the local file runs.
    reg.on("GET", "/client/config", {Answer::json(200, R"({"_id":"dev-1","token":"tok-1","status":"active"})")});
  }

  // Syslog over TCP on `port` into `sinks`.
  void write_config(uint16_t port, const std::string& sinks, const std::string& more = "") {
    dir.write("config.yml", "logging:\n  level: info\n  dir: ./logs\n"
                            "resources_threshold:\n  cpu: {threshold_percentage: 101}\n"
                            "  memory: {threshold_percentage: 101}\n"
                            "sources:\n  syslog:\n    type: rsyslog\n    includes: [\"127.0.0.1\"]\n"
                            "sinks:\n" +
                                sinks + "rsyslog_server:\n  tcp_addr: \"127.0.0.1:" + std::to_string(port) +
                                "\"\n  default_source: syslog\n" + more);
  }

  std::string registry_section() const {
    return "registry:\n  api_url: " + reg.url("/") +
           "\n  api_key: key-1\n  config_update_interval: 1h\n  http_server:\n    enabled: false\n";
  }

  void start() {
    agent.emplace(dir.path(), dir / "config.yml");
    ASSERT_TRUE(agent->wait_for_log(dir / "logs/default.log", "Entering main processing loop", 30s))
        << log() << read_file(dir / "agent.out");
  }

  void stop() {
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << read_file(dir / "agent.out");
    agent.reset();
  }

  std::string log() const { return read_file(dir / "logs/default.log"); }
  fs::path store() const { return dir / "quorlen-fwd.db"; }

  // The burst numbers the registry took (answered 200).
  std::set<int> alerts_taken() const {
    std::vector<std::string> bodies;
    for (const auto& r : reg.requests())
      if (r.method == "POST" && r.path == "/client/alerts" && r.answered == 200) bodies.push_back(r.body);
    return numbers_in(bodies);
  }

  FakeRegistry reg;
  TempDir dir{"qf-queued-outage"};
  std::optional<Agent> agent;
};

// The broker is down from the start: the lines reach the file sink beside
// the MQTT sink at once and, within a batch interval, the delivery queue.
// Killed then, the agent started again once the broker is back delivers
// every line to a subscriber (one may come twice, none is missing).
TEST_F(QueuedOutage, AnMqttSinkKilledWhileItsBrokerIsDownDeliversEverythingAfterTheRestart) {
  constexpr int kLines = 2000;
  Mosquitto broker;
  broker.stop();
  const uint16_t port = qf::testing_support::free_port(SOCK_STREAM);
  write_config(port,
               "  fwd:\n    type: mqtt\n    inputs: [\"syslog\"]\n    url: \"" + broker.url() +
                   "?client_id=outage-sink\"\n    auth: {type: none}\n    batch_interval: 200\n    batch_size: 20\n"
                   "  out:\n    type: file\n    inputs: [\"syslog\"]\n    path: ./out\n    max_size_mb: 100\n");
  ASSERT_NO_FATAL_FAILURE(start());
  std::optional<LineSender> sender;
  ASSERT_TRUE(wait_for([&] { return sender.emplace(port).ok(); })) << log();
  ASSERT_TRUE(sender->send(lines(0, kLines)));
  ASSERT_TRUE(wait_for([&] { return qf::cli::testing::delivered(dir / "out").size() >= kLines; }))
      << qf::cli::testing::delivered(dir / "out").size();
  EXPECT_TRUE(wait_for([&] { return queued_messages(store()) >= kLines; }, 10s))
      << queued_messages(store()) << " of " << kLines << " lines in the delivery queue\n"
      << log();
  agent->signal(SIGKILL);
  EXPECT_EQ(agent->wait(), 128 + SIGKILL);
  agent.reset();

  broker.start();
  MqttClientOptions qos1;
  qos1.qos = 1;
  MosquittoSubscriber sub(broker, {"#"}, qos1);
  auto got = [&] {
    std::vector<std::string> payloads;
    for (const MqttMessage& m : sub.messages()) payloads.push_back(m.payload);
    return numbers_in(payloads);
  };
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(wait_for([&] { return got().size() >= kLines; }, 40s)) << got().size() << " of " << kLines << "\n"
                                                                      << log();
  EXPECT_EQ(got(), all_of(kLines));
  stop();
}

// The registry answers 500 for a while: the alert sink (named as the
// starter names it) queues what it cannot post, under its own name, and
// once the registry takes alerts again every alert arrives, without a
// restart; the log says so only once something came back.
TEST_F(QueuedOutage, AlertsQueuedWhileTheRegistryFailsArriveOnceItIsBack) {
  constexpr int kLines = 100;
  reg.on("POST", "/client/alerts", {Answer::json(500, "{}")});
  const uint16_t port = qf::testing_support::free_port(SOCK_STREAM);
  write_config(port, "  alert-sink:\n    type: alert\n    inputs: [\"syslog\"]\n    max_retry: 1\n    timeout_ms: 2000\n",
               registry_section());
  ASSERT_NO_FATAL_FAILURE(start());
  std::optional<LineSender> sender;
  ASSERT_TRUE(wait_for([&] { return sender.emplace(port).ok(); })) << log();
  ASSERT_TRUE(sender->send(lines(0, kLines)));
  ASSERT_TRUE(wait_for([&] { return queued_messages(store()) >= kLines; })) << queued_messages(store()) << "\n"
                                                                             << log();
  const std::string handed_back = "the registry takes alerts again; queued alerts are handed back";
  EXPECT_EQ(log().find(handed_back), std::string::npos);

  reg.on("POST", "/client/alerts", {Answer::json(200, "{}")});
  // Alerts keep coming until one, the sink's probe, is taken.
  int sent = kLines;
  EXPECT_TRUE(wait_for(
      [&] {
        if (!alerts_taken().empty()) return true;
        sender->send(syslog_line(sent++));
        std::this_thread::sleep_for(100ms);
        return false;
      },
      30s))
      << log();
  EXPECT_TRUE(wait_for([&] { return alerts_taken().size() >= static_cast<size_t>(sent); }, 30s))
      << alerts_taken().size() << " of " << sent << "\n"
      << log();
  EXPECT_EQ(alerts_taken(), all_of(sent));
  EXPECT_TRUE(wait_for([&] { return queued_messages(store()) == 0; })) << queued_messages(store());
  EXPECT_NE(log().find(handed_back), std::string::npos) << log();
  EXPECT_EQ(log().find("owed to sinks no longer configured"), std::string::npos) << log();
  stop();
}

// Alerts stored under the name the first alert sink was once queued by
// ("alert-sink-0") drain to the alert sink at that position.
TEST_F(QueuedOutage, AlertsStoredUnderTheFormerPositionNameDrainToThatSink) {
  constexpr int kAlerts = 20;
  {
    qf::runtime::Runtime rt(qf::runtime::Runtime::Options{1, 1});
    const int r = rt.block_on([&]() -> qf::runtime::Task<int> {
      auto opened = qf::storage::Store::open(store());
      if (!opened.ok()) co_return 1;
      qf::inventory::InventoryBridge none = [](qf::config::ShipperType, qf::inventory::MessageId,
                                               std::string) -> qf::runtime::Task<qf::Result<void>> {
        co_return qf::Error(qf::ErrorKind::not_found, "no shipper");
      };
      auto started = qf::inventory::InventoryManager::start(std::move(opened).value(), qf::config::InventoryConfig{},
                                                           none);
      auto m = co_await std::move(started);
      if (!m.ok()) co_return 2;
      std::vector<qf::types::LogEventPtr> events;
      for (int i = 0; i < kAlerts; ++i)
        events.push_back(qf::types::LogEventBuilder().raw(syslog_line(i)).index("alerts").build_shared().value());
      auto queued = (*m)->handle().enqueue_batch(std::move(events), qf::config::ShipperType::Alert, "alert-sink-0");
      if (!(co_await std::move(queued)).ok()) co_return 3;
      const auto until = qf::runtime::Clock::now() + 30s;
      while ((*m)->stats().count < kAlerts) {
        if (qf::runtime::Clock::now() > until) co_return 4;
        co_await qf::runtime::sleep_for(5ms);
      }
      auto stopping = (*m)->stop();
      co_await std::move(stopping);
      co_return 0;
    }());
    ASSERT_EQ(r, 0);
  }
  ASSERT_EQ(queued_messages(store()), static_cast<size_t>(kAlerts));

  const uint16_t port = qf::testing_support::free_port(SOCK_STREAM);
  // "a-first" sorts first: the sink at position 0; "b-second" takes no channel.
  write_config(port,
               "  a-first:\n    type: alert\n    inputs: [\"syslog\"]\n"
               "  b-second:\n    type: alert\n    inputs: []\n",
               registry_section());
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(wait_for([&] { return alerts_taken().size() >= kAlerts; }, 30s)) << alerts_taken().size() << "\n"
                                                                               << log();
  EXPECT_EQ(alerts_taken(), all_of(kAlerts));
  EXPECT_TRUE(wait_for([&] { return queued_messages(store()) == 0; })) << queued_messages(store());
  EXPECT_EQ(reg.count("POST", "/client/alerts"), static_cast<size_t>(kAlerts)) << "each once, by the first sink";
  stop();
}

}  // namespace
