// The agent's embedded MQTT broker under a subscriber that never reads
// (a raw client with a 4 KiB receive buffer): at QoS 0 its own copies are
// dropped, counted and warned about, while a publisher and a second
// subscriber (mosquitto_sub) carry on at once; owed QoS 1 copies, it is
// closed after a short wait, well before the connection timeout.

#include "cli/agent_process.hpp"
#include "cli/run_checks.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "servers/mqtt/broker_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace mq = qf::mqtt;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::agent_preamble;
using qf::cli::testing::count_of;
using qf::cli::testing::wait_for;
using qf::servers::mqtt::testing::publish_packet;
using qf::servers::mqtt::testing::RawClient;
using qf::servers::mqtt::testing::ReadingChild;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

bool have_mosquitto_clients() {
  return std::system("command -v mosquitto_sub >/dev/null && command -v mosquitto_pub >/dev/null") == 0;
}

// The broker with its defaults (60 s connection timeout among them) on a
// loopback port of the test's own.
class BrokerAgent {
 public:
  BrokerAgent() : port_(qf::collectors::testing::free_port(SOCK_STREAM)) {
    const auto config = dir_.write("config.yml", agent_preamble(false) + "mqtt_server:\n  server:\n    listen: \"127.0.0.1:" +
                                                     std::to_string(port_) + "\"\n");
    agent_.emplace(dir_.path(), config);
  }
  bool started() {
    return agent_->wait_for_log(log(), "Entering main processing loop") &&
           read_file(log()).find("Embedded MQTT broker listening on 127.0.0.1:" + std::to_string(port_)) !=
               std::string::npos;
  }
  fs::path log() const { return dir_ / "logs/default.log"; }
  std::string out() const { return read_file(dir_ / "agent.out") + read_file(log()); }
  uint16_t port() const { return port_; }
  Agent& agent() { return *agent_; }

 private:
  TempDir dir_{"qf-hostile-mqtt"};
  uint16_t port_;
  std::optional<Agent> agent_;
};

// More than the kernel buffers towards the stuck subscriber and its queue
// in the broker hold together (about 4 MiB and 200 messages).
constexpr int kMessages = 1500;
const std::string kPayload(16 * 1024, 'p');

TEST(HostileMqttBroker, NonReadingQos0SubscriberHoldsUpNeitherPublisherNorSecondSubscriber) {
  if (!have_mosquitto_clients()) GTEST_SKIP() << "mosquitto-clients not installed";
  BrokerAgent b;
  ASSERT_TRUE(b.started()) << b.out();
  RawClient stuck(b.port(), 4096);
  ASSERT_TRUE(stuck.connect("stuck"));
  ASSERT_EQ(stuck.subscribe({{"bulk/#", mq::Qos::at_most_once}}).size(), 1u);

  ReadingChild healthy({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(b.port()), "-q", "1", "-v", "-t",
                        "bulk/#"});
  RawClient pub(b.port());
  ASSERT_TRUE(pub.connect("pub"));
  // The healthy subscriber is in place once it sees a probe.
  bool subscribed = false;
  int probes = 0;
  for (int i = 0; i < 100 && !subscribed; ++i, ++probes) {
    ASSERT_TRUE(pub.send(publish_packet("bulk/probe", "probe", mq::Qos::at_most_once)));
    while (auto l = healthy.line(100ms))
      if (*l == "bulk/probe probe") subscribed = true;
  }
  ASSERT_TRUE(subscribed) << b.out();

  // It reads along all the time, so it keeps up.
  std::atomic<int> data{0};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    const auto until = std::chrono::steady_clock::now() + 40s;
    while (!ended && std::chrono::steady_clock::now() < until) {
      auto l = healthy.line(500ms);
      if (!l) continue;
      if (l->rfind("bulk/data ", 0) == 0) ++data;
      if (*l == "bulk/end done") ended = true;
    }
  });
  const auto began = std::chrono::steady_clock::now();
  bool sent = true;
  for (int i = 0; i < kMessages && sent; ++i)
    sent = pub.send(publish_packet("bulk/data", kPayload, mq::Qos::at_most_once));
  // A QoS 1 marker: its PUBACK says the broker has read every message before it.
  sent = sent && pub.send(publish_packet("bulk/end", "done", mq::Qos::at_least_once, 1));
  std::optional<qf::servers::mqtt::testing::Got> ack;
  while ((ack = pub.recv(20s)) && !ack->as<mq::Puback>()) {
  }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(sent);
  EXPECT_TRUE(ack && ack->as<mq::Puback>()) << b.out();
  // Far from the 60 s a held publisher would wait.
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(wait_for([&] { return ended.load(); }, 20s)) << data.load() << " data lines";
  ended = true;
  reader.join();
  EXPECT_GT(data.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);

  // The stuck one's copies were dropped and said so, once, naming it; it
  // stays connected and may catch up.
  EXPECT_TRUE(b.agent().wait_for_log(
      b.log(), "MQTT subscriber \"stuck\" does not keep up: its queue is full, QoS 0 messages for it dropped", 5s))
      << b.out();
  EXPECT_EQ(count_of(read_file(b.log()), "MQTT subscriber \"stuck\" does not keep up"), 1u);
  // Not closed: it may catch up, and takes what its queue kept.
  int kept = 0;
  while (auto g = stuck.recv(1000ms))
    if (g->as<mq::Publish>()) ++kept;
  EXPECT_GT(kept, 0);
  EXPECT_TRUE(b.agent().alive());

  // What the one warning held back is told at the stop: the lines add up
  // to every copy the stuck one did not get.
  b.agent().signal(SIGTERM);
  ASSERT_EQ(b.agent().wait(), 0) << b.out();
  const std::string text = read_file(b.log());
  static const std::regex told_re(R"(MQTT subscriber "stuck" does not keep up.*\((\d+) since the last report\))");
  int told = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), told_re); it != std::sregex_iterator(); ++it)
    told += std::stoi((*it)[1]);
  EXPECT_EQ(kept + told, probes + kMessages + 1) << text;
}

TEST(HostileMqttBroker, NonReadingQos1SubscriberIsClosedAfterABoundedWait) {
  BrokerAgent b;
  ASSERT_TRUE(b.started()) << b.out();
  RawClient stuck(b.port(), 4096);
  ASSERT_TRUE(stuck.connect("stuck1"));
  ASSERT_EQ(stuck.subscribe({{"bulk", mq::Qos::at_least_once}}).size(), 1u);
  RawClient pub(b.port());
  ASSERT_TRUE(pub.connect("pub1"));

  const auto began = std::chrono::steady_clock::now();
  std::thread sender([&] {
    for (int i = 1; i <= kMessages; ++i)
      if (!pub.send(publish_packet("bulk", kPayload, mq::Qos::at_least_once, static_cast<uint16_t>(i)))) return;
  });
  int acks = 0;
  while (acks < kMessages) {
    auto g = pub.recv(20s);
    if (!g) break;
    if (g->as<mq::Puback>()) ++acks;
  }
  sender.join();
  const auto took = std::chrono::steady_clock::now() - began;
  // The publisher was held once, for the stall wait, then went on.
  EXPECT_EQ(acks, kMessages) << b.out();
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(b.agent().wait_for_log(
      b.log(), "MQTT subscriber \"stuck1\" took no message for 3000 ms with its queue full; closed so its publishers go on",
      5s))
      << b.out();
  EXPECT_TRUE(stuck.closed_by_peer(5s));
  EXPECT_TRUE(b.agent().alive());
}

}  // namespace
