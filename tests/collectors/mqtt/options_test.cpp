// The client settings an MQTT source's record gives, and its TLS material.

#include "collectors/mqtt/options.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qf::collectors::mqtt {
namespace {

namespace mq = ::qf::mqtt;
using testing_support::LogCapture;
using testing_support::TempDir;

config::MqttSourceConfig source(std::string identifier, std::string url) {
  config::MqttSourceConfig s;
  s.identifier = std::move(identifier);
  s.topics = {"t/#"};
  s.broker = config::MqttSourceBrokerConfig{};
  s.broker->url = std::move(url);
  return s;
}

struct BuildCase {
  const char* name;
  config::MqttSourceConfig source;
  std::function<void(const mq::MqttOptions&)> check;
};

TEST(BuildMqttOptions, TakesTheUrlThenTheRecord) {
  auto with = [](config::MqttSourceConfig s, auto&& change) {
    change(s);
    return s;
  };
  const BuildCase cases[] = {
      {"client_id_appended", source("s1", "mqtt://b:1883"),
       [](const mq::MqttOptions& o) {
         EXPECT_EQ(o.url, "mqtt://b:1883?client_id=s1");
         EXPECT_EQ(o.client_id, "s1");
         EXPECT_EQ(o.transport.host, "b");
         EXPECT_EQ(o.transport.port, 1883);
         EXPECT_FALSE(o.transport.tls.has_value());
         EXPECT_FALSE(o.transport.proxy.has_value());
         EXPECT_FALSE(o.credentials.has_value());
         EXPECT_EQ(o.subscriptions, (std::vector<mq::TopicSubscription>{{"t/#", mq::Qos::at_most_once}}));
       }},
      {"client_id_kept", source("s1", "mqtt://b:1883?client_id=abc"),
       [](const mq::MqttOptions& o) {
         EXPECT_EQ(o.url, "mqtt://b:1883?client_id=abc");
         EXPECT_EQ(o.client_id, "abc");
       }},
      {"client_id_after_other_parameters", source("s1", "mqtt://b:1883?x=1"),
       [](const mq::MqttOptions& o) { EXPECT_EQ(o.url, "mqtt://b:1883?x=1&client_id=s1"); }},
      {"empty_identifier_takes_device_id", source("", "mqtt://b"),
       [](const mq::MqttOptions& o) { EXPECT_EQ(o.client_id, "D"); }},
      {"mqtts_platform_roots", source("s1", "mqtts://b"),
       [](const mq::MqttOptions& o) {
         ASSERT_TRUE(o.transport.tls.has_value());
         EXPECT_FALSE(o.transport.tls->ca_pem.has_value());
         EXPECT_EQ(o.transport.port, 8883);
       }},
      {"record_wins_keep_alive_and_sizes", source("s1", "mqtt://b?keep_alive_secs=30&max_incoming_packet_size_bytes=5"),
       [](const mq::MqttOptions& o) {
         EXPECT_EQ(o.keep_alive_seconds, 10);
         EXPECT_EQ(o.max_incoming_packet_size, 100000u);
         EXPECT_EQ(o.max_outgoing_packet_size, 100000u);
         EXPECT_EQ(o.transport.connect_timeout, std::chrono::seconds(10));
         EXPECT_EQ(o.max_queued, 100u);
       }},
      {"url_options_when_the_record_is_silent", source("s1", "mqtt://b?clean_session=false&inflight_num=7&pending_throttle_usecs=5"),
       [](const mq::MqttOptions& o) {
         EXPECT_FALSE(o.clean_session);
         EXPECT_EQ(o.inflight, 7);
         EXPECT_EQ(o.pending_throttle, std::chrono::microseconds(5));
       }},
      {"record_options_over_the_url",
       with(source("s1", "mqtt://b?clean_session=false&inflight_num=7"),
            [](auto& s) {
              s.clean_session = true;
              s.inflight = 3;
              s.keep_alive_seconds = 45;
              s.max_incoming_packet_size = uint64_t{1} << 40;  // beyond what MQTT can carry
              s.subscription_qos = config::MqttQos::exactly_once;
              s.network = config::MqttNetworkConfig{std::uint64_t{3}, std::nullopt};
            }),
       [](const mq::MqttOptions& o) {
         EXPECT_TRUE(o.clean_session);
         EXPECT_EQ(o.inflight, 3);
         EXPECT_EQ(o.keep_alive_seconds, 45);
         EXPECT_EQ(o.max_incoming_packet_size, mq::kMaxRemainingLength);
         EXPECT_EQ(o.subscriptions.at(0).qos, mq::Qos::exactly_once);
         EXPECT_EQ(o.transport.connect_timeout, std::chrono::seconds(3));
       }},
      {"basic_auth_over_url_credentials",
       with(source("s1", "mqtt://urluser:urlpw@b"),
            [](auto& s) { s.broker->auth = config::MqttAuth::Basic{"agent", "secret"}; }),
       [](const mq::MqttOptions& o) {
         ASSERT_TRUE(o.credentials.has_value());
         EXPECT_EQ(o.credentials->username, "agent");
         EXPECT_EQ(o.credentials->password, "secret");
       }},
      {"url_credentials", source("s1", "mqtt://urluser:urlpw@b"),
       [](const mq::MqttOptions& o) {
         ASSERT_TRUE(o.credentials.has_value());
         EXPECT_EQ(o.credentials->username, "urluser");
         EXPECT_EQ(o.credentials->password, "urlpw");
       }},
      {"last_will",
       with(source("s1", "mqtt://b"),
            [](auto& s) { s.broker->lwt = config::MqttLastWillConfig{"w/t", "gone", config::MqttQos::at_least_once, true}; }),
       [](const mq::MqttOptions& o) {
         ASSERT_TRUE(o.will.has_value());
         EXPECT_EQ(*o.will, (mq::MqttWill{"w/t", "gone", mq::Qos::at_least_once, true}));
       }},
      {"proxy_disabled_is_direct",
       with(source("s1", "mqtt://b"),
            [](auto& s) { s.broker->proxy = config::ProxyConnectionConfig{false, std::nullopt, "http://p:3128"}; }),
       [](const mq::MqttOptions& o) { EXPECT_FALSE(o.transport.proxy.has_value()); }},
      {"proxy_takes_the_http_url",
       with(source("s1", "mqtt://b"),
            [](auto& s) {
              s.broker->proxy = config::ProxyConnectionConfig{true, "http://other:1", "http://u:p%40w@p:3128"};
            }),
       [](const mq::MqttOptions& o) {
         ASSERT_TRUE(o.transport.proxy.has_value());
         EXPECT_EQ(o.transport.proxy->host, "p");
         EXPECT_EQ(o.transport.proxy->port, 3128);
         ASSERT_TRUE(o.transport.proxy->credentials.has_value());
         EXPECT_EQ(o.transport.proxy->credentials->username, "u");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = build_mqtt_options(c.source, "D");
    ASSERT_TRUE(o.ok()) << o.error().full();
    c.check(*o);
  }
}

TEST(BuildMqttOptions, RefusesWhatCannotConnect) {
  auto with = [](config::MqttSourceConfig s, auto&& change) {
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    config::MqttSourceConfig source;
    std::string error;  // the whole chain
  };
  const Case cases[] = {
      {"no_broker", with(source("s1", "mqtt://b"), [](auto& s) { s.broker.reset(); }), "No broker URL found"},
      {"scheme", source("s1", "ws://b"), "Unsupported URL scheme."},
      {"keep_alive_text", source("s1", "mqtt://b?keep_alive_secs=x"), "Invalid keep-alive value."},
      // Without a clean session the broker must know whom to keep it for.
      {"persistent_session_without_id", with(source("s1", "mqtt://b?client_id="), [](auto& s) { s.clean_session = false; }),
       "an MQTT client without a client id needs a clean session (clean_session true)"},
      {"hash_not_last", with(source("s1", "mqtt://b"), [](auto& s) { s.topics = {"ok/+", "a/#/b"}; }),
       "the MQTT topic filter"},
      {"plus_inside_a_level", with(source("s1", "mqtt://b"), [](auto& s) { s.topics = {"x+"}; }), "the MQTT topic filter"},
      {"empty_filter", with(source("s1", "mqtt://b"), [](auto& s) { s.topics = {""}; }), "the MQTT topic filter"},
      {"will_topic_with_wildcard",
       with(source("s1", "mqtt://b"), [](auto& s) { s.broker->lwt = config::MqttLastWillConfig{"w/#", "x"}; }),
       "the MQTT will topic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = build_mqtt_options(c.source, "D");
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().full().find(c.error), 0u) << o.error().full();
  }
}

TEST(BuildMqttOptions, KeepAliveOverTheProtocolLimitIsClampedWithAWarning) {
  LogCapture logs;
  auto s = source("s1", "mqtt://b");
  s.keep_alive_seconds = 100'000;
  auto o = build_mqtt_options(s, "D");
  ASSERT_TRUE(o.ok()) << o.error().full();
  EXPECT_EQ(o->keep_alive_seconds, 65'535);
  EXPECT_EQ(logs.count("keep_alive_seconds 100000 is over the MQTT limit"), 1u);
}

class TlsFiles : public ::testing::Test {
 protected:
  TempDir dir{"qf-mqtt-tls"};
  std::string ca = dir.write("ca.pem", "CA BYTES").string();
  std::string cert = dir.write("cert.pem", "CERT BYTES").string();
  std::string key = dir.write("key.pem", "KEY BYTES").string();
  std::string missing = (dir / "missing.pem").string();
};

TEST_F(TlsFiles, ReadAsBytesAndTheTransportBecomesTls) {
  auto s = source("s1", "mqtt://b");
  s.broker->tls = config::MqttTlsConfig{ca, cert, key, false};
  auto o = build_mqtt_options(s, "D");
  ASSERT_TRUE(o.ok()) << o.error().full();
  ASSERT_TRUE(o->transport.tls.has_value());
  EXPECT_EQ(o->transport.port, 1883);  // the URL's scheme gives the port, the block the TLS
  EXPECT_EQ(o->transport.tls->ca_pem, "CA BYTES");
  ASSERT_TRUE(o->transport.tls->client.has_value());
  EXPECT_EQ(o->transport.tls->client->cert_pem, "CERT BYTES");
  EXPECT_EQ(o->transport.tls->client->key_pem, "KEY BYTES");
}

TEST_F(TlsFiles, FailuresNameTheFilesInAChain) {
  struct Case {
    const char* name;
    config::MqttTlsConfig tls;
    std::vector<std::string> chain;  // outermost first, without the system's text
  };
  const Case cases[] = {
      {"no_ca", {std::nullopt, cert, key, false},
       {"CA certificate path is required. For self-signed certificates, provide the CA certificate that signed the "
        "server certificate."}},
      {"ca_unreadable", {missing, std::nullopt, std::nullopt, false},
       {"Failed to load CA certificate from: " + missing, "Failed to read CA certificate file: " + missing}},
      {"cert_without_key", {ca, cert, std::nullopt, false},
       {"Both client_cert_path and client_key_path must be provided for client authentication"}},
      {"key_without_cert", {ca, std::nullopt, key, false},
       {"Both client_cert_path and client_key_path must be provided for client authentication"}},
      {"cert_unreadable", {ca, missing, key, false},
       {"Failed to load client certificate/key from: " + missing + " / " + key,
        "Failed to read client certificate file: " + missing}},
      {"key_unreadable", {ca, cert, missing, false},
       {"Failed to load client certificate/key from: " + cert + " / " + missing,
        "Failed to read client key file: " + missing}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = mqtt_tls_options(c.tls);
    ASSERT_FALSE(t.ok());
    auto chain = t.error().chain();
    ASSERT_GE(chain.size(), c.chain.size());
    for (std::size_t i = 0; i < c.chain.size(); ++i) EXPECT_EQ(chain[i], c.chain[i]);
    // A file that cannot be read ends in the system's reason.
    if (c.chain.size() == 2) {
      EXPECT_EQ(chain.size(), 3u) << t.error().full();
    }
    // The start fails with the same error.
    auto s = source("s1", "mqtt://b");
    s.broker->tls = c.tls;
    auto o = build_mqtt_options(s, "D");
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().chain(), chain);
  }
}

TEST_F(TlsFiles, InsecureOnlyWarnsAndStillNeedsTheCa) {
  LogCapture logs;
  auto t = mqtt_tls_options(config::MqttTlsConfig{std::nullopt, std::nullopt, std::nullopt, true});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message().rfind("CA certificate path is required.", 0), 0u);
  EXPECT_EQ(logs.count("TLS insecure mode enabled - certificate verification is disabled. This is not recommended "
                       "for production!"),
            1u);
  auto with_ca = mqtt_tls_options(config::MqttTlsConfig{ca, std::nullopt, std::nullopt, true});
  ASSERT_TRUE(with_ca.ok());
  EXPECT_EQ(with_ca->ca_pem, "CA BYTES");  // verified against it all the same
}

}  // namespace
}  // namespace qf::collectors::mqtt
