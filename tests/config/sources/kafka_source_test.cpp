// The Kafka source entry and its offset-reset policy.

#include "config/serde/enumeration.hpp"
#include "config/sinks/kafka_sink.hpp"
#include "config/sources/kafka_source.hpp"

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

KafkaSourceConfig with_topics(std::vector<std::string> topics) {
  KafkaSourceConfig c;
  c.topics = std::move(topics);
  return c;
}

// The sequence form up to `proxy` (18 values after the tag), every value the
// reader's default.
std::string sequence_through_proxy() {
  return R"(["kafka", [], null, null, "kafka", ["localhost:9092"], "mevo-agent-consumer-group", null, true, 5000,)"
         R"( "latest", 1, 1048576, 60000, 10000, 300000, {"type": "none"}, false, null)";
}

TEST(KafkaSourceRead, OnlyTheTagGivesEveryDefault) {
  for (Form f : kAllForms) EXPECT_EQ(entry_of<KafkaSourceConfig>(f, R"({"type": "kafka"})"), KafkaSourceConfig{});
  const KafkaSourceConfig d;
  EXPECT_TRUE(d.topics.empty() && d.extra.empty());
  EXPECT_EQ(d.identifier, "kafka");
  EXPECT_EQ(d.bootstrap_servers, std::vector<std::string>{"localhost:9092"});
  EXPECT_EQ(d.group_id, "mevo-agent-consumer-group");
  EXPECT_TRUE(d.auto_commit_enabled);
  EXPECT_EQ(d.auto_commit_interval_ms, 5000u);
  EXPECT_EQ(d.auto_offset_reset, KafkaOffsetReset::latest);
  EXPECT_EQ(d.fetch_min_bytes, 1u);
  EXPECT_EQ(d.max_partition_fetch_bytes, 1048576u);
  EXPECT_EQ(d.session_timeout_ms, 60000u);
  EXPECT_EQ(d.heartbeat_interval_ms, 10000u);
  EXPECT_EQ(d.max_poll_interval_ms, 300000u);
  EXPECT_TRUE(d.security.is_none());
  EXPECT_FALSE(d.source_override || d.index || d.sourcetype || d.client_id || d.proxy);
  EXPECT_EQ(KafkaSourceConfig::defaults(), d);
}

TEST(KafkaSourceRead, Fields) {
  struct Case {
    std::string entry;
    KafkaSourceConfig want;
    std::vector<Form> forms;
  };
  KafkaSourceConfig consumer = with_topics({"logs", "events"});
  consumer.bootstrap_servers = {"k1:9092", "k2:9092"};
  consumer.group_id = "g";
  consumer.client_id = "c";
  consumer.auto_commit_enabled = false;
  consumer.auto_commit_interval_ms = 0;
  consumer.auto_offset_reset = KafkaOffsetReset::none;
  consumer.session_timeout_ms = 4294967295u;
  consumer.identifier = "other";
  KafkaSourceConfig extra;
  extra.extra = {{"auto.offset.reset", "earliest"}, {"session.timeout.ms", "1"}};
  KafkaSourceConfig quoted;
  quoted.extra = {{"enable.partition.eof", "true"}};
  KafkaSourceConfig tls;
  tls.security = KafkaSecurityTls{};
  tls.proxy = ProxyConnectionConfig{};
  KafkaSourceConfig earliest;
  earliest.auto_offset_reset = KafkaOffsetReset::earliest;
  const std::vector<Case> cases = {
      {R"({"type": "kafka", "includes": ["logs", "events"], "bootstrap_servers": ["k1:9092", "k2:9092"],
           "group_id": "g", "client_id": "c", "auto_commit_enabled": false, "auto_commit_interval_ms": 0,
           "auto_offset_reset": "none", "session_timeout_ms": 4294967295, "identifier": "other"})",
       consumer, kAllForms},
      {R"({"type": "kafka", "topics": [], "bootstrap_servers": []})",
       [] {
         KafkaSourceConfig c;
         c.bootstrap_servers.clear();  // accepted: the client's matter
         return c;
       }(),
       kAllForms},
      {R"({"type": "kafka", "extra": {"session.timeout.ms": "1", "auto.offset.reset": "earliest"}})", extra,
       kAllForms},
      {"{type: kafka, extra: {enable.partition.eof: \"true\"}}", quoted, kYamlOnly},
      {R"({"type": "kafka", "security": {"type": "tls", "tls": {}}, "proxy": {}})", tls, kAllForms},
      {R"({"type": "kafka", "auto_offset_reset": {"earliest": null}, "index": null, "proxy": null})", earliest,
       kAllForms},
      {R"({"type": "kafka", "Group_Id": "x", "heartbeat": 1})", KafkaSourceConfig{}, kAllForms},
      // Sequence form: exactly up to the proxy leaves `extra` empty.
      {sequence_through_proxy() + "]", KafkaSourceConfig{}, kJsonForms},
      {sequence_through_proxy() + R"(, {"session.timeout.ms": "1", "auto.offset.reset": "earliest"}])", extra,
       kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      EXPECT_EQ(entry_of<KafkaSourceConfig>(f, c.entry), c.want) << form_name(f) << ": " << c.entry;
    }
  }
}

TEST(KafkaSourceRead, Errors) {
  const std::string names = "expected one of `earliest`, `latest`, `none`";
  struct Case {
    std::string entry;
    std::string message;
    std::vector<Form> forms;
  };
  const std::vector<Case> cases = {
      {R"({"type": "kafka", "includes": ["a"], "topics": ["b"]})", "duplicate field `topics`", kTextForms},
      {R"({"type": "kafka", "group_id": "a", "group_id": "b"})", "duplicate field `group_id`", kTextForms},
      {R"({"type": "kafka", "auto_offset_reset": "Latest"})", "unknown variant `Latest`, " + names, kAllForms},
      {R"({"type": "kafka", "auto_offset_reset": 0})", "invalid type: integer `0`, expected string or map",
       kAllForms},
      {"{type: kafka, auto_offset_reset: true}", "invalid type: boolean `true`, expected string or map", kYamlOnly},
      {R"({"type": "kafka", "auto_offset_reset": {"latest": null, "none": null}})",
       "invalid value: map, expected map with a single key", kAllForms},
      {R"({"type": "kafka", "session_timeout_ms": 4294967296})", "invalid value: integer `4294967296`, expected u32",
       kAllForms},
      {R"({"type": "kafka", "session_timeout_ms": -1})", "invalid value: integer `-1`, expected u32", kAllForms},
      {R"({"type": "kafka", "fetch_min_bytes": 1.5})", "invalid type: floating point `1.5`, expected u32", kAllForms},
      {R"({"type": "kafka", "group_id": null})", "invalid type: null, expected a string", kJsonForms},
      {R"({"type": "kafka", "auto_commit_enabled": null})", "invalid type: null, expected a boolean", kJsonForms},
      {R"({"type": "kafka", "security": null})", "expected internally tagged enum KafkaSecurity", kJsonForms},
      {R"({"type": "kafka", "security": {}})", "missing field `type`", kAllForms},
      {R"({"type": "kafka", "extra": {"isolation.level": 1}})", "invalid type: integer `1`, expected a string",
       kAllForms},
      {R"({"type": "kafka", "extra": {"enable.partition.eof": true}})",
       "invalid type: boolean `true`, expected a string", kAllForms},
      {"{type: kafka, extra: {enable.partition.eof: true, a: b}}", "invalid type: boolean `true`, expected a string",
       kYamlOnly},
      {"{type: kafka, extra: {fetch.wait.max.ms: 100}}", "invalid type: integer `100`, expected a string", kYamlOnly},
      {R"({"type": "kafka", "extra": ["a"]})", "invalid type: sequence, expected a map", kAllForms},
      {R"(["kafka", [], null, null, "kafka"])",
       "invalid length 17, expected struct KafkaSourceConfig with 19 elements", kJsonForms},
      {sequence_through_proxy() + ", {}, 1]", "invalid length 20, expected 19 elements in sequence", kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.entry);
      expect_entry_error(f, c.entry, c.message);
    }
  }
}

TEST(KafkaSourceWrite, EighteenKeysExtraInKeyOrder) {
  SourceConfig m;
  KafkaSourceConfig c = with_topics({"logs"});
  c.identifier = "other";
  c.extra = {{"session.timeout.ms", "1"}, {"auto.offset.reset", "earliest"}};
  m.entries["k"] = c;
  const boost::json::value v = serde::to_value(m);
  const auto& e = v.at("k").as_object();
  EXPECT_EQ(keys_of(e), (std::vector<std::string>{"type", "topics", "index", "sourcetype", "bootstrap_servers",
                                                   "group_id", "client_id", "auto_commit_enabled",
                                                   "auto_commit_interval_ms", "auto_offset_reset", "fetch_min_bytes",
                                                   "max_partition_fetch_bytes", "session_timeout_ms",
                                                   "heartbeat_interval_ms", "max_poll_interval_ms", "security",
                                                   "source_override", "proxy", "extra"}));
  for (const char* k : {"index", "sourcetype", "client_id", "proxy"}) EXPECT_TRUE(e.at(k).is_null()) << k;
  EXPECT_EQ(e.at("auto_offset_reset"), "latest");
  EXPECT_EQ(boost::json::serialize(e.at("security")), R"({"type":"none"})");
  EXPECT_EQ(keys_of(e.at("extra").as_object()), (std::vector<std::string>{"auto.offset.reset", "session.timeout.ms"}));
  EXPECT_EQ(serde::to_value(m), boost::json::parse(serde::to_json(m)));
  SourceConfig d;
  d.entries["kafka_default"] = KafkaSourceConfig::defaults();
  EXPECT_EQ(boost::json::serialize(serde::to_value(d).at("kafka_default").at("extra")), "{}");

  c.identifier = "kafka";  // never written: back at its default
  for (Form f : kAllForms) {
    const std::string text = f == Form::yaml ? serde::to_yaml(m) : serde::to_json(m);
    EXPECT_EQ(std::get<KafkaSourceConfig>(*read_ok<SourceConfig>(f, text).find("k")), c) << form_name(f);
  }
  KafkaSourceConfig rich = with_topics({"a", "b"});
  rich.client_id = "true";  // a text that reads as a boolean unquoted
  rich.auto_offset_reset = KafkaOffsetReset::none;
  rich.fetch_min_bytes = 4294967295u;
  rich.proxy = ProxyConnectionConfig{true, std::nullopt, "http://p:3128"};
  rich.extra = {{"enable.partition.eof", "true"}, {"fetch.wait.max.ms", "0"}};
  KafkaSaslConfig sasl;
  sasl.username = "svc";
  sasl.password = "pw";
  rich.security = KafkaSecuritySasl{sasl};
  SourceConfig r;
  r.entries["r"] = rich;
  expect_round_trip(r);
  expect_round_trip(d);
}

TEST(KafkaSourceDebug, NineteenFieldsCredentialPropertiesMasked) {
  KafkaSourceConfig c;
  c.extra = {{"sasl.password", "hunter2"},
             {"ssl.key.pem", "-----BEGIN PRIVATE KEY-----"},
             {"sasl.oauthbearer.client.secret", "s3"},
             {"SASL.JAAS.CONFIG", "user=a password=b"},
             {"isolation.level", "read_committed"}};
  const std::string d = serde::debug_text(c);
  for (const char* secret : {"hunter2", "PRIVATE", "s3\"", "password=b"}) EXPECT_EQ(d.find(secret), std::string::npos) << d;
  EXPECT_NE(d.find(R"("isolation.level": "read_committed")"), std::string::npos) << d;
  EXPECT_NE(d.find(R"("sasl.password": "***")"), std::string::npos) << d;
  EXPECT_EQ(d.rfind(R"(KafkaSourceConfig { topics: [], index: None, sourcetype: None, identifier: "kafka", )"
                    R"(bootstrap_servers: ["localhost:9092"], group_id: "mevo-agent-consumer-group", client_id: None, )"
                    R"(auto_commit_enabled: true, auto_commit_interval_ms: 5000, auto_offset_reset: Latest, )",
                    0),
            0u)
      << d;
  EXPECT_NE(d.find("source_override: false, proxy: None, extra: {"), std::string::npos) << d;

  struct Case {
    std::string name;
    bool secret;
  };
  const std::vector<Case> names = {{"sasl.password", true},     {"ssl.keystore.password", true},
                                   {"ssl.key.password", true},  {"sasl.oauthbearer.token.endpoint.url", true},
                                   {"Client.Secret", true},     {"ssl.key.location", true},
                                   {"sasl.oauthbearer.config", true}, {"SASL.JAAS.CONFIG", true},
                                   {"group.instance.id", false}, {"enable.partition.eof", false},
                                   {"bootstrap.servers", false}};
  for (const auto& n : names) {
    EXPECT_EQ(is_secret_client_property(n.name), n.secret) << n.name;
    // The sink masks the same properties.
    EXPECT_EQ(is_secret_kafka_property(n.name), n.secret) << n.name;
  }
}

TEST(KafkaOffsetResetNames, TextsDebugNamesAndSchema) {
  const std::vector<std::tuple<KafkaOffsetReset, std::string, std::string>> names = {
      {KafkaOffsetReset::earliest, "earliest", "Earliest"},
      {KafkaOffsetReset::latest, "latest", "Latest"},
      {KafkaOffsetReset::none, "none", "None"}};
  for (const auto& [r, text, debug] : names) {
    EXPECT_EQ(text_value(r), text);
    EXPECT_EQ(serde::to_json(r), "\"" + text + "\"");
    EXPECT_EQ(serde::debug_text(r), debug);
  }
  serde::SchemaGen g;
  const auto s = serde::schema_of<KafkaOffsetReset>(g);
  ASSERT_TRUE(s.contains("$ref"));
  EXPECT_EQ(boost::json::serialize(g.definitions().at("KafkaOffsetReset")),
            R"({"description":"Offset reset policy for Kafka consumers","oneOf":[)"
            R"({"description":"Start from the beginning of the topic","type":"string","const":"earliest"},)"
            R"x({"description":"Start from the end of the topic (only new messages)","type":"string","const":"latest"},)x"
            R"({"description":"Throw error if no offset found","type":"string","const":"none"}]})");
}

TEST(KafkaSourceSchema, NothingRequiredProxyWithoutDefault) {
  serde::SchemaGen g;
  const auto s = serde::schema_of<KafkaSourceConfig>(g);
  EXPECT_FALSE(s.contains("required"));
  const auto& p = s.at("properties").as_object();
  EXPECT_EQ(keys_of(p).size(), 19u);
  EXPECT_EQ(keys_of(p)[3], "identifier");
  EXPECT_EQ(p.at("identifier").at("writeOnly"), true);
  EXPECT_FALSE(p.at("identifier").as_object().contains("default"));
  EXPECT_FALSE(p.at("proxy").as_object().contains("default"));
  EXPECT_EQ(boost::json::serialize(p.at("bootstrap_servers").at("default")), R"(["localhost:9092"])");
  EXPECT_EQ(p.at("group_id").at("default"), "mevo-agent-consumer-group");
  EXPECT_EQ(p.at("auto_offset_reset").at("default"), "latest");
  EXPECT_EQ(boost::json::serialize(p.at("security").at("default")), R"({"type":"none"})");
  EXPECT_EQ(boost::json::serialize(p.at("extra").at("default")), "{}");
  EXPECT_EQ(boost::json::serialize(p.at("extra").at("additionalProperties")), R"({"type":"string"})");
  for (const char* k : {"auto_commit_interval_ms", "fetch_min_bytes", "max_partition_fetch_bytes",
                        "session_timeout_ms", "heartbeat_interval_ms", "max_poll_interval_ms"})
    EXPECT_EQ(p.at(k).at("format"), "uint32") << k;
  EXPECT_EQ(p.at("max_poll_interval_ms").at("default"), 300000);
  EXPECT_TRUE(g.definitions().contains("KafkaSecurity"));
  EXPECT_TRUE(g.definitions().contains("ProxyConnectionConfig"));
}

}  // namespace
}  // namespace qf::config
