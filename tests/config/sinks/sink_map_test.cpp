// The sinks map and its entries: kind tags and aliases, the keys every sink
// record shares, the flattened batching keys, the written form and the
// schema of the family.

#include "config/sinks/sink_config.hpp"

#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"
#include "config/serde/record.hpp"
#include "config/read_forms.hpp"
#include "support/json_schema_check.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>
#include <type_traits>
#include <vector>

namespace qf::config {
namespace {

using testing::expect_error;
using testing::expect_round_trip;
using testing::Form;
using testing::form_name;
using testing::kAllForms;
using testing::kTextForms;
using testing::kYamlOnly;
using testing::read_as;
using testing::read_ok;
using testing::str;
using testing::written;
using testing::written_keys;

// The batching limits of an entry, for the kinds that have them.
const RateLimitConfig* rate_limit_of(const SinkType& s) {
  // The record type is chosen at run time by the visit, while the member test happens at compile
  // time for each alternative. A kind without `rate_limit` gives null. The pointer leads into `s`,
  // so it must not be used after the map that owns the entry is gone.
  return std::visit(
      [](const auto& r) -> const RateLimitConfig* {
        if constexpr (requires { r.rate_limit; }) return &r.rate_limit;
        else return nullptr;
      },
      static_cast<const SinkType::variant&>(s));
}

// There are two levels of absence here: a null pointer means the record has no `inputs` member,
// while an empty optional means the member exists but is unset. Callers check the pointer before
// they look at the optional.
const std::optional<std::vector<std::string>>* inputs_of(const SinkType& s) {
  return std::visit(
      [](const auto& r) -> const std::optional<std::vector<std::string>>* {
        if constexpr (requires { r.inputs; }) return &r.inputs;
        else return nullptr;
      },
      static_cast<const SinkType::variant&>(s));
}

// A wrong size is recorded without stopping the test, so the function still has to return
// something: the static record stands in for an empty map, where `begin()` must not be
// dereferenced. Otherwise the reference points into `c`, which must outlive its use.
const SinkType& only_entry(const SinkConfig& c) {
  static const SinkType none{};
  EXPECT_EQ(c.size(), 1u);
  return c.empty() ? none : c.begin()->second;
}

// The least each kind needs, as the members of an entry after "type".
struct KindDoc {
  // The tag as the writer puts it out. Aliases are not listed here; the tag test adds them as
  // extra cases.
  std::string tag;
  std::string members;  // "" or `, "k": v, ...`
  ShipperType kind;
};
// Other tests pick members by position, such as `kKinds[1]` for mqtt and `kKinds[4]` for quorlen,
// so new kinds belong at the end. Mqtt has to name its `auth` even for `none`, while quorlen may
// leave it out.
const std::vector<KindDoc> kKinds = {
    {"file", "", ShipperType::File},
    {"mqtt", R"(, "url": "mqtt://b:1883", "auth": {"type": "none"})", ShipperType::Mqtt},
    {"kafka", R"(, "bootstrap_servers": ["k:9092"])", ShipperType::Kafka},
    {"grpc", R"(, "url": "http://g:50051")", ShipperType::Grpc},
    {"quorlen", R"(, "url": "http://o:9200")", ShipperType::QuorLen},
    {"alert", "", ShipperType::Alert},
};

// Joins the pieces as plain text, so `members` and `extra` must each be empty or begin with a
// comma. With tag `file`, no members and `, "batch_size": 10` as extra, the result is `{"s":
// {"type": "file", "batch_size": 10}}`.
std::string entry(const std::string& tag, const std::string& members, const std::string& extra = "") {
  return R"({"s": {"type": ")" + tag + "\"" + members + extra + "}}";
}

TEST(SinkMapRead, TagsAndAliasesChooseTheKindAndWriteTheCanonicalTag) {
  struct Case {
    std::string tag;
    std::string members;
    ShipperType kind;
    std::string written_tag;
  };
  std::vector<Case> cases;
  // A canonical tag must come back as itself. The alias cases added after the loop expect the
  // short tag instead, so a file that uses `forwarder_mqtt` is rewritten with `mqtt`.
  for (const auto& k : kKinds) cases.push_back({k.tag, k.members, k.kind, k.tag});
  cases.push_back({"forwarder_mqtt", kKinds[1].members, ShipperType::Mqtt, "mqtt"});
  cases.push_back({"forwarder_kafka", kKinds[2].members, ShipperType::Kafka, "kafka"});
  cases.push_back({"forwarder_grpc", kKinds[3].members, ShipperType::Grpc, "grpc"});
  for (const auto& c : cases) {
    for (Form f : kAllForms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.tag);
      // The map is kept in a local because `s` below refers into it; passing the read result
      // straight to `only_entry` would leave `s` dangling.
      SinkConfig sinks = read_ok<SinkConfig>(f, entry(c.tag, c.members));
      const SinkType& s = only_entry(sinks);
      EXPECT_EQ(s.shipper_type(), c.kind);
      const auto keys = written_keys(s);
      // Stops the test here if nothing was written, since `front()` on an empty vector is
      // undefined.
      ASSERT_FALSE(keys.empty());
      EXPECT_EQ(keys.front(), "type");
      EXPECT_EQ(str(serde::to_value(s).at("type")), "\"" + c.written_tag + "\"");
    }
  }
}

// The tag decides which record is read, yet it stands last here, after two keys of that record.
// The reader must hold on to the earlier members until it knows the kind.
TEST(SinkMapRead, TypeMayStandAnywhereAmongTheMembers) {
  for (Form f : kAllForms) {
    SinkConfig sinks = read_ok<SinkConfig>(f, R"({"s": {"path": "/x", "max_files": 2, "type": "file"}})");
    const auto& file = std::get<FileSinkConfig>(only_entry(sinks));
    EXPECT_EQ(file.path, "/x") << form_name(f);
    EXPECT_EQ(file.max_files, 2u) << form_name(f);
  }
}

TEST(SinkMapRead, EmptyOrMissingSectionIsAnEmptyMap) {
  // Empty text is tried for YAML only, where it is a valid document. An empty string is not valid
  // JSON, so the JSON forms use an empty object.
  for (const auto& [form, doc] : std::vector<std::pair<Form, std::string>>{
           {Form::yaml, ""}, {Form::yaml, "{}"}, {Form::json_text, "{}"}, {Form::json_value, "{}"}}) {
    EXPECT_TRUE(read_ok<SinkConfig>(form, doc).empty()) << form_name(form) << ": " << doc;
  }
}

TEST(SinkMapRead, Errors) {
  // This message lists the accepted tags, aliases included, with each alias before its canonical
  // tag. The schema lists them the other way round, so the two expectations cannot share one
  // string.
  const std::string all_tags =
      "one of `file`, `forwarder_mqtt`, `mqtt`, `forwarder_kafka`, `kafka`, `forwarder_grpc`, `grpc`, `quorlen`, "
      "`alert`";
  struct Case {
    std::string doc;
    std::string message;
    std::vector<Form> forms;
  };
  // Tags are case-sensitive, and `opensearch` is refused because that kind goes by the tag
  // `quorlen`. A YAML tag such as `!file` cannot select the kind either; only the `type` member
  // does.
  const std::vector<Case> cases = {
      {R"({"s": {"path": "/x"}})", "missing field `type`", kAllForms},
      {R"({"s": {"type": "file", "type": "file"}})", "duplicate field `type`", kTextForms},
      {R"({"s": {"type": "Kafka"}})", "unknown variant `Kafka`, expected " + all_tags, kAllForms},
      {R"({"s": {"type": "opensearch"}})", "unknown variant `opensearch`, expected " + all_tags, kAllForms},
      {R"({"s": "file"})", "invalid type: string \"file\", expected internally tagged enum SinkType", kAllForms},
      {R"({"s": 5})", "invalid type: integer `5`, expected internally tagged enum SinkType", kAllForms},
      {R"({"s": true})", "invalid type: boolean `true`, expected internally tagged enum SinkType", kAllForms},
      {"s: !file {type: file}\n", "untagged and internally tagged enums do not support enum input", kYamlOnly},
      {"- s\n", "invalid type: sequence, expected tuple struct SinkConfig", kYamlOnly},
      // One bad entry fails the whole map.
      {R"({"a": {"type": "file"}, "b": {"type": "file", "max_files": "x"}})",
       "invalid type: string \"x\", expected usize", kAllForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<SinkConfig>(f, c.doc, c.message);
    }
  }
}

// In the C++ records the three batching limits sit in a nested `rate_limit`, but in a document
// they stand beside the sink's other keys. Both reading and writing must keep that flat shape.
TEST(SinkBatchingKeys, StandAmongTheEntryKeysAndANestedMapIsIgnored) {
  struct Case {
    std::string extra;
    RateLimitConfig want;
  };
  // Each key falls back on its own: an interval of 250 alone gives {500, 250, 10485760}. Zeros are
  // kept as read, as in {0, 0, 1}.
  const std::vector<Case> cases = {
      {"", RateLimitConfig{500, 1000, 10485760}},
      {R"(, "batch_size": 10)", RateLimitConfig{10, 1000, 10485760}},
      {R"(, "batch_interval": 250)", RateLimitConfig{500, 250, 10485760}},
      {R"(, "batch_max_bytes": 1, "batch_interval": 0, "batch_size": 0)", RateLimitConfig{0, 0, 1}},
      // The key `rate_limit` is no key of any sink: its content is ignored.
      {R"(, "rate_limit": {"batch_size": 10, "batch_interval": 5})", RateLimitConfig{500, 1000, 10485760}},
  };
  for (const auto& k : kKinds) {
    // A kind let through here must have a `rate_limit` member, otherwise `rate_limit_of` returns
    // null and the assertion below ends the test.
    if (k.kind != ShipperType::File && k.kind != ShipperType::Mqtt && k.kind != ShipperType::QuorLen) continue;
    for (const auto& c : cases) {
      for (Form f : kAllForms) {
        SCOPED_TRACE(std::string(form_name(f)) + ": " + entry(k.tag, k.members, c.extra));
        SinkConfig sinks = read_ok<SinkConfig>(f, entry(k.tag, k.members, c.extra));
        const RateLimitConfig* rl = rate_limit_of(only_entry(sinks));
        ASSERT_NE(rl, nullptr);
        EXPECT_EQ(*rl, c.want);
        // No `rate_limit` key and exactly one of each batching key: a nested object would fail the
        // first count, and a limit written twice would fail the second.
        const auto keys = written_keys(only_entry(sinks));
        EXPECT_EQ(std::count(keys.begin(), keys.end(), "rate_limit"), 0);
        for (const char* key : {"batch_size", "batch_interval", "batch_max_bytes"})
          EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 1) << key;
      }
    }
    for (Form f : kTextForms) {
      expect_error<SinkConfig>(f, entry(k.tag, k.members, R"(, "batch_size": 1, "batch_size": 2)"),
                               "duplicate field `batch_size`");
    }
    // Nothing is converted or excused: a quoted "10" is not taken as a number, null does not mean
    // "use the default" as it does for optional fields, and a negative size is out of range.
    for (Form f : kAllForms) {
      expect_error<SinkConfig>(f, entry(k.tag, k.members, R"(, "batch_size": "10")"),
                               "invalid type: string \"10\", expected usize");
      expect_error<SinkConfig>(f, entry(k.tag, k.members, R"(, "batch_interval": null)"), "expected u64");
      expect_error<SinkConfig>(f, entry(k.tag, k.members, R"(, "batch_max_bytes": -1)"),
                               "invalid value: integer `-1`, expected usize");
    }
  }
}

// The document has two faults, and the bad `batch_size` stands in it while `url` is missing. The
// reader must finish checking the sink's own keys before it judges the batching values, or the
// message would change.
TEST(SinkBatchingKeys, AMissingKeyOfTheSinkIsReportedBeforeABadBatchingKey) {
  for (Form f : kAllForms) {
    expect_error<SinkConfig>(f, R"({"s": {"type": "quorlen", "batch_size": "x"}})", "missing field `url`");
  }
}

TEST(SinkSharedKeys, InputsIdentifierAndUnknownKeys) {
  for (const auto& k : kKinds) {
    if (k.kind == ShipperType::Kafka || k.kind == ShipperType::Grpc) continue;  // tested with their records
    for (Form f : kAllForms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + k.tag);
      // Absent: all sources, except the alert sink, which keeps it absent.
      const auto absent = read_ok<SinkConfig>(f, entry(k.tag, k.members));
      const auto* inputs = inputs_of(only_entry(absent));
      // Ends the test before the null pointer is dereferenced below, should a kind without an
      // `inputs` member reach this loop.
      ASSERT_NE(inputs, nullptr);
      if (k.kind == ShipperType::Alert) {
        EXPECT_FALSE(inputs->has_value());
      } else {
        EXPECT_EQ(*inputs, std::optional<std::vector<std::string>>({"*"}));
      }

      // Null: absent, written back as null.
      const auto null = read_ok<SinkConfig>(f, entry(k.tag, k.members, R"(, "inputs": null)"));
      // An explicit null overrides the default of all sources, so null and a missing key are
      // different for the kinds that default to `*`.
      EXPECT_FALSE(inputs_of(only_entry(null))->has_value());
      EXPECT_EQ(str(serde::to_value(only_entry(null)).at("inputs")), "null");

      // The alias reads into `inputs` and is written under `inputs`.
      const auto alias = read_ok<SinkConfig>(f, entry(k.tag, k.members, R"(, "includes": ["a", "b"])"));
      EXPECT_EQ(*inputs_of(only_entry(alias)), std::optional<std::vector<std::string>>({"a", "b"}));
      const auto keys = written_keys(only_entry(alias));
      EXPECT_EQ(std::count(keys.begin(), keys.end(), "includes"), 0);
      EXPECT_EQ(str(serde::to_value(only_entry(alias)).at("inputs")), R"(["a","b"])");

      // `identifier` is read but never written; a key no record knows is ignored.
      const auto extra =
          read_ok<SinkConfig>(f, entry(k.tag, k.members, R"(, "identifier": "mine", "max_file": 9, "qos": 1)"));
      // `max_file` is one letter short of the file sink's real key `max_files`, and it is still
      // dropped without an error. A misspelt key therefore shows only as a setting that has no
      // effect.
      const auto extra_keys = written_keys(only_entry(extra));
      for (const char* key : {"identifier", "max_file", "qos"})
        EXPECT_EQ(std::count(extra_keys.begin(), extra_keys.end(), key), 0) << key;
      // A change of identifier alone leaves the written form as it was.
      EXPECT_EQ(written(only_entry(extra)), written(only_entry(absent)));
    }
    // The two keys differ as text but fill the same field, so the duplicate is found by field, and
    // the message uses the canonical name.
    for (Form f : kTextForms) {
      expect_error<SinkConfig>(f, entry(k.tag, k.members, R"(, "inputs": ["a"], "includes": ["b"])"),
                               "duplicate field `inputs`");
    }
  }
}

// The identifier never appears in the written form, so it can only be checked on the record
// itself.
TEST(SinkSharedKeys, IdentifierIsReadAndDefaultsPerKind) {
  for (Form f : kAllForms) {
    const auto named = read_ok<SinkConfig>(f, entry("quorlen", kKinds[4].members, R"(, "identifier": "os-1")"));
    EXPECT_EQ(std::get<OpenSearchSinkConfig>(only_entry(named)).identifier, "os-1");
    // The map is a temporary that lives until the end of this statement, which is just long enough
    // for the comparison. Storing the result of `only_entry` in a reference first would leave it
    // dangling.
    EXPECT_EQ(std::get<FileSinkConfig>(only_entry(read_ok<SinkConfig>(f, entry("file", "")))).identifier, "file-sink");
    EXPECT_EQ(std::get<MqttSinkConfig>(only_entry(read_ok<SinkConfig>(f, entry("mqtt", kKinds[1].members)))).identifier,
              "mqtt");
    EXPECT_EQ(
        std::get<OpenSearchSinkConfig>(only_entry(read_ok<SinkConfig>(f, entry("quorlen", kKinds[4].members)))).identifier,
        "quorlen");
  }
}

// Sample map shared by the round-trip, debug and schema tests. It moves fields away from their
// defaults, so a value lost on the way is not hidden by a default that happens to match. A
// credential changed here must be changed in the debug test too, or that test would search for
// text that no longer exists.
SinkConfig rich_sinks() {
  SinkConfig c;
  FileSinkConfig file;
  file.path = "/var/log/q";
  // Sets `inputs` to absent, which has to be written as null. If the key were left out, reading it
  // back would give the default `*`.
  file.inputs.reset();
  file.rate_limit.batch_size = 7;
  c.entries["f"] = file;

  MqttSinkConfig mqtt;
  mqtt.url = "mqtts://broker:8883?client_id=x";
  mqtt.auth = MqttAuth::Basic{"user", "pa:ss"};
  MqttTlsConfig tls;
  tls.ca_cert_path = "/etc/ca.pem";
  tls.insecure = true;
  mqtt.tls = tls;
  // A proxy that is present but holds only default values, which is not the same state as no proxy
  // at all.
  mqtt.proxy = ProxyConnectionConfig{};
  c.entries["m"] = mqtt;

  OpenSearchSinkConfig os;
  os.url = "https://os:9200";
  os.inputs = std::vector<std::string>{"a", "b"};
  os.healthcheck = true;
  os.request = CompatRequestConfig{3, std::nullopt};
  os.auth = OpenSearchAuth::AwsSigV4{"eu-west-1", "prod", std::nullopt, AwsService::Aoss};
  os.tls.ca_cert_path = "/ca.pem";
  os.headers = {{"X-B", "2"}, {"X-A", "1"}};
  os.rate_limit.batch_interval = 5;
  // The cap of 0 has to survive writing and reading, although `effective_bulk_max_docs` would
  // answer 1 for it.
  os.bulk_max_docs_hard_cap = 0;
  os.timeouts.connect_timeout_secs = 3;
  c.entries["o"] = os;
  // An entry holds a single auth kind, so further kinds need entries of their own. They also put
  // several sinks of one type into the map under different names.
  OpenSearchSinkConfig jwt;
  jwt.auth = OpenSearchAuth::Jwt{"tok", "X-Token"};
  c.entries["o-jwt"] = jwt;
  OpenSearchSinkConfig cert;
  cert.auth = OpenSearchAuth::ClientCert{"/c.p12", "p12pw"};
  c.entries["o-cert"] = cert;

  SinkAlertConfig alert;
  alert.inputs = std::vector<std::string>{"alerts"};
  alert.timeout_ms = 5000;
  c.entries["al"] = alert;
  c.entries["al-empty"] = SinkAlertConfig{};
  return c;
}

TEST(SinkMapWrite, RoundTripsThroughEveryForm) {
  expect_round_trip(rich_sinks());
  // The empty map is tried on its own because no entry is there to give the writer a shape.
  expect_round_trip(SinkConfig{});
}

TEST(SinkMapDebug, KindNamesAndNoSecrets) {
  const std::string text = serde::debug_text(rich_sinks());
  EXPECT_EQ(text.rfind("SinkConfig({", 0), 0u) << text;
  // The debug text uses type names, so the kind tagged `quorlen` appears as `OpenSearch`. The
  // batching limits also stay nested under `rate_limit` here, unlike in the written form.
  for (const char* part : {"File(FileSinkConfig { identifier: \"file-sink\"", "Mqtt(MqttSinkConfig {",
                           "OpenSearch(OpenSearchSinkConfig {", "Alert(SinkAlertConfig { inputs: Some([\"alerts\"])",
                           "rate_limit: RateLimitConfig { batch_size: 7"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // `tok` is searched together with its closing quote, because the bare letters also occur in the
  // field name `token` and would make the check fail on masked text.
  for (const char* secret : {"pa:ss", "tok\"", "p12pw"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(SinkMapSchema, OneAlternativePerKindFixingTheTagsTheReaderTakes) {
  const boost::json::object defs = testing::schema_definitions<SinkConfig>();
  ASSERT_TRUE(defs.contains("SinkConfig"));
  // Entry names are free, so the map is described only by `additionalProperties`: whatever the
  // name, the value must be a valid sink.
  EXPECT_EQ(str(defs.at("SinkConfig")),
            R"({"type":"object","additionalProperties":{"$ref":"#/definitions/SinkType"}})");
  const auto& st = defs.at("SinkType").as_object();
  EXPECT_EQ(st.at("description").as_string(), "Unified named sinks map for the new configuration format");
  const auto& alts = st.at("oneOf").as_array();
  const std::vector<std::string> tags = {"file", "mqtt", "kafka", "grpc", "quorlen", "alert"};
  // Stops the test on a different count, because `alts` is indexed by position below, in the loop
  // and in the checks after it.
  ASSERT_EQ(alts.size(), tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    const auto& alt = alts[i].as_object();
    SCOPED_TRACE(tags[i]);
    // The written tag first; a kind the reader also takes under an alias
    // lists it, so that a file using it passes.
    const bool aliased = tags[i] == "mqtt" || tags[i] == "kafka" || tags[i] == "grpc";
    // For mqtt this builds `{"type":"string","enum":["mqtt","forwarder_mqtt"]}`; for file, which
    // has no alias, it builds a `const` instead.
    EXPECT_EQ(str(alt.at("properties").at("type")),
              aliased ? R"({"type":"string","enum":[")" + tags[i] + R"(","forwarder_)" + tags[i] + "\"]}"
                      : R"({"type":"string","const":")" + tags[i] + "\"}");
    EXPECT_EQ(str(alt.at("required").as_array().at(0)), "\"type\"");
    EXPECT_EQ(alt.at("type").as_string(), "object");
  }

  // The batching keys are the kinds' own properties; identifier is write-only.
  for (size_t i : {0u, 1u, 4u}) {
    const auto& props = alts[i].at("properties").as_object();
    EXPECT_FALSE(props.contains("rate_limit"));
    EXPECT_EQ(str(props.at("batch_size").at("format")), "\"uint\"");
    EXPECT_EQ(str(props.at("batch_interval").at("format")), "\"uint64\"");
    EXPECT_EQ(str(props.at("batch_max_bytes").at("default")), "10485760");
    // Mirrors the reader and writer: `identifier` is accepted in a file but never written back. It
    // has no default in the schema, although the reader fills one in per kind.
    EXPECT_TRUE(props.at("identifier").at("writeOnly").as_bool());
    EXPECT_FALSE(props.at("identifier").as_object().contains("default"));
  }
  EXPECT_EQ(str(alts[0].at("required")), R"(["type"])");
  // Mqtt must state its `auth` while quorlen need not, which matches the least documents in
  // `kKinds`.
  EXPECT_EQ(str(alts[1].at("required")), R"(["type","url","auth"])");
  EXPECT_EQ(str(alts[4].at("required")), R"(["type","url"])");
  EXPECT_EQ(str(alts[5].at("required")), R"(["type"])");
  // The alert record has no such property, yet an alert entry that carries the key still reads,
  // since unknown keys are ignored.
  EXPECT_FALSE(alts[5].at("properties").as_object().contains("identifier"));
  EXPECT_EQ(alts[0].at("description").as_string(), FileSinkConfig::record().doc());
}

// An independent check with Debian's python3-jsonschema: what the writers
// write validates against the schema, and entries the readers refuse do not.
TEST(SinkMapSchema, WrittenEntriesValidateAndRefusedOnesDoNot) {
  QF_SKIP_WITHOUT_JSONSCHEMA();
  serde::SchemaGen g;
  // Building the schema also collects the named types in `g`, so this has to run before
  // `g.definitions()` is read below.
  boost::json::value ref = serde::schema_of<SinkConfig>(g);
  // The reference is wrapped in `allOf` because draft-07 ignores keywords that stand beside a
  // `$ref` in the same object.
  boost::json::object schema{{"$schema", "http://json-schema.org/draft-07/schema#"},
                             {"allOf", boost::json::array{ref}},
                             {"definitions", g.definitions()}};
  // The alert entry with an `identifier` has to pass even though its schema lacks that property,
  // so the schema must tolerate unknown keys just as the reader does.
  const std::vector<std::string> valid = {
      boost::json::serialize(serde::to_value(rich_sinks())),
      "{}",
      R"({"s": {"type": "file"}})",
      R"({"s": {"type": "alert", "identifier": "x"}})",
  };
  // Each entry breaks one rule, among them an unknown or missing tag, a missing required key, a
  // negative count, a quoted number and a string where a list belongs. The nested `auth` cases
  // check that the rules also reach through the references.
  const std::vector<std::string> invalid = {
      R"({"s": {"type": "Kafka"}})",
      R"({"s": {"path": "/x"}})",
      R"({"s": {"type": "quorlen"}})",
      R"({"s": {"type": "mqtt", "url": "mqtt://b"}})",
      R"({"s": {"type": "file", "max_files": -1}})",
      R"({"s": {"type": "file", "batch_size": "10"}})",
      R"({"s": {"type": "quorlen", "url": "u", "auth": {"type": "basic", "username": "u"}}})",
      R"({"s": {"type": "quorlen", "url": "u", "auth": {"type": "awssigv4", "region": "r", "service": "s3"}}})",
      R"({"s": {"type": "mqtt", "url": "u", "auth": {"type": "none"}, "tls": {"insecure": "yes"}}})",
      R"({"s": {"type": "alert", "inputs": "alerts"}})",
  };
  EXPECT_TRUE(testing_support::json_schema_check(boost::json::serialize(schema), valid, invalid));
}

// `defaults()` is not the same as reading with keys left out: `url` is required when reading,
// while the starter records of mqtt and quorlen come with a localhost address. Written out, they
// must read back without any editing.
TEST(SinkMapDefaults, StarterRecordsWriteAndReadBack) {
  SinkConfig c;
  c.entries["file-sink"] = FileSinkConfig::defaults();
  c.entries["mqtt-sink"] = MqttSinkConfig::defaults();
  c.entries["quorlen-sink"] = OpenSearchSinkConfig::defaults();
  c.entries["alert-sink"] = SinkAlertConfig::defaults();
  expect_round_trip(c);
  EXPECT_EQ(MqttSinkConfig::defaults().url, "mqtt://localhost:1883?client_id=mevo-agent");
  EXPECT_EQ(OpenSearchSinkConfig::defaults().url, "http://localhost:9200");
  // The unset settings still appear as null, so a starter file shows the user which keys exist.
  EXPECT_EQ(written(c.entries["alert-sink"]), R"({"type":"alert","inputs":null,"max_retry":null,"timeout_ms":null})");
}

}  // namespace
}  // namespace qf::config
