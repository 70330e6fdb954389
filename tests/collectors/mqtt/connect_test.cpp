// How MQTT sources reach their broker: TLS with the broker's name checked,
// logins, and an HTTP CONNECT proxy in between.

#include "mqtt_support.hpp"

#include "support/connect_proxy/connect_proxy.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/temp_dir.hpp"

namespace qf::collectors::mqtt::testing {
namespace {

using testing_support::LogCapture;
using testing_support::Mosquitto;
using testing_support::TestConnectProxy;
using testing_support::TestPki;

// The certificate names 127.0.0.1 and localhost: the listener on 127.0.0.2
// presents it under another name and fails the check.
TEST_F(MqttCollectorTest, TlsChecksTheBrokerName) {
  testing_support::TempDir dir("qf-mqtt-pki");
  const TestPki pki = TestPki::create(dir.path(), "mqtt");
  Mosquitto::Options right_o;
  right_o.tls = pki;
  Mosquitto right(right_o);
  Mosquitto::Options wrong_o;
  wrong_o.tls = pki;
  wrong_o.tls_address = "127.0.0.2";
  Mosquitto wrong(wrong_o);
  const std::string tls = "      tls: {capath: \"" + pki.ca_cert.string() + "\"}\n";
  auto good = collector("sources:\n" +
                        source_yaml("good", "mqtts://127.0.0.1:" + std::to_string(right.tls_port()), "[\"t\"]", "", tls));
  auto bad = collector("sources:\n" +
                       source_yaml("bad", "mqtts://127.0.0.2:" + std::to_string(wrong.tls_port()), "[\"t\"]", "", tls));
  LogCapture logs;
  auto rx = subscribe("good");
  ASSERT_TRUE(start(*good).ok());
  ASSERT_TRUE(start(*bad).ok());  // connection errors are the task's, not the start's
  ASSERT_TRUE(subscribed(*good)) << right.log();
  ASSERT_EQ(testing_support::mosquitto_publish(right, "t", "over tls").status, 0);
  EXPECT_EQ(raws(take(rx, 1)), std::vector<std::string>{"over tls"});

  ASSERT_TRUE(eventually([&] {
    return has_line(logs, {"MQTT connection to", "127.0.0.2:" + std::to_string(wrong.tls_port()), "failed"});
  })) << wrong.log();
  EXPECT_EQ(count(*bad, "connections"), 0u);
  EXPECT_TRUE(bad->is_running());
  stop(*bad);
  stop(*good);
}

TEST_F(MqttCollectorTest, PasswordLogins) {
  Mosquitto::Options o;
  o.users = {{"agent", "right pw"}};
  o.allow_anonymous = false;
  Mosquitto broker(o);
  auto right = collector("sources:\n" + source_yaml("right", broker.url(), "[\"t\"]", "",
                                                    "      auth: {type: basic, username: agent, password: right pw}\n"));
  auto wrong = collector("sources:\n" + source_yaml("wrong", broker.url(), "[\"t\"]", "",
                                                    "      auth: {type: basic, username: agent, password: nope}\n"));
  LogCapture logs;
  auto rx = subscribe("right");
  ASSERT_TRUE(start(*right).ok());
  ASSERT_TRUE(start(*wrong).ok());
  ASSERT_TRUE(subscribed(*right)) << broker.log();
  testing_support::MqttClientOptions login;
  login.login = testing_support::MqttLogin{"agent", "right pw"};
  ASSERT_EQ(testing_support::mosquitto_publish(broker, "t", "logged in", login).status, 0);
  EXPECT_EQ(raws(take(rx, 1)), std::vector<std::string>{"logged in"});
  ASSERT_TRUE(eventually([&] { return has_line(logs, {"MQTT connection to", "client_id=wrong", "failed"}); }));
  EXPECT_EQ(count(*wrong, "connections"), 0u);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("right pw"), std::string::npos) << line;
    EXPECT_EQ(line.find("nope"), std::string::npos) << line;
  }
  stop(*wrong);
  stop(*right);
}

TEST_F(MqttCollectorTest, ThroughAConnectProxyWithBasicCredentials) {
  Mosquitto broker;
  TestConnectProxy::Options po;
  po.require_login = TestConnectProxy::BasicLogin{"u", "p w"};
  TestConnectProxy proxy(po);
  auto c = collector("sources:\n" + source_yaml("src1", broker.url(), "[\"t\"]", "",
                                                "      proxy: {http: \"http://u:p%20w@127.0.0.1:" +
                                                    std::to_string(proxy.port()) + "\"}\n"));
  auto rx = subscribe("src1");
  ASSERT_TRUE(start(*c).ok());
  ASSERT_TRUE(subscribed(*c)) << broker.log();
  ASSERT_EQ(testing_support::mosquitto_publish(broker, "t", "tunnelled").status, 0);
  EXPECT_EQ(raws(take(rx, 1)), std::vector<std::string>{"tunnelled"});
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "127.0.0.1:" + std::to_string(broker.port()));
  EXPECT_EQ(requests[0].login, (TestConnectProxy::BasicLogin{"u", "p w"}));
  stop(*c);
}

}  // namespace
}  // namespace qf::collectors::mqtt::testing
