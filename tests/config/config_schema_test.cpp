// The configuration schema: the root's texts and defaults, the sections'
// definitions, and an independent check of the whole document with
// Debian's python3-jsonschema.

#include "config/config.hpp"
#include "config/serde/codec.hpp"
#include "config/serde/text.hpp"
#include "rich_config.hpp"
#include "support/json_schema_check.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace qf::config {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using testing::rich_config;

// The order counts: RootTexts compares this list with the properties in the order the schema holds
// them, since a Boost.JSON object iterates in insertion order. A new section needs its name at the
// same place in both.
const std::vector<std::string> kRootKeys = {
    "sources",  "sinks",    "transforms",          "logging",    "inventory",      "channel_buffers", "registry",
    "resources_threshold", "hot_reload", "rsyslog_server", "snmp_server", "proxy_server", "mqtt_server", "grpc_server"};

struct Schema {
  json::object root;
  json::object definitions;
};

// The generator collects the section definitions while json_schema runs, so definitions() is read
// after it.
Schema config_schema() {
  serde::SchemaGen g;
  Schema s;
  s.root = Config::json_schema(g);
  s.definitions = g.definitions();
  return s;
}

// The draft-07 document as the schema file holds it.
json::object schema_document() {
  Schema s = config_schema();
  json::object doc;
  doc["$schema"] = "http://json-schema.org/draft-07/schema#";
  doc["title"] = "Config";
  // The root's keys are copied in as they are. It has no title of its own, as RootTexts checks, so
  // the one set above stays.
  for (const auto& kv : s.root) doc[kv.key()] = kv.value();
  // The $ref texts read "#/definitions/...", so the sections must sit under this key at the top
  // level for a validator to find them.
  doc["definitions"] = s.definitions;
  return doc;
}

// as_string throws on a value of another kind, so a wrong type in the schema fails the test that
// asked for the text.
std::string str(const json::value& v) { return std::string(v.as_string().c_str()); }

TEST(ConfigSchema, RootTexts) {
  const json::object root = config_schema().root;
  EXPECT_EQ(str(root.at("description")),
            "Main application configuration for the MEVO agent\n"
            "This is the root configuration structure that defines all aspects of the agent's behavior");
  EXPECT_EQ(str(root.at("type")), "object");
  EXPECT_FALSE(root.contains("title"));
  // With no required list, each section may be left out; the validation test further down relies
  // on this when it passes "{}".
  EXPECT_FALSE(root.contains("required"));
  const json::object& props = root.at("properties").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : props) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, kRootKeys);
  for (const auto& kv : props) {
    const json::object& p = kv.value().as_object();
    EXPECT_FALSE(p.contains("title")) << kv.key();
    ASSERT_TRUE(p.contains("description")) << kv.key();
    const std::string d = str(p.at("description"));
    EXPECT_NE(d.find("\n\n"), std::string::npos) << kv.key() << ": paragraphs";
  }
  // Eight of the 14 keys carry a default. The other six, registry and the five servers, must have
  // none. The loop below checks both directions: a missing default fails as well as an extra one.
  const std::vector<std::string> with_default = {"sources",   "sinks",           "transforms",          "logging",
                                                 "inventory", "channel_buffers", "resources_threshold", "hot_reload"};
  for (const auto& k : kRootKeys) {
    bool want = std::find(with_default.begin(), with_default.end(), k) != with_default.end();
    EXPECT_EQ(props.at(k).as_object().contains("default"), want) << k;
  }
  EXPECT_EQ(props.at("sources").at("default"), json::value(json::object()));
  // A default that is present and null, which is not the same as no default: hot_reload is in the
  // list above, so the key itself must exist.
  EXPECT_TRUE(props.at("hot_reload").at("default").is_null());
  // Compared with what the defaults write, so the schema and Config::defaults() cannot drift apart
  // unnoticed.
  EXPECT_EQ(props.at("logging").at("default"), Config::defaults().to_value().at("logging"));
  EXPECT_EQ(props.at("inventory").at("default"), Config::defaults().to_value().at("inventory"));
  // Comparing the serialized text pins the key order as well as the values. 16777216 is 16 * 1024
  // * 1024.
  EXPECT_EQ(json::serialize(props.at("channel_buffers").at("default")),
            R"({"orchestrator_capacity":100000,"shipper_capacity":100000,"router_max_in_flight_routes":4,)"
            R"("orchestrator_capacity_bytes":16777216,"shipper_capacity_bytes":16777216})");
  EXPECT_EQ(props.at("resources_threshold").at("default"), Config::defaults().to_value().at("resources_threshold"));
  // as_double accepts only a number stored as floating point, so an integer 101 would throw here.
  EXPECT_EQ(props.at("resources_threshold").at("default").at("disk").at("threshold_percentage").as_double(), 101.0);
}

TEST(ConfigSchema, PropertyDescriptions) {
  // Held by value, because config_schema() returns a temporary and a reference into it would
  // dangle by the next line.
  const json::object props = config_schema().root.at("properties").as_object();
  auto d = [&](const char* k) { return str(props.at(k).at("description")); };
  EXPECT_EQ(d("sources"),
            "Source configuration defining data collection sources\n\n"
            "Named map format: `source_id -> SourceDefinition`\n\n"
            "Example: { \"file_logs\": FileSourceConfig, \"apm_metrics\": ApmSourceConfig }");
  EXPECT_THAT(d("sinks"), HasSubstr("Sink configuration defining data output destinations\n\n"
                                    "Named map format: `sink_id -> SinkDefinition`\n\nExample: "));
  EXPECT_THAT(d("transforms"), HasSubstr("\"mask_pii\": FilterTransformConfig"));
  EXPECT_EQ(d("logging"),
            "Logging configuration for application logs and debugging\n\n"
            "Controls log levels, file locations, and rotation settings");
  EXPECT_EQ(d("inventory"),
            "Inventory configuration for persistent message queuing and delivery policies\n\n"
            "Manages message retention, retry behavior, and queue limits");
  EXPECT_EQ(d("channel_buffers"),
            "Channel buffer configuration for performance tuning and memory management\n\n"
            "Controls internal buffer sizes and concurrency limits");
  EXPECT_EQ(d("registry"),
            "Registry configuration for connecting to the MEVO registry/gateway\n\n"
            "Defines MQTT broker, API endpoints, and authentication settings");
  EXPECT_EQ(d("resources_threshold"),
            "Resource threshold configuration for managing resource usage\n\n"
            "Controls CPU, memory, and disk usage thresholds and intervals");
  EXPECT_EQ(d("hot_reload"),
            "Hot-reload configuration for live config updates\n\n"
            "When enabled, the watcher polls config files for changes and\n"
            "reloads the configuration automatically.");
  // Key, opening sentence and feature name. The five texts differ only in these, so the loop puts
  // the shared closing paragraph together itself.
  const std::vector<std::tuple<const char*, const char*, const char*>> servers = {
      {"rsyslog_server", "Rsyslog listener configuration for receiving syslog messages", "server_rsyslog"},
      {"snmp_server", "SNMP server configuration for polling/trap listeners", "server_snmp"},
      {"proxy_server", "Proxy server configuration for running an embedded HTTP proxy", "server_proxy"},
      {"mqtt_server", "MQTT broker server configuration for running an embedded MQTT broker", "server_mqtt"},
      {"grpc_server", "gRPC server configuration for running an embedded gRPC server", "server_grpc"},
  };
  for (const auto& [key, first, feature] : servers) {
    EXPECT_EQ(d(key), std::string(first) + "\n\nAvailable only when the agent is built with the `" + feature +
                          "` feature.");
  }
}

TEST(ConfigSchema, SectionDefinitions) {
  // Has to live for the whole test, since log, inv, cb, rp and hr below are references into it.
  const json::object defs = config_schema().definitions;
  // These are names a $ref can point to; if one were missing, references to it would lead nowhere
  // and a validator could not resolve them.
  for (const char* name : {"SourceConfig", "SinkConfig", "TransformConfig", "SourceType", "LogConfig",
                           "InventoryConfig", "DeliveryPolicy", "ShipperType", "ChannelBufferConfig", "RegistryConfig",
                           "ResourceThresholdConfig", "ResourceThreshold", "HotReloadConfig", "RsyslogServerConfig",
                           "SnmpServerConfig", "ProxyServerConfig", "MqttServerConfig", "GrpcServerConfig"}) {
    EXPECT_TRUE(defs.contains(name)) << name;
  }
  EXPECT_FALSE(defs.contains("Config"));  // the root is inlined

  const auto& log = defs.at("LogConfig").as_object();
  EXPECT_EQ(str(log.at("description")), "Comprehensive logging configuration for the MEVO agent");
  EXPECT_FALSE(log.contains("required"));
  const auto& lp = log.at("properties").as_object();
  EXPECT_EQ(str(lp.at("level").at("default")), "info");
  EXPECT_EQ(str(lp.at("dir").at("default")), "./logs");
  EXPECT_EQ(str(lp.at("file").at("default")), "default.log");
  EXPECT_EQ(str(lp.at("error_file").at("default")), "default-error.log");
  EXPECT_EQ(json::serialize(lp.at("error_file").at("type")), R"(["string","null"])");
  // as_int64 wants a number held as signed, while the format checked next says uint64: the format
  // describes the setting, not how its default is stored.
  EXPECT_EQ(lp.at("max_size_mb").at("default").as_int64(), 10);
  EXPECT_EQ(str(lp.at("max_size_mb").at("format")), "uint64");
  EXPECT_THAT(str(lp.at("level").at("description")), HasSubstr("Logging verbosity level\n\n"));

  const auto& inv = defs.at("InventoryConfig").as_object();
  EXPECT_EQ(str(inv.at("description")), "Global configuration for the persistent inventory queue and message retention");
  // Both keys must be given whenever the section is present, although the section itself may be
  // absent. A document with only max_messages is refused on this ground further down.
  EXPECT_EQ(json::serialize(inv.at("required")), R"(["backpressure_on_limit","per_shipper"])");
  const auto& per = inv.at("properties").at("per_shipper").as_object();
  // per_shipper is a map: additionalProperties describes its values and propertyNames limits its
  // keys to the ShipperType names. An entry called "opensearch" therefore fails on its key, even
  // with a complete policy.
  EXPECT_EQ(json::serialize(per.at("additionalProperties")), R"({"$ref":"#/definitions/DeliveryPolicy"})");
  EXPECT_EQ(json::serialize(per.at("propertyNames")), R"({"$ref":"#/definitions/ShipperType"})");
  // A policy with just a ttl fails on this list, as one of the rejected documents below shows.
  EXPECT_EQ(json::serialize(defs.at("DeliveryPolicy").at("required")), R"(["ttl","max_retries","flush_interval_secs"])");
  EXPECT_EQ(str(defs.at("DeliveryPolicy").at("properties").at("max_retries").at("format")), "uint32");

  // The whole definition is compared as text, so a new kind, a changed order or an extra key shows
  // up here.
  EXPECT_EQ(json::serialize(defs.at("ShipperType")),
            R"({"description":"Enum representing different types of shippers","type":"string",)"
            R"("enum":["file","mqtt","kafka","grpc","quorlen","alert"]})");

  const auto& cb = defs.at("ChannelBufferConfig").as_object();
  EXPECT_EQ(str(cb.at("description")), "Channel buffer configuration for performance tuning and memory management");
  EXPECT_EQ(str(cb.at("properties").at("shipper_capacity").at("format")), "uint");
  EXPECT_EQ(cb.at("properties").at("router_max_in_flight_routes").at("default").as_int64(), 4);
  for (const char* key : {"orchestrator_capacity_bytes", "shipper_capacity_bytes"}) {
    EXPECT_EQ(str(cb.at("properties").at(key).at("format")), "uint") << key;
    EXPECT_EQ(cb.at("properties").at(key).at("default").as_int64(), 16777216) << key;
  }

  for (const char* name : {"ResourceThreshold", "ResourceThresholdConfig"}) {
    EXPECT_FALSE(defs.at(name).as_object().contains("description")) << name;
    EXPECT_FALSE(defs.at(name).as_object().contains("required")) << name;
  }
  const auto& rp = defs.at("ResourceThresholdConfig").at("properties").as_object();
  // Disk and CPU differ in their default, 101.0 here against 80.0 below, so each property has to
  // carry its own and cannot lean on the shared ResourceThreshold definition.
  EXPECT_EQ(rp.at("disk").at("default").at("threshold_percentage").as_double(), 101.0);
  EXPECT_EQ(rp.at("disk").at("default").at("sustained_secs").as_int64(), 60);
  EXPECT_EQ(rp.at("cpu").at("default").at("threshold_percentage").as_double(), 80.0);
  EXPECT_EQ(str(rp.at("cpu").at("description")),
            "CPU usage threshold configuration\n\n"
            "Example: ResourceThreshold(threshold_percentage = 80.0, sustained_secs = 60)");
  EXPECT_EQ(str(defs.at("ResourceThreshold").at("properties").at("threshold_percentage").at("format")), "double");

  const auto& hr = defs.at("HotReloadConfig").as_object();
  EXPECT_EQ(str(hr.at("description")),
            "Configuration for the hot-reload feature.\n\n"
            "When `enabled` is true, the [`ConfigWatcher`] polls config files for\n"
            "changes and reloads the configuration automatically.");
  EXPECT_EQ(str(hr.at("properties").at("debounce_ms").at("description")),
            "Debounce interval in milliseconds.\n"
            "After a change is detected, waits this long before reloading\n"
            "to avoid rapid successive reloads.");
  EXPECT_EQ(hr.at("properties").at("poll_interval_ms").at("default").as_int64(), 5000);
}

// ---- independent validation ----

using testing_support::json_schema_check;

// The first list must pass and the second, empty here, must fail. With the defaults, a richer
// configuration, an empty object and the starter configuration, a schema stricter than the writers
// is caught.
TEST(ConfigSchemaValidation, Draft07DocumentAcceptsWhatTheWritersWrite) {
  QF_SKIP_WITHOUT_JSONSCHEMA();
  EXPECT_TRUE(json_schema_check(json::serialize(schema_document()),
                                {
                                    Config::defaults().to_json(),
                                    json::serialize(rich_config().to_value()),
                                    "{}",
                                    // The starter configuration holds one entry of every source and sink kind and
                                    // every server.
                                    Config::template_config().to_json(),
                                },
                                {}));
}

TEST(ConfigSchemaValidation, RejectsWhatTheReadersReject) {
  QF_SKIP_WITHOUT_JSONSCHEMA();
  // The entries break one rule apiece, such as a negative size, a null level, missing keys, an
  // unknown map key, a string for a flag or a fraction for a whole number. Only the schema judges
  // them here; the YAML test below also runs the reader.
  const std::vector<std::string> bad = {
      R"({"logging": {"max_size_mb": -1}})",
      R"({"logging": {"level": null}})",
      R"({"inventory": {"max_messages": 1}})",  // required keys missing
      R"({"inventory": {"backpressure_on_limit": true, "per_shipper": {"opensearch": {"ttl": 1, "max_retries": 1, "flush_interval_secs": 1}}}})",
      R"({"inventory": {"backpressure_on_limit": true, "per_shipper": {"mqtt": {"ttl": 1}}}})",
      R"({"hot_reload": {"enabled": "yes"}})",
      R"({"sources": {"a": {"type": "syslog"}}})",  // no such kind
      R"({"resources_threshold": {"check_interval": 1.5}})",
      R"({"channel_buffers": null})",
  };
  EXPECT_TRUE(json_schema_check(json::serialize(schema_document()), {}, bad));
}

// Documents as an editor checks them: YAML text taken as JSON by the YAML
// core rules. The schema passes what the reader reads and refuses what the
// reader refuses: a sink kind's alias, a text setting that takes any scalar
// given as a number, and a log level given as a number.
TEST(ConfigSchemaValidation, AgreesWithTheReaderOnYamlDocuments) {
  QF_SKIP_WITHOUT_JSONSCHEMA();
  // reads is the verdict expected from both judges, the reader and the schema.
  struct Case {
    std::string yaml;
    bool reads;
  };
  // Ends in a newline and indents by two, so a line appended with the same indent lands inside the
  // registry map.
  const std::string registry = "registry:\n  api_url: \"https://registry.example.test/api\"\n";
  // Several rows differ in one point: an interval may be 15 or 15s but not the list [15], and port
  // takes 161 but not the quoted "161". listen_addr takes the number 18080 as text, while level
  // refuses 3.
  const std::vector<Case> cases = {
      {"sinks:\n  k: {type: forwarder_kafka, bootstrap_servers: [\"127.0.0.1:9092\"]}\n", true},
      {"sinks:\n  m: {type: forwarder_mqtt, auth: {type: none}, url: \"mqtt://127.0.0.1:1883?client_id=a\"}\n", true},
      {"sinks:\n  g: {type: forwarder_grpc, url: \"http://127.0.0.1:50051\"}\n", true},
      {"sinks:\n  k: {type: Kafka}\n", false},
      {registry + "  config_update_interval: 15\n", true},
      {registry + "  config_update_interval: 15s\n", true},
      {registry + "  http_server: {enabled: true, listen_addr: 18080}\n", true},
      {registry + "  config_update_interval: [15]\n", false},
      {"logging: {level: 3}\n", false},
      {"logging: {level: ~}\n", false},
      {"logging: {level: debug, dir: ./logs, file: agent.log}\n", true},
      {"logging: {file: true}\n", false},
      {"sources:\n  n: {type: snmp, port: \"161\"}\n", false},
      {"sources:\n  n: {type: snmp, port: 161}\n", true},
  };
  // Filled by the expected verdict, not by what the reader said, so a wrong answer from the reader
  // does not move a document into the other list.
  std::vector<std::string> good, bad;
  for (const auto& c : cases) {
    auto read = Config::from_yaml(c.yaml);
    // The ternary keeps error() from being asked for when a row that should be refused was read
    // after all.
    EXPECT_EQ(read.ok(), c.reads) << c.yaml << (read.ok() ? "" : read.error().full());
    // Parsing must work for the refused rows too: they are well-formed YAML with wrong content,
    // and the schema needs a JSON form to judge. The tree comes from the text itself and not from
    // the Config read above, so nothing the reader fills in or converts can hide a mismatch.
    auto parsed = serde::parse_yaml(c.yaml);
    ASSERT_TRUE(parsed.ok) << c.yaml;
    (c.reads ? good : bad).push_back(json::serialize(serde::to_json_value(parsed.root)));
  }
  EXPECT_TRUE(json_schema_check(json::serialize(schema_document()), good, bad));
}

}  // namespace
}  // namespace qf::config
