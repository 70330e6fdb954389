// The Kafka sink record: required brokers, defaults of the nested records,
// aliases, flattened batching keys, written order, masks, schema and the
// accessors that keep zero values away from the producer.

#include "config/sinks/kafka_sink.hpp"

#include "config/read_forms.hpp"
#include "config/serde/enumeration.hpp"
#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"
#include "config/serde/record.hpp"
#include "config/sinks/sink_config.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qf::config {
namespace {

using testing::expect_error;
using testing::expect_round_trip;
using testing::Form;
using testing::form_name;
using testing::kAllForms;
using testing::kJsonForms;
using testing::kTextForms;
using testing::read_ok;

const char* const kMinimal = R"({"bootstrap_servers": ["localhost:9092"]})";

// A document with the minimal keys plus `more` (a JSON object body).
std::string with(const std::string& more) { return R"({"bootstrap_servers": ["localhost:9092"], )" + more + "}"; }

TEST(KafkaSinkRead, OnlyBrokersGivesEveryDefault) {
  const KafkaSinkConfig d = KafkaSinkConfig::defaults();
  EXPECT_EQ(d.identifier, "kafka");
  EXPECT_EQ(d.inputs, std::vector<std::string>{"*"});
  EXPECT_EQ(d.bootstrap_servers, std::vector<std::string>{"localhost:9092"});
  EXPECT_FALSE(d.client_id || d.transactional_id || d.proxy);
  EXPECT_TRUE(d.security.is_none());
  EXPECT_EQ(d.acks, KafkaAcks::Leader);
  EXPECT_EQ(d.compression, KafkaCompression::None);
  EXPECT_FALSE(d.enable_idempotence);
  EXPECT_EQ(d.batching, (KafkaBatching{0, 100000, 1048576}));
  EXPECT_EQ(d.retries, (KafkaRetries{10, 100}));
  EXPECT_EQ(d.timeouts, (KafkaTimeouts{60000, 30000, 300000, 300000}));
  EXPECT_EQ(d.rate_limit, (RateLimitConfig{500, 1000, 10485760}));
  EXPECT_EQ(d.producer_pool_size, 4u);
  EXPECT_TRUE(d.extra.empty());
  for (Form f : kAllForms) EXPECT_EQ(read_ok<KafkaSinkConfig>(f, kMinimal), d) << form_name(f);
  // In YAML too, with block style and an empty broker list.
  auto yaml = read_ok<KafkaSinkConfig>(Form::yaml, "bootstrap_servers: []\nacks: all\n");
  EXPECT_TRUE(yaml.bootstrap_servers.empty());
  EXPECT_EQ(yaml.acks, KafkaAcks::All);
}

TEST(KafkaSinkRead, KeysAndTheirEffect) {
  struct Case {
    std::string more;
    std::function<void(KafkaSinkConfig&)> change;  // applied to the defaults
  };
  const std::vector<Case> cases = {
      {R"("includes": ["a"])", [](auto& c) { c.inputs = std::vector<std::string>{"a"}; }},
      {R"("inputs": null)", [](auto& c) { c.inputs.reset(); }},
      {R"("client_id": null)", [](auto&) {}},
      {R"("client_id": "edge-1", "transactional_id": "tx")",
       [](auto& c) {
         c.client_id = "edge-1";
         c.transactional_id = "tx";
       }},
      {R"("identifier": "other")", [](auto& c) { c.identifier = "other"; }},
      {R"("acks": "all", "compression": "zstd")",
       [](auto& c) {
         c.acks = KafkaAcks::All;
         c.compression = KafkaCompression::Zstd;
       }},
      {R"("acks": "none", "compression": "lz4")",
       [](auto& c) {
         c.acks = KafkaAcks::None;
         c.compression = KafkaCompression::Lz4;
       }},
      // Fields are not checked against each other.
      {R"("enable_idempotence": true, "acks": "leader")", [](auto& c) { c.enable_idempotence = true; }},
      {R"("batching": {"linger_ms": 5})", [](auto& c) { c.batching.linger_ms = 5; }},
      {R"("batching": {"linger_ms": 5, "other": 1, "batch_kbytes": 4294967295})",
       [](auto& c) {
         c.batching.linger_ms = 5;
         c.batching.batch_kbytes = 4294967295u;
       }},
      {R"("retries": {"max_retries": -1})", [](auto& c) { c.retries.max_retries = -1; }},
      {R"("timeouts": {"message_timeout_ms": 0})", [](auto& c) { c.timeouts.message_timeout_ms = 0; }},
      {R"("extra": {"linger.ms": "5", "batch.size": "16384"})",
       [](auto& c) { c.extra = {{"batch.size", "16384"}, {"linger.ms", "5"}}; }},
      {R"("producer_pool_size": 0)", [](auto& c) { c.producer_pool_size = 0; }},
      {R"("producer_pool_size": 1000)", [](auto& c) { c.producer_pool_size = 1000; }},
      // Batching keys stand at the top level; anything else unknown is dropped.
      {R"("batch_size": 100)", [](auto& c) { c.rate_limit.batch_size = 100; }},
      {R"("batch.size": 100, "rate_limit": {"batch_size": 10}, "bogus": [1, 2])", [](auto&) {}},
      {R"("proxy": {"https": "https://p:3128"})",
       [](auto& c) {
         c.proxy = ProxyConnectionConfig{};
         c.proxy->https = "https://p:3128";
       }},
      {R"("security": {"type": "sasl", "sasl": {"mechanism": "SCRAM_SHA512", "username": "u", "password": "p"}})",
       [](auto& c) {
         KafkaSaslConfig s;
         s.mechanism = KafkaSaslMechanism::ScramSha512;
         s.username = "u";
         s.password = "p";
         c.security = KafkaSecuritySasl{s};
       }},
  };
  for (const auto& c : cases) {
    KafkaSinkConfig want = KafkaSinkConfig::defaults();
    c.change(want);
    for (Form f : kAllForms) EXPECT_EQ(read_ok<KafkaSinkConfig>(f, with(c.more)), want) << form_name(f) << ": " << c.more;
  }
}

TEST(KafkaSinkRead, Errors) {
  struct Case {
    std::string doc;
    std::string message;
    std::vector<Form> forms;
  };
  const std::string acks = "expected one of `none`, `leader`, `all`";
  const std::string codecs = "expected one of `none`, `gzip`, `snappy`, `lz4`, `zstd`";
  const std::vector<Case> cases = {
      // The default record has a broker, a read one must name its own.
      {"{}", "missing field `bootstrap_servers`", kAllForms},
      {R"({"acks": "all", "batch_size": "x"})", "missing field `bootstrap_servers`", kAllForms},
      {R"({"bootstrap_servers": "localhost:9092"})",
       "invalid type: string \"localhost:9092\", expected a sequence", kAllForms},
      {with(R"("inputs": ["a"], "includes": ["b"])"), "duplicate field `inputs`", kTextForms},
      {with(R"("acks": "ALL")"), "unknown variant `ALL`, " + acks, kAllForms},
      {with(R"("acks": "-1")"), "unknown variant `-1`, " + acks, kAllForms},
      {with(R"("compression": "ZSTD")"), "unknown variant `ZSTD`, " + codecs, kAllForms},
      {with(R"("compression": "zstandard")"), "unknown variant `zstandard`, " + codecs, kAllForms},
      {with(R"("compression": 4)"), "invalid type: integer `4`", kJsonForms},
      // Property values are texts in every form: in YAML too an unquoted
      // number, boolean or null is refused rather than taken as its text.
      {with(R"("extra": {"linger.ms": 5})"), "invalid type: integer `5`, expected a string", kAllForms},
      {with(R"("extra": {"a": true})"), "invalid type: boolean `true`, expected a string", kAllForms},
      {with(R"("extra": {"a": null})"), "invalid type: null, expected a string", kAllForms},
      {with(R"("extra": {"a": 1.5})"), "invalid type: floating point `1.5`, expected a string", kAllForms},
      {with(R"("extra": {"a": [1]})"), "invalid type: sequence, expected a string", kAllForms},
      {with(R"("producer_pool_size": -1)"), "invalid value: integer `-1`, expected usize", kAllForms},
      {with(R"("retries": {"backoff_ms": -1})"), "invalid value: integer `-1`, expected u32", kAllForms},
      {with(R"("retries": {"max_retries": 2147483648})"), "invalid value: integer `2147483648`, expected i32",
       kAllForms},
      {with(R"("batching": {"linger_ms": 4294967296})"), "invalid value: integer `4294967296`, expected u32",
       kAllForms},
      {with(R"("batching": {"linger_ms": 1, "linger_ms": 2})"), "duplicate field `linger_ms`", kTextForms},
      {with(R"("timeouts": [1, 2, 3, 4, 5])"), "invalid length", {Form::json_value}},
      {with(R"("timeouts": [1, 2, 3, 4, 5])"), "trailing characters", {Form::json_text}},
      {with(R"("enable_idempotence": "true")"), "expected a boolean", kAllForms},
      {with(R"("security": {"type": "tls"})"), "missing field `tls`", kAllForms},
      {with(R"("batch_size": -5)"), "invalid value: integer `-5`", kAllForms},
      {R"(["localhost:9092"])", "invalid type: sequence, expected struct KafkaSinkConfig", kJsonForms},
      {R"("kafka")", "invalid type: string \"kafka\", expected struct KafkaSinkConfig", kAllForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<KafkaSinkConfig>(f, c.doc, c.message);
    }
  }
}

// Within the sinks map an entry is read once its kind is known.
TEST(KafkaSinkRead, AsASinkEntry) {
  const std::string doc =
      "k:\n  type: forwarder_kafka\n  bootstrap_servers: [b:9092]\n  extra:\n    linger.ms: \"5\"\n"
      "  security:\n    type: sasl\n    sasl:\n      mechanism: GSSAPI\n      gssapi:\n"
      "        principal: svc/h@R\n        keytab: /etc/k.keytab\n";
  auto sinks = read_ok<SinkConfig>(Form::yaml, doc);
  ASSERT_EQ(sinks.entries.count("k"), 1u);
  const auto* k = std::get_if<KafkaSinkConfig>(&sinks.entries.at("k"));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->extra.at("linger.ms"), "5");
  ASSERT_NE(k->security.sasl_settings(), nullptr);
  EXPECT_EQ(k->security.sasl_settings()->gssapi->principal, "svc/h@R");
  const std::string json = serde::to_json(sinks);
  EXPECT_EQ(json.rfind(R"({"k":{"type":"kafka","inputs":["*"],"bootstrap_servers":["b:9092"],)", 0), 0u) << json;

  for (Form f : kJsonForms) {
    expect_error<SinkConfig>(f, R"({"k": {"type": "kafka", "bootstrap_servers": ["b"], "extra": {"linger.ms": 5}}})",
                             "invalid type: integer `5`, expected a string");
  }
  // Inside the sinks map the entry's keys are set aside before they are read:
  // the property value is refused there as well.
  expect_error<SinkConfig>(Form::yaml, "k:\n  type: kafka\n  bootstrap_servers: [b]\n  extra:\n    linger.ms: 5\n",
                           "invalid type: integer `5`, expected a string");
  expect_error<SinkConfig>(Form::yaml, "k:\n  type: kafka\n  acks: all\n", "missing field `bootstrap_servers`");
  expect_error<SinkConfig>(Form::yaml,
                           "k:\n  type: kafka\n  bootstrap_servers: [b]\n  security:\n    type: sasl\n    sasl:\n"
                           "      gssapi: {principal: \"p@R $(reboot)\", keytab: /k}\n",
                           "expected a name or path of letters, digits and `. _ / @ : + -`");
}

TEST(KafkaSinkRead, SmallRecordsFromSequences) {
  for (Form f : kJsonForms) {
    EXPECT_EQ(read_ok<KafkaBatching>(f, "[7]"), (KafkaBatching{7, 100000, 1048576})) << form_name(f);
    EXPECT_EQ(read_ok<KafkaRetries>(f, "[-3, 5]"), (KafkaRetries{-3, 5}));
    EXPECT_EQ(read_ok<KafkaTimeouts>(f, "[1, 2, 3, 4]"), (KafkaTimeouts{1, 2, 3, 4}));
    expect_error<KafkaRetries>(f, "[1, 2, 3]", f == Form::json_text ? "trailing characters" : "invalid length");
  }
}

TEST(KafkaSinkWrite, EveryKeyInDeclarationOrder) {
  const KafkaSinkConfig d = read_ok<KafkaSinkConfig>(Form::yaml, std::string(kMinimal).insert(1, R"("identifier": "x", )"));
  const std::string want =
      R"({"inputs":["*"],"bootstrap_servers":["localhost:9092"],"client_id":null,"security":{"type":"none"},)"
      R"("acks":"leader","compression":"none","enable_idempotence":false,"transactional_id":null,)"
      R"("batching":{"linger_ms":0,"batch_num_messages":100000,"batch_kbytes":1048576},)"
      R"("retries":{"max_retries":10,"backoff_ms":100},)"
      R"("timeouts":{"socket_timeout_ms":60000,"request_timeout_ms":30000,"message_timeout_ms":300000,)"
      R"("connections_max_idle_ms":300000},"proxy":null,"batch_size":500,"batch_interval":1000,)"
      R"("batch_max_bytes":10485760,"producer_pool_size":4,"extra":{}})";
  EXPECT_EQ(serde::to_json(d), want);
  EXPECT_EQ(serde::to_value(d), boost::json::parse(want));
  // The YAML form carries the same content; identifier and aliases nowhere.
  const std::string yaml = serde::to_yaml(d);
  EXPECT_EQ(yaml.find("identifier"), std::string::npos) << yaml;
  auto back = serde::from_yaml<KafkaSinkConfig>(yaml);
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(serde::to_json(*back), want);
  EXPECT_EQ(back->identifier, "kafka");  // not written, so the default again

  // Aliases are written under the key; extra in byte order; inputs null.
  auto c = read_ok<KafkaSinkConfig>(Form::json_text, with(R"("includes": null, "extra": {"b": "1", "B": "2", "a.x": "3"})"));
  const std::string json = serde::to_json(c);
  EXPECT_EQ(json.find("includes"), std::string::npos);
  EXPECT_NE(json.find(R"("inputs":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("extra":{"B":"2","a.x":"3","b":"1"})"), std::string::npos) << json;
}

TEST(KafkaSinkWrite, RoundTrips) {
  KafkaSinkConfig c = KafkaSinkConfig::defaults();
  c.inputs.reset();
  c.bootstrap_servers = {"k1:9092", "k2:9093"};
  c.client_id = "";
  c.transactional_id = "tx";
  KafkaSaslConfig s;
  s.mechanism = KafkaSaslMechanism::Gssapi;
  s.gssapi = KafkaGssapiConfig{"svc/h@R", "/etc/k.keytab", "kafka", "/etc/krb5.conf"};
  s.tls = KafkaTlsConfig{};
  s.tls->key_password = "kp";
  c.security = KafkaSecuritySasl{s};
  c.acks = KafkaAcks::All;
  c.compression = KafkaCompression::Snappy;
  c.enable_idempotence = true;
  c.batching = {1, 2, 3};
  c.retries = {-1, 0};
  c.timeouts = {0, 0, 0, 0};
  c.proxy = ProxyConnectionConfig{};
  c.proxy->http = "http://u:pw@p:8080";
  c.rate_limit = {0, 0, 0};
  c.producer_pool_size = 0;
  c.extra = {{"sasl.password", "x"}, {"linger.ms", "5"}};
  expect_round_trip(c);
  expect_round_trip(KafkaSinkConfig::defaults());
  for (auto sec : {KafkaSecurity(KafkaSecurityNone{}), KafkaSecurity(KafkaSecurityTls{})}) {
    c.security = sec;
    expect_round_trip(c);
  }
}

TEST(KafkaSinkDebug, EveryFieldSecretsMasked) {
  KafkaSinkConfig c = KafkaSinkConfig::defaults();
  KafkaSaslConfig s;
  s.username = "producer";
  s.password = "sasl-secret-1";
  c.security = KafkaSecuritySasl{s};
  c.extra = {{"sasl.password", "extra-secret-2"},
             {"ssl.key.password", "extra-secret-3"},
             {"sasl.oauthbearer.client.secret", "extra-secret-4"},
             {"linger.ms", "5"}};
  const std::string text = serde::debug_text(c);
  for (const char* secret : {"sasl-secret", "extra-secret"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  for (const char* shown :
       {"KafkaSinkConfig { identifier: \"kafka\", inputs: Some([\"*\"]), bootstrap_servers: [\"localhost:9092\"]",
        "security: Sasl { sasl: KafkaSaslConfig { mechanism: Plain, username: Some(\"producer\"), "
        "password: Some(\"***\")",
        "acks: Leader, compression: None", "rate_limit: RateLimitConfig { batch_size: 500",
        "\"linger.ms\": \"5\"", "\"sasl.password\": \"***\"", "producer_pool_size: 4"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
  }
  EXPECT_TRUE(is_secret_kafka_property("SSL.KEY.PEM"));
  EXPECT_FALSE(is_secret_kafka_property("queue.buffering.max.ms"));
}

TEST(KafkaSinkEffective, ZeroAndOutOfRangeValuesAreClamped) {
  struct Case {
    uint64_t pool;
    uint64_t want;
  };
  for (const auto& c : std::vector<Case>{{0, 1}, {1, 1}, {4, 4}, {64, 64}, {65, 64}, {UINT64_MAX, 64}}) {
    KafkaSinkConfig k;
    k.producer_pool_size = c.pool;
    EXPECT_EQ(k.effective_producer_pool_size(), c.want) << c.pool;
  }
  const KafkaBatching zero_batching{0, 0, 0};
  EXPECT_EQ(zero_batching.effective_batch_num_messages(), 1u);
  EXPECT_EQ(zero_batching.effective_batch_kbytes(), 1u);
  EXPECT_EQ((KafkaBatching{}).effective_batch_num_messages(), 100000u);
  EXPECT_EQ((KafkaRetries{-5, 0}).effective_max_retries(), 0u);
  EXPECT_EQ((KafkaRetries{-5, 0}).effective_backoff_ms(), 1u);
  EXPECT_EQ((KafkaRetries{}).effective_max_retries(), 10u);
  EXPECT_EQ((KafkaRetries{}).effective_backoff_ms(), 100u);
  const KafkaTimeouts zero_timeouts{0, 0, 0, 0};
  EXPECT_EQ(zero_timeouts.effective_socket_timeout_ms(), KafkaTimeouts::kMinSocketTimeoutMs);
  EXPECT_EQ(zero_timeouts.effective_request_timeout_ms(), KafkaTimeouts::kMinRequestTimeoutMs);
  EXPECT_EQ((KafkaTimeouts{}).effective_socket_timeout_ms(), 60000u);
}

TEST(KafkaSinkSchema, Definition) {
  serde::SchemaGen g;
  const auto def = serde::schema_of<KafkaSinkConfig>(g);
  EXPECT_EQ(def.at("required"), (boost::json::array{"bootstrap_servers"}));
  EXPECT_FALSE(def.contains("title"));
  EXPECT_EQ(std::count(def.at("description").as_string().begin(), def.at("description").as_string().end(), '\n'), 1);
  const auto& p = def.at("properties").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : p) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"identifier", "inputs", "bootstrap_servers", "client_id", "security",
                                            "acks", "compression", "enable_idempotence", "transactional_id",
                                            "batching", "retries", "timeouts", "proxy", "batch_size",
                                            "batch_interval", "batch_max_bytes", "producer_pool_size", "extra"}));
  EXPECT_EQ(p.at("identifier").at("writeOnly"), true);
  EXPECT_FALSE(p.at("identifier").as_object().contains("default"));
  EXPECT_EQ(boost::json::serialize(p.at("inputs").at("default")), R"(["*"])");
  EXPECT_FALSE(p.at("bootstrap_servers").as_object().contains("default"));
  EXPECT_FALSE(p.at("proxy").as_object().contains("default"));
  EXPECT_TRUE(p.at("client_id").at("default").is_null());
  EXPECT_EQ(boost::json::serialize(p.at("security").at("default")), R"({"type":"none"})");
  EXPECT_EQ(p.at("acks").at("default"), "leader");
  EXPECT_EQ(p.at("compression").at("default"), "none");
  EXPECT_EQ(boost::json::serialize(p.at("batching").at("default")),
            R"({"linger_ms":0,"batch_num_messages":100000,"batch_kbytes":1048576})");
  EXPECT_EQ(boost::json::serialize(p.at("retries").at("default")), R"({"max_retries":10,"backoff_ms":100})");
  EXPECT_EQ(p.at("producer_pool_size").at("format"), "uint");
  EXPECT_EQ(p.at("producer_pool_size").at("default"), 4);
  EXPECT_EQ(boost::json::serialize(p.at("extra").at("additionalProperties")), R"({"type":"string"})");
  EXPECT_EQ(p.at("batch_interval").at("format"), "uint64");
  EXPECT_NE(p.at("enable_idempotence").at("description").as_string().find("Requires acks=all and retries > 0"),
            std::string::npos);

  const auto& defs = g.definitions();
  EXPECT_EQ(boost::json::serialize(defs.at("KafkaAcks").at("oneOf")),
            R"j([{"description":"acks=0","type":"string","const":"none"},)j"
            R"j({"description":"acks=1 (leader)","type":"string","const":"leader"},)j"
            R"j({"description":"acks=all (-1)","type":"string","const":"all"}])j");
  EXPECT_EQ(boost::json::serialize(defs.at("KafkaCompression").at("enum")),
            R"(["none","gzip","snappy","lz4","zstd"])");
  EXPECT_EQ(defs.at("KafkaBatching").at("description"),
            "Batching configuration for Kafka producer performance optimization");
  EXPECT_FALSE(defs.at("KafkaRetries").as_object().contains("description"));
  EXPECT_EQ(defs.at("KafkaRetries").at("properties").at("max_retries").at("format"), "int32");
  EXPECT_EQ(defs.at("KafkaTimeouts").at("properties").at("message_timeout_ms").at("format"), "uint32");
  EXPECT_EQ(defs.at("KafkaTimeouts").at("properties").at("message_timeout_ms").at("description"),
            "message.timeout.ms (delivery timeout)");
  for (const char* d : {"KafkaBatching", "KafkaRetries", "KafkaTimeouts"})
    EXPECT_FALSE(defs.at(d).as_object().contains("required")) << d;
  EXPECT_TRUE(defs.contains("KafkaSecurity"));
  EXPECT_FALSE(defs.contains("RateLimitConfig"));
}

}  // namespace
}  // namespace qf::config
