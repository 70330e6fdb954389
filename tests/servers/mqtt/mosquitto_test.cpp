// The broker against Debian's mosquitto clients: QoS 0-2, retained
// messages, wildcards, the will of a killed client, and TLS.

#include "servers/mqtt/broker_support.hpp"

#include "support/fake_registry/fake_registry.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>

namespace qf::servers::mqtt::testing {
namespace {

bool have_clients() { return std::system("command -v mosquitto_pub >/dev/null && command -v mosquitto_sub >/dev/null") == 0; }

#define REQUIRE_MOSQUITTO() \
  if (!have_clients()) GTEST_SKIP() << "mosquitto-clients not installed"

std::string port_arg(uint16_t port) { return " -h 127.0.0.1 -p " + std::to_string(port); }

TEST(MqttBrokerMosquitto, QosAndWildcards) {
  REQUIRE_MOSQUITTO();
  BrokerFixture f;
  f.start();
  struct Case {
    int qos;
    const char* filter;
    const char* topic;
  };
  for (auto c : {Case{0, "a/+/c", "a/b/c"}, Case{1, "a/#", "a/b/c/d"}, Case{2, "+/x", "y/x"}, Case{1, "#", "z"}}) {
    SCOPED_TRACE(c.topic);
    // The last case's subscriber has exited, but the broker may not have
    // dropped its session yet: its subscription would pass for this one's.
    ASSERT_TRUE(eventually([&] { return f.broker().stats().router.subscriptions == 0; }, 5000ms));
    const std::string q = std::to_string(c.qos);
    const std::string sub_cmd = "mosquitto_sub" + port_arg(f.port()) + " -C 1 -W 5 -q " + q + " -t '" + c.filter + "'";
    Ran got;
    std::thread sub([&] { got = run_command(sub_cmd); });
    ASSERT_TRUE(eventually([&] { return f.broker().stats().router.subscriptions == 1; }, 5000ms));
    const Ran pub = run_command("mosquitto_pub" + port_arg(f.port()) + " -q " + q + " -t '" + c.topic + "' -m hi-" + q);
    sub.join();
    EXPECT_EQ(pub.status, 0);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "hi-" + q + "\n");
  }
}

TEST(MqttBrokerMosquitto, Retained) {
  REQUIRE_MOSQUITTO();
  BrokerFixture f;
  f.start();
  ASSERT_EQ(run_command("mosquitto_pub" + port_arg(f.port()) + " -q 1 -r -t state/door -m open").status, 0);
  const Ran got = run_command("mosquitto_sub" + port_arg(f.port()) + " -C 1 -W 5 -t 'state/#' -v");
  EXPECT_EQ(got.out, "state/door open\n");
}

// kill -9 of a mosquitto_sub: the broker sees the connection break and
// sends its will.
TEST(MqttBrokerMosquitto, WillOfKilledClient) {
  REQUIRE_MOSQUITTO();
  BrokerFixture f;
  f.start();
  RawClient watch(f.port());
  ASSERT_TRUE(watch.connect("watch"));
  watch.subscribe({{"will/#", mq::Qos::at_least_once}});
  Child sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(f.port()), "-t", "nothing", "--will-topic",
             "will/sub", "--will-payload", "sub died", "--will-qos", "1"});
  ASSERT_TRUE(eventually([&] { return f.broker().stats().connections == 2; }));
  EXPECT_FALSE(watch.recv(200ms));
  sub.kill();
  auto g = watch.recv();
  ASSERT_TRUE(g && g->as<mq::Publish>());
  EXPECT_EQ(g->as<mq::Publish>()->topic, "will/sub");
  EXPECT_EQ(g->as<mq::Publish>()->payload, "sub died");
}

TEST(MqttBrokerMosquitto, TlsWithCaChain) {
  REQUIRE_MOSQUITTO();
  testing_support::TempDir dir;
  const auto pki = testing_support::TestPki::create(dir.path(), "broker");
  BrokerSettings s = loopback_settings();
  s.tls = config::MqttServerTlsConfig{pki.ca_cert.string(), pki.server_cert.string(), pki.server_key.string()};
  BrokerFixture f;
  f.start(s);
  const std::string tls = " --cafile " + pki.ca_cert.string();
  ASSERT_EQ(run_command("mosquitto_pub" + port_arg(f.port()) + tls + " -q 1 -r -t tls/t -m secret").status, 0);
  const Ran got = run_command("mosquitto_sub" + port_arg(f.port()) + tls + " -C 1 -W 5 -t tls/t");
  EXPECT_EQ(got.out, "secret\n");
  // A plain client gets nowhere.
  RawClient plain(f.port());
  plain.connect("plain");
  EXPECT_TRUE(plain.closed_by_peer());
  // TLS 1.2 at least: a client offering 1.1 at most gets the broker's
  // protocol version alert (its own floor lowered, so the refusal is ours).
  for (const auto& [version, taken] : {std::pair{"-tls1_2", true}, std::pair{"-tls1_1", false}}) {
    const Ran r = run_command("sh -c 'openssl s_client -connect 127.0.0.1:" + std::to_string(f.port()) + " " +
                              version + " -cipher DEFAULT@SECLEVEL=0 -CAfile " + pki.ca_cert.string() +
                              " </dev/null 2>&1'");
    EXPECT_EQ(r.status == 0, taken) << version << "\n" << r.out;
    if (!taken) {
      EXPECT_NE(r.out.find("alert protocol version"), std::string::npos) << r.out;
    }
  }
}

// A subscriber that never reads holds up neither a QoS 0 publisher
// (mosquitto_pub, many megabytes more than the kernel buffers to the
// stuck one hold) nor a second subscriber of the same filter
// (mosquitto_sub) for longer than the stall wait: its own copies are
// dropped once its queue is full and it took nothing meanwhile, while the
// one reading along gets every message.
TEST(MqttBrokerMosquitto, NonReadingSubscriberHoldsUpNobody) {
  REQUIRE_MOSQUITTO();
  BrokerSettings s = loopback_settings();
  s.connection_timeout = 60000ms;
  s.max_outgoing_bytes = 256 * 1024;
  BrokerLimits limits;
  BrokerFixture f;
  f.start(s, limits);
  RawClient stuck(f.port(), 4096);
  ASSERT_TRUE(stuck.connect("stuck"));
  stuck.subscribe({{"bulk/#", mq::Qos::at_most_once}});

  constexpr std::size_t kLines = 16000;
  testing_support::TempDir dir;
  const auto data = dir.path() / "lines";
  {
    std::FILE* out = std::fopen(data.c_str(), "w");
    ASSERT_NE(out, nullptr);
    const std::string line(900, 'd');
    for (std::size_t i = 0; i < kLines; ++i) std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
  }
  // The healthy subscriber's output, read as it comes.
  ReadingChild healthy({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(f.port()), "-q", "1", "-v", "-t",
                        "bulk/#"});
  ASSERT_TRUE(eventually([&] { return f.broker().stats().router.subscriptions == 2; }, 5000ms));
  // It reads along all the time, so it keeps up. The marker, from a second
  // publisher, may overtake the data still buffered towards the broker, so
  // the reading ends with both.
  std::atomic<std::size_t> data_lines{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    const auto until = std::chrono::steady_clock::now() + 40s;
    while (!stop && !(ended && data_lines == kLines) && std::chrono::steady_clock::now() < until) {
      auto l = healthy.line(1000ms);
      if (!l) continue;
      if (l->rfind("bulk/data ", 0) == 0) ++data_lines;
      if (*l == "bulk/end done") ended = true;
    }
  });
  const auto began = std::chrono::steady_clock::now();
  const Ran pub = run_command("mosquitto_pub" + port_arg(f.port()) + " -q 0 -t bulk/data -l < " + data.string(), 30);
  EXPECT_EQ(pub.status, 0);
  EXPECT_EQ(run_command("mosquitto_pub" + port_arg(f.port()) + " -q 1 -t bulk/end -m done").status, 0);
  const bool all = eventually([&] { return ended && data_lines == kLines; }, 20000ms);
  const auto took = std::chrono::steady_clock::now() - began;
  stop = true;
  reader.join();
  EXPECT_TRUE(all) << "marker " << ended.load() << ", " << data_lines.load() << " of " << kLines << " lines";
  EXPECT_LT(took, 15s);
  const auto st = f.broker().stats().router;
  EXPECT_GT(st.full_dropped, 0u) << "queued " << st.queued_bytes << " bytes, stuck closed " << st.stuck_closed;
  EXPECT_FALSE(stuck.closed_by_peer(100ms));
}

TEST(MqttBrokerMosquitto, LoginOverTheWire) {
  REQUIRE_MOSQUITTO();
  config::MqttServerConfig section;
  section.auth = {config::MqttAuth::Basic{"u1", "pw"}};
  BrokerSettings s = loopback_settings();
  s.auth = build_broker_config(section).auth;
  BrokerFixture f;
  f.start(s);
  EXPECT_EQ(run_command("mosquitto_pub" + port_arg(f.port()) + " -u u1 -P pw -t t -m x").status, 0);
  EXPECT_NE(run_command("mosquitto_pub" + port_arg(f.port()) + " -t t -m x").status, 0);
}

}  // namespace
}  // namespace qf::servers::mqtt::testing
