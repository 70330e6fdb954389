// The shared sections read on their own: defaults inside a present section,
// sequence forms, flattened batching keys, and the accessors that keep zero
// values away from timers and channels.

#include "config/channel_buffers.hpp"
#include "config/common/rate_limit.hpp"
#include "config/hot_reload_config.hpp"
#include "config/inventory.hpp"
#include "config/logging.hpp"
#include "config/resources.hpp"
#include "config/servers/grpc_server.hpp"
#include "config/servers/mqtt_server.hpp"
#include "config/servers/proxy_server.hpp"
#include "config/servers/rsyslog_server.hpp"
#include "config/servers/snmp_server.hpp"
#include "config/shipper_type.hpp"
#include "config/serde/enumeration.hpp"
#include "config/serde/record.hpp"

#include "read_forms.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace qf::config {
namespace {

using testing::expect_error;
using testing::expect_round_trip;
using testing::Form;
using testing::form_name;
using testing::kAllForms;
using testing::kJsonForms;
using testing::kTextForms;
using testing::kYamlOnly;
using testing::read_ok;
using ::testing::HasSubstr;

// ---- logging ----

TEST(LogConfigRead, MissingKeysTakeTheirDefaults) {
  // Each document lists the input forms that must accept it, because the forms differ: a bare `~`
  // is YAML syntax, while a top-level sequence is read as a record only in the JSON forms.
  struct Case {
    std::string doc;
    LogConfig want;
    std::vector<Form> forms;
  };
  LogConfig debug_only;
  debug_only.level = "debug";
  LogConfig no_error_file;
  // The error file has a default name, so missing and null mean different things: a missing key
  // keeps "default-error.log", an explicit null leaves no error file at all.
  no_error_file.error_file.reset();
  // Quoted, YAML's numbers and null words are texts like any other.
  LogConfig words;
  words.level = "null";
  words.file = "2024";
  LogConfig seq;
  seq.level = "warn";
  seq.dir = "/var/log/q";
  // A sequence fills the fields by position and leaves the rest at their defaults, so `["warn",
  // "/var/log/q"]` sets level and dir only, and `[]` equals `{}`.
  const std::vector<Case> cases = {
      {"{}", LogConfig{}, kAllForms},
      {R"({"level": "debug"})", debug_only, kAllForms},  // the error file stays
      {R"({"error_file": null})", no_error_file, kAllForms},
      {"error_file: ~\n", no_error_file, kYamlOnly},
      {"error_file:\n", no_error_file, kYamlOnly},
      {"level: 'null'\nfile: \"2024\"\n", words, kYamlOnly},
      {"[]", LogConfig{}, kJsonForms},
      {R"(["warn", "/var/log/q"])", seq, kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) EXPECT_EQ(read_ok<LogConfig>(f, c.doc), c.want) << form_name(f) << ": " << c.doc;
  }
  // The defaults are spelled out here because most cases above compare against LogConfig{} itself:
  // a changed default would move both sides together and go unnoticed there.
  EXPECT_EQ(LogConfig{}.error_file, std::optional<std::string>("default-error.log"));
  EXPECT_EQ(LogConfig{}.dir, "./logs");
  EXPECT_EQ(LogConfig{}.file, "default.log");
  EXPECT_EQ(LogConfig{}.max_size_mb, 10u);
}

TEST(LogConfigRead, Errors) {
  struct Case {
    std::string doc;
    std::string message;
    std::vector<Form> forms;
  };
  // Some messages are only the part that the forms have in common, such as "expected u64" for a
  // null size. The six-element sequence fails in two ways: a parsed value knows its length is 6,
  // while the text reader stops after the fifth element and finds more input. Null is an error for
  // level, since only error_file is optional.
  const std::vector<Case> cases = {
      {R"({"level": null})", "invalid type: null, expected a string", kJsonForms},
      {R"({"dir": 5})", "invalid type: integer `5`, expected path string", kJsonForms},
      {R"({"max_size_mb": -1})", "invalid value: integer `-1`, expected u64", kAllForms},
      {R"({"max_size_mb": null})", "expected u64", kAllForms},
      {R"({"level": "a", "level": "b"})", "duplicate field `level`", kTextForms},
      {R"(["a", "b", "c", null, 1, "extra"])", "invalid length 6, expected fewer elements in array", {Form::json_value}},
      {R"(["a", "b", "c", null, 1, "extra"])", "trailing characters", {Form::json_text}},
      {"- warn\n", "invalid type: sequence, expected struct LogConfig", kYamlOnly},
      // Unquoted, they are what YAML takes them for, not a level or a name
      // (a level of 3 would have run at "info" without a word).
      {"level: 3\n", "level: invalid type: integer `3`, expected a string at line 1 column 8", kYamlOnly},
      {"level: null\n", "level: invalid type: unit value, expected a string at line 1 column 8", kYamlOnly},
      {"level: true\n", "level: invalid type: boolean `true`, expected a string", kYamlOnly},
      {"file: 2024\n", "file: invalid type: integer `2024`, expected a string", kYamlOnly},
      {"dir: 1.5\n", "dir: invalid type: floating point `1.5`, expected path string", kYamlOnly},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      // expect_error does its checks away from this loop, so the trace is what ties a failure to
      // the form and document that caused it.
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<LogConfig>(f, c.doc, c.message);
    }
  }
}

TEST(LogConfigRotation, SizesInBytesNeverBelowOneMebibyte) {
  constexpr uint64_t MiB = 1024 * 1024;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t max_size_mb;
    uint64_t main_bytes;
    uint64_t error_bytes;
  };
  // The error file gets the full size and the main file a fifth of it, divided in whole megabytes
  // before scaling: 12 gives 12 / 5 = 2, so 2 MiB and not 2.4. Each result is then at least 1 MiB.
  // In the last row kMax / MiB + 1 is 2^44, and times 2^20 that is 2^64, one past the range, so
  // the error size saturates; a fifth of it still fits, so the main size is exact.
  const std::vector<Case> cases = {
      {10, 2 * MiB, 10 * MiB},     // the default
      {3, 1 * MiB, 3 * MiB},       // 3 / 5 is 0: raised so the writer starts
      {0, 1 * MiB, 1 * MiB},       //
      {4, 1 * MiB, 4 * MiB},       //
      {5, 1 * MiB, 5 * MiB},       //
      {12, 2 * MiB, 12 * MiB},     // integer division
      {100, 20 * MiB, 100 * MiB},  //
      {kMax, kMax, kMax},          // saturates instead of wrapping
      {kMax / MiB + 1, (kMax / MiB + 1) / 5 * MiB, kMax},
  };
  for (const auto& c : cases) {
    LogConfig l;
    l.max_size_mb = c.max_size_mb;
    EXPECT_EQ(l.main_file_rotation_bytes(), c.main_bytes) << c.max_size_mb;
    EXPECT_EQ(l.error_file_rotation_bytes(), c.error_bytes) << c.max_size_mb;
  }
}

// ---- inventory and shipper kinds ----

TEST(ShipperTypeNames, TextValuesAndDisplayNames) {
  // The rows are in the order of kAllShipperTypes, which the loop below checks index by index. A
  // new kind needs a row at the same position here.
  const std::vector<std::tuple<ShipperType, std::string, std::string>> names = {
      {ShipperType::File, "file", "File"},       {ShipperType::Mqtt, "mqtt", "Mqtt"},
      {ShipperType::Kafka, "kafka", "Kafka"},    {ShipperType::Grpc, "grpc", "Grpc"},
      {ShipperType::QuorLen, "quorlen", "QuorLen"}, {ShipperType::Alert, "alert", "Alert"},
  };
  // This has to stop the test rather than just record a failure, because the loop uses an index
  // bounded by names.size() to read kAllShipperTypes.
  ASSERT_EQ(std::size(kAllShipperTypes), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& [kind, text, display] = names[i];
    EXPECT_EQ(kAllShipperTypes[i], kind);
    EXPECT_EQ(text_value(kind), text);
    EXPECT_EQ(display_name(kind), display);
    // A double-quoted JSON string is also a valid YAML scalar, so one document serves every form.
    for (Form f : kAllForms) EXPECT_EQ(read_ok<ShipperType>(f, "\"" + text + "\""), kind) << form_name(f);
    EXPECT_EQ(serde::to_json(kind), "\"" + text + "\"");
  }
}

TEST(ShipperTypeNames, OnlyExactNames) {
  const std::string expected =
      "unknown variant `{}`, expected one of `file`, `mqtt`, `kafka`, `grpc`, `quorlen`, `alert`";
  // Matching neither folds case nor trims: "File" and " file" are as unknown as "opensearch". The
  // empty name is refused the same way and shows up in the message as an empty pair of backquotes.
  for (const std::string name : {"File", "MQTT", "opensearch", "forwarder_kafka", " file", ""}) {
    std::string want = expected;
    want.replace(want.find("{}"), 2, name);
    for (Form f : kAllForms) expect_error<ShipperType>(f, "\"" + name + "\"", want);
  }
  // A number is a type error and is not taken as the index of a kind.
  expect_error<ShipperType>(Form::json_text, "3", "invalid type: integer `3`");
  // JSON text also takes the one-entry object form.
  EXPECT_EQ(read_ok<ShipperType>(Form::json_text, R"({"grpc": null})"), ShipperType::Grpc);
}

TEST(InventoryConfigRead, PresentSectionAndPolicies) {
  // A present section without limits is unlimited, unlike the default one.
  auto unlimited = read_ok<InventoryConfig>(Form::yaml, "backpressure_on_limit: false\nper_shipper: {}\n");
  // The missing keys read as no limit, not as the 100000 messages and 268435456 bytes that
  // InventoryConfig::defaults() carries. Leaving a limit out of a written section therefore
  // switches it off.
  EXPECT_FALSE(unlimited.max_messages);
  EXPECT_FALSE(unlimited.max_bytes);
  // With no entries in per_shipper, each kind gets the fallback policy: ttl 3600, 10 retries,
  // flush interval 10.
  for (ShipperType k : kAllShipperTypes) EXPECT_EQ(unlimited.policy_for(k), (DeliveryPolicy{3600, 10, 10}));

  // Unknown keys are skipped both in the section ("x") and inside a policy ("note"), even when
  // their value is a sequence. 4294967295 is the largest 32-bit unsigned value and must come
  // through whole, and a flush interval of 0 is stored as given. Mqtt has no entry here, so it
  // gets the fallback and not the policy it has in the default section.
  for (Form f : kAllForms) {
    auto c = read_ok<InventoryConfig>(
        f, R"({"max_messages": null, "max_bytes": 77, "backpressure_on_limit": true, "per_shipper": )"
           R"({"quorlen": {"ttl": 1, "max_retries": 4294967295, "flush_interval_secs": 0, "note": [1]}}, "x": 1})");
    EXPECT_FALSE(c.max_messages) << form_name(f);
    EXPECT_EQ(c.max_bytes, std::optional<uint64_t>(77));
    EXPECT_TRUE(c.backpressure_on_limit);
    EXPECT_EQ(c.policy_for(ShipperType::QuorLen), (DeliveryPolicy{1, 4294967295u, 0}));
    EXPECT_EQ(c.policy_for(ShipperType::Mqtt), InventoryConfig::fallback_policy());
  }
  // In YAML a key with nothing after it is null, and for this map that reads as empty. Plain
  // numbers are stricter: an empty `batch_size:` is an error.
  EXPECT_TRUE(read_ok<InventoryConfig>(Form::yaml, "backpressure_on_limit: true\nper_shipper:\n").per_shipper.empty());
}

TEST(InventoryConfigRead, DefaultSectionPolicies) {
  const InventoryConfig d = InventoryConfig::defaults();
  EXPECT_EQ(d.max_messages, std::optional<uint64_t>(100000));
  EXPECT_EQ(d.max_bytes, std::optional<uint64_t>(268435456));
  EXPECT_FALSE(d.backpressure_on_limit);
  // The four entries are the kinds checked next. File and Alert have none, so policy_for answers
  // for them with the fallback, which retries less and keeps for a shorter time than the 86400,
  // 20, 5 of the others.
  EXPECT_EQ(d.per_shipper.size(), 4u);
  for (ShipperType k : {ShipperType::Mqtt, ShipperType::Kafka, ShipperType::Grpc, ShipperType::QuorLen})
    EXPECT_EQ(d.policy_for(k), (DeliveryPolicy{86400, 20, 5})) << display_name(k);
  for (ShipperType k : {ShipperType::File, ShipperType::Alert})
    EXPECT_EQ(d.policy_for(k), (DeliveryPolicy{3600, 10, 10})) << display_name(k);
}

TEST(InventoryConfigRead, SequenceForms) {
  // Unlike LogConfig, these records have no short sequence form: each position must be filled, so
  // even `[]` fails. This holds for the limits too, which may be missing in a map but must be
  // written as null in a sequence.
  for (Form f : kJsonForms) {
    auto c = read_ok<InventoryConfig>(f, "[null, null, true, {}]");
    EXPECT_FALSE(c.max_messages || c.max_bytes);
    EXPECT_TRUE(c.backpressure_on_limit);
    EXPECT_TRUE(c.per_shipper.empty());
    EXPECT_EQ(read_ok<DeliveryPolicy>(f, "[5, 6, 7]"), (DeliveryPolicy{5, 6, 7}));
    expect_error<DeliveryPolicy>(f, "[3600, 10]", "invalid length 2, expected struct DeliveryPolicy with 3 elements");
    expect_error<DeliveryPolicy>(f, "[]", "invalid length 0, expected struct DeliveryPolicy with 3 elements");
    expect_error<InventoryConfig>(f, "[null, null, true]", "invalid length 3, expected struct InventoryConfig with 4 elements");
    expect_error<InventoryConfig>(f, "[]", "invalid length 0, expected struct InventoryConfig with 4 elements");
  }
  expect_error<DeliveryPolicy>(Form::json_value, "[1, 2, 3, 4]", "invalid length 4, expected fewer elements in array");
  // The length is right here; YAML refuses the sequence because of its type.
  expect_error<DeliveryPolicy>(Form::yaml, "[1, 2, 3]", "invalid type: sequence, expected struct DeliveryPolicy");
}

TEST(InventoryConfigWrite, LimitsAndPolicies) {
  // The text is compared whole, so the order of keys counts, both the order of the fields and the
  // order of the kinds within per_shipper.
  EXPECT_EQ(serde::to_json(InventoryConfig::defaults()),
            R"({"max_messages":100000,"max_bytes":268435456,"backpressure_on_limit":false,"per_shipper":{)"
            R"("mqtt":{"ttl":86400,"max_retries":20,"flush_interval_secs":5},)"
            R"("kafka":{"ttl":86400,"max_retries":20,"flush_interval_secs":5},)"
            R"("grpc":{"ttl":86400,"max_retries":20,"flush_interval_secs":5},)"
            R"("quorlen":{"ttl":86400,"max_retries":20,"flush_interval_secs":5}}})");
  // An absent limit is written as null instead of being left out, and null reads back as no limit,
  // so the unlimited section survives a round trip.
  InventoryConfig none;
  none.max_messages.reset();
  none.max_bytes.reset();
  none.per_shipper.clear();
  EXPECT_EQ(serde::to_json(none),
            R"({"max_messages":null,"max_bytes":null,"backpressure_on_limit":false,"per_shipper":{}})");
  expect_round_trip(InventoryConfig::defaults());
  expect_round_trip(none);
}

// ---- channel buffers ----

TEST(ChannelBufferConfigRead, DefaultsAndSequenceForm) {
  struct Case {
    std::string doc;
    ChannelBufferConfig want;
    std::vector<Form> forms;
  };
  // Expected values with three numbers leave the two byte bounds at their member defaults. An
  // empty YAML document reads like `{}`, with every field at its default. Zeros are stored as
  // written and not replaced by the defaults.
  const std::vector<Case> cases = {
      {"{}", {100000, 100000, 4}, kAllForms},
      {R"({"shipper_capacity": 5000})", {100000, 5000, 4}, kAllForms},
      {R"({"orchestrator_capacity": 0, "router_max_in_flight_routes": 0})", {0, 100000, 0}, kAllForms},
      {"", {100000, 100000, 4}, kYamlOnly},
      {"[]", {100000, 100000, 4}, kJsonForms},
      {"[10]", {10, 100000, 4}, kJsonForms},
      {"[1, 2, 3]", {1, 2, 3}, kJsonForms},
      // The byte bounds, 16 MiB each unless given; they follow the three.
      {R"({"orchestrator_capacity_bytes": 1048576})", {100000, 100000, 4, 1048576, 16777216}, kAllForms},
      {R"({"shipper_capacity_bytes": 0})", {100000, 100000, 4, 16777216, 0}, kAllForms},
      {"[1, 2, 3, 4, 5]", {1, 2, 3, 4, 5}, kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) EXPECT_EQ(read_ok<ChannelBufferConfig>(f, c.doc), c.want) << form_name(f) << ": " << c.doc;
  }
  // 16u << 20 is 16 * 1048576 = 16777216, the number the cases above spell out.
  EXPECT_EQ(ChannelBufferConfig{}.orchestrator_capacity_bytes, 16u << 20);
  EXPECT_EQ(ChannelBufferConfig{}.shipper_capacity_bytes, 16u << 20);
  expect_error<ChannelBufferConfig>(Form::json_value, "[1, 2, 3, 4, 5, 6]",
                                    "invalid length 6, expected fewer elements in array");
  expect_error<ChannelBufferConfig>(Form::json_text, "[1, 2, 3, 4, 5, 6]", "trailing characters");
  // A null is not a missing key: it fails instead of falling back to the 16 MiB default.
  expect_error<ChannelBufferConfig>(Form::yaml, "orchestrator_capacity_bytes: null\n", "invalid type");
  expect_error<ChannelBufferConfig>(Form::yaml, "[1]", "invalid type: sequence, expected struct ChannelBufferConfig");
}

// ---- batching keys, flattened into a sink-like record ----

// Stands for a sink record: its own keys plus the batching keys among them.
struct BatchedSink {
  std::string url;
  std::vector<std::string> inputs;
  // Its keys are read from and written to the sink's own map; the name rate_limit never becomes a
  // key.
  RateLimitConfig rate_limit;

  bool operator==(const BatchedSink&) const = default;
  // The record is built on the first call and shared by later ones, so the returned reference
  // stays valid. Reading, writing and the schema below all work from this one description.
  static const serde::Record<BatchedSink>& record() {
    // The name given here is what errors report, as in "expected struct BatchedSink". With
    // no_default a missing url is an error, while inputs falls back to an empty list. The alias
    // endpoint fills the same field as url, so giving both counts as a duplicate.
    static const auto r = serde::Record<BatchedSink>("BatchedSink", "")
                              .field("url", &BatchedSink::url, {.aliases = {"endpoint"}, .no_default = true})
                              .field("inputs", &BatchedSink::inputs, {.def = [] { return std::vector<std::string>{}; }})
                              .flatten("rate_limit", &BatchedSink::rate_limit);
    return r;
  }
};

TEST(RateLimitFlattened, ReadsItsKeysFromTheSinksMap) {
  struct Case {
    std::string doc;
    RateLimitConfig want;
  };
  // Expected values are in the order batch_size, batch_interval, batch_max_bytes. In the documents
  // the keys may come in any order and mixed with the sink's own: the third case starts with
  // batch_max_bytes, has url next, and still reads as {0, 0, 1}. Key names are case sensitive, so
  // "Batch_Size" is skipped as unknown and batch_size stays 500.
  const std::vector<Case> cases = {
      {R"({"url": "u"})", {500, 1000, 10485760}},
      {R"({"url": "u", "batch_interval": 250})", {500, 250, 10485760}},
      {R"({"batch_max_bytes": 1, "url": "u", "batch_size": 0, "batch_interval": 0})", {0, 0, 1}},
      // a nested map under the field's own name is just an unknown key
      {R"({"url": "u", "rate_limit": {"batch_size": 1, "batch_interval": 2}})", {500, 1000, 10485760}},
      {R"({"url": "u", "Batch_Size": 7, "other": [1, {"a": null}]})", {500, 1000, 10485760}},
  };
  for (const auto& c : cases) {
    for (Form f : kAllForms) {
      auto s = read_ok<BatchedSink>(f, c.doc);
      EXPECT_EQ(s.rate_limit, c.want) << form_name(f) << ": " << c.doc;
      // Taking the batching keys out of the map must not cost the sink its own keys.
      EXPECT_EQ(s.url, "u");
    }
  }
  EXPECT_EQ(read_ok<BatchedSink>(Form::yaml, "endpoint: e\nbatch_size: 9\n").rate_limit.batch_size, 9u);
}

TEST(RateLimitFlattened, Errors) {
  struct Case {
    std::string doc;
    std::string message;
    std::vector<Form> forms;
  };
  // A repeated key is refused even when both values agree, as with the two `batch_interval: 1`
  // lines, and a clash through the alias is reported under the main name `url`. Null does not
  // stand for the default: leaving batch_size out gives 500, writing null is an error. Quoted
  // numbers are not converted.
  const std::vector<Case> cases = {
      {R"({"url": "u", "batch_size": 1, "batch_size": 2})", "duplicate field `batch_size`", kTextForms},
      {"url: u\nbatch_interval: 1\nbatch_interval: 1\n", "duplicate field `batch_interval`", kYamlOnly},
      {R"({"url": "u", "endpoint": "v"})", "duplicate field `url`", kTextForms},
      {R"({"url": "u", "batch_size": null})", "invalid type: null, expected usize", kJsonForms},
      {"url: u\nbatch_size: ~\n", "expected usize", kYamlOnly},
      {"url: u\nbatch_size:\n", "expected usize", kYamlOnly},
      {R"({"url": "u", "batch_interval": null})", "expected u64", kAllForms},
      {R"({"url": "u", "batch_max_bytes": -5})", "invalid value: integer `-5`, expected usize", kAllForms},
      {R"({"url": "u", "batch_size": "10"})", "invalid type: string \"10\", expected usize", kAllForms},
      {R"({"batch_size": 1})", "missing field `url`", kAllForms},
      // records that share their map with a flattened one have no sequence form
      {R"(["u", [], 1])", "invalid type: sequence, expected struct BatchedSink", kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<BatchedSink>(f, c.doc, c.message);
    }
  }
}

TEST(RateLimitFlattened, WrittenAmongTheSinksKeys) {
  // The values 7, 8 and 9 differ so that two swapped batching fields would show in the text. The
  // keys come out where flatten was called, after url and inputs.
  BatchedSink s{"u", {"a"}, {7, 8, 9}};
  EXPECT_EQ(serde::to_json(s), R"({"url":"u","inputs":["a"],"batch_size":7,"batch_interval":8,"batch_max_bytes":9})");
  expect_round_trip(s);
  expect_round_trip(BatchedSink{"x", {}, {}});

  serde::SchemaGen g;
  auto schema = serde::schema_of<BatchedSink>(g);
  // props refers into schema, so schema has to stay alive for as long as props is used.
  const auto& props = schema.at("properties").as_object();
  // Stops the test if the flattened keys are not there, before the lookups below depend on them.
  ASSERT_TRUE(props.contains("batch_size"));
  EXPECT_FALSE(props.contains("rate_limit"));
  EXPECT_EQ(props.at("batch_size").at("default").as_int64(), 500);
  // The format follows the field's integer type: batch_size is read as a usize and gives "uint",
  // batch_interval as a u64 and gives "uint64".
  EXPECT_EQ(props.at("batch_size").at("format").as_string(), "uint");
  EXPECT_EQ(props.at("batch_interval").at("format").as_string(), "uint64");
  EXPECT_EQ(props.at("batch_max_bytes").at("default").as_int64(), 10485760);
  EXPECT_EQ(props.at("batch_interval").at("description").as_string(),
            "Time interval in milliseconds to wait before sending a batch\n\n"
            "Lower values reduce latency but may decrease throughput.\n\n"
            "Example: 1000 (1 second), 500 (500ms), 2000 (2 seconds)");
  // The properties are placed straight into the sink's schema, so the flattened type must not
  // leave a definition of its own behind.
  EXPECT_FALSE(g.definitions().contains("RateLimitConfig"));
}

// ---- resource thresholds ----

TEST(ResourceThresholdRead, KeyByKeyDefaults) {
  struct Case {
    std::string doc;
    ResourceThresholdConfig want;
    std::vector<Form> forms;
  };
  ResourceThresholdConfig base;
  // Copies base and changes the copy, so each expected value names only what its document sets and
  // base stays untouched for the other cases.
  auto with = [&](auto change) {
    ResourceThresholdConfig c = base;
    change(c);
    return c;
  };
  // The disk entry has two defaults. With no disk key the section gives {101.0, 60}, which is
  // disabled; once the key is present, a missing percentage comes from ResourceThreshold itself.
  // So `{"disk": {"sustained_secs": 30}}` reads as {80.0, 30} and not {101.0, 30}: setting just
  // the duration also turns the disk threshold on.
  const std::vector<Case> cases = {
      {"{}", base, kAllForms},
      // a missing key inside a given entry takes ResourceThreshold's own default
      {R"({"disk": {"sustained_secs": 30}})", with([](auto& c) { c.disk = {80.0, 30}; }), kAllForms},
      {R"({"cpu": [90]})", with([](auto& c) { c.cpu = {90.0, 60}; }), kJsonForms},
      {R"({"memory": {"threshold_percentage": 95}})", with([](auto& c) { c.memory = {95.0, 60}; }), kAllForms},
      {R"({"cpu": {"threshold_percentage": 100.5}, "check_interval": 0})",
       with([](auto& c) {
         c.cpu = {100.5, 60};
         c.check_interval = 0;
       }),
       kAllForms},
      {"[[70, 1], [71, 2], [72, 3], 4]",
       with([](auto& c) {
         // Sequences nest: the outer one fills cpu, memory, disk and check_interval in turn, and
         // each inner pair is percentage then seconds. Whole numbers are accepted for the
         // percentage.
         c.cpu = {70, 1};
         c.memory = {71, 2};
         c.disk = {72, 3};
         c.check_interval = 4;
       }),
       kJsonForms},
      {"[]", base, kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) EXPECT_EQ(read_ok<ResourceThresholdConfig>(f, c.doc), c.want) << form_name(f) << ": " << c.doc;
  }
  EXPECT_EQ(base.disk, (ResourceThreshold{101.0, 60}));
  // The rule that YAML sequences are not records also holds for a record nested inside a map.
  expect_error<ResourceThresholdConfig>(Form::yaml, "cpu: [90]\n", "invalid type: sequence, expected struct ResourceThreshold");
  expect_error<ResourceThresholdConfig>(Form::json_text, R"({"cpu": {"threshold_percentage": "80"}})", "expected f64");
}

TEST(ResourceThresholdRead, DisabledAboveOneHundredPercent) {
  // The comparison is strict: exactly 100 is still an active threshold, and anything above it
  // switches the threshold off. The default disk value of 101.0 relies on this.
  EXPECT_FALSE((ResourceThreshold{100.0, 60}).disabled());
  EXPECT_TRUE((ResourceThreshold{100.5, 60}).disabled());
  EXPECT_TRUE(ResourceThresholdConfig{}.disk.disabled());
  EXPECT_FALSE(ResourceThresholdConfig{}.cpu.disabled());
}

// ---- hot reload ----

TEST(HotReloadConfigRead, DefaultsAndForms) {
  struct Case {
    std::string doc;
    HotReloadConfig want;
    std::vector<Form> forms;
  };
  // Expected values are in the order enabled, poll_interval_ms, debounce_ms, which is also the
  // order of the sequence form and of the written keys. An unknown key is skipped with its whole
  // nested value, and reading goes on after it.
  const std::vector<Case> cases = {
      {"{}", {true, 5000, 1000}, kAllForms},
      {R"({"enabled": false})", {false, 5000, 1000}, kAllForms},
      {R"({"enabled": false, "unknown": {"a": [1]}, "debounce_ms": 0})", {false, 5000, 0}, kAllForms},
      {"[false]", {false, 5000, 1000}, kJsonForms},
      {"[true, 1, 2]", {true, 1, 2}, kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) EXPECT_EQ(read_ok<HotReloadConfig>(f, c.doc), c.want) << form_name(f) << ": " << c.doc;
  }
  expect_error<HotReloadConfig>(Form::yaml, "- false\n", "invalid type: sequence, expected struct HotReloadConfig");
  expect_error<HotReloadConfig>(Form::json_value, "[true, 1, 2, 3]", "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(serde::to_json(HotReloadConfig{}), R"({"enabled":true,"poll_interval_ms":5000,"debounce_ms":1000})");
  EXPECT_EQ(serde::to_yaml(HotReloadConfig{}), "enabled: true\npoll_interval_ms: 5000\ndebounce_ms: 1000\n");
}

// ---- zero values and the accessors that keep them from timers and channels ----

TEST(EffectiveValues, ZeroIsRaisedOtherValuesPass) {
  // Zero is raised to 1 for the byte bounds as well as for the counts. The second object has a
  // different number in each field, so an accessor that returned its neighbour's value would be
  // caught.
  ChannelBufferConfig zero_cb{0, 0, 0, 0, 0};
  EXPECT_EQ(zero_cb.effective_orchestrator_capacity(), 1u);
  EXPECT_EQ(zero_cb.effective_shipper_capacity(), 1u);
  EXPECT_EQ(zero_cb.effective_router_max_in_flight_routes(), 1u);
  EXPECT_EQ(zero_cb.effective_orchestrator_capacity_bytes(), 1u);
  EXPECT_EQ(zero_cb.effective_shipper_capacity_bytes(), 1u);
  ChannelBufferConfig cb{7, 100000, 4, 9, 10};
  EXPECT_EQ(cb.effective_orchestrator_capacity(), 7u);
  EXPECT_EQ(cb.effective_shipper_capacity(), 100000u);
  EXPECT_EQ(cb.effective_router_max_in_flight_routes(), 4u);
  EXPECT_EQ(cb.effective_orchestrator_capacity_bytes(), 9u);
  EXPECT_EQ(cb.effective_shipper_capacity_bytes(), 10u);

  struct IntervalCase {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing. Each builds a
    // config with the given value in one field and returns what the accessor makes of it.
    uint64_t (*effective)(uint64_t);
    uint64_t floor;
  };
  const std::vector<IntervalCase> intervals = {
      {"hot_reload.poll_interval_ms",
       [](uint64_t v) { return HotReloadConfig{true, v, 1000}.effective_poll_interval_ms(); },
       HotReloadConfig::kMinPollIntervalMs},
      {"hot_reload.debounce_ms", [](uint64_t v) { return HotReloadConfig{true, 5000, v}.effective_debounce_ms(); },
       HotReloadConfig::kMinDebounceMs},
      {"resources_threshold.check_interval",
       [](uint64_t v) {
         ResourceThresholdConfig c;
         c.check_interval = v;
         return c.effective_check_interval_secs();
       },
       ResourceThresholdConfig::kMinCheckIntervalSecs},
      {"flush_interval_secs", [](uint64_t v) { return DeliveryPolicy{1, 1, v}.effective_flush_interval_secs(); },
       DeliveryPolicy::kMinFlushIntervalSecs},
      {"batch_interval",
       [](uint64_t v) {
         RateLimitConfig r;
         r.batch_interval = v;
         return r.effective_batch_interval_ms();
       },
       RateLimitConfig::kMinBatchIntervalMs},
      {"batch_size",
       [](uint64_t v) {
         RateLimitConfig r;
         r.batch_size = v;
         return r.effective_batch_size();
       },
       1},
  };
  // Three inputs per accessor: zero must give the floor, one above the floor must pass unchanged,
  // and the largest 64-bit value must pass without wrapping.
  for (const auto& c : intervals) {
    // Without this check a floor of 0 would satisfy the next line while still letting zero
    // through.
    EXPECT_GE(c.floor, 1u) << c.what;
    EXPECT_EQ(c.effective(0), c.floor) << c.what;
    EXPECT_EQ(c.effective(c.floor + 1), c.floor + 1) << c.what;
    EXPECT_EQ(c.effective(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max()) << c.what;
  }
  EXPECT_EQ(HotReloadConfig{}.effective_poll_interval_ms(), 5000u);
  EXPECT_EQ(ResourceThresholdConfig{}.effective_check_interval_secs(), 10u);
  // A zero read from a file is kept as written; only the accessors raise it.
  auto read_zero = read_ok<HotReloadConfig>(Form::yaml, "poll_interval_ms: 0\n");
  // Raising the value while reading would change the setting when the config is written out again.
  EXPECT_EQ(read_zero.poll_interval_ms, 0u);
  EXPECT_EQ(read_zero.effective_poll_interval_ms(), HotReloadConfig::kMinPollIntervalMs);
}

// ---- round trips of every section ----

TEST(SectionsWrite, RoundTrip) {
  LogConfig l;
  l.error_file.reset();
  l.level = "trace";
  // The backslashes and quotes make both writers escape the text, and the readers have to undo it.
  l.dir = "C:\\logs \"quoted\"";
  l.file = "null";  // a text that would read as null unquoted
  l.max_size_mb = 0;
  expect_round_trip(LogConfig{});
  expect_round_trip(l);
  // These are the largest 32-bit and 64-bit unsigned values. The second fits neither a signed
  // 64-bit integer nor a double exactly, so it comes back intact only if it stays unsigned all the
  // way.
  expect_round_trip(DeliveryPolicy{0, 4294967295u, 18446744073709551615ull});
  expect_round_trip(ChannelBufferConfig{});
  expect_round_trip(ChannelBufferConfig{0, 1, 18446744073709551615ull});
  expect_round_trip(RateLimitConfig{});
  expect_round_trip(ResourceThresholdConfig{});
  ResourceThresholdConfig r;
  // 0.1 has no exact binary form, so enough digits must be written to read back the same double.
  // 100.0 is a whole number in a floating-point field, and -3.5 shows that negative percentages
  // are kept as given.
  r.cpu = {0.1, 0};
  r.memory = {100.0, 1};
  r.disk = {-3.5, 2};
  expect_round_trip(r);
  expect_round_trip(ResourceThreshold{42.0, 7});
  expect_round_trip(HotReloadConfig{});
  expect_round_trip(HotReloadConfig{false, 0, 0});
  expect_round_trip(RsyslogServerConfig{});
  expect_round_trip(SnmpServerConfig{});
  expect_round_trip(ProxyServerConfig{});
  expect_round_trip(MqttServerConfig{});
  expect_round_trip(GrpcServerConfig{});
  EXPECT_EQ(serde::to_json(l), R"({"level":"trace","dir":"C:\\logs \"quoted\"","file":"null","error_file":null,)"
                               R"("max_size_mb":0})");
}

TEST(ServerSections, ExpectedTypeNames) {
  // These texts end up in error messages after "expected", as the last check here shows, so
  // renaming a record changes what users read.
  EXPECT_EQ(serde::Codec<RsyslogServerConfig>::expecting(), "struct RsyslogServerConfig");
  EXPECT_EQ(serde::Codec<SnmpServerConfig>::expecting(), "struct SnmpServerConfig");
  EXPECT_EQ(serde::Codec<ProxyServerConfig>::expecting(), "struct ProxyServerConfig");
  EXPECT_EQ(serde::Codec<MqttServerConfig>::expecting(), "struct MqttServerConfig");
  EXPECT_EQ(serde::Codec<GrpcServerConfig>::expecting(), "struct GrpcServerConfig");
  expect_error<RsyslogServerConfig>(Form::json_text, "5", "invalid type: integer `5`, expected struct RsyslogServerConfig");
}

}  // namespace
}  // namespace qf::config
