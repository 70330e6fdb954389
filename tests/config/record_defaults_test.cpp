// A key's default is written once, in the record's struct: a missing key
// takes the member's value in a default-made record unless the field table
// says otherwise. These tests hold every record to that rule and keep the
// list of keys that have no default.

#include "config/channel_buffers.hpp"
#include "config/common/proxy_connect.hpp"
#include "config/common/rate_limit.hpp"
#include "config/config.hpp"
#include "config/hot_reload_config.hpp"
#include "config/http_server.hpp"
#include "config/inventory.hpp"
#include "config/logging.hpp"
#include "config/registry.hpp"
#include "config/resources.hpp"
#include "config/serde/io.hpp"
#include "config/serde/record.hpp"
#include "config/serde/text.hpp"
#include "config/servers/grpc_server.hpp"
#include "config/servers/mqtt_server.hpp"
#include "config/servers/proxy_server.hpp"
#include "config/servers/rsyslog_server.hpp"
#include "config/servers/snmp_server.hpp"
#include "config/sinks/alert_sink.hpp"
#include "config/sinks/file_sink.hpp"
#include "config/sinks/grpc_sink.hpp"
#include "config/sinks/kafka_security.hpp"
#include "config/sinks/kafka_sink.hpp"
#include "config/sinks/mqtt_connection.hpp"
#include "config/sinks/mqtt_sink.hpp"
#include "config/sinks/opensearch_sink.hpp"
#include "config/sinks/sink_common.hpp"
#include "config/sources/grpc_source.hpp"
#include "config/sources/kafka_source.hpp"
#include "config/sources/mqtt_source.hpp"
#include "config/sources/rsyslog_source.hpp"
#include "config/sources/snmp_credentials.hpp"
#include "config/sources/snmp_source.hpp"
#include "config/transforms/common.hpp"
#include "config/transforms/dedupe.hpp"
#include "config/transforms/filter.hpp"
#include "config/transforms/ingestion_rule.hpp"
#include "config/transforms/reduce.hpp"
#include "config/transforms/remap.hpp"
#include "config/transforms/route.hpp"
#include "config/transforms/throttle.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qf::config {
namespace {

using serde::FieldBase;
using serde::RecordBase;

// One record under test: its type's name, its table, a default-made value,
// and the reading of an empty map compared with that value.
struct RecordCase {
  // Written by QF_RECORD as the type's spelling. It serves as the key into the expected map of
  // KeysWithoutADefaultAreTheseOnly, so renaming a record type means renaming it there too.
  std::string name;
  // Borrowed, like `made`: the case owns neither, and both must outlive the static list that holds
  // the cases.
  const RecordBase* record;
  // Type-erased so that records of different types fit in one list. It must point at an object of
  // the type `record` describes, because the table's fields read their members out of this bare
  // pointer.
  const void* made;
  // Empty when an empty map reads as the default-made record, else the error.
  std::function<std::string(bool yaml)> read_empty;
};

// Erases T: the two pointers and the reader below are all that the tests keep of the type. The
// lambda captures nothing and has T compiled in, so one vector can hold the cases of every record.
template <typename T>
RecordCase record_case(std::string name) {
  // Taking addresses here relies on both calls returning references to lasting objects. A version
  // returning by value would not compile.
  return {std::move(name), &T::record(), &serde::default_made<T>(), [](bool yaml) -> std::string {
            // The same two characters serve both readers, since `{}` is an empty map in JSON and
            // in YAML flow style.
            auto r = yaml ? serde::from_yaml<T>("{}") : serde::from_json<T>("{}");
            if (!r.ok()) return r.error().full();
            // Needs operator== on the record. On a mismatch the text carries the record as it was
            // read, so the failure shows which key went astray.
            return *r == T{} ? std::string() : "read differs from the default-made record: " + serde::to_json(*r);
          }};
}

// `#T` turns the type into its name, so the pointer, the reader and the name of a case cannot
// drift apart.
#define QF_RECORD(T) record_case<T>(#T)

// Built on the first call and shared by the tests that loop over the records. A record is checked
// only if it is listed here, so a new one needs a line, and also an entry in the expected map
// below if any of its keys lacks a default.
const std::vector<RecordCase>& all_records() {
  static const std::vector<RecordCase> records = {
      QF_RECORD(AlertConfig),
      QF_RECORD(ChannelBufferConfig),
      QF_RECORD(CommonTransformConfig),
      QF_RECORD(CompatRequestConfig),
      QF_RECORD(Config),
      QF_RECORD(ConnectionSettings),
      QF_RECORD(ConsoleConfig),
      QF_RECORD(CustomSegmentConfig),
      QF_RECORD(DedupeFieldsConfig),
      QF_RECORD(DedupeTransformConfig),
      QF_RECORD(DedupeWindowConfig),
      QF_RECORD(DeliveryPolicy),
      QF_RECORD(FieldCondition),
      QF_RECORD(FileSinkConfig),
      QF_RECORD(FilterTransformConfig),
      QF_RECORD(GrpcClientReflectionConfig),
      QF_RECORD(GrpcClientTlsConfig),
      QF_RECORD(GrpcMessageLimits),
      QF_RECORD(GrpcProtoConfig),
      QF_RECORD(GrpcServerAuthConfig),
      QF_RECORD(GrpcServerConfig),
      QF_RECORD(GrpcServerReflectionConfig),
      QF_RECORD(GrpcServerTlsConfig),
      QF_RECORD(GrpcSinkConfig),
      QF_RECORD(GrpcSourceConfig),
      QF_RECORD(HotReloadConfig),
      QF_RECORD(HttpServer),
      QF_RECORD(HttpServerTlsConfig),
      QF_RECORD(IngestionRuleTransformConfig),
      QF_RECORD(InventoryConfig),
      QF_RECORD(KafkaBatching),
      QF_RECORD(KafkaGssapiConfig),
      QF_RECORD(KafkaOauthbearerConfig),
      QF_RECORD(KafkaRetries),
      QF_RECORD(KafkaSaslConfig),
      QF_RECORD(KafkaSecuritySasl),
      QF_RECORD(KafkaSecurityTls),
      QF_RECORD(KafkaSinkConfig),
      QF_RECORD(KafkaSourceConfig),
      QF_RECORD(KafkaTimeouts),
      QF_RECORD(KafkaTlsConfig),
      QF_RECORD(LogConfig),
      QF_RECORD(MqttAuthBasic),
      QF_RECORD(MqttLastWillConfig),
      QF_RECORD(MqttNetworkConfig),
      QF_RECORD(MqttServerConfig),
      QF_RECORD(MqttServerTlsConfig),
      QF_RECORD(MqttSinkConfig),
      QF_RECORD(MqttSourceBrokerConfig),
      QF_RECORD(MqttSourceConfig),
      QF_RECORD(MqttTlsConfig),
      QF_RECORD(OpenSearchAuthAwsSigV4),
      QF_RECORD(OpenSearchAuthBasic),
      QF_RECORD(OpenSearchAuthClientCert),
      QF_RECORD(OpenSearchAuthJwt),
      QF_RECORD(OpenSearchSinkConfig),
      QF_RECORD(ProxyConnectionConfig),
      QF_RECORD(ProxyServerConfig),
      QF_RECORD(RateLimitConfig),
      QF_RECORD(ReduceTransformConfig),
      QF_RECORD(RegistryConfig),
      QF_RECORD(RegistryTlsConfig),
      QF_RECORD(RemapTransformConfig),
      QF_RECORD(ResourceThreshold),
      QF_RECORD(ResourceThresholdConfig),
      QF_RECORD(RouteTransformConfig),
      QF_RECORD(RouterConfig),
      QF_RECORD(RsyslogServerConfig),
      QF_RECORD(RsyslogSourceConfig),
      QF_RECORD(ServerConfig),
      QF_RECORD(SinkAlertConfig),
      QF_RECORD(SnmpCredentials),
      QF_RECORD(SnmpNamedOid),
      QF_RECORD(SnmpPollConfig),
      QF_RECORD(SnmpServerConfig),
      QF_RECORD(SnmpSourceConfig),
      QF_RECORD(SnmpSourceInclude),
      QF_RECORD(SnmpV3Auth),
      QF_RECORD(SnmpV3Privacy),
      QF_RECORD(SnmpV3Security),
      QF_RECORD(ThrottleTransformConfig),
      QF_RECORD(ThrottleWindow),
      QF_RECORD(TimeoutConfig),
      QF_RECORD(TlsConfig),
  };
  return records;
}

// Compares nodes by their JSON text, which covers nested records and lists alike and prints both
// sides readably when they differ.
std::string json_text(const serde::Node& n) { return boost::json::serialize(serde::to_json_value(n)); }

// Calls `visit(field, member's object)` for every field, flattened ones included.
void each_field(const RecordBase& r, const void* obj, const std::function<void(const FieldBase&, const void*)>& visit) {
  // For a flattened field the walk goes down into the inner record's table and passes that member
  // as the new object. The visitor therefore gets a field together with the object that directly
  // holds it; with the outer object, `f.write(obj)` would read the wrong memory.
  for (const auto& f : r.fields()) {
    if (f->flatten) each_field(*f->flattened(), f->member(obj), visit);
    else visit(*f, obj);
  }
}

// Two independent sources are compared for each field: the value the table hands out for a missing
// key, and what the field writes from the default-made object.
TEST(RecordDefaults, AMissingKeyTakesTheStructsOwnValue) {
  // No record's reader gives a missing key another value than its struct.
  // Where the record's `defaults()` differs (the rsyslog addresses, the
  // proxy address, the MQTT source's broker), the reader keeps the struct's.
  for (const auto& c : all_records()) {
    // Flattened keys are reported under the outer record's name, since `c.name` stays the same
    // while the walk goes down.
    each_field(*c.record, c.made, [&](const FieldBase& f, const void* obj) {
      if (!f.has_default) return;
      EXPECT_EQ(json_text(f.default_node()), json_text(f.write(obj))) << c.name << "." << f.key;
    });
  }
}

// The list is compared in both directions, so giving a key a default, taking one away or adding a
// key without one fails here until the list is changed to match.
TEST(RecordDefaults, KeysWithoutADefaultAreTheseOnly) {
  // Required keys (a missing one is an error) and optional keys without a
  // default (absent when missing, but a sequence must hold them).
  const std::map<std::string, std::set<std::string>> want = {
      {"AlertConfig", {"rule_id"}},
      {"Config", {"grpc_server", "mqtt_server", "proxy_server", "registry", "rsyslog_server", "snmp_server"}},
      {"ConsoleConfig", {"listen"}},
      {"CustomSegmentConfig", {"filter", "max_segment_count", "max_segment_size"}},
      {"DeliveryPolicy", {"flush_interval_secs", "max_retries", "ttl"}},
      {"FieldCondition", {"field"}},
      {"FilterTransformConfig", {"condition"}},
      {"GrpcProtoConfig", {"path"}},
      {"GrpcSinkConfig", {"url"}},
      {"IngestionRuleTransformConfig", {"conditions"}},
      {"InventoryConfig", {"backpressure_on_limit", "max_bytes", "max_messages", "per_shipper"}},
      {"KafkaGssapiConfig", {"keytab", "principal"}},
      {"KafkaSecuritySasl", {"sasl"}},
      {"KafkaSecurityTls", {"tls"}},
      {"KafkaSinkConfig", {"bootstrap_servers", "proxy"}},
      {"KafkaSourceConfig", {"proxy"}},
      {"MqttAuthBasic", {"password", "username"}},
      {"MqttLastWillConfig", {"payload", "topic"}},
      {"MqttServerTlsConfig", {"certpath", "keypath"}},
      {"MqttSinkConfig", {"auth", "proxy", "url"}},
      {"MqttSourceConfig", {"broker"}},
      {"OpenSearchAuthAwsSigV4", {"region"}},
      {"OpenSearchAuthBasic", {"password", "username"}},
      {"OpenSearchAuthClientCert", {"pkcs12_password", "pkcs12_path"}},
      {"OpenSearchAuthJwt", {"token"}},
      {"OpenSearchSinkConfig", {"proxy", "url"}},
      {"ProxyServerConfig", {"addr"}},
      {"ReduceTransformConfig", {"condition", "group_by", "time"}},
      {"RegistryConfig", {"api_key", "api_url", "proxy"}},
      {"RemapTransformConfig", {"file", "files", "source"}},
      {"RouteTransformConfig", {"routes"}},
      {"RsyslogServerConfig", {"tcp_addr", "udp_addr"}},
      {"SnmpNamedOid", {"name", "oid"}},
      {"SnmpSourceInclude", {"target"}},
      {"SnmpV3Security", {"username"}},
      {"ThrottleTransformConfig", {"threshold", "window_ms"}},
      {"ThrottleWindow", {"window"}},
  };
  // Records whose keys all have defaults get no entry, because the map is touched only when such a
  // key is found.
  std::map<std::string, std::set<std::string>> got;
  for (const auto& c : all_records()) {
    each_field(*c.record, c.made, [&](const FieldBase& f, const void*) {
      if (!f.has_default) got[c.name].insert(f.key);
    });
  }
  // `got[name]` inserts an empty set for a listed record that no longer has such keys, which then
  // differs from the expected set. The inserted names all come from `want`, so they cannot trip
  // the next loop.
  for (const auto& [name, keys] : want) EXPECT_EQ(got[name], keys) << name;
  // Catches the other direction: a record with such keys that the list does not mention at all.
  for (const auto& [name, keys] : got) EXPECT_TRUE(want.contains(name)) << name << " has keys without a default";
}

// Whether the reading must succeed is worked out from the table, not listed by hand.
// RegistryConfig has to fail because of `api_url`, while a record with only optional or defaulted
// keys has to equal its default-made value.
TEST(RecordDefaults, AnEmptyMapReadsAsTheDefaultMadeRecord) {
  for (const auto& c : all_records()) {
    bool required = false;
    // Lacking a default is not enough to make a key required: an optional one reads as absent. A
    // single field that is neither defaulted nor optional settles it for the whole record.
    each_field(*c.record, c.made, [&](const FieldBase& f, const void*) { required |= !f.has_default && !f.optional; });
    for (bool yaml : {false, true}) {
      const std::string error = c.read_empty(yaml);
      // The text stops at the opening backtick, so any required key may be the one reported. A
      // record that reads without error returns an empty string and fails this check.
      if (required) EXPECT_NE(error.find("missing field `"), std::string::npos) << c.name << ": " << error;
      else EXPECT_EQ(error, "") << c.name << (yaml ? " (YAML)" : " (JSON)");
    }
  }
}

// A value that stands both in a struct and in a `default_...` function could change in one place
// only; these pairs hold the two together.
TEST(RecordDefaults, NamedDefaultOperationsAgreeWithTheStructs) {
  // Where a struct spells a value out instead of calling the operation.
  EXPECT_EQ(default_wildcard_list(), *FileSinkConfig{}.inputs);
  // `inputs` is an optional, and the dereference relies on the default-made sink holding a list.
  EXPECT_EQ(default_wildcard_list(), *GrpcSinkConfig{}.inputs);
  EXPECT_EQ(default_wildcard_list(), *KafkaSinkConfig{}.inputs);
  EXPECT_EQ(default_wildcard_list(), *MqttSinkConfig{}.inputs);
  EXPECT_EQ(default_wildcard_list(), *OpenSearchSinkConfig{}.inputs);
  EXPECT_EQ(default_file_sink_identifier(), FileSinkConfig{}.identifier);
  EXPECT_EQ(default_file_sink_path(), FileSinkConfig{}.path);
  EXPECT_EQ(default_grpc_identifier(), GrpcSinkConfig{}.identifier);
  EXPECT_EQ(default_mqtt_identifier(), MqttSinkConfig{}.identifier);
  EXPECT_EQ(default_kafka_identifier(), KafkaSinkConfig{}.identifier);
  // The same function is held against two members, the sink's identifier and this service name, so
  // changing its value means changing both structs.
  EXPECT_EQ(default_kafka_identifier(), KafkaGssapiConfig{}.service_name);
  EXPECT_EQ(default_opensearch_identifier(), OpenSearchSinkConfig{}.identifier);
  EXPECT_EQ(default_jwt_header_name(), OpenSearchAuthJwt{}.header_name);
  EXPECT_EQ(default_http_listen_addr(), HttpServer{}.listen_addr);
  EXPECT_EQ(default_cache_ttl(), HttpServer{}.cache_ttl);
  EXPECT_EQ(default_retry_on_statuses(), HttpServer{}.retry_on_statuses);
  // This is the text for a missing key, \"15s\". The 60s that `config_update_interval()` falls
  // back to on unreadable text is a separate value.
  EXPECT_EQ(default_config_update_interval(), RegistryConfig{}.config_update_interval);
}

// ---- the rule itself, on a record of its own ----

struct Sample {
  uint32_t count = 7;                      // takes the struct's value
  std::string name = "n";                  // another value when missing
  std::string url;                         // required
  std::optional<std::string> tag;          // absent, with a default of none
  std::optional<uint32_t> limit = 3;       // present by default
  // Last in the struct but fourth in the table below. Braced values in the tests follow the
  // struct's order, while JSON arrays follow the table's.
  std::optional<std::string> addr;         // absent, without a default
  bool operator==(const Sample&) const = default;
  // The order of the `field` calls sets the positions in the sequence form. `addr` stands ahead of
  // `tag` and `limit` so that a key without a default is followed by two that have one, which the
  // short sequences below depend on.
  static const serde::Record<Sample>& record() {
    static const auto r = serde::Record<Sample>("Sample", "")
                              .field("count", &Sample::count)
                              .field("name", &Sample::name, {.def = [] { return std::string("missing"); }})
                              .field("url", &Sample::url, {.no_default = true})
                              .field("addr", &Sample::addr, {.no_default = true})
                              .field("tag", &Sample::tag)
                              .field("limit", &Sample::limit);
    return r;
  }
};

// Goes through a map, a map without the required key, two short sequences and the schema, each
// time looking at the keys where table and struct part ways.
TEST(RecordDefaults, TheTableOverridesOnlyWhereItSays) {
  auto map = serde::from_json<Sample>(R"({"url": "u"})");
  ASSERT_TRUE(map.ok()) << map.error().full();
  // `count` comes from the struct as 7, but `name` is \"missing\" and not the struct's \"n\",
  // because the table's `def` wins. The last three values are `tag`, `limit` and `addr`.
  EXPECT_EQ(*map, (Sample{7, "missing", "u", std::nullopt, 3, std::nullopt}));

  auto missing = serde::from_yaml<Sample>("count: 1\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().full().find("missing field `url`"), std::string::npos) << missing.error().full();

  // A short sequence: defaults fill the tail up to the first key without one.
  // An optional key without a default must still be there, even as null.
  auto seq = serde::from_json<Sample>(R"([1, "x", "u", null])");
  ASSERT_TRUE(seq.ok()) << seq.error().full();
  // The null fills `addr`, the fourth key of the table. `tag` and `limit` lie beyond the end and
  // take their defaults, none and 3.
  EXPECT_EQ(*seq, (Sample{1, "x", "u", std::nullopt, 3, std::nullopt}));
  // One element fewer ends the sequence just before `addr`. The tail cannot be filled from there,
  // although the same key may be left out of a map.
  auto no_addr = serde::from_json<Sample>(R"([1, "x", "u"])");
  ASSERT_FALSE(no_addr.ok());
  EXPECT_NE(no_addr.error().full().find("invalid length 3, expected struct Sample with 6 elements"), std::string::npos)
      << no_addr.error().full();

  serde::SchemaGen g;
  const auto def = Sample::record().definition(g);
  // `addr` has no default either, yet it is not required, since a map may omit it.
  EXPECT_EQ(boost::json::serialize(def.at("required")), R"(["url"])");
  const auto& p = def.at("properties").as_object();
  EXPECT_EQ(boost::json::serialize(p.at("count").at("default")), "7");
  EXPECT_EQ(boost::json::serialize(p.at("name").at("default")), R"("missing")");
  // A default of none is written out as null. That differs from `url` and `addr` below, whose
  // schemas have no `default` entry at all.
  EXPECT_EQ(boost::json::serialize(p.at("tag").at("default")), "null");
  EXPECT_EQ(boost::json::serialize(p.at("limit").at("default")), "3");
  EXPECT_FALSE(p.at("url").as_object().contains("default"));
  EXPECT_FALSE(p.at("addr").as_object().contains("default"));
}

}  // namespace
}  // namespace qf::config
