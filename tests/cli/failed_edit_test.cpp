// Edits of the running agent's file whose new settings cannot start, with
// the real binary and real peers: an MQTT source moved to a scheme the
// client does not speak (mosquitto), a Kafka source given a property the
// client does not know (librdkafka's mock cluster), a syslog listener moved
// to a port another process holds. The running component keeps delivering
// with its old settings (what is sent after the edit arrives) and the reload
// is logged as failed, never as a success. The same through a registry
// update (the scripted registry on loopback).

#include "cli/agent_process.hpp"
#include "cli/device_record.hpp"
#include "cli/run_checks.hpp"
#include "collectors/kafka/kafka_support.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "kafka/mock_cluster.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/mosquitto/child_process.hpp"
#include "support/mosquitto/mosquitto.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::count_of;
using qf::cli::testing::range;
using qf::cli::testing::sorted;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::collectors::testing::free_port;
using qf::testing_support::Answer;
using qf::testing_support::FakeRegistry;
using qf::testing_support::Mosquitto;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;
using Client = qf::collectors::testing::Client;

constexpr const char* kSuccess = "Local config reloaded successfully";
// A reload the check refused before anything was touched.
constexpr const char* kRefused = "Failed to reload config from local files";
// A reload applied in part: what could not take its settings runs on.
constexpr const char* kFailed = "Local config reload failed: ";

std::string line(int i) { return "burst-line-" + std::to_string(i) + " end"; }

// A TCP port held by a listening socket of the test (another process, as
// far as the agent knows).
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class FailedEdit : public ::testing::Test {
 protected:
  fs::path write(const std::string& body) {
    return dir.write("config.yml", qf::cli::testing::agent_preamble() + body);
  }

  void start(const std::string& body) {
    write(body);
    launch();
  }
  void launch() {
    agent.emplace(dir.path(), dir / "config.yml");
    ASSERT_TRUE(agent->wait_for_log(dir / "logs/default.log", "Entering main processing loop", 30s))
        << log() << read_file(dir / "agent.out");
    successes = count_of(log(), kSuccess);
  }

  // Rewrites the file and waits until the agent reported `failure`.
  void failing_edit(const std::string& body, const std::string& failure) {
    const std::size_t before = count_of(log(), failure);
    write(body);
    ASSERT_TRUE(wait_for([&] { return count_of(log(), failure) > before; })) << log();
  }

  // The burst numbers of the file sink's events, one per event.
  std::vector<int> delivered() const {
    static const std::regex line_re("burst-line-([0-9]+) end");
    std::vector<int> out;
    std::error_code ec;
    if (!fs::exists(dir / "out", ec)) return out;
    for (const auto& entry : fs::directory_iterator(dir / "out")) {
      std::istringstream all(read_file(entry.path()));
      for (std::string event; std::getline(all, event);) {
        std::set<int> once;
        for (auto it = std::sregex_iterator(event.begin(), event.end(), line_re); it != std::sregex_iterator(); ++it)
          once.insert(std::stoi((*it)[1]));
        out.insert(out.end(), once.begin(), once.end());
      }
    }
    return out;
  }

  std::string log() const { return read_file(dir / "logs/default.log"); }

  // Never a success line for the failed edits, and a clean stop.
  void finish() {
    EXPECT_EQ(count_of(log(), kSuccess), successes) << log();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << read_file(dir / "agent.out");
  }

  TempDir dir{"qf-failed-edit"};
  std::optional<Agent> agent;
  std::size_t successes = 0;
};

const std::string kFileSink = "sinks:\n  out:\n    type: file\n    inputs: [\"*\"]\n    path: ./out\n    max_size_mb: 100\n";

// An MQTT source moved to ws://: refused before the running client is
// touched; what is published afterwards still arrives.
TEST_F(FailedEdit, AnMqttSourceMovedToAnUnsupportedSchemeKeepsItsConnection) {
  Mosquitto broker;
  auto body = [&](const std::string& url) {
    return "sources:\n  src:\n    type: mqtt\n    topics: [\"a/#\"]\n    subscription_qos: at_least_once\n"
           "    broker:\n      url: \"" + url + "\"\n" + kFileSink;
  };
  auto publish = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const auto r = qf::testing_support::run_command({"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                                       std::to_string(broker.port()), "-q", "1", "-t", "a/x", "-m",
                                                       line(i)},
                                                      dir.path(), 10s);
      ASSERT_EQ(r.status, 0) << r.err;
    }
  };
  ASSERT_NO_FATAL_FAILURE(start(body(broker.url() + "?client_id=edit-source")));
  ASSERT_TRUE(wait_for([&] { return count_of(log(), "MQTT connection established/reconnected for") >= 1; })) << log();
  // Until the subscription is in place, what is published is not for us.
  int probe = 1000;
  ASSERT_TRUE(wait_for([&] {
    publish(probe, probe + 1);
    ++probe;
    return wait_for([&] { return !delivered().empty(); }, 300ms);
  }));
  const std::size_t seen = delivered().size();
  publish(0, 5);
  ASSERT_TRUE(wait_for([&] { return delivered().size() >= seen + 5; })) << log();

  const std::size_t stops = count_of(log(), "Stopped MQTT client");
  ASSERT_NO_FATAL_FAILURE(failing_edit(body("ws://127.0.0.1:" + std::to_string(broker.port()) + "?client_id=edit-source"),
                                       kRefused));
  EXPECT_NE(log().find("Unsupported URL scheme."), std::string::npos) << log();
  publish(5, 10);
  EXPECT_TRUE(wait_for([&] { return delivered().size() >= seen + 10; })) << log();
  EXPECT_EQ(count_of(log(), "Stopped MQTT client"), stops) << "the running client was stopped";
  finish();
}

// A Kafka source given a property the client does not know: refused by the
// trial of its settings; the running consumer goes on.
TEST_F(FailedEdit, AKafkaSourceGivenAnUnknownPropertyKeepsConsuming) {
  qf::kafka::testing::MockCluster cluster;
  cluster.create_topic("ta");
  auto body = [&](const std::string& extra) {
    return "sources:\n  k:\n    type: kafka\n    topics: [ta]\n    bootstrap_servers: [\"" + cluster.bootstraps() +
           "\"]\n    group_id: edit\n    auto_offset_reset: earliest\n    session_timeout_ms: 6000\n"
           "    heartbeat_interval_ms: 300\n" + extra + kFileSink;
  };
  ASSERT_NO_FATAL_FAILURE(start(body("")));
  qf::collectors::kafka::testing::Producer producer(cluster.bootstraps());
  for (int i = 0; i < 20; ++i) producer.send("ta", line(i));
  producer.flush();
  ASSERT_TRUE(wait_for([&] { return delivered().size() >= 20; })) << delivered().size() << log();

  const std::size_t stops = count_of(log(), "Stopped Kafka consumer");
  ASSERT_NO_FATAL_FAILURE(failing_edit(body("    extra: {\"no.such.prop\": \"1\"}\n"), kRefused));
  EXPECT_NE(log().find("No such configuration property"), std::string::npos) << log();
  for (int i = 20; i < 40; ++i) producer.send("ta", line(i));
  producer.flush();
  EXPECT_TRUE(wait_for([&] { return delivered().size() >= 40; })) << delivered().size() << log();
  EXPECT_EQ(sorted(delivered()), range(0, 40));
  EXPECT_EQ(count_of(log(), "Stopped Kafka consumer"), stops) << "the running consumer was stopped";
  finish();
}

// A syslog listener moved to a port another process holds: the listener on
// the old port goes on (and an open connection with it), the reload is
// reported as failed with the reason.
TEST_F(FailedEdit, ASyslogListenerMovedToAHeldPortKeepsTheOldOne) {
  const uint16_t port = free_port(SOCK_STREAM);
  HeldPort held;
  auto body = [&](uint16_t p) {
    return "sources:\n  syslog:\n    type: rsyslog\n    includes: [\"127.0.0.1\"]\n" + kFileSink +
           "rsyslog_server:\n  tcp_addr: \"127.0.0.1:" + std::to_string(p) + "\"\n  default_source: syslog\n";
  };
  ASSERT_NO_FATAL_FAILURE(start(body(port)));
  std::optional<Client> client;
  ASSERT_TRUE(wait_for([&] {
    client.emplace(Client::tcp("127.0.0.1", port));
    return client->ok();
  }));
  client->send(syslog_line(0));
  ASSERT_TRUE(wait_for([&] { return delivered().size() >= 1; })) << log();

  ASSERT_NO_FATAL_FAILURE(failing_edit(body(held.port()), kFailed));
  EXPECT_NE(log().find("127.0.0.1:" + std::to_string(held.port())), std::string::npos) << log();
  client->send(syslog_line(1));
  Client fresh = Client::tcp("127.0.0.1", port);
  ASSERT_TRUE(fresh.ok()) << "the old listener was closed";
  fresh.send(syslog_line(2));
  EXPECT_TRUE(wait_for([&] { return delivered().size() >= 3; })) << log();
  EXPECT_EQ(sorted(delivered()), range(0, 3));
  finish();
}

// The registry hands the running agent configurations it cannot run: a
// Kafka property the client does not know (refused by the check, before
// anything is stored or touched), then a syslog listener moved to a port
// another process holds (passes the check, fails when applied). Each time
// the running consumer and listener go on, the update is said to have
// failed with the reason, and nothing claims a success; the registry's
// next, runnable configuration is taken as usual.
TEST_F(FailedEdit, ARegistryUpdateThatCannotStartKeepsWhatRuns) {
  FakeRegistry reg;
  reg.on("POST", "/devices/join", {Answer::json(200, R"({"_id":"dev-lo","token":"tok-lo","status":"active"})")});
  reg.on("PATCH", "/client/config", {Answer::json(200, "{}")});
  qf::kafka::testing::MockCluster cluster;
  cluster.create_topic("ta");
  const uint16_t port = free_port(SOCK_STREAM);
  HeldPort held;
  auto pipeline = [&](uint16_t p, const std::string& extra) {
    return qf::cli::testing::agent_preamble(false) + "registry:\n  api_url: " + reg.url("/") +
           "\n  api_key: key-1\n  config_update_interval: 1s\n  http_server:\n    enabled: false\n"
           "sources:\n  syslog:\n    type: rsyslog\n    includes: [\"127.0.0.1\"]\n"
           "  k:\n    type: kafka\n    topics: [ta]\n    bootstrap_servers: [\"" + cluster.bootstraps() +
           "\"]\n    group_id: reg\n    auto_offset_reset: earliest\n    session_timeout_ms: 6000\n"
           "    heartbeat_interval_ms: 300\n" + extra + kFileSink +
           "rsyslog_server:\n  tcp_addr: \"127.0.0.1:" + std::to_string(p) + "\"\n  default_source: syslog\n";
  };
  auto serve = [&](const std::string& yaml) {
    reg.on("GET", "/client/config", {Answer::json(200, qf::cli::testing::record_json(yaml))});
  };
  // The local file differs from the registry's record only in the sink
  // directory, so where the lines land tells which one runs.
  std::string local = pipeline(port, "");
  local.replace(local.find("path: ./out"), 11, "path: ./local");
  dir.write("config.yml", local);
  serve(pipeline(port, ""));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NE(log().find("Remote config found and selected as startup config"), std::string::npos) << log();
  // The poller's first fetch is always applied (unchanged here).
  ASSERT_TRUE(wait_for([&] { return count_of(log(), "Handling transformer update") > 0; })) << log();
  const std::size_t announced = count_of(log(), "Remote config updated (v");

  std::optional<Client> client;
  ASSERT_TRUE(wait_for([&] {
    client.emplace(Client::tcp("127.0.0.1", port));
    return client->ok();
  }));
  qf::collectors::kafka::testing::Producer producer(cluster.bootstraps());
  int next = 0;
  // A syslog line and a Kafka message, each expected in the sink.
  auto deliver_both = [&] {
    client->send(syslog_line(next++));
    producer.send("ta", line(next++));
    producer.flush();
    return wait_for([&] { return delivered().size() >= static_cast<std::size_t>(next); });
  };
  ASSERT_TRUE(deliver_both()) << log();
  const std::size_t kafka_stops = count_of(log(), "Stopped Kafka consumer");

  // Refused by the check: not applied, not even announced as an update.
  serve(pipeline(port, "    extra: {\"no.such.prop\": \"1\"}\n"));
  ASSERT_TRUE(wait_for([&] { return count_of(log(), "Remote config validation failed: ") > 0; })) << log();
  EXPECT_NE(log().find("No such configuration property"), std::string::npos) << log();
  EXPECT_EQ(count_of(log(), "Remote config updated (v"), announced) << log();
  EXPECT_TRUE(deliver_both()) << log();

  // Passes the check, fails when applied: the listener on the old port goes
  // on, for the open connection and for a new one.
  serve(pipeline(held.port(), ""));
  ASSERT_TRUE(wait_for([&] { return count_of(log(), "Remote config update failed: ") > 0; })) << log();
  const std::string text = log();
  const std::string failure = text.substr(text.find("Remote config update failed: "));
  EXPECT_NE(failure.substr(0, failure.find('\n')).find("127.0.0.1:" + std::to_string(held.port())),
            std::string::npos)
      << log();
  EXPECT_TRUE(deliver_both()) << log();
  Client fresh = Client::tcp("127.0.0.1", port);
  ASSERT_TRUE(fresh.ok()) << "the old listener was closed";
  fresh.send(syslog_line(next++));
  EXPECT_TRUE(wait_for([&] { return delivered().size() >= static_cast<std::size_t>(next); })) << log();

  // The registry's runnable configuration again (the listener is where it
  // says): applied without a failure (counted once the stop has ended the
  // pass).
  const std::size_t applied = count_of(log(), "Source diff computed");
  serve(pipeline(port, ""));
  ASSERT_TRUE(wait_for([&] { return count_of(log(), "Source diff computed") > applied; })) << log();
  EXPECT_TRUE(deliver_both()) << log();

  EXPECT_EQ(sorted(delivered()), range(0, next));
  EXPECT_FALSE(fs::exists(dir / "local")) << "the local file ran";
  EXPECT_EQ(count_of(log(), "Stopped Kafka consumer"), kafka_stops) << "the running consumer was stopped";
  // Nothing told the registry the configuration was taken.
  EXPECT_EQ(reg.count("PATCH", "/client/config"), 0u);
  finish();
  EXPECT_EQ(count_of(log(), "Remote config update failed: "), 1u) << log();
}

}  // namespace
