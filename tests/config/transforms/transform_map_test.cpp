// The transforms map and its entries: kind tags, the common keys, the rules
// every kind shares for reading and writing, and the debug text.

#include "config/transforms/transform_config.hpp"

#include "config/read_forms.hpp"
#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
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

const char* const kAllTags = "one of `filter`, `route`, `throttle`, `reduce`, `dedupe`, `remap`, `ingestion_rule`";

// Reads the map {"t": entry} and returns its one entry.
TransformType entry(Form f, const std::string& doc) {
  TransformConfig m = read_ok<TransformConfig>(f, R"({"t": )" + doc + "}");
  EXPECT_EQ(m.size(), 1u) << doc;
  return m.empty() ? TransformType{} : m.entries.begin()->second;
}

struct ErrorCase {
  std::string doc;  // one entry, read as {"t": doc}
  std::string message;
  std::vector<Form> forms;
};

void run_entry_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<TransformConfig>(f, R"({"t": )" + c.doc + "}", c.message);
    }
  }
}

TEST(TransformEntryRead, EveryTagSelectsItsKind) {
  const std::vector<std::pair<std::string, size_t>> kinds = {
      {R"({"type": "filter", "condition": "true"})", 0},
      {R"({"type": "route", "routes": {}})", 1},
      {R"({"type": "throttle", "threshold": 1, "window_ms": 1})", 2},
      {R"({"type": "reduce", "condition": "true"})", 3},
      {R"({"type": "dedupe"})", 4},
      {R"({"type": "remap"})", 5},
      {R"({"type": "ingestion_rule", "conditions": []})", 6},
      // The tag may stand anywhere in the entry.
      {R"({"condition": "true", "inputs": ["a"], "type": "filter"})", 0},
  };
  const std::vector<std::string> tags = {"filter", "route", "throttle", "reduce", "dedupe", "remap", "ingestion_rule"};
  for (const auto& [doc, index] : kinds) {
    for (Form f : kAllForms) {
      TransformType t = entry(f, doc);
      EXPECT_EQ(t.index(), index) << form_name(f) << ": " << doc;
      EXPECT_EQ(t.type_tag(), tags[index]);
      EXPECT_EQ(serde::to_value(t).at("type").as_string(), tags[index]);
    }
  }
}

TEST(TransformEntryRead, ShapeAndTagErrors) {
  run_entry_errors({
      {"5", "invalid type: integer `5`, expected internally tagged enum TransformType", kAllForms},
      {R"("filter")", "invalid type: string \"filter\", expected internally tagged enum TransformType", kAllForms},
      // Without a tag nothing else is looked at, even when a kind's keys are all there.
      {R"({"condition": "true", "inputs": []})", "missing field `type`", kAllForms},
      {R"({"type": "Filter", "condition": "x"})", std::string("unknown variant `Filter`, expected ") + kAllTags,
       kAllForms},
      {R"({"type": "filter ", "condition": "x"})", std::string("unknown variant `filter `, expected ") + kAllTags,
       kAllForms},
      {R"({"type": "forwarder_filter"})", "unknown variant `forwarder_filter`", kAllForms},
      {R"({"type": "filter", "type": "filter", "condition": "x"})", "duplicate field `type`", kTextForms},
      {R"({"type": 1})", "invalid type: integer `1`, expected variant identifier", kJsonForms},
      // Kind records share their map with the common keys: no sequence form.
      {R"(["filter", ["x"]])", "invalid type: sequence, expected struct FilterTransformConfig", kJsonForms},
  });
  expect_error<TransformConfig>(Form::yaml, "t: !filter {condition: x}\n",
                                "untagged and internally tagged enums do not support enum input");
  expect_error<TransformConfig>(Form::json_text, "[]", "invalid length 0, expected tuple struct TransformConfig");
  expect_error<TransformConfig>(Form::json_text, "5", "invalid type: integer `5`, expected tuple struct TransformConfig");
}

TEST(TransformEntryRead, CommonKeyErrors) {
  const std::string f = R"("type": "filter", "condition": "x", )";
  run_entry_errors({
      {"{" + f + R"("inputs": "a"})", "invalid type: string \"a\", expected a sequence", kAllForms},
      {"{" + f + R"("inputs": [1]})", "invalid type: integer `1`, expected a string", kJsonForms},
      {"{" + f + R"("inputs": [], "inputs": []})", "duplicate field `inputs`", kTextForms},
      {"{" + f + R"("enabled": "yes"})", "invalid type: string \"yes\", expected a boolean", kAllForms},
      {"{" + f + R"("enabled": null})", "invalid type: null, expected a boolean", kJsonForms},
      {"{" + f + R"("enabled": true, "enabled": true})", "duplicate field `enabled`", kTextForms},
      {"{" + f + R"("identifier": 5})", "invalid type: integer `5`, expected a string", kJsonForms},
      {"{" + f + R"("identifier": "a", "identifier": "b"})", "duplicate field `identifier`", kTextForms},
      {"{" + f + R"("condition": "y"})", "duplicate field `condition`", kTextForms},
      // The kind's own missing keys are reported before the common keys are read.
      {R"({"type": "filter", "inputs": [], "inputs": []})", "missing field `condition`", kTextForms},
  });
  expect_error<TransformConfig>(Form::yaml, "t:\n  type: filter\n  condition: x\n  enabled: yes\n",
                                "invalid type: string \"yes\", expected a boolean");
}

TEST(TransformEntryRead, CommonKeysTriState) {
  using Inputs = std::optional<std::vector<std::string>>;
  struct Case {
    std::string keys;  // after the filter's own keys
    std::string identifier;
    Inputs inputs;
    bool enabled;
    std::vector<Form> forms;
  };
  const std::vector<Case> cases = {
      {"", "", std::nullopt, true, kAllForms},
      {R"(, "inputs": null)", "", std::nullopt, true, kAllForms},
      {R"(, "inputs": [])", "", Inputs(std::vector<std::string>{}), true, kAllForms},
      {R"(, "inputs": ["a", "a", "*"])", "", Inputs(std::vector<std::string>{"a", "a", "*"}), true, kAllForms},
      {R"(, "enabled": false, "identifier": "other")", "other", std::nullopt, false, kAllForms},
      {R"(, "identifier": "")", "", std::nullopt, true, kAllForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      TransformType t = entry(f, R"({"type": "filter", "condition": "x")" + c.keys + "}");
      EXPECT_EQ(t.common().identifier, c.identifier) << form_name(f) << c.keys;
      EXPECT_EQ(t.common().inputs, c.inputs) << form_name(f) << c.keys;
      EXPECT_EQ(t.common().enabled, c.enabled) << form_name(f) << c.keys;
    }
  }
  // YAML's empty value and null words are absent lists; a number is an identifier's text.
  for (const std::string v : {"", "~", "null", "NULL"}) {
    auto m = read_ok<TransformConfig>(Form::yaml, "t:\n  type: filter\n  condition: x\n  inputs: " + v + "\n");
    EXPECT_FALSE(m.find("t")->common().inputs) << v;
  }
  auto m = read_ok<TransformConfig>(Form::yaml, "t:\n  type: filter\n  condition: x\n  inputs:\n  - 2024\n  identifier: 7\n");
  EXPECT_EQ(m.find("t")->common().inputs, Inputs(std::vector<std::string>{"2024"}));
  EXPECT_EQ(m.find("t")->common().identifier, "7");
}

TEST(TransformEntryRead, ForeignKeysAreIgnoredAndNotWritten) {
  for (Form f : kAllForms) {
    // A route key, a misspelling and a key of the dedupe kind on a filter.
    TransformType t = entry(f, R"({"type": "filter", "condition": "x", "routes": {"a": "b"}, "enabeld": false,
                                   "window": {"window_ms": 1}})");
    ASSERT_TRUE(std::holds_alternative<FilterTransformConfig>(t)) << form_name(f);
    EXPECT_TRUE(t.common().enabled);
    EXPECT_EQ(serde::to_json(t), R"({"type":"filter","inputs":null,"enabled":true,"condition":"x"})");
  }
}

TEST(TransformMapRead, EmptyAndAbsentMaps) {
  for (Form f : kAllForms) EXPECT_TRUE(read_ok<TransformConfig>(f, "{}").empty()) << form_name(f);
  EXPECT_TRUE(read_ok<TransformConfig>(Form::yaml, "").empty());
  expect_error<TransformConfig>(Form::yaml, "~", "invalid type: unit value, expected tuple struct TransformConfig");
  expect_error<TransformConfig>(Form::json_text, "null", "invalid type: null, expected tuple struct TransformConfig");
  EXPECT_EQ(serde::to_json(TransformConfig{}), "{}");
  EXPECT_EQ(serde::to_yaml(TransformConfig{}), "{}\n");
}

TEST(TransformMapWrite, IdentifierIsNeverWrittenAndKeysAreTheIdentity) {
  const std::string a = R"({"t": {"type": "throttle", "identifier": "first", "threshold": 1, "window_ms": 2}})";
  const std::string b = R"({"t": {"type": "throttle", "identifier": "second", "threshold": 1, "window_ms": 2}})";
  for (Form f : kAllForms) {
    auto x = read_ok<TransformConfig>(f, a);
    auto y = read_ok<TransformConfig>(f, b);
    EXPECT_FALSE(x == y);  // the records differ...
    EXPECT_EQ(serde::to_json(x), serde::to_json(y));  // ...their written forms do not
    EXPECT_EQ(serde::to_yaml(x), serde::to_yaml(y));
    EXPECT_EQ(serde::to_value(x), serde::to_value(y));
    EXPECT_EQ(serde::to_json(x).find("identifier"), std::string::npos);
    ASSERT_NE(x.find("t"), nullptr);
    EXPECT_EQ(x.find("t")->common().identifier, "first");
  }
}

TEST(TransformMapWrite, InputsAndEnabledAreAlwaysWritten) {
  struct Case {
    std::string keys;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"", R"("inputs":null,"enabled":true)"},
      {R"(, "inputs": [])", R"("inputs":[],"enabled":true)"},
      {R"(, "inputs": ["s", "r"], "enabled": false)", R"("inputs":["s","r"],"enabled":false)"},
  };
  for (const auto& c : cases) {
    for (Form f : kAllForms) {
      TransformType t = entry(f, R"({"type": "remap")" + c.keys + "}");
      EXPECT_EQ(serde::to_json(t),
                R"({"type":"remap",)" + c.written + R"(,"drop_on_abort":true,"drop_on_error":false})")
          << form_name(f);
    }
  }
  // YAML writes the same content: absent as null, empty as [].
  TransformConfig m;
  m.entries["a"] = RemapTransformConfig{};
  RemapTransformConfig empty_inputs;
  empty_inputs.common.inputs.emplace();
  m.entries["b"] = empty_inputs;
  EXPECT_EQ(serde::to_yaml(m),
            "a:\n  type: remap\n  inputs: null\n  enabled: true\n  drop_on_abort: true\n  drop_on_error: false\n"
            "b:\n  type: remap\n  inputs: []\n  enabled: true\n  drop_on_abort: true\n  drop_on_error: false\n");
}

// One entry of every kind with every key set, and with only what is required.
TransformConfig rich_transforms() {
  TransformConfig m;
  CommonTransformConfig common;
  common.identifier = "ignored";
  common.inputs = std::vector<std::string>{"syslog", "r1"};
  common.enabled = false;

  FilterTransformConfig filter;
  filter.common = common;
  filter.condition = R"(.severity == "high" && contains(string!(.message), "it's"))";
  m.entries["filter"] = filter;

  RouteTransformConfig route;
  route.routes = {{"r1", ".a == 1"}, {"r2", "true"}, {"with \"quotes\"", "false"}};
  m.entries["route"] = route;

  ThrottleTransformConfig throttle;
  throttle.common = common;
  throttle.threshold = std::numeric_limits<uint64_t>::max();
  throttle.window_ms = 0;
  throttle.key_field = "{{ ip }}";
  throttle.exclude = ".level == \"debug\"";
  m.entries["throttle"] = throttle;

  ReduceTransformConfig reduce;
  reduce.condition = "ends_with(string!(.message), \"END\")";
  reduce.group_by = ".host";
  reduce.time = 0;
  reduce.merge_strategies = {{"message", MergeStrategy::concat_newline}, {"count", MergeStrategy::sum},
                             {"tags", MergeStrategy::flat_unique}, {"last", MergeStrategy::last}};
  m.entries["reduce"] = reduce;

  DedupeTransformConfig dedupe;
  dedupe.fields.match = std::vector<std::string>{"raw", "host"};
  dedupe.fields.ignore = std::vector<std::string>{};
  dedupe.window.window_ms = 1;
  dedupe.window.refresh_on_drop = true;
  m.entries["dedupe"] = dedupe;
  DedupeTransformConfig dedupe_none;
  dedupe_none.fields = DedupeFieldsConfig{};
  m.entries["dedupe_none"] = dedupe_none;

  RemapTransformConfig remap;
  remap.source = ".a = 1\n.b = \"x\"\n";
  remap.file = "/etc/q/a.vrl";
  remap.files = std::vector<std::string>{"b.vrl", "c.vrl"};
  remap.drop_on_abort = false;
  remap.drop_on_error = true;
  m.entries["remap"] = remap;
  m.entries["remap_min"] = RemapTransformConfig{};

  IngestionRuleTransformConfig rule;
  rule.common = common;
  rule.conditions = {FieldCondition{"host", "a'b", FieldOperator::eq, std::nullopt},
                     FieldCondition{"log.level", std::nullopt, FieldOperator::regex, "^(warn|error)$"},
                     FieldCondition{"n", "2.5", FieldOperator::gt, std::nullopt}};
  rule.match_logic = MatchLogic::all;
  rule.alert = AlertConfig{"rule-1", "high", "Title", ThrottleWindow{"1m", "host"}};
  m.entries["rule"] = rule;
  IngestionRuleTransformConfig rule_min;
  rule_min.alert = AlertConfig{"r", std::nullopt, std::nullopt, std::nullopt};
  m.entries["rule_min"] = rule_min;
  return m;
}

TEST(TransformMapWrite, RoundTripsInEveryForm) {
  TransformConfig m = rich_transforms();
  // `identifier` is not written, so compare against the map without it.
  for (auto& [key, t] : m.entries) t.common().identifier.clear();
  expect_round_trip(m);
  // The JSON value and the JSON text carry the same content; YAML reads back the same map.
  EXPECT_EQ(serde::to_value(m), boost::json::parse(serde::to_json(m)));
  auto from_yaml = serde::from_yaml<TransformConfig>(serde::to_yaml(m));
  ASSERT_TRUE(from_yaml.ok());
  EXPECT_EQ(serde::to_value(*from_yaml), serde::to_value(m));
}

TEST(TransformMapWrite, KeysOfEveryKindInWrittenOrder) {
  const TransformConfig m = rich_transforms();
  const std::vector<std::pair<std::string, std::vector<std::string>>> orders = {
      {"filter", {"type", "inputs", "enabled", "condition"}},
      {"route", {"type", "inputs", "enabled", "routes"}},
      {"throttle", {"type", "inputs", "enabled", "threshold", "window_ms", "key_field", "exclude"}},
      {"reduce", {"type", "inputs", "enabled", "condition", "group_by", "time", "merge_strategies"}},
      {"dedupe", {"type", "inputs", "enabled", "fields", "window"}},
      {"remap", {"type", "inputs", "enabled", "source", "file", "files", "drop_on_abort", "drop_on_error"}},
      {"remap_min", {"type", "inputs", "enabled", "drop_on_abort", "drop_on_error"}},
      {"rule", {"type", "inputs", "enabled", "conditions", "match_logic", "alert"}},
  };
  const boost::json::object v = serde::to_value(m).as_object();
  for (const auto& [key, want] : orders) {
    std::vector<std::string> got;
    for (const auto& kv : v.at(key).as_object()) got.emplace_back(kv.key());
    EXPECT_EQ(got, want) << key;
  }
}

TEST(TransformDebugText, ShowsEveryFieldWithTheKindName) {
  TransformConfig m;
  FilterTransformConfig f;
  f.common.identifier = "id";
  f.common.inputs = std::vector<std::string>{"a"};
  f.condition = R"(.x == "y")";
  m.entries["t"] = f;
  EXPECT_EQ(serde::debug_text(m),
            R"(TransformConfig({"t": Filter(FilterTransformConfig { common: CommonTransformConfig { )"
            R"(identifier: "id", inputs: Some(["a"]), enabled: true }, condition: ".x == \"y\"" })}))");

  IngestionRuleTransformConfig rule;
  rule.conditions = {FieldCondition{"host", std::nullopt, FieldOperator::regex, "a+"}};
  rule.alert = AlertConfig{"r", "high", std::nullopt, ThrottleWindow{"1m", std::nullopt}};
  EXPECT_EQ(serde::debug_text(TransformType(rule)),
            R"(IngestionRule(IngestionRuleTransformConfig { common: CommonTransformConfig { identifier: "", )"
            R"(inputs: None, enabled: true }, conditions: [FieldCondition { field: "host", value: None, )"
            R"(operator: Regex, pattern: Some("a+") }], match_logic: Any, alert: Some(AlertConfig { )"
            R"(rule_id: "r", severity: Some("high"), title: None, throttle: Some(ThrottleWindow { )"
            R"(window: "1m", group_by: None }) }) }))");

  ReduceTransformConfig reduce;
  reduce.merge_strategies = {{"m", MergeStrategy::concat_newline}};
  EXPECT_THAT(serde::debug_text(TransformType(reduce)),
              ::testing::HasSubstr(R"(time: None, merge_strategies: {"m": ConcatNewline} }))"));
}

TEST(TransformTypeAccess, CommonKeysOfEveryKind) {
  TransformConfig m = rich_transforms();
  for (auto& [key, t] : m.entries) {
    t.common().enabled = true;
    t.common().inputs = std::vector<std::string>{key};
  }
  for (const auto& [key, t] : m) {
    EXPECT_TRUE(t.common().enabled) << key;
    EXPECT_EQ(t.common().inputs, std::optional<std::vector<std::string>>(std::vector<std::string>{key}));
  }
}

}  // namespace
}  // namespace qf::config
