// The `sources` map: kind tags, identifiers, the per-kind queries, the
// written order and the schema of the map and its kinds.

#include "config/sources/source_config.hpp"

#include "sources_testing.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qf::config {
namespace {

using testing::expect_entry_error;
using testing::expect_error;
using testing::expect_round_trip;
using testing::Form;
using testing::form_name;
using testing::kAllForms;
using testing::kJsonForms;
using testing::kTextForms;
using testing::kYamlOnly;
using testing::read_ok;

// Checks the named sources map from several sides: documents in JSON and YAML forms are read into
// a SourceConfig, which holds one source kind per key, and the outcome is compared as records,
// error text, per-kind query results, written text and schema. The helper below builds expected
// rsyslog records. Its default identifier is the one a record holds when its entry names none, so
// such a record equals one read from a document. The tag tables pair each case with the forms it
// is read in, because the forms differ in what they accept and in some messages.
RsyslogSourceConfig rsyslog(std::vector<std::string> includes, std::string identifier = "rsyslog") {
  RsyslogSourceConfig r;
  r.includes = std::move(includes);
  r.identifier = std::move(identifier);
  return r;
}

TEST(SourceEntryTag, ChoosesTheKind) {
  struct Case {
    std::string doc;
    SourceConfig want;
    // A case names its forms because the outcome depends on them: the array entry `["rsyslog"]` is
    // read in the JSON forms, while YAML has no sequence form for an entry, and the empty document
    // is an empty map in YAML.
    std::vector<Form> forms;
  };
  // Fields absent from an entry take their defaults, so an entry with nothing but `type` must
  // equal a default-constructed record.
  SourceConfig only_type;
  only_type.entries["a"] = RsyslogSourceConfig{};
  // The tag may come after the fields it governs: `includes` is met before the kind is known, and
  // its value must still reach the rsyslog record.
  SourceConfig tag_last;
  tag_last.entries["a"] = rsyslog({"10.0.0.1"});
  SourceConfig snmp;
  snmp.entries["a"] = SnmpSourceConfig{};
  SourceConfig later_wins;  // a repeated identifier keeps the later entry
  // With keys a, b, a the second `a` replaces the whole entry, so its kind changes from rsyslog to
  // snmp, while `b` stays as read.
  later_wins.entries["a"] = SnmpSourceConfig{};
  later_wins.entries["b"] = RsyslogSourceConfig{};
  const std::vector<Case> cases = {
      {R"({"a": {"type": "rsyslog"}})", only_type, kAllForms},
      {R"({"a": {"includes": ["10.0.0.1"], "type": "rsyslog"}})", tag_last, kAllForms},
      {R"({"a": {"type": "snmp"}})", snmp, kAllForms},
      {R"({"a": ["rsyslog"]})", only_type, kJsonForms},
      {R"({"a": {"type": "rsyslog"}, "b": {"type": "rsyslog"}, "a": {"type": "snmp"}})", later_wins, kTextForms},
      {"a:\n  type: rsyslog\n", only_type, kYamlOnly},
      {"{}", SourceConfig{}, kAllForms},
      {"", SourceConfig{}, kYamlOnly},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) EXPECT_EQ(read_ok<SourceConfig>(f, c.doc), c.want) << form_name(f) << ": " << c.doc;
  }
}

TEST(SourceEntryTag, Errors) {
  const std::string kinds = "expected one of `rsyslog`, `grpc`, `mqtt`, `kafka`, `snmp`";
  struct Case {
    // Only the value of one source. expect_entry_error puts it under the key `d`, in YAML by
    // indenting its lines below that key, so the messages here speak of the entry and not of the
    // map.
    std::string entry;
    std::string message;
    std::vector<Form> forms;
  };
  const std::vector<Case> cases = {
      {R"({"includes": []})", "missing field `type`", kAllForms},
      {"{}", "missing field `type`", kAllForms},
      {"[]", "missing field `type`", kJsonForms},
      {R"({"type": "rsyslog", "type": "rsyslog"})", "duplicate field `type`", kTextForms},
      {R"({"type": "syslog"})", "unknown variant `syslog`, " + kinds, kAllForms},
      {R"({"type": "RSYSLOG"})", "unknown variant `RSYSLOG`, " + kinds, kAllForms},
      {R"(["Snmp"])", "unknown variant `Snmp`, " + kinds, kJsonForms},
      {R"({"type": 5})", "invalid type: integer `5`, expected variant identifier", kJsonForms},
      {"{type: 5}", "unknown variant `5`, " + kinds, kYamlOnly},  // YAML reads any scalar tag as text
      {R"({"type": null})", "invalid type: null, expected variant identifier", kJsonForms},
      {R"({"type": true})", "invalid type: boolean `true`, expected variant identifier", kJsonForms},
      {R"("rsyslog")", "invalid type: string \"rsyslog\", expected internally tagged enum SourceType", kAllForms},
      {"null", "invalid type: null, expected internally tagged enum SourceType", kJsonForms},
      {"7", "invalid type: integer `7`, expected internally tagged enum SourceType", kJsonForms},
      {"!rsyslog {}", "untagged and internally tagged enums do not support enum input", kYamlOnly},
      {"[rsyslog]", "expected internally tagged enum SourceType", kYamlOnly},  // no sequence form in YAML
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.entry);
      expect_entry_error(f, c.entry, c.message);
    }
  }
  // The first failing entry ends the reading of the whole map.
  expect_error<SourceConfig>(Form::json_text, R"({"a": {"type": "rsyslog"}, "b": {"type": "x"}})",
                             "unknown variant `x`");
  // A document of the wrong shape is reported against SourceConfig, whereas an entry of the wrong
  // shape, as in the table above, is reported against SourceType.
  expect_error<SourceConfig>(Form::json_text, "null", "invalid type: null, expected tuple struct SourceConfig");
  expect_error<SourceConfig>(Form::yaml, "- a\n", "expected tuple struct SourceConfig");
}

TEST(SourceKeys, EmptyAndWildcardAreRefused) {
  const std::string reserved =
      "Source key '*' is reserved and cannot be used as an identifier. Please use a descriptive name like "
      "'my_file_source' instead.";
  struct Case {
    std::vector<std::string> keys;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"file_logs", "windows-events", "my logs", "UPPER", "a*"}, std::nullopt},  // only two texts are refused
      {{""}, "Source keys cannot be empty"},
      {{"*"}, reserved},
      {{"ok", "*"}, reserved},
      {{"*", ""}, "Source keys cannot be empty"},  // the first in identifier order decides
  };
  for (const auto& c : cases) {
    // The map is filled directly, with no document read: the key check is a separate step that
    // takes a finished map and returns its message, or no value when the keys pass.
    SourceConfig m;
    for (const auto& k : c.keys) m.entries[k] = RsyslogSourceConfig{};
    EXPECT_EQ(validate_source_keys(m), c.message) << ::testing::PrintToString(c.keys);
  }
}

TEST(SourceQueries, RecordsOfOneKindCarryTheirMapKeys) {
  SourceConfig m;
  // Stored identifiers differ from the keys and `b_syslog` goes in before `a_syslog`, so the
  // results below show both rules of the queries: records come in key order, and each copy gets
  // its key as identifier.
  m.entries["b_syslog"] = rsyslog({"10.0.0.2"}, "something-else");
  m.entries["a_syslog"] = rsyslog({"10.0.0.1"});
  SnmpSourceConfig s;
  s.identifier = "ignored";
  s.port = 1161;
  m.entries["switches"] = s;

  const auto rs = m.rsyslog_sources();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0], rsyslog({"10.0.0.1"}, "a_syslog"));
  EXPECT_EQ(rs[1], rsyslog({"10.0.0.2"}, "b_syslog"));
  const auto ss = m.snmp_sources();
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_EQ(ss[0].identifier, "switches");
  EXPECT_EQ(ss[0].port, 1161);
  // The map keeps what it held.
  EXPECT_EQ(std::get<RsyslogSourceConfig>(*m.find("b_syslog")).identifier, "something-else");

  EXPECT_TRUE(m.has_rsyslog_source());
  EXPECT_TRUE(m.has_snmp_source());
  EXPECT_FALSE(m.has_grpc_source());
  EXPECT_FALSE(m.has_mqtt_source());
  EXPECT_FALSE(m.has_kafka_source());
  EXPECT_TRUE(m.grpc_sources().empty() && m.mqtt_sources().empty() && m.kafka_sources().empty());

  const SourceConfig none;
  EXPECT_FALSE(none.has_rsyslog_source() || none.has_grpc_source() || none.has_mqtt_source() ||
               none.has_kafka_source() || none.has_snmp_source());
  EXPECT_TRUE(none.rsyslog_sources().empty() && none.snmp_sources().empty());
}

TEST(SourceQueries, IdentifierReadFromTheEntryIsReplacedByTheKey) {
  for (Form f : kAllForms) {
    const SourceConfig m = read_ok<SourceConfig>(
        f, R"({"edge": {"type": "rsyslog", "identifier": "other"}, "sw": {"type": "snmp", "identifier": "x"}})");
    // Reading keeps the identifier the entry gives; the replacement happens only in the copies the
    // queries return, where `other` becomes `edge`.
    EXPECT_EQ(std::get<RsyslogSourceConfig>(*m.find("edge")).identifier, "other") << form_name(f);
    ASSERT_EQ(m.rsyslog_sources().size(), 1u);
    EXPECT_EQ(m.rsyslog_sources()[0].identifier, "edge");
    EXPECT_EQ(m.snmp_sources().at(0).identifier, "sw");
    // Written without the identifier; read back the records hold the defaults.
    const std::string json = serde::to_json(m);
    // The search covers the whole text, so no key or value in the document above may contain this
    // word.
    EXPECT_EQ(json.find("identifier"), std::string::npos) << json;
    const SourceConfig back = read_ok<SourceConfig>(Form::json_text, json);
    // `other` is lost on writing and the default takes its place. The name still survives, because
    // the query takes it from the key `edge`.
    EXPECT_EQ(std::get<RsyslogSourceConfig>(*back.find("edge")).identifier, "rsyslog");
    EXPECT_EQ(std::get<SnmpSourceConfig>(*back.find("sw")).identifier, "snmp");
    EXPECT_EQ(back.rsyslog_sources().at(0).identifier, "edge");
  }
}

TEST(SourceWrite, TypeFirstAndEqualMapsWrittenIdentically) {
  SnmpSourceConfig s;
  s.includes = {{"10.0.0.5", std::nullopt, std::nullopt, std::nullopt}};
  // `Beta` is there for the sort order: keys compare by bytes, so the capital B (66) comes before
  // the a of `alpha` (97), and the written order is Beta, alpha, mid, zeta.
  const std::vector<std::pair<std::string, SourceType>> entries = {
      {"zeta", rsyslog({"10.0.0.9"})}, {"alpha", s}, {"mid", RsyslogSourceConfig{}}, {"Beta", SnmpSourceConfig{}}};
  SourceConfig forward;
  for (const auto& [k, v] : entries) forward.entries.emplace(k, v);
  SourceConfig backward;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) backward.entries.emplace(it->first, it->second);
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(serde::to_json(forward), serde::to_json(backward));
  EXPECT_EQ(serde::to_yaml(forward), serde::to_yaml(backward));
  // Also when read from documents listing the entries in different orders.
  const SourceConfig r1 = read_ok<SourceConfig>(Form::json_text, R"({"b": {"type": "snmp"}, "a": {"type": "rsyslog"}})");
  const SourceConfig r2 = read_ok<SourceConfig>(Form::yaml, "a: {type: rsyslog}\nb: {type: snmp}\n");
  EXPECT_EQ(serde::to_json(r1), serde::to_json(r2));

  const std::string json = serde::to_json(forward);
  // rfind with position 0 can match only at the start, so this is a prefix test: `Beta` is the
  // first entry and `type` the first key within it.
  EXPECT_EQ(json.rfind(R"({"Beta":{"type":"snmp",)", 0), 0u) << json;
  // The second closing brace ends the map, so the match also proves that `zeta` is the last entry.
  // Unset `index` and `sourcetype` are written as null, not left out.
  EXPECT_NE(json.find(R"("zeta":{"type":"rsyslog","includes":["10.0.0.9"],"index":null,"sourcetype":null}})"),
            std::string::npos)
      << json;
  // The JSON value lists the keys of each entry in the same order.
  const boost::json::value v = serde::to_value(forward);
  std::vector<std::string> keys;
  for (const auto& kv : v.at("alpha").as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "includes", "port", "version", "credentials", "poll",
                                            "poll_enabled", "trap_enabled", "oids", "index", "sourcetype"}));
  // A round trip holds only for records with the default identifier, which these have: any other
  // identifier is not written and would come back as the default.
  expect_round_trip(forward);
  expect_round_trip(SourceConfig{});
}

TEST(SourceDebug, MapOfKindsWithTheirRecords) {
  SourceConfig m;
  m.entries["edge"] = rsyslog({"10.0.0.1"});
  // Unlike the written JSON, the debug text shows the identifier, and it shows the stored one,
  // `rsyslog`, not the key `edge`.
  EXPECT_EQ(serde::debug_text(m),
            R"(SourceConfig({"edge": Rsyslog(RsyslogSourceConfig { includes: ["10.0.0.1"], index: None, )"
            R"(sourcetype: None, identifier: "rsyslog" })}))");
  m.entries["sw"] = SnmpSourceConfig{};
  EXPECT_NE(serde::debug_text(m).find(R"("sw": Snmp(SnmpSourceConfig { includes: [], port: 161, )"),
            std::string::npos);
  EXPECT_EQ(serde::debug_text(SourceConfig{}), "SourceConfig({})");
}

TEST(SourceSchema, MapOfFiveKindsInOrder) {
  serde::SchemaGen g;
  serde::Codec<SourceConfig>::schema(g);
  const auto& defs = g.definitions();
  // Comparing serialized text makes key order count, which comparing two JSON objects directly
  // would not.
  const auto json = [](const boost::json::value& v) { return boost::json::serialize(v); };

  const auto& map = defs.at("SourceConfig").as_object();
  EXPECT_EQ(map.at("type"), "object");
  EXPECT_EQ(json(map.at("additionalProperties")), R"({"$ref":"#/definitions/SourceType"})");
  const std::string doc(map.at("description").as_string());
  EXPECT_EQ(doc.rfind("Unified named sources map for the new configuration format\n\n", 0), 0u) << doc;
  for (const char* part : {"Source Identifier Naming Rules", "`*`", "nginx_logs", "security_events", "app_metrics",
                           "file_logs", "windows-events", "apm_metrics", "syslog_server", "my logs"}) {
    EXPECT_NE(doc.find(part), std::string::npos) << part;
  }

  const auto& type = defs.at("SourceType").as_object();
  EXPECT_EQ(type.at("description"), "Unified named sources map for the new configuration format");
  const auto& alts = type.at("oneOf").as_array();
  ASSERT_EQ(alts.size(), 5u);
  const std::vector<std::string> tags = {"rsyslog", "grpc", "mqtt", "kafka", "snmp"};
  for (size_t i = 0; i < tags.size(); ++i) {
    const auto& a = alts[i].as_object();
    EXPECT_EQ(a.at("type"), "object") << tags[i];
    EXPECT_EQ(json(a.at("properties").at("type")), R"({"type":"string","const":")" + tags[i] + R"("})");
    // Objects keep insertion order, so the first property is the one the schema added first: the
    // tag, as in written entries.
    EXPECT_EQ(a.at("properties").as_object().begin()->key(), "type") << tags[i];
    EXPECT_EQ(a.at("required").as_array().at(0), "type") << tags[i];
  }
  const auto& rs = alts[0].as_object();
  EXPECT_EQ(rs.at("description"),
            "Rsyslog source configuration for collecting syslog messages\n"
            "Receives syslog messages from remote systems via UDP/TCP protocols");
  // Only the tag is required, in line with entries that hold nothing but `type` and get defaults
  // for the rest.
  EXPECT_EQ(json(rs.at("required")), R"(["type"])");
  std::vector<std::string> keys;
  for (const auto& kv : rs.at("properties").as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "includes", "index", "sourcetype", "identifier"}));
  const auto& p = rs.at("properties").as_object();
  EXPECT_EQ(json(p.at("includes").at("default")), "[]");
  EXPECT_TRUE(p.at("index").at("default").is_null());
  // The identifier is accepted on reading and left out on writing, hence writeOnly. The schema
  // states no default for it, although a record read without one holds `rsyslog`.
  EXPECT_EQ(p.at("identifier").at("writeOnly"), true);
  EXPECT_FALSE(p.at("identifier").as_object().contains("default"));
}

}  // namespace
}  // namespace qf::config
