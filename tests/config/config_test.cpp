// The root record: what missing, repeated, unknown and null keys give, the
// sequence form, writing, equality and debug text.

#include "config/config.hpp"

#include "read_forms.hpp"
#include "rich_config.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace qf::config {
namespace {

using testing::expect_error;
using testing::Form;
using testing::form_name;
using testing::kAllForms;
using testing::kJsonForms;
using testing::kTextForms;
using testing::kYamlOnly;
using testing::read_as;
using testing::read_ok;
using testing::rich_config;
using ::testing::HasSubstr;

// A document that must fail to read, the text its error is checked against, and the forms it is
// tried in. The forms are listed per row because a document may be valid syntax in one form only,
// and because the wording of an error can differ between forms.
struct ErrorCase {
  std::string doc;
  std::string message;
  // A row that covers several forms can only ask for wording they share, so some messages below
  // are shorter than the error one form gives.
  std::vector<Form> forms;
};

// Tries each document once per listed form. The table tests below hand their rows to this
// function, so a new failing document needs only a new row.
void run_error_cases(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      // Every row fails at the same source line below, so the trace with form and document is what
      // tells which one broke.
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<Config>(f, c.doc, c.message);
    }
  }
}

// Having nothing to read is not an error: each key of the root record may be missing, and the
// result must equal Config::defaults() as a whole. The empty texts are limited to YAML because the
// JSON reader refuses them, as ValuesThatAreNotARecord checks.
TEST(ConfigDefaults, EmptyDocumentsReadAsDefault) {
  struct Case {
    std::string doc;
    std::vector<Form> forms;
  };
  const std::vector<Case> cases = {
      {"", kYamlOnly},                  // empty document
      {"---\n", kYamlOnly},             // a document holding only an empty plain value
      {"# nothing but a comment\n", kYamlOnly},
      {"{}", kAllForms},
      {"  {}  ", kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      // The brackets make an empty or blank document visible in the trace.
      SCOPED_TRACE(std::string(form_name(f)) + ": [" + c.doc + "]");
      EXPECT_TRUE(read_ok<Config>(f, c.doc) == Config::defaults());
    }
  }
}

TEST(ConfigDefaults, StarterConfigurationHoldsEveryKindAndReadsBack) {
  const Config t = Config::template_config();
  std::vector<std::string> source_keys, sink_keys;
  // The identifiers are collected in iteration order and compared as whole lists. An extra or
  // missing entry fails, and so does an iteration that does not give them in the sorted order
  // written here.
  for (const auto& [id, entry] : t.sources) source_keys.push_back(id);
  for (const auto& [id, entry] : t.sinks) sink_keys.push_back(id);
  EXPECT_EQ(source_keys, (std::vector<std::string>{"grpc_default", "kafka_default", "mqtt_default", "rsyslog_default",
                                                   "snmp_default"}));
  EXPECT_EQ(sink_keys, (std::vector<std::string>{"alert-sink", "file-sink", "grpc-sink", "kafka-sink", "mqtt-sink",
                                                 "quorlen-sink"}));
  EXPECT_TRUE(t.sources.has_rsyslog_source() && t.sources.has_mqtt_source() && t.sources.has_kafka_source() &&
              t.sources.has_snmp_source() && t.sources.has_grpc_source());
  // The map key is not the record's own identifier.
  EXPECT_EQ(std::get<RsyslogSourceConfig>(*t.sources.find("rsyslog_default")).identifier, "rsyslog");
  // std::get throws if the entry under this key is of another kind, so the line checks the kind as
  // well as the untouched default values.
  EXPECT_EQ(std::get<SinkAlertConfig>(*t.sinks.find("alert-sink")), SinkAlertConfig{});
  // This has to be an ASSERT: the next check dereferences rsyslog_server, which must not happen
  // when the section is absent.
  ASSERT_TRUE(t.registry && t.rsyslog_server && t.snmp_server && t.proxy_server && t.mqtt_server && t.grpc_server);
  EXPECT_EQ(t.rsyslog_server->udp_addr, std::optional<std::string>("0.0.0.0:514"));
  // Of the optional sections, hot reloading is the one the starter configuration leaves out.
  EXPECT_FALSE(t.hot_reload);
  EXPECT_TRUE(t.transforms.empty());
  EXPECT_EQ(t.logging, LogConfig::defaults());
  EXPECT_EQ(t.resources_threshold, Config::defaults().resources_threshold);

  // Every written form reads back as the same configuration: the written
  // starter file is what users edit.
  for (Form f : kAllForms) {
    SCOPED_TRACE(form_name(f));
    // Both JSON forms start from the same text. Comparing with the whole of t also covers the
    // sections not looked at one by one above.
    const std::string text = f == Form::yaml ? t.to_yaml() : t.to_json();
    EXPECT_TRUE(read_ok<Config>(f, text) == t);
  }
}

// Pins the numbers a user gets by leaving a section out. Changing a default changes the behaviour
// of existing configurations that do not name the key, so it should fail here first.
TEST(ConfigDefaults, DefaultValuesAreThoseOfEachSection) {
  const Config d = Config::defaults();
  EXPECT_TRUE(d.sources.empty());
  EXPECT_TRUE(d.sinks.empty());
  EXPECT_TRUE(d.transforms.empty());
  EXPECT_EQ(d.logging, LogConfig::defaults());
  EXPECT_EQ(d.inventory, InventoryConfig::defaults());
  EXPECT_EQ(d.channel_buffers.orchestrator_capacity, 100000u);
  EXPECT_EQ(d.channel_buffers.shipper_capacity, 100000u);
  EXPECT_EQ(d.channel_buffers.router_max_in_flight_routes, 4u);
  EXPECT_EQ(d.resources_threshold.cpu, (ResourceThreshold{80.0, 60}));
  EXPECT_EQ(d.resources_threshold.memory, (ResourceThreshold{80.0, 60}));
  // Disk differs from the two above: its threshold is 101, beyond a full hundred percent, while
  // cpu and memory have 80. The three rows are not interchangeable.
  EXPECT_EQ(d.resources_threshold.disk, (ResourceThreshold{101.0, 60}));
  EXPECT_EQ(d.resources_threshold.check_interval, 10u);
  EXPECT_FALSE(d.registry);
  EXPECT_FALSE(d.hot_reload);  // missing means absent, not HotReloadConfig's defaults
  // One presence is enough to make the whole condition true, so this fails if even one server
  // section is filled in by default.
  EXPECT_FALSE(d.rsyslog_server || d.snmp_server || d.proxy_server || d.mqtt_server || d.grpc_server);
}

TEST(ConfigUnknownKeys, SkippedWholeAndLaterKeysStillRead) {
  // These are JSON texts, but flow-style YAML accepts them too, so one list serves all forms. The
  // first document puts `logging` after the nested unknown value: a reader that skips too little
  // or too much of it would lose the level. The other two show that key names are matched with
  // their case, as `Sources` and `LOGGING` count as unknown.
  const std::vector<std::string> docs = {
      R"({"extra": {"a": [1, {"b": {"c": [null, true, {"d": "x"}]}}], "e": "f"}, "logging": {"level": "debug"}})",
      // the value of an unknown key would itself be an error if it were read
      R"({"Sources": {"x": {"type": "syslog"}}, "logging": {"level": "debug"}})",
      R"({"logging": {"level": "debug", "max_file": 3}, "LOGGING": null})",
  };
  for (const auto& doc : docs) {
    for (Form f : kAllForms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + doc);
      Config c = read_ok<Config>(f, doc);
      EXPECT_EQ(c.logging.level, "debug");
      // In the third document `max_file` is an unknown key inside a known section. It must be
      // dropped there without touching the size limit, which stays at its default of 10.
      EXPECT_EQ(c.logging.max_size_mb, 10u);
      EXPECT_TRUE(c.sources.empty());
    }
  }
  // Block-style YAML with a nested unknown section in the middle.
  Config c = read_ok<Config>(Form::yaml,
                             "sinks: {}\n"
                             "unknown:\n"
                             "  deep:\n"
                             "    - [1, 2, {a: b}]\n"
                             "    - key: value\n"
                             "      more: [x]\n"
                             "channel_buffers:\n"
                             "  shipper_capacity: 5000\n");
  EXPECT_EQ(c.channel_buffers.shipper_capacity, 5000u);
  // A section that is given in part keeps the defaults of its other fields.
  EXPECT_EQ(c.channel_buffers.orchestrator_capacity, 100000u);
}

// A field of a record may be given once, even when both values are the same, as in the
// `shipper_capacity` row. The rows keep to the text forms because a parsed Boost.JSON object holds
// a key only once, so the repetition is gone before the configuration is read.
TEST(ConfigDuplicates, RepeatedKeysAreErrors) {
  // The `ttl` row also lacks `max_retries` and `flush_interval_secs`. The repeated key is still
  // the error given, so it is noticed while the keys are being read and the check for missing ones
  // comes afterwards.
  run_error_cases({
      {R"({"logging": {}, "logging": {"level": "warn"}})", "duplicate field `logging`", kTextForms},
      {"logging: {}\nsinks: {}\nlogging:\n  level: warn\n", "duplicate field `logging`", kYamlOnly},
      // a null occurrence counts as met
      {R"({"registry": null, "registry": null})", "duplicate field `registry`", kTextForms},
      {R"({"hot_reload": {"debounce_ms": 1, "debounce_ms": 2}})", "duplicate field `debounce_ms`", kTextForms},
      {R"({"resources_threshold": {"cpu": {}, "cpu": {}}})", "duplicate field `cpu`", kTextForms},
      {R"({"channel_buffers": {"shipper_capacity": 1, "shipper_capacity": 1}})", "duplicate field `shipper_capacity`",
       kTextForms},
      {R"({"inventory": {"backpressure_on_limit": true, "per_shipper": {}, "per_shipper": {}}})",
       "duplicate field `per_shipper`", kTextForms},
      {R"({"inventory": {"backpressure_on_limit": true, "per_shipper": {"kafka": {"ttl": 1, "ttl": 1}}}})",
       "duplicate field `ttl`", kTextForms},
  });
}

// The keys of `per_shipper` are entries of a map and not fields of a record, so the rule of the
// test above does not hold for them. A second `kafka` entry replaces the first.
TEST(ConfigDuplicates, RepeatedShipperKindKeepsTheLaterPolicy) {
  const std::string doc =
      R"({"inventory": {"backpressure_on_limit": true, "per_shipper": {)"
      R"("kafka": {"ttl": 1, "max_retries": 1, "flush_interval_secs": 1},)"
      R"("kafka": {"ttl": 2, "max_retries": 2, "flush_interval_secs": 2}}}})";
  for (Form f : kTextForms) {
    Config c = read_ok<Config>(f, doc);
    // The first entry reads as {1, 1, 1} and the second as {2, 2, 2}. The expected policy is
    // wholly the later one, in the order ttl, retries, flush interval.
    EXPECT_EQ(c.inventory.policy_for(ShipperType::Kafka), (DeliveryPolicy{2, 2, 2})) << form_name(f);
  }
}

// When several required keys are missing, the error names the first in declaration order. An empty
// `inventory` lacks both `backpressure_on_limit` and `per_shipper` and reports the former; an
// empty `mqtt` policy reports `ttl`. A root without `inventory` is fine, but once the section is
// there its required keys must be too.
TEST(ConfigMissingFields, RequiredKeysOfSectionsInDeclarationOrder) {
  run_error_cases({
      {R"({"inventory": {"max_messages": 5000}})", "missing field `backpressure_on_limit`", kAllForms},
      {R"({"inventory": {}})", "missing field `backpressure_on_limit`", kAllForms},
      {"inventory:\n", "missing field `backpressure_on_limit`", kYamlOnly},
      {R"({"inventory": {"backpressure_on_limit": false}})", "missing field `per_shipper`", kAllForms},
      {R"({"inventory": {"backpressure_on_limit": false, "per_shipper": {"mqtt": {"ttl": 1, "max_retries": 2}}}})",
       "missing field `flush_interval_secs`", kAllForms},
      {R"({"inventory": {"backpressure_on_limit": false, "per_shipper": {"mqtt": {}}}})", "missing field `ttl`",
       kAllForms},
  });
}

// For an optional section null means the same as leaving the key out. YAML has several spellings
// of null, an empty value among them, and each has to give the absent state.
TEST(ConfigNulls, OptionalSectionsReadNullAsAbsent) {
  struct Case {
    std::string doc;
    std::vector<Form> forms;
  };
  const std::vector<Case> cases = {
      {"registry:\n", kYamlOnly},       {"registry: ~\n", kYamlOnly},     {"registry: null\n", kYamlOnly},
      {"registry: Null\n", kYamlOnly},  {"registry: NULL\n", kYamlOnly},  {R"({"registry": null})", kAllForms},
      {"hot_reload:\n", kYamlOnly},     {R"({"hot_reload": null, "grpc_server": null})", kAllForms},
      {"rsyslog_server: ~\nsnmp_server:\nproxy_server: null\nmqtt_server: NULL\n", kYamlOnly},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      // The optional sections are absent in the defaults, so comparing with them proves that null
      // did not create a section filled with default values.
      EXPECT_TRUE(read_ok<Config>(f, c.doc) == Config::defaults());
    }
  }
}

// For sections that are not optional, YAML tells an empty value from a written null: `logging:`
// reads as an empty mapping and gives the defaults, while `logging: ~` is refused in the next
// test. `inventory` is not in this document because an empty mapping lacks its required keys.
TEST(ConfigNulls, EmptyYamlValueOfASectionReadsAsAnEmptyMapping) {
  Config c = read_ok<Config>(Form::yaml, "sources:\nsinks:\ntransforms:\nlogging:\nchannel_buffers:\nresources_threshold:\n");
  EXPECT_TRUE(c == Config::defaults());
  // A present empty server section is a record, not an absent one.
  Config s = read_ok<Config>(Form::yaml, "rsyslog_server: {}\n");
  // Compare `rsyslog_server:` with nothing after it, which the test above reads as absent. The
  // braces alone make the difference.
  EXPECT_TRUE(s.rsyslog_server.has_value());
}

// Default values stand in for a missing key, not for a null one: `orchestrator_capacity` may be
// left out, yet null is an error. A quoted "null" is an ordinary string, so even the optional
// `registry` refuses it.
TEST(ConfigNulls, NonOptionalSectionsRejectNull) {
  // Rows shared by all forms ask only for the `expected ...` half of the message. The half naming
  // the null that was found is checked for the JSON forms alone.
  run_error_cases({
      {R"({"registry": "null"})", "invalid type: string \"null\", expected struct RegistryConfig", kAllForms},
      {"registry: \"null\"\n", "invalid type: string \"null\", expected struct RegistryConfig", kYamlOnly},
      {"registry: 'null'\n", "expected struct RegistryConfig", kYamlOnly},
      {"sources: ~\n", "expected tuple struct SourceConfig", kYamlOnly},
      {"sources: null\n", "expected tuple struct SourceConfig", kYamlOnly},
      {R"({"sources": null})", "invalid type: null, expected tuple struct SourceConfig", kJsonForms},
      {R"({"sinks": null})", "expected tuple struct SinkConfig", kAllForms},
      {R"({"transforms": null})", "expected tuple struct TransformConfig", kAllForms},
      {R"({"logging": null})", "expected struct LogConfig", kAllForms},
      {"logging: ~\n", "expected struct LogConfig", kYamlOnly},
      {"logging: []\n", "invalid type: sequence, expected struct LogConfig", kYamlOnly},
      {"logging:\n  - warn\n", "invalid type: sequence, expected struct LogConfig", kYamlOnly},
      {R"({"inventory": null})", "expected struct InventoryConfig", kAllForms},
      {"inventory: []\n", "invalid type: sequence, expected struct InventoryConfig", kYamlOnly},
      {R"({"channel_buffers": null})", "expected struct ChannelBufferConfig", kAllForms},
      {"channel_buffers: [1]\n", "invalid type: sequence, expected struct ChannelBufferConfig", kYamlOnly},
      {R"({"resources_threshold": null})", "expected struct ResourceThresholdConfig", kAllForms},
      {R"({"channel_buffers": {"orchestrator_capacity": null}})", "expected usize", kAllForms},
      {R"({"logging": {"level": null}})", "invalid type: null, expected a string", kJsonForms},
      {R"({"inventory": {"backpressure_on_limit": null, "per_shipper": {}}})", "expected a boolean", kAllForms},
  });
}

// The root has to be a record. A YAML document with nothing in it reads as the defaults, but one
// that spells out null as `~` or `null` does not, so the two must be kept apart by the reader.
TEST(ConfigForms, ValuesThatAreNotARecord) {
  run_error_cases({
      {"null", "expected struct Config", kAllForms},
      {"~", "expected struct Config", kYamlOnly},
      {"\"\"", "expected struct Config", kAllForms},
      {"''", "expected struct Config", kYamlOnly},
      {"- a\n- b\n", "invalid type: sequence, expected struct Config", kYamlOnly},
      {"[]", "invalid type: sequence, expected struct Config", kYamlOnly},
      {"true", "expected struct Config", kAllForms},
      {"5", "expected struct Config", kAllForms},
      {"\"text\"", "expected struct Config", kAllForms},
      {"[1, 2]: x\n", "expected field identifier", kYamlOnly},  // a key that is not a scalar
  });
  // These go straight to the public functions and check failure only, without fixing the wording,
  // which here concerns broken input and not the shape of a configuration.
  EXPECT_FALSE(Config::from_json("").ok());
  EXPECT_FALSE(Config::from_json("   ").ok());
  // The stream is refused as a whole; reading its first document and dropping the second would
  // hide half of what a user wrote.
  EXPECT_FALSE(Config::from_yaml("a: 1\n---\nb: 2\n").ok());  // more than one document
}

TEST(ConfigForms, AnchorsAndAliasesAreFollowed) {
  // The anchor sits under `defaults`, which is not a key of the configuration. Its value is
  // skipped like other unknown ones, yet both aliases must still find it, so skipping may not
  // throw away anchored nodes. Each alias gives its own section the values 70 and 5.
  Config c = read_ok<Config>(Form::yaml,
                             "defaults: &lim\n  threshold_percentage: 70\n  sustained_secs: 5\n"
                             "resources_threshold:\n  cpu: *lim\n  memory: *lim\n");
  EXPECT_EQ(c.resources_threshold.cpu, (ResourceThreshold{70.0, 5}));
  EXPECT_EQ(c.resources_threshold.memory, (ResourceThreshold{70.0, 5}));
}

// Elements of a fourteen-element sequence; `null` at the optional positions.
std::vector<std::string> sequence_elements() {
  // Positions follow the declaration order of the root, the same as the key list in
  // DefaultYamlListsFourteenKeysInOrder. Index 4 is `inventory` and needs its two required keys,
  // so `{}` will not do there. Index 6 is `registry` and indexes 8 to 13 run from `hot_reload` to
  // `grpc_server`. A new field has to be added here at its declared place.
  return {"{}", "{}", "{}", "{}", R"({"backpressure_on_limit": false, "per_shipper": {}})", "{}", "null",
          "{}", "null", "null", "null", "null", "null", "null"};
}

// Writes the first `count` elements as a JSON array. A count beyond the list is allowed and is
// filled up with null, which is how fourteen elements become an array of fifteen; a count of zero
// gives `[]`.
std::string json_array(const std::vector<std::string>& elements, size_t count) {
  std::string out = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += i < elements.size() ? elements[i] : "null";
  }
  return out + "]";
}

// In the sequence form a section without a default cannot be left off the end, although the same
// section may be missing when keys are used.
TEST(ConfigSequence, ShortSequencesFailAtTheFirstFieldWithoutValue) {
  const auto elements = sequence_elements();
  // length -> index named in the error
  const std::vector<std::pair<size_t, size_t>> cases = {{0, 6},  {1, 6},  {5, 6},   {6, 6},   {7, 9},
                                                        {8, 9},  {9, 9},  {10, 10}, {12, 12}, {13, 13}};
  for (auto [length, index] : cases) {
    // YAML takes no part, as it refuses a sequence at the root before its length matters.
    for (Form f : kJsonForms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": length " + std::to_string(length));
      expect_error<Config>(f, json_array(elements, length),
                           "invalid length " + std::to_string(index) + ", expected struct Config with 14 elements");
    }
  }
}

TEST(ConfigSequence, FourteenElementsRead) {
  auto elements = sequence_elements();
  // Index 3 is `logging`. A level other than the default `info` shows that the element reached the
  // right section.
  elements[3] = R"({"level": "warn"})";
  for (Form f : kJsonForms) {
    Config c = read_ok<Config>(f, json_array(elements, 14));
    EXPECT_EQ(c.logging.level, "warn") << form_name(f);
    EXPECT_FALSE(c.registry || c.hot_reload || c.grpc_server) << form_name(f);
    EXPECT_FALSE(c.inventory.max_messages) << form_name(f);  // a present section without limits
  }
  // The sections' own sequence forms inside the root's.
  elements[3] = R"(["error", "/tmp/logs"])";
  // Only two of the three values are given for `hot_reload`. The expected record is {false, 250,
  // 1000}, so the last one is filled in from the section's default.
  elements[8] = "[false, 250]";
  for (Form f : kJsonForms) {
    Config c = read_ok<Config>(f, json_array(elements, 14));
    EXPECT_EQ(c.logging.level, "error");
    EXPECT_EQ(c.logging.dir, "/tmp/logs");
    // The check below dereferences the section, so the test has to stop here if it is absent.
    ASSERT_TRUE(c.hot_reload);
    EXPECT_EQ(*c.hot_reload, (HotReloadConfig{false, 250, 1000}));
  }
}

TEST(ConfigSequence, NullForARequiredSectionAndLongSequences) {
  auto elements = sequence_elements();
  elements[3] = "null";
  // The same fifteen elements fail with different words. The form that reads a parsed value
  // reports the array's length of 15; the form that reads text objects to what follows the
  // fourteenth element. That is why the two rows each name a single form.
  run_error_cases({
      {json_array(elements, 14), "invalid type: null, expected struct LogConfig", kJsonForms},
      {json_array(sequence_elements(), 15), "invalid length 15, expected fewer elements in array", {Form::json_value}},
      {json_array(sequence_elements(), 15), "trailing characters", {Form::json_text}},
  });
}

TEST(ConfigValues, NumbersBooleansAndKindNames) {
  // An unfinished document, open inside `inventory`. Each row that uses it supplies the value of
  // `per_shipper` and then closes both `inventory` and the root, hence the run of braces at the
  // end of those rows.
  const std::string inv = R"({"inventory": {"backpressure_on_limit": false, "per_shipper": )";
  // An integer outside the range of its type is an invalid value, while a fraction or a string is
  // an invalid type. 4294967296 is one more than a u32 can hold. A bare YAML `yes` is a string
  // here and not a boolean. The `Kafka` and `MQTT` rows have empty policies, yet the error is
  // about the name, so the kind is checked before the policy's missing fields.
  run_error_cases({
      {inv + R"({"mqtt": {"ttl": 1, "max_retries": 4294967296, "flush_interval_secs": 1}}}})",
       "invalid value: integer `4294967296`, expected u32", kAllForms},
      {inv + R"({"mqtt": {"ttl": -1, "max_retries": 1, "flush_interval_secs": 1}}}})",
       "invalid value: integer `-1`, expected u64", kAllForms},
      {R"({"channel_buffers": {"orchestrator_capacity": -1}})", "invalid value: integer `-1`, expected usize",
       kAllForms},
      {R"({"channel_buffers": {"shipper_capacity": "100"}})", "invalid type: string \"100\", expected usize",
       kAllForms},
      {R"({"resources_threshold": {"check_interval": 1.5}})", "invalid type: floating point `1.5`, expected u64",
       kAllForms},
      {R"({"resources_threshold": {"check_interval": -3}})", "invalid value: integer `-3`, expected u64", kAllForms},
      {R"({"logging": {"max_size_mb": "10"}})", "expected u64", kAllForms},
      {R"({"hot_reload": {"enabled": "yes"}})", "invalid type: string \"yes\", expected a boolean", kAllForms},
      {"hot_reload:\n  enabled: yes\n", "invalid type: string \"yes\", expected a boolean", kYamlOnly},
      {inv + R"({"opensearch": {"ttl": 1, "max_retries": 1, "flush_interval_secs": 1}}}})",
       "unknown variant `opensearch`, expected one of `file`, `mqtt`, `kafka`, `grpc`, `quorlen`, `alert`",
       kAllForms},
      {inv + R"({"Kafka": {}}}})", "unknown variant `Kafka`, expected one of", kAllForms},
      {inv + R"({"MQTT": {}}}})", "unknown variant `MQTT`", kAllForms},
      {inv + R"([]}})", "invalid type: sequence, expected a map", kAllForms},
  });
}

TEST(ConfigValues, KindMapsRefuseUnknownOrMalformedEntries) {
  // An entry's kind comes from its `type` key alone: a YAML tag such as `!rsyslog` is refused, and
  // so is a bare string. A known kind is then checked for its own fields, which is why `filter`
  // gets as far as the missing `condition`. The repeated `type` needs a text form, as repeated
  // keys do above.
  run_error_cases({
      {R"({"sources": {"syslog_in": {"type": "syslog"}}})",
       "unknown variant `syslog`, expected one of `rsyslog`, `grpc`, `mqtt`, `kafka`, `snmp`", kAllForms},
      {R"({"sinks": {"out": {"type": "opensearch"}}})", "unknown variant `opensearch`, expected one of", kAllForms},
      {R"({"transforms": {"t": {"inputs": ["a"], "type": "map"}}})", "unknown variant `map`, expected one of",
       kAllForms},
      {R"({"transforms": {"t": {"inputs": ["a"], "type": "filter"}}})", "missing field `condition`", kAllForms},
      {R"({"sinks": {"out": {"url": "x"}}})", "missing field `type`", kAllForms},
      {R"({"transforms": {"t": {"type": "a", "type": "b"}}})", "duplicate field `type`", kTextForms},
      {R"({"sources": {"s": "rsyslog"}})", "expected internally tagged enum SourceType", kAllForms},
      {"sources:\n  s: !rsyslog {}\n", "untagged and internally tagged enums do not support enum input", kYamlOnly},
  });
  // An empty map in each of the three accepted shapes.
  for (Form f : kAllForms) EXPECT_TRUE(read_ok<Config>(f, R"({"sources": {}, "sinks": {}, "transforms": {}})").sources.empty());
}

TEST(ConfigWrite, DefaultYamlListsFourteenKeysInOrder) {
  const std::string yaml = Config::defaults().to_yaml();
  std::vector<std::string> top;
  std::istringstream in(yaml);
  for (std::string line; std::getline(in, line);) {
    // Picks out the lines that start a root key: indented lines belong to a section, a dash starts
    // a list item and a hash a comment.
    if (!line.empty() && line[0] != ' ' && line[0] != '-' && line[0] != '#') top.push_back(line);
  }
  const std::vector<std::string> keys = {"sources",   "sinks",       "transforms",          "logging",
                                         "inventory", "channel_buffers", "registry",        "resources_threshold",
                                         "hot_reload", "rsyslog_server", "snmp_server",     "proxy_server",
                                         "mqtt_server", "grpc_server"};
  // The loop below indexes `top` by the positions of `keys`, so a different number of lines must
  // end the test first.
  ASSERT_EQ(top.size(), keys.size()) << yaml;
  // Cuts each line at its colon, so that `sources: {}` is compared as `sources`.
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(top[i].substr(0, top[i].find(':')), keys[i]) << yaml;
  for (const char* absent : {"registry", "hot_reload", "rsyslog_server", "snmp_server", "proxy_server", "mqtt_server",
                             "grpc_server"}) {
    // The leading newline ties the key to the start of a line, so an indented key of the same name
    // cannot satisfy the check. Absent sections are written out as null and not dropped.
    EXPECT_THAT(yaml, HasSubstr(std::string("\n") + absent + ": null\n"));
  }
  // No leading newline is asked for here, because `sources` is the first key and may have nothing
  // before it.
  for (const char* map : {"sources", "sinks", "transforms"}) EXPECT_THAT(yaml, HasSubstr(std::string(map) + ": {}\n"));
}

TEST(ConfigWrite, DefaultJsonIsCompactInDeclarationOrder) {
  const std::string json = Config::defaults().to_json();
  // This also relies on the default values themselves holding no space, since the search does not
  // tell strings from layout.
  EXPECT_EQ(json.find_first_of(" \n"), std::string::npos) << json;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(json.rfind(R"({"sources":{},"sinks":{},"transforms":{},"logging":{"level":"info",)", 0), 0u) << json;
  // The threshold keeps its fraction, `80.0` and not `80`, so a reader can still tell it from an
  // integer.
  EXPECT_THAT(json, HasSubstr(R"("registry":null,"resources_threshold":{"cpu":{"threshold_percentage":80.0,)"));
  EXPECT_THAT(json, HasSubstr(R"("hot_reload":null,"rsyslog_server":null,"snmp_server":null,"proxy_server":null,)"
                              R"("mqtt_server":null,"grpc_server":null})"));
  // The JSON value holds the same, keys in the same order.
  const boost::json::value v = Config::defaults().to_value();
  // Boost.JSON compares objects without regard to the order of their keys, so this line cannot
  // prove the order. The key list below does that.
  EXPECT_EQ(v, boost::json::parse(json));
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sources", "sinks", "transforms", "logging", "inventory",
                                            "channel_buffers", "registry", "resources_threshold", "hot_reload",
                                            "rsyslog_server", "snmp_server", "proxy_server", "mqtt_server",
                                            "grpc_server"}));
}

TEST(ConfigWrite, RoundTripThroughEveryForm) {
  // The two configurations complement each other: the defaults have their optional sections
  // absent, the other one has sections filled in. rich_config() must hold no SNMPv3 key, because
  // to_yaml() leaves those out and the copy read back would then differ.
  for (const Config& c : {Config::defaults(), rich_config()}) {
    testing::expect_round_trip(c);
    auto y = Config::from_yaml(c.to_yaml());
    // The result may be dereferenced only after success, and the error text shows what the reader
    // objected to.
    ASSERT_TRUE(y.ok()) << y.error().full();
    EXPECT_TRUE(*y == c);
    auto j = Config::from_json(c.to_json());
    ASSERT_TRUE(j.ok()) << j.error().full();
    EXPECT_TRUE(*j == c);
    auto v = Config::from_value(c.to_value());
    ASSERT_TRUE(v.ok()) << v.error().full();
    EXPECT_TRUE(*v == c);
  }
}

// A configuration whose SNMP source carries SNMPv3 key material.
Config with_snmp_keys(const std::string& auth_key, const std::string& priv_key) {
  Config c = rich_config();
  SnmpSourceConfig s;
  s.credentials.community = "c0mmunity";
  // The two keys are the only things that vary between calls, so two configurations built here
  // differ in nothing else. The tests below depend on that.
  s.credentials.v3 = SnmpV3Security{"ops", SnmpV3Auth{SnmpAuthProtocol::Sha512, auth_key},
                                    SnmpV3Privacy{SnmpPrivProtocol::Aes256, priv_key}, {}, {}};
  // Added to whatever sources rich_config() has, so the path to the keys is the same in each test:
  // sources, core, credentials, v3.
  c.sources.entries["core"] = s;
  return c;
}

TEST(ConfigRegistryForm, SnmpV3KeysStayOnTheHost) {
  const Config c = with_snmp_keys("auth-s3cret", "priv-s3cret");
  const boost::json::value pushed = c.to_registry_value();
  // The text and the value are produced by separate calls. The checks on the text below speak for
  // both only because they are shown to be equal here.
  EXPECT_EQ(boost::json::parse(c.to_registry_json()), pushed);
  const std::string text = c.to_registry_json();
  for (const char* secret : {"auth-s3cret", "priv-s3cret"}) EXPECT_THAT(text, ::testing::Not(HasSubstr(secret)));
  // Only the two keys are left out: the full form without them is the same.
  boost::json::value full = c.to_value();
  auto& v3 = full.at("sources").at("core").at("credentials").at("v3").as_object();
  // The count of 1 proves that the full form did contain the key. Without it the comparison below
  // would also pass if to_value() had dropped the keys as well.
  EXPECT_EQ(v3.at("auth").as_object().erase("key"), 1u);
  EXPECT_EQ(v3.at("privacy").as_object().erase("key"), 1u);
  EXPECT_EQ(pushed, full);
  // Configurations that differ only in their keys push the same.
  EXPECT_EQ(with_snmp_keys("other", "keys").to_registry_json(), text);
  // What the registry sends back reads as a configuration without the keys.
  auto back = Config::from_value(pushed);
  ASSERT_TRUE(back.ok()) << back.error().full();
  // Reading accepts `auth` and `privacy` records that have no `key`, so the pushed form stays a
  // readable configuration. Its keys are lost, however, and it cannot replace the stored one.
  EXPECT_TRUE(*back == with_snmp_keys("", ""));
}

TEST(ConfigRegistryForm, TheStoredFormKeepsTheKeys) {
  // The device record in the store holds the configuration in the JSON forms:
  // read back after a restart, the keys are there for the polls.
  const Config c = with_snmp_keys("auth-s3cret", "priv-s3cret");
  auto from_text = Config::from_json(c.to_json());
  ASSERT_TRUE(from_text.ok()) << from_text.error().full();
  auto from_value = Config::from_value(c.to_value());
  ASSERT_TRUE(from_value.ok()) << from_value.error().full();
  // Pointers let both results go through the same checks without copying either.
  for (const Config* back : {&*from_text, &*from_value}) {
    EXPECT_TRUE(*back == c);
    const auto& v3 = *std::get<SnmpSourceConfig>(back->sources.entries.at("core")).credentials.v3;
    // The keys are also checked by name, so the test does not depend on equality taking them into
    // account.
    EXPECT_EQ(v3.auth->key, "auth-s3cret");
    EXPECT_EQ(v3.privacy->key, "priv-s3cret");
  }
  // The YAML text for people leaves them out as well.
  EXPECT_THAT(c.to_yaml(), ::testing::Not(HasSubstr("s3cret")));
}

TEST(ConfigEquality, CopiesAreEqualAndIndependent) {
  Config a = rich_config();
  Config b = a;
  EXPECT_TRUE(a == b);
  // Writing to the copy must change b alone. The check on a two lines down fails if the map were
  // shared, and it needs rich_config() to have no Kafka policy of its own.
  b.inventory.per_shipper[ShipperType::Kafka] = {1, 1, 1};
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a.inventory.per_shipper.contains(ShipperType::Kafka));
  Config c = a;
  // This makes a difference only because rich_config() has a registry section; without one c would
  // still equal a.
  c.registry.reset();
  EXPECT_FALSE(a == c);
  Config d = a;
  // A single number deep inside a section is enough to make two configurations unequal.
  d.resources_threshold.cpu.threshold_percentage = 55.50001;
  EXPECT_FALSE(a == d);
}

TEST(ConfigEquality, EntryOrderDoesNotMatter) {
  const std::string p1 = R"({"ttl": 1, "max_retries": 1, "flush_interval_secs": 1})";
  const std::string p2 = R"({"ttl": 2, "max_retries": 2, "flush_interval_secs": 2})";
  // The second document reverses the order at two levels, the fields of `inventory` and the
  // entries of `per_shipper`. Kafka has p1 and MQTT has p2 in both, so policies assigned by
  // position would come out different.
  const std::string a = R"({"inventory": {"backpressure_on_limit": true, "per_shipper": {"kafka": )" + p1 +
                        R"(, "mqtt": )" + p2 + "}}}";
  const std::string b = R"({"inventory": {"per_shipper": {"mqtt": )" + p2 + R"(, "kafka": )" + p1 +
                        R"(}, "backpressure_on_limit": true}})";
  for (Form f : kAllForms) EXPECT_TRUE(read_ok<Config>(f, a) == read_ok<Config>(f, b)) << form_name(f);
}

TEST(ConfigDebug, NamesEveryFieldInOrderAndMasksSecrets) {
  const std::string d = Config::defaults().debug_text();
  // A prefix check again, which fixes the field order as well as the names. An optional value that
  // is present is wrapped in `Some(...)`, an absent one is written as `None`.
  EXPECT_EQ(d.rfind("Config { sources: SourceConfig({}), sinks: SinkConfig({}), transforms: TransformConfig({}), "
                    "logging: LogConfig { level: \"info\", dir: \"./logs\", file: \"default.log\", "
                    "error_file: Some(\"default-error.log\"), max_size_mb: 10 }, inventory: InventoryConfig { ",
                    0),
            0u)
      << d;
  EXPECT_THAT(d, HasSubstr("per_shipper: {Mqtt: DeliveryPolicy { ttl: 86400, max_retries: 20, "
                           "flush_interval_secs: 5 }, Kafka: "));
  EXPECT_THAT(d, HasSubstr("registry: None, resources_threshold: ResourceThresholdConfig { cpu: ResourceThreshold { "
                           "threshold_percentage: 80.0, sustained_secs: 60 }"));
  EXPECT_THAT(d, HasSubstr("hot_reload: None, rsyslog_server: None, snmp_server: None, proxy_server: None, "
                           "mqtt_server: None, grpc_server: None }"));
  const std::string rich = rich_config().debug_text();
  // `k-123` is a secret in rich_config(). If that value is changed there, this text has to follow,
  // or the check passes without testing anything.
  EXPECT_THAT(rich, ::testing::Not(HasSubstr("k-123")));
  // A section that is present but has no addresses is `Some` around inner `None` values, so the
  // debug text keeps it apart from an absent section.
  EXPECT_THAT(rich, HasSubstr("rsyslog_server: Some(RsyslogServerConfig { udp_addr: None, tcp_addr: None, default_source: \"rsyslog\" })"));
  EXPECT_THAT(rich, HasSubstr("error_file: None"));
}

}  // namespace
}  // namespace qf::config

namespace qf::config {
namespace {

// A value given in the wrong shape is named in the reading error, unless it
// is a secret: then only its kind is, in every form of the document.
TEST(ConfigSecrets, ReadingErrorsNeverQuoteASecret) {
  // One secret given in the wrong shape, written in both languages where both refuse it. An empty
  // `yaml` means the document is tried as JSON only.
  struct Case {
    const char* what;
    std::string yaml, json;
    std::string secret, said;  // said: what the error names instead
  };
  // The common start of the YAML sinks. It ends inside entry `s`, so what a row appends must be
  // indented by four spaces.
  const std::string sink = "sinks:\n  s:\n    inputs: [\"*\"]\n";
  // The error keeps the kind of value that was found and puts `***` in place of the value, so
  // `"ApiKeySecret1"` becomes string "***". The registry row gives a list, for which the message
  // names only `sequence`.
  const Case cases[] = {
      {"gRPC api_keys as a text", "grpc_server:\n  auth:\n    api_keys: \"ApiKeySecret1\"\n",
       R"({"grpc_server": {"auth": {"api_keys": "ApiKeySecret1"}}})", "ApiKeySecret1",
       "invalid type: string \"***\", expected a sequence"},
      {"a Kafka credential property as a number",
       sink + "    type: kafka\n    topic: t\n    bootstrap_servers: [\"h:1\"]\n    extra: {sasl.password: 98765432123}\n",
       R"({"sinks": {"s": {"type": "kafka", "inputs": ["*"], "topic": "t", "bootstrap_servers": ["h:1"],)"
       R"( "extra": {"sasl.password": 98765432123}}}})",
       "98765432123", "invalid type: integer `***`, expected a string"},
      {"gRPC sink headers as a text", sink + "    type: grpc\n    url: \"http://h:1\"\n    headers: \"Bearer HdrTok9\"\n",
       R"({"sinks": {"s": {"type": "grpc", "inputs": ["*"], "url": "http://h:1", "headers": "Bearer HdrTok9"}}})",
       "HdrTok9", "invalid type: string \"***\", expected a map"},
      // (YAML reads a bare number as the text it is where a text is wanted.)
      {"OpenSearch password as a number", "",
       R"({"sinks": {"s": {"type": "quorlen", "inputs": ["*"], "url": "http://h:1",)"
       R"( "auth": {"type": "basic", "username": "u", "password": 31415926}}}})",
       "31415926", "invalid type: integer `***`"},
      {"the registry key as a list", "registry:\n  api_key: [\"RegKey77\"]\n",
       R"({"registry": {"api_key": ["RegKey77"]}})", "RegKey77", "invalid type: sequence"},
      {"an SNMP community as a number", "",
       R"({"sources": {"n": {"type": "snmp", "credentials": {"community": 27182818}}}})", "27182818",
       "invalid type: integer `***`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool yaml : {true, false}) {
      if (yaml && c.yaml.empty()) continue;
      auto read = yaml ? Config::from_yaml(c.yaml) : Config::from_json(c.json);
      ASSERT_FALSE(read.ok()) << (yaml ? c.yaml : c.json);
      // The search runs over the full error text, so a secret quoted in some surrounding detail is
      // found as well.
      const std::string text = read.error().full();
      EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
      // The absence of the secret is not enough by itself: a document that failed for some
      // unrelated reason would pass that check too.
      EXPECT_NE(text.find(c.said), std::string::npos) << text;
    }
  }
  // Values that are no secret are still named.
  auto plain = Config::from_yaml(sink + "    type: kafka\n    topic: t\n    bootstrap_servers: [\"h:1\"]\n"
                                        "    extra: {linger.ms: 5}\n");
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error().full().find("invalid type: integer `5`, expected a string"), std::string::npos)
      << plain.error().full();
}

}  // namespace
}  // namespace qf::config
