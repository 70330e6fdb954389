// The MQTT kinds with the real binary: the embedded broker started by the
// start command, and an MQTT source and sink whose configuration is edited
// while the agent runs, or which go away and come back. Nothing accepted is
// lost or doubled, and a source that goes away leaves its will unsent.

#include "cli/agent_process.hpp"
#include "cli/run_checks.hpp"
#include "support/mosquitto/child_process.hpp"
#include "support/mosquitto/mosquitto.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qf::cli::testing::count_of;
using qf::cli::testing::sorted;
using qf::cli::testing::range;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::delivered;
using qf::cli::testing::wait_for;
using qf::testing_support::Mosquitto;
using qf::testing_support::MosquittoSubscriber;
using qf::testing_support::MqttClientOptions;
using qf::testing_support::MqttMessage;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

std::string line(int i) { return "burst-line-" + std::to_string(i) + " end"; }

// The burst numbers in the messages a subscriber got on topics other than
// the source's own ("a/...", "b/...", "will/...").
std::vector<int> burst_numbers(const std::vector<MqttMessage>& messages) {
  static const std::regex line_re("burst-line-([0-9]+) end");
  std::vector<int> out;
  for (const auto& m : messages) {
    if (m.topic.starts_with("a/") || m.topic.starts_with("b/") || m.topic.starts_with("will/")) continue;
    for (auto it = std::sregex_iterator(m.payload.begin(), m.payload.end(), line_re); it != std::sregex_iterator();
         ++it)
      out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

class LiveKinds : public ::testing::Test {
 protected:
  // `body`: sources and sinks (and whatever else) of the configuration.
  fs::path write(const std::string& body) {
    return dir.write("config.yml", qf::cli::testing::agent_preamble() + body);
  }

  void start(const std::string& body) {
    config = write(body);
    agent.emplace(dir.path(), config);
    ASSERT_TRUE(wait_for([&] { return log().find("Entering main processing loop") != std::string::npos || agent->wait(0ms); }));
    ASSERT_FALSE(agent->wait(0ms)) << read_file(dir / "agent.out");
  }

  // Rewrites the file and waits until the agent has applied it.
  void edit(const std::string& body) {
    const std::size_t before = count_of(log(), "Local config reloaded successfully");
    write(body);
    ASSERT_TRUE(wait_for([&] { return count_of(log(), "Local config reloaded successfully") > before; })) << log();
  }

  // Waits until the MQTT source has (re)connected `n` times in all.
  void connected(std::size_t n) {
    ASSERT_TRUE(wait_for([&] { return count_of(log(), "MQTT connection established/reconnected for") >= n; }))
        << log();
  }

  // mosquitto_pub of one message per line, QoS 1, to host:port.
  void publish(uint16_t port, const std::string& topic, int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += line(i) + "\n";
    const fs::path file = dir.write("lines-" + std::to_string(from) + ".txt", text);
    const auto r = qf::testing_support::run_command(
        {"sh", "-c",
         "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -q 1 -t '" + topic + "' -l < " + file.string()},
        dir.path(), 10s);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Publishes probes to `topic` until one shows in `seen()`: the source's
  // subscription is in place.
  template <typename Seen>
  void probe(uint16_t port, const std::string& topic, Seen seen) {
    int n = 0;
    ASSERT_TRUE(wait_for([&] {
      const std::string text = "probe-" + std::to_string(n++);
      const auto r = qf::testing_support::run_command(
          {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-t", topic, "-m", text},
          dir.path(), 5s);
      return r.status == 0 && wait_for([&] { return seen().find("probe-") != std::string::npos; }, 300ms);
    })) << log();
  }

  // Everything the file sink wrote.
  std::string out_files() const {
    std::string all;
    std::error_code ec;
    if (!fs::exists(dir / "out", ec)) return all;
    for (const auto& entry : fs::directory_iterator(dir / "out")) all += read_file(entry.path());
    return all;
  }

  std::string log() const { return read_file(dir / "logs/default.log"); }

  void stop() {
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << read_file(dir / "agent.out");
  }

  TempDir dir{"qf-live-kinds"};
  fs::path config;
  std::optional<Agent> agent;
};

std::string file_sink(const std::string& inputs) {
  return "  out:\n    type: file\n    inputs: [" + inputs + "]\n    path: ./out\n    max_size_mb: 100\n";
}

std::string mqtt_source(const std::string& id, const std::string& url, const std::string& topics,
                        const std::string& more = "") {
  return "  " + id + ":\n    type: mqtt\n    topics: " + topics +
         "\n    index: fwd\n    subscription_qos: at_least_once\n" + more + "    broker:\n      url: \"" + url +
         "\"\n";
}

std::string mqtt_sink(const std::string& url, int batch_size) {
  return "  fwd:\n    type: mqtt\n    inputs: [\"src\"]\n    url: \"" + url +
         "\"\n    auth: {type: none}\n    batch_interval: 50\n    batch_size: " + std::to_string(batch_size) + "\n";
}

// The start command runs the embedded broker on its loopback port; what
// mosquitto_pub sends there reaches a file sink through an MQTT source of
// the same agent, each message once.
TEST_F(LiveKinds, TheBrokerOfTheStartCommandCarriesMosquittoPubToAFileSink) {
  const uint16_t port = qf::testing_support::free_port(SOCK_STREAM);
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(port) + "?client_id=own-source";
  start("mqtt_server:\n  server:\n    listen: \"127.0.0.1:" + std::to_string(port) +
        "\"\nsources:\n" + mqtt_source("src", url, "[\"a/#\"]") + "sinks:\n" + file_sink("\"src\""));
  connected(1);
  probe(port, "a/probe", [&] { return out_files(); });
  publish(port, "a/x", 0, 100);
  EXPECT_TRUE(wait_for([&] { return delivered(dir / "out").size() >= 100; })) << delivered(dir / "out").size();
  EXPECT_EQ(sorted(delivered(dir / "out")), range(0, 100));
  stop();
  EXPECT_FALSE(qf::testing_support::wait_for_port("127.0.0.1", port, 200ms)) << "the broker's port is still open";
}

// A changed source topic and changed sink settings while running: the
// source follows the new topic only, the sink rebuilt with its new client
// id and batch size delivers the rest, and every line arrives once.
TEST_F(LiveKinds, EditedMqttSourceAndSinkLoseAndDoubleNothing) {
  Mosquitto broker;
  MqttClientOptions qos1;
  qos1.qos = 1;
  MosquittoSubscriber out(broker, {"#"}, qos1);
  const std::string source_url = broker.url() + "?client_id=live-source";
  start("sources:\n" + mqtt_source("src", source_url, "[\"a/#\"]") + "sinks:\n" +
        mqtt_sink(broker.url() + "?client_id=live-sink-1", 50));
  auto payloads = [&] {
    std::string all;
    for (const auto& m : out.messages())
      if (!m.topic.starts_with("a/") && !m.topic.starts_with("b/")) all += m.payload;
    return all;
  };
  connected(1);
  probe(broker.port(), "a/probe", payloads);
  publish(broker.port(), "a/x", 0, 100);
  ASSERT_TRUE(wait_for([&] { return burst_numbers(out.messages()).size() >= 100; }))
      << burst_numbers(out.messages()).size() << "\n" << log();

  const std::size_t connections = count_of(log(), "MQTT connection established/reconnected for");
  edit("sources:\n" + mqtt_source("src", source_url, "[\"b/#\"]") + "sinks:\n" +
       mqtt_sink(broker.url() + "?client_id=live-sink-2", 7));
  connected(connections + 1);
  const std::size_t probes = count_of(payloads(), "probe-");
  probe(broker.port(), "b/probe", [&] { return std::string(count_of(payloads(), "probe-") > probes ? "probe-" : ""); });
  publish(broker.port(), "a/x", 1000, 1010);  // the old topic: not followed any more
  publish(broker.port(), "b/x", 100, 200);
  EXPECT_TRUE(wait_for([&] { return burst_numbers(out.messages()).size() >= 200; }))
      << burst_numbers(out.messages()).size() << "\n" << log();
  std::this_thread::sleep_for(300ms);  // room for a double or a stray line to show
  EXPECT_EQ(sorted(burst_numbers(out.messages())), range(0, 200));
  stop();
}

// A persistent QoS 1 source taken out of the configuration and put back
// (its collector stopped and started, as a pause does): what was published
// meanwhile waits at the broker and arrives once; its will stays unsent.
TEST_F(LiveKinds, AnMqttSourceThatGoesAndComesBackKeepsItsEventsAndSendsNoWill) {
  Mosquitto broker;
  MqttClientOptions qos1;
  qos1.qos = 1;
  MosquittoSubscriber watcher(broker, {"will/#"}, qos1);
  const std::string with_source =
      "sources:\n" + mqtt_source("src", broker.url() + "?client_id=persistent", "[\"a/#\"]",
                                 "    clean_session: false\n    lwt: {topic: will/src, payload: gone, qos: "
                                 "at_least_once}\n") +
      "sinks:\n" + file_sink("\"src\"");
  // The file sink stays, reading another source meanwhile.
  const std::string without_source =
      "sources:\n  idle:\n    type: mqtt\n    topics: [\"idle/#\"]\n    broker:\n      url: \"" + broker.url() +
      "?client_id=idle\"\nsinks:\n" + file_sink("\"idle\"");
  start(with_source);
  connected(1);
  probe(broker.port(), "a/probe", [&] { return out_files(); });
  publish(broker.port(), "a/x", 0, 50);
  ASSERT_TRUE(wait_for([&] { return delivered(dir / "out").size() >= 50; })) << delivered(dir / "out").size();

  edit(without_source);
  ASSERT_TRUE(wait_for([&] { return count_of(log(), "Stopped MQTT client") >= 1; })) << log();
  publish(broker.port(), "a/x", 50, 100);
  const std::size_t connections = count_of(log(), "MQTT connection established/reconnected for");
  edit(with_source);
  connected(connections + 1);
  EXPECT_TRUE(wait_for([&] { return delivered(dir / "out").size() >= 100; })) << delivered(dir / "out").size();
  publish(broker.port(), "a/x", 100, 110);
  EXPECT_TRUE(wait_for([&] { return delivered(dir / "out").size() >= 110; })) << delivered(dir / "out").size();
  stop();
  EXPECT_EQ(sorted(delivered(dir / "out")), range(0, 110));
  ASSERT_EQ(qf::testing_support::mosquitto_publish(broker, "will/marker", "m", qos1).status, 0);
  const auto wills = watcher.wait_for(1, 5s);
  ASSERT_FALSE(wills.empty());
  EXPECT_EQ(wills.front().topic, "will/marker") << "the source's will was sent";
}

}  // namespace
