// The MQTT source entry and its broker, network and last-will records.

#include "config/serde/enumeration.hpp"
#include "config/sources/mqtt_source.hpp"

#include "sources_testing.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qf::config {
namespace {

using testing::entry_of;
using testing::expect_entry_error;
using testing::expect_round_trip;
using testing::Form;
using testing::keys_of;
using testing::form_name;
using testing::kAllForms;
using testing::kJsonForms;
using testing::kTextForms;
using testing::kYamlOnly;
using testing::read_ok;

MqttSourceConfig with_topics(std::vector<std::string> topics) {
  MqttSourceConfig c;
  c.topics = std::move(topics);
  return c;
}

MqttSourceConfig with_broker(MqttSourceBrokerConfig b) {
  MqttSourceConfig c;
  c.broker = std::move(b);
  return c;
}

TEST(MqttSourceRead, OnlyTheTagGivesEveryDefault) {
  for (Form f : kAllForms) {
    const auto c = entry_of<MqttSourceConfig>(f, R"({"type": "mqtt"})");
    EXPECT_EQ(c, MqttSourceConfig{}) << form_name(f);
  }
  const MqttSourceConfig d;
  EXPECT_TRUE(d.topics.empty());
  EXPECT_EQ(d.identifier, "mqtt");
  EXPECT_EQ(d.subscription_qos, MqttQos::at_most_once);
  EXPECT_FALSE(d.index || d.sourcetype || d.broker || d.source_override || d.request_queue_capacity ||
               d.keep_alive_seconds || d.max_incoming_packet_size || d.max_outgoing_packet_size || d.network ||
               d.clean_session || d.inflight || d.pending_throttle_micros || d.manual_acks);
  // The starter entry differs from a read one by its broker block only.
  MqttSourceConfig starter = MqttSourceConfig::defaults();
  ASSERT_TRUE(starter.broker);
  EXPECT_EQ(*starter.broker, MqttSourceBrokerConfig{});
  EXPECT_EQ(starter.broker->url, "mqtt://localhost:1883");
  EXPECT_TRUE(std::holds_alternative<MqttAuth::None>(starter.broker->auth));
  EXPECT_FALSE(starter.broker->proxy || starter.broker->lwt || starter.broker->tls);
  starter.broker.reset();
  EXPECT_EQ(starter, d);
}

TEST(MqttSourceRead, Fields) {
  struct Case {
    std::string entry;
    MqttSourceConfig want;
    std::vector<Form> forms;
  };
  MqttSourceConfig options;
  options.request_queue_capacity = 18446744073709551615ull;
  options.keep_alive_seconds = 0;
  options.inflight = 65535;
  options.clean_session = false;
  options.pending_throttle_micros = 250;
  options.manual_acks = true;
  options.subscription_qos = MqttQos::exactly_once;
  options.network = MqttNetworkConfig{30, true};
  MqttSourceConfig labels = with_topics({"a/#"});
  labels.index = "iot";
  labels.sourcetype = "mqtt_json";
  labels.identifier = "other";
  labels.source_override = true;
  MqttSourceBrokerConfig will;
  will.lwt = MqttLastWillConfig{"status/agent", "offline", MqttQos::at_least_once, false};
  MqttSourceBrokerConfig basic;
  basic.url = "mqtts://broker.example.test:8883";
  basic.auth = MqttAuth::Basic{"u", "p"};
  basic.proxy = ProxyConnectionConfig{};
  basic.tls = MqttTlsConfig{"/ca.pem", std::nullopt, std::nullopt, false};
  MqttSourceConfig network_empty;
  network_empty.network = MqttNetworkConfig{};
  const std::vector<Case> cases = {
      {R"({"type": "mqtt", "includes": ["sensors/+/temperature", "devices/#"]})",
       with_topics({"sensors/+/temperature", "devices/#"}), kAllForms},
      {R"({"type": "mqtt", "topics": []})", with_topics({}), kAllForms},
      {R"({"type": "mqtt", "Topics": ["x"], "BROKER": 5})", MqttSourceConfig{}, kAllForms},  // unknown keys
      {R"({"type": "mqtt", "topics": ["a/#"], "index": "iot", "sourcetype": "mqtt_json", "identifier": "other",
           "source_override": true})",
       labels, kAllForms},
      {R"({"type": "mqtt", "request_queue_capacity": 18446744073709551615, "keep_alive_seconds": 0,
           "inflight": 65535, "clean_session": false, "pending_throttle_micros": 250, "manual_acks": true,
           "subscription_qos": "exactly_once", "network": {"connection_timeout_seconds": 30, "nodelay": true}})",
       options, kAllForms},
      {R"({"type": "mqtt", "network": {}, "index": null, "broker": null, "inflight": null})", network_empty,
       kAllForms},
      {R"({"type": "mqtt", "broker": {}})", with_broker({}), kAllForms},
      {"{type: mqtt, broker: }", MqttSourceConfig{}, kYamlOnly},  // an empty value is no broker
      {"{type: mqtt, broker: ~, keep_alive_seconds: null, index: Null}", MqttSourceConfig{}, kYamlOnly},
      {R"({"type": "mqtt", "broker": {"lwt": {"topic": "status/agent", "payload": "offline",
           "qos": "at_least_once"}}})",
       with_broker(will), kAllForms},
      {R"({"type": "mqtt", "broker": {"lwt": ["status/agent", "offline", {"at_least_once": null}]}})",
       with_broker(will), kJsonForms},
      {"{type: mqtt, broker: {lwt: {topic: status/agent, payload: offline, qos: {at_least_once: ~}}}}",
       with_broker(will), kYamlOnly},
      {R"({"type": "mqtt", "broker": {"url": "mqtts://broker.example.test:8883",
           "auth": {"type": "basic", "username": "u", "password": "p"}, "proxy": {},
           "tls": {"ca_cert_path": "/ca.pem"}}})",
       with_broker(basic), kAllForms},
      // Sequence form: the broker stands fifth and may be null.
      {R"(["mqtt", ["t"], null, null, "mqtt", null])", with_topics({"t"}), kJsonForms},
      {R"(["mqtt", [], null, null, "mqtt", {}, false, null, null, null, null, "at_most_once", null, null, null,
           null, null])",
       with_broker({}), kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) EXPECT_EQ(entry_of<MqttSourceConfig>(f, c.entry), c.want) << form_name(f) << ": " << c.entry;
  }
}

TEST(MqttSourceRead, Errors) {
  const std::string seq = "struct MqttSourceConfig with 16 elements";
  const std::string qos_names = "expected one of `at_most_once`, `at_least_once`, `exactly_once`";
  struct Case {
    std::string entry;
    std::string message;
    std::vector<Form> forms;
  };
  const std::vector<Case> cases = {
      // The alias counts as its key.
      {R"({"type": "mqtt", "topics": ["a"], "includes": ["b"]})", "duplicate field `topics`", kTextForms},
      {R"({"type": "mqtt", "includes": ["a"], "includes": ["b"]})", "duplicate field `topics`", kTextForms},
      {R"({"type": "mqtt", "index": null, "index": "x"})", "duplicate field `index`", kTextForms},
      {R"({"type": "mqtt", "topics": null})", "invalid type: null, expected a sequence", kJsonForms},
      {R"({"type": "mqtt", "topics": "a/#"})", "invalid type: string \"a/#\", expected a sequence", kAllForms},
      {R"({"type": "mqtt", "source_override": null})", "invalid type: null, expected a boolean", kJsonForms},
      {R"({"type": "mqtt", "subscription_qos": null})", "invalid type: null, expected string or map", kJsonForms},
      {R"({"type": "mqtt", "subscription_qos": "AT_MOST_ONCE"})", "unknown variant `AT_MOST_ONCE`, " + qos_names,
       kAllForms},
      {R"({"type": "mqtt", "subscription_qos": 1})", "invalid type: integer `1`, expected string or map", kAllForms},
      {"{type: mqtt, subscription_qos: '1'}", "unknown variant `1`, " + qos_names, kYamlOnly},
      {R"({"type": "mqtt", "subscription_qos": {}})", "invalid value: map, expected map with a single key",
       kAllForms},
      {R"({"type": "mqtt", "subscription_qos": {"exactly_once": null, "at_most_once": null}})",
       "invalid value: map, expected map with a single key", kAllForms},
      {R"({"type": "mqtt", "inflight": 65536})", "invalid value: integer `65536`, expected u16", kAllForms},
      {R"({"type": "mqtt", "inflight": -1})", "invalid value: integer `-1`, expected u16", kAllForms},
      {R"({"type": "mqtt", "keep_alive_seconds": -1})", "invalid value: integer `-1`, expected u64", kAllForms},
      {R"({"type": "mqtt", "request_queue_capacity": -1})", "invalid value: integer `-1`, expected usize",
       kAllForms},
      {R"({"type": "mqtt", "network": {"connection_timeout_seconds": -1}})",
       "invalid value: integer `-1`, expected u64", kAllForms},
      {R"({"type": "mqtt", "network": 3})", "invalid type: integer `3`, expected struct MqttNetworkConfig",
       kAllForms},
      {R"({"type": "mqtt", "broker": "mqtt://h"})",
       "invalid type: string \"mqtt://h\", expected struct MqttSourceBrokerConfig", kAllForms},
      {R"({"type": "mqtt", "broker": {"url": "a", "url": "b"}})", "duplicate field `url`", kTextForms},
      {R"({"type": "mqtt", "broker": {"auth": {"type": "Basic"}}})", "unknown variant `Basic`", kAllForms},
      {R"({"type": "mqtt", "broker": {"lwt": {"topic": "t"}}})", "missing field `payload`", kAllForms},
      {R"({"type": "mqtt", "broker": {"lwt": {}}})", "missing field `topic`", kAllForms},
      {R"({"type": "mqtt", "broker": {"lwt": true}})", "invalid type: boolean `true`, expected struct MqttLastWillConfig",
       kAllForms},
      {R"({"type": "mqtt", "broker": {"lwt": []}})",
       "invalid length 0, expected struct MqttLastWillConfig with 4 elements", kJsonForms},
      {R"({"type": "mqtt", "broker": {"lwt": ["t"]}})",
       "invalid length 1, expected struct MqttLastWillConfig with 4 elements", kJsonForms},
      {R"({"type": "mqtt", "broker": {"lwt": {"topic": "t", "payload": "p", "qos": "exactly"}}})",
       "unknown variant `exactly`, " + qos_names, kAllForms},
      // A sequence that stops before the broker fails at the broker's place.
      {R"(["mqtt", [], null, null])", "invalid length 4, expected " + seq, kJsonForms},
      {R"(["mqtt"])", "invalid length 4, expected " + seq, kJsonForms},
      {R"(["mqtt", [], null, null, "mqtt", null, false, null, null, null, null, "at_most_once", null, null, null,
           null, null, 1])",
       "invalid length 17, expected 16 elements in sequence", kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.entry);
      expect_entry_error(f, c.entry, c.message);
    }
  }
}

TEST(MqttSourceWrite, FifteenKeysAndTheStarterBroker) {
  SourceConfig m;
  MqttSourceConfig read = with_topics({"a/#"});
  read.identifier = "other";
  m.entries["mqtt_read"] = read;
  m.entries["mqtt_default"] = MqttSourceConfig::defaults();
  const boost::json::value v = serde::to_value(m);
  const auto& e = v.at("mqtt_read").as_object();
  EXPECT_EQ(keys_of(e), (std::vector<std::string>{"type", "topics", "index", "sourcetype", "broker", "source_override",
                                                   "request_queue_capacity", "keep_alive_seconds",
                                                   "max_incoming_packet_size", "max_outgoing_packet_size",
                                                   "subscription_qos", "network", "clean_session", "inflight",
                                                   "pending_throttle_micros", "manual_acks"}));
  for (const char* k : {"index", "sourcetype", "broker", "request_queue_capacity", "keep_alive_seconds", "network",
                        "clean_session", "inflight", "pending_throttle_micros", "manual_acks"})
    EXPECT_TRUE(e.at(k).is_null()) << k;
  EXPECT_EQ(e.at("subscription_qos"), "at_most_once");
  EXPECT_EQ(boost::json::serialize(v.at("mqtt_default").at("broker")),
            R"({"url":"mqtt://localhost:1883","auth":{"type":"none"},"proxy":null,"lwt":null,"tls":null})");
  EXPECT_EQ(serde::to_value(m), boost::json::parse(serde::to_json(m)));

  // Read back: equal records, the identifier at its default again.
  read.identifier = "mqtt";
  for (Form f : kAllForms) {
    const std::string text = f == Form::yaml ? serde::to_yaml(m) : serde::to_json(m);
    SourceConfig back = read_ok<SourceConfig>(f, text);
    EXPECT_EQ(std::get<MqttSourceConfig>(*back.find("mqtt_read")), read) << form_name(f);
    EXPECT_EQ(std::get<MqttSourceConfig>(*back.find("mqtt_default")), MqttSourceConfig::defaults()) << form_name(f);
  }
  SourceConfig rich;
  MqttSourceConfig full = with_topics({"x/+", ""});
  full.index = "null";  // a text that reads as null unquoted
  full.subscription_qos = MqttQos::exactly_once;
  full.inflight = 0;
  full.network = MqttNetworkConfig{std::nullopt, false};
  MqttSourceBrokerConfig b;
  b.auth = MqttAuth::Basic{"user", "pa:ss"};
  b.lwt = MqttLastWillConfig{"t", "", MqttQos::exactly_once, true};
  b.tls = MqttTlsConfig{};
  b.proxy = ProxyConnectionConfig{false, "http://p:8080", std::nullopt};
  full.broker = b;
  rich.entries["m"] = full;
  expect_round_trip(rich);
  std::get<MqttSourceConfig>(m.entries["mqtt_read"]).identifier = "mqtt";
  expect_round_trip(m);
}

TEST(MqttSourceDebug, SixteenFieldsCredentialsMasked) {
  MqttSourceConfig c = with_topics({"a/#"});
  MqttSourceBrokerConfig b;
  b.url = "mqtt://agent:hunter2@broker.example.test:1883";
  b.auth = MqttAuth::Basic{"agent", "hunter2"};
  c.broker = b;
  c.inflight = 5;
  const std::string d = serde::debug_text(c);
  EXPECT_EQ(d.find("hunter2"), std::string::npos) << d;
  EXPECT_EQ(d.rfind(R"(MqttSourceConfig { topics: ["a/#"], index: None, sourcetype: None, identifier: "mqtt", )"
                    R"(broker: Some(MqttSourceBrokerConfig { url: ")",
                    0),
            0u)
      << d;
  EXPECT_NE(d.find("source_override: false, request_queue_capacity: None, keep_alive_seconds: None, "
                   "max_incoming_packet_size: None, max_outgoing_packet_size: None, subscription_qos: AtMostOnce, "
                   "network: None, clean_session: None, inflight: Some(5), pending_throttle_micros: None, "
                   "manual_acks: None }"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("agent"), std::string::npos) << d;  // the user name stays readable
  EXPECT_EQ(serde::debug_text(MqttLastWillConfig{"t", "p", MqttQos::at_least_once, true}),
            R"(MqttLastWillConfig { topic: "t", payload: "p", qos: AtLeastOnce, retain: true })");
  EXPECT_EQ(serde::debug_text(MqttNetworkConfig{10, std::nullopt}),
            "MqttNetworkConfig { connection_timeout_seconds: Some(10), nodelay: None }");
}

TEST(MqttQosNames, WrittenAsNamesShownAsVariants) {
  struct Case {
    MqttQos qos;
    std::string name;
    std::string debug;
    int level;
  };
  const std::vector<Case> cases = {{MqttQos::at_most_once, "at_most_once", "AtMostOnce", 0},
                                   {MqttQos::at_least_once, "at_least_once", "AtLeastOnce", 1},
                                   {MqttQos::exactly_once, "exactly_once", "ExactlyOnce", 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(serde::to_json(c.qos), "\"" + c.name + "\"");
    EXPECT_EQ(serde::debug_text(c.qos), c.debug);
    EXPECT_EQ(static_cast<int>(c.qos), c.level);  // the MQTT QoS level
  }
}

TEST(MqttSourceSchema, DefinitionsOfTheFiveRecords) {
  serde::SchemaGen g;
  const auto s = serde::schema_of<MqttSourceConfig>(g);
  EXPECT_FALSE(s.contains("required"));
  const auto& p = s.at("properties").as_object();
  EXPECT_EQ(keys_of(p).size(), 16u);
  EXPECT_EQ(keys_of(p)[3], "identifier");
  EXPECT_EQ(p.at("identifier").at("writeOnly"), true);
  EXPECT_FALSE(p.at("identifier").as_object().contains("default"));
  EXPECT_FALSE(p.at("broker").as_object().contains("default"));  // the one key without a default
  EXPECT_EQ(boost::json::serialize(p.at("topics").at("default")), "[]");
  EXPECT_EQ(p.at("subscription_qos").at("default"), "at_most_once");
  for (const char* k : {"index", "network", "inflight", "request_queue_capacity", "manual_acks"})
    EXPECT_TRUE(p.at(k).at("default").is_null()) << k;
  EXPECT_EQ(p.at("inflight").at("format"), "uint16");
  EXPECT_EQ(p.at("request_queue_capacity").at("format"), "uint");
  EXPECT_EQ(p.at("keep_alive_seconds").at("format"), "uint64");
  EXPECT_EQ(p.at("clean_session").at("description"), "Clean session toggle (default true)");
  EXPECT_EQ(s.at("description"),
            "MQTT source configuration for subscribing to MQTT topics and collecting messages\n"
            "Connects to MQTT brokers and subscribes to specified topics for data collection");

  const auto& defs = g.definitions();
  for (const char* name : {"MqttSourceBrokerConfig", "MqttQos", "MqttNetworkConfig", "MqttLastWillConfig",
                           "MqttAuth", "MqttTlsConfig", "ProxyConnectionConfig"})
    EXPECT_TRUE(defs.contains(name)) << name;
  EXPECT_EQ(boost::json::serialize(defs.at("MqttQos")),
            R"({"description":"QoS options for MQTT subscriptions","type":"string",)"
            R"("enum":["at_most_once","at_least_once","exactly_once"]})");
  EXPECT_EQ(boost::json::serialize(defs.at("MqttLastWillConfig").at("required")), R"(["topic","payload"])");
  const auto& broker = defs.at("MqttSourceBrokerConfig").as_object();
  EXPECT_FALSE(broker.contains("required"));
  EXPECT_EQ(keys_of(broker.at("properties").as_object()),
            (std::vector<std::string>{"url", "auth", "proxy", "lwt", "tls"}));
  EXPECT_EQ(broker.at("properties").at("url").at("default"), "mqtt://localhost:1883");
  EXPECT_EQ(boost::json::serialize(broker.at("properties").at("auth").at("default")), R"({"type":"none"})");
  EXPECT_FALSE(defs.at("MqttNetworkConfig").as_object().contains("required"));
}

TEST(MqttSourceClient, ValuesTheCollectorBuildsWith) {
  MqttSourceConfig c;
  EXPECT_EQ(c.effective_request_queue_capacity(), 100u);
  EXPECT_EQ(c.effective_keep_alive_seconds(), 10u);
  EXPECT_EQ(c.effective_max_incoming_packet_size(), 100000u);
  EXPECT_EQ(c.effective_max_outgoing_packet_size(), 100000u);
  EXPECT_EQ(c.effective_connection_timeout_seconds(), 10u);
  EXPECT_EQ(c.effective_inflight(), std::nullopt);
  c.network = MqttNetworkConfig{};  // a block without a timeout
  EXPECT_EQ(c.effective_connection_timeout_seconds(), 10u);
  // Zero reaches no queue, connect timer or in-flight window; a zero
  // keep-alive is MQTT's "off" and stays.
  c.request_queue_capacity = 0;
  c.network->connection_timeout_seconds = 0;
  c.inflight = 0;
  c.keep_alive_seconds = 0;
  c.max_incoming_packet_size = 512;
  EXPECT_EQ(c.effective_request_queue_capacity(), 1u);
  EXPECT_EQ(c.effective_connection_timeout_seconds(), 1u);
  EXPECT_EQ(c.effective_inflight(), std::optional<uint16_t>(1));
  EXPECT_EQ(c.effective_keep_alive_seconds(), 0u);
  EXPECT_EQ(c.effective_max_incoming_packet_size(), 512u);
  EXPECT_EQ(c.request_queue_capacity, std::optional<uint64_t>(0));  // kept as read
  c.inflight = 65535;
  c.network->connection_timeout_seconds = 45;
  EXPECT_EQ(c.effective_inflight(), std::optional<uint16_t>(65535));
  EXPECT_EQ(c.effective_connection_timeout_seconds(), 45u);
}

}  // namespace
}  // namespace qf::config
