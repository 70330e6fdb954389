// The keys of each transform kind: required keys and the order they are
// reported in, defaults, nested records in map and sequence form, and the
// enumerations read by name or position.

#include "config/transforms/transform_config.hpp"

#include "config/read_forms.hpp"
#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"

#include <gtest/gtest.h>

namespace qf::config {
namespace {

using testing::expect_error;
using testing::Form;
using testing::form_name;
using testing::kAllForms;
using testing::kJsonForms;
using testing::kTextForms;
using testing::kYamlOnly;
using testing::read_ok;

// Wraps doc as the value of the single key "t", reads the map through the given form and returns
// the entry as K. The text must be one complete JSON object, because it is pasted in unescaped:
// {"type": "remap"} becomes {"t": {"type": "remap"}}. A wrong kind is recorded as a non-fatal
// failure, since the fatal gtest macros cannot be used in a function that returns a value.
template <typename K>
K kind(Form f, const std::string& doc) {
  TransformConfig m = read_ok<TransformConfig>(f, R"({"t": )" + doc + "}");
  const TransformType* t = m.find("t");
  // The null test has to come first, because holds_alternative dereferences the pointer.
  if (!t || !std::holds_alternative<K>(*t)) {
    ADD_FAILURE() << form_name(f) << ": " << doc << " did not read as the expected kind";
    // The caller carries on with a default-built K, so one wrong entry can be followed by more
    // failures from the same loop pass. K must be default constructible for this.
    return K{};
  }
  // Returned as a copy, because t points into the local map m and would dangle after the return.
  return std::get<K>(*t);
}

// One document that must be refused, with the error it must give.
struct ErrorCase {
  std::string doc;  // one entry
  std::string message;
  // The forms in which the message is expected. Repeated keys are tried only in kTextForms, and
  // bare scalars where a string is wanted only in kJsonForms.
  std::vector<Form> forms;
};

// Runs each case once per listed form, wrapping the entry under "t" just as kind() does. A case
// with an empty form list would check nothing.
void run_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      // The trace lasts until the end of this loop pass, so a failure raised inside expect_error
      // still names the form and the document.
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<TransformConfig>(f, R"({"t": )" + c.doc + "}", c.message);
    }
  }
}

// Each document leaves out one key that has no default, at the top level or inside a nested
// record. Throttle has two such keys: with neither given, threshold is the one reported, and once
// threshold is present, even as 0, the report moves on to window_ms. Nested records follow the
// same rule, so an alert without rule_id fails although alert itself is optional.
TEST(TransformKindRead, RequiredKeysInTheOrderTheyAreReported) {
  run_errors({
      {R"({"type": "filter"})", "missing field `condition`", kAllForms},
      {R"({"type": "route"})", "missing field `routes`", kAllForms},
      {R"({"type": "reduce", "group_by": ".a"})", "missing field `condition`", kAllForms},
      {R"({"type": "throttle"})", "missing field `threshold`", kAllForms},
      {R"({"type": "throttle", "threshold": 0})", "missing field `window_ms`", kAllForms},
      {R"({"type": "ingestion_rule", "alert": {"rule_id": "r"}})", "missing field `conditions`", kAllForms},
      {R"({"type": "ingestion_rule", "conditions": [{"value": "v"}]})", "missing field `field`", kAllForms},
      {R"({"type": "ingestion_rule", "conditions": [], "alert": {"severity": "x"}})", "missing field `rule_id`",
       kAllForms},
      {R"({"type": "ingestion_rule", "conditions": [], "alert": {"rule_id": "r", "throttle": {"group_by": "h"}}})",
       "missing field `window`", kAllForms},
      // Keys of other kinds do not stand in for the kind's own.
      {R"({"type": "reduce", "routes": {}, "window_ms": 1})", "missing field `condition`", kAllForms},
  });
}

// Present keys with unusable values. For the numeric keys the wording depends on the fault: -1 is
// an integer out of range and gives "invalid value", while 1.5 or the text "5" is the wrong kind
// of value and gives "invalid type". No text is converted to a number or a boolean. The expected
// part also differs by key, usize for threshold and u64 for the millisecond keys.
TEST(TransformKindRead, ValueErrors) {
  run_errors({
      {R"({"type": "filter", "condition": 1})", "invalid type: integer `1`, expected a string", kJsonForms},
      {R"({"type": "route", "routes": []})", "invalid type: sequence, expected a map", kAllForms},
      {R"({"type": "route", "routes": {"a": null}})", "invalid type: null, expected a string", kJsonForms},
      {R"({"type": "route", "routes": {}, "routes": {}})", "duplicate field `routes`", kTextForms},
      {R"({"type": "throttle", "threshold": -1, "window_ms": 1})", "invalid value: integer `-1`, expected usize",
       kAllForms},
      {R"({"type": "throttle", "threshold": 1, "window_ms": 1.5})",
       "invalid type: floating point `1.5`, expected u64", kAllForms},
      {R"({"type": "throttle", "threshold": "5", "window_ms": 1})", "invalid type: string \"5\", expected usize",
       kAllForms},
      {R"({"type": "reduce", "condition": "c", "time": -5})", "invalid value: integer `-5`, expected u64", kAllForms},
      {R"({"type": "remap", "file": 5})", "invalid type: integer `5`, expected path string", kJsonForms},
      {R"({"type": "remap", "files": [true]})", "invalid type: boolean `true`, expected path string", kJsonForms},
      {R"({"type": "remap", "drop_on_error": "no"})", "invalid type: string \"no\", expected a boolean", kAllForms},
      {R"({"type": "dedupe", "window": {"window_ms": "60s"}})", "invalid type: string \"60s\", expected u64",
       kAllForms},
      {R"({"type": "dedupe", "fields": {"match": "raw"}})", "invalid type: string \"raw\", expected a sequence",
       kAllForms},
      {R"({"type": "dedupe", "fields": {"match": [], "match": []}})", "duplicate field `match`", kTextForms},
      {R"({"type": "dedupe", "fields": 5})", "invalid type: integer `5`, expected struct DedupeFieldsConfig",
       kAllForms},
      {R"({"type": "ingestion_rule", "conditions": {}})", "invalid type: map, expected a sequence", kAllForms},
      {R"({"type": "ingestion_rule", "conditions": [{"field": "a", "field": "b"}]})", "duplicate field `field`",
       kTextForms},
      {R"({"type": "ingestion_rule", "conditions": ["host"]})",
       "invalid type: string \"host\", expected struct FieldCondition", kAllForms},
  });
}

// Checks the three kinds in every form, then a few cases that can only be written as YAML. An
// empty routes map is accepted, although leaving routes out is an error.
TEST(FilterRouteRemapRead, ValuesAndDefaults) {
  for (Form f : kAllForms) {
    SCOPED_TRACE(form_name(f));
    EXPECT_EQ(kind<FilterTransformConfig>(f, R"({"type": "filter", "condition": ".a == \"b\""})").condition,
              ".a == \"b\"");
    auto route = kind<RouteTransformConfig>(f, R"({"type": "route", "routes": {"x": ".a > 1", "y": "true"}})");
    EXPECT_EQ(route.routes, (std::map<std::string, std::string>{{"x", ".a > 1"}, {"y", "true"}}));
    EXPECT_TRUE(kind<RouteTransformConfig>(f, R"({"type": "route", "routes": {}})").routes.empty());

    // Remap has no required key besides its type, so the bare entry must equal defaults() in full.
    // The lines after it pin what those defaults are, so that a change to defaults() cannot pass
    // unnoticed.
    auto remap = kind<RemapTransformConfig>(f, R"({"type": "remap"})");
    EXPECT_EQ(remap, RemapTransformConfig::defaults());
    EXPECT_TRUE(remap.drop_on_abort);
    EXPECT_FALSE(remap.drop_on_error);
    // An optional counts as true when it holds a value, so this passes only if all three are
    // empty.
    EXPECT_FALSE(remap.source || remap.file || remap.files);
    // An explicit null reads the same as a key that is left out.
    EXPECT_EQ(kind<RemapTransformConfig>(f, R"({"type": "remap", "source": null, "files": null})"), remap);

    // Each key gets a value other than its default, with both flags flipped, so a key that was
    // ignored on reading would show up below.
    auto all = kind<RemapTransformConfig>(
        f, R"({"type": "remap", "source": ".a = 1", "file": "a.vrl", "files": ["b.vrl"], "drop_on_abort": false,
              "drop_on_error": true})");
    EXPECT_EQ(all.source, std::optional<std::string>(".a = 1"));
    EXPECT_EQ(all.file, std::optional<std::string>("a.vrl"));
    EXPECT_EQ(all.files, std::optional<std::vector<std::string>>(std::vector<std::string>{"b.vrl"}));
    EXPECT_FALSE(all.drop_on_abort);
    EXPECT_TRUE(all.drop_on_error);
    // Pins the written key order: type, then the common keys, then the kind's own. The document
    // gives neither inputs nor enabled, so they appear with their defaults, null and true.
    EXPECT_EQ(serde::to_json(TransformType(all)),
              R"({"type":"remap","inputs":null,"enabled":true,"source":".a = 1","file":"a.vrl","files":["b.vrl"],)"
              R"("drop_on_abort":false,"drop_on_error":true})");
  }
  // YAML: inside an entry an empty value is no map (it is only for optional keys); a
  // block program keeps its lines.
  expect_error<TransformConfig>(Form::yaml, "t: {type: route, routes: }", "invalid type: unit value, expected a map");
  expect_error<TransformConfig>(Form::yaml, "t: {type: dedupe, fields: }",
                                "invalid type: unit value, expected struct DedupeFieldsConfig");
  // The block's four-space indent is removed and its final line break is kept, which gives ".a =
  // 1\n.b = 2\n".
  auto m = read_ok<TransformConfig>(Form::yaml, "t:\n  type: remap\n  source: |\n    .a = 1\n    .b = 2\n");
  EXPECT_EQ(std::get<RemapTransformConfig>(*m.find("t")).source, std::optional<std::string>(".a = 1\n.b = 2\n"));
  // An empty routes map is still written, unlike an empty merge_strategies in a reduce entry,
  // which is left out.
  EXPECT_EQ(serde::to_json(TransformType(RouteTransformConfig{})),
            R"({"type":"route","inputs":null,"enabled":true,"routes":{}})");
}

// The default for match depends on which level is missing. Without fields it is ["raw"], but with
// fields given as {} or [] it is absent. The window record has no such split: 60000 and false fill
// the gaps whether the whole record or just one key is left out.
TEST(DedupeRead, DefaultsDependOnTheLevelLeftOut) {
  using Names = std::optional<std::vector<std::string>>;
  // Expected only where the fields key itself is missing.
  const Names raw = std::vector<std::string>{"raw"};
  // A document and the four values it must read as, across both nested records.
  struct Case {
    std::string doc;
    Names match;
    Names ignore;
    uint64_t window_ms;
    bool refresh;
    std::vector<Form> forms;
  };
  const std::vector<Case> cases = {
      {R"({"type": "dedupe"})", raw, std::nullopt, 60000, false, kAllForms},
      // A present `fields` without `match` has no match at all.
      {R"({"type": "dedupe", "fields": {}})", std::nullopt, std::nullopt, 60000, false, kAllForms},
      {R"({"type": "dedupe", "fields": {"ignore": ["ts"]}})", std::nullopt, Names(std::vector<std::string>{"ts"}),
       60000, false, kAllForms},
      // Both may be given; nothing makes them exclude each other.
      {R"({"type": "dedupe", "fields": {"match": [], "ignore": ["a"]}, "window": {"refresh_on_drop": true}})",
       Names(std::vector<std::string>{}), Names(std::vector<std::string>{"a"}), 60000, true, kAllForms},
      {R"({"type": "dedupe", "window": {"window_ms": 0}})", raw, std::nullopt, 0, false, kAllForms},
      // Sequence forms; every element may be left out.
      {R"({"type": "dedupe", "fields": [["host"]], "window": [60000, true]})", Names(std::vector<std::string>{"host"}),
       std::nullopt, 60000, true, kAllForms},
      {R"({"type": "dedupe", "fields": [], "window": []})", std::nullopt, std::nullopt, 60000, false, kAllForms},
      {R"({"type": "dedupe", "fields": [null, ["x"]], "window": [5]})", std::nullopt,
       Names(std::vector<std::string>{"x"}), 5, false, kAllForms},
  };
  // Every field is compared on every row, so a row that sets only the window also proves that
  // fields kept its own default.
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      auto d = kind<DedupeTransformConfig>(f, c.doc);
      EXPECT_EQ(d.fields.match, c.match) << form_name(f) << ": " << c.doc;
      EXPECT_EQ(d.fields.ignore, c.ignore) << form_name(f) << ": " << c.doc;
      EXPECT_EQ(d.window.window_ms, c.window_ms) << form_name(f) << ": " << c.doc;
      EXPECT_EQ(d.window.refresh_on_drop, c.refresh) << form_name(f) << ": " << c.doc;
    }
  }
  // A sequence may be shorter than the record but not longer. The third element is refused even
  // when it is null.
  run_errors({
      {R"({"type": "dedupe", "window": [1, true, 3]})", "invalid length 3, expected 2 elements in sequence",
       kAllForms},
      {R"({"type": "dedupe", "fields": [null, null, null]})", "invalid length 3, expected 2 elements in sequence",
       kAllForms},
  });
  // Written with both nested records in full.
  EXPECT_EQ(serde::to_json(TransformType(DedupeTransformConfig::defaults())),
            R"({"type":"dedupe","inputs":null,"enabled":true,"fields":{"match":["raw"],"ignore":null},)"
            R"("window":{"window_ms":60000,"refresh_on_drop":false}})");
  // Two different defaults are in play here. default_dedupe_fields() stands for a missing fields
  // key and has match ["raw"], while DedupeFieldsConfig::defaults() has no match. Merging them
  // would change what {"fields": {}} means.
  EXPECT_EQ(default_dedupe_fields(), DedupeTransformConfig::defaults().fields);
  EXPECT_FALSE(DedupeFieldsConfig::defaults().match);
}

// A reduce entry leaves unset optional keys out of its output instead of writing null. Null and an
// empty merge_strategies both count as unset, but a time of 0 is a set value and is written.
TEST(ReduceRead, OptionalKeysAreWrittenOnlyWhenSet) {
  struct Case {
    std::string doc;
    // Ends with the brace that closes the whole entry, since the test puts only the common opening
    // in front of it.
    std::string written;  // after the common keys
  };
  // The last row uses the largest 64-bit value, 2^64 - 1, to show that time keeps full precision.
  // It also gives the strategies as b then a, which are written as a then b, and the position 0,
  // which is written by its name, "array".
  const std::vector<Case> cases = {
      {R"({"type": "reduce", "condition": "c"})", R"("condition":"c"})"},
      {R"({"type": "reduce", "condition": "c", "group_by": null, "time": null, "merge_strategies": {}})",
       R"("condition":"c"})"},
      {R"({"type": "reduce", "condition": "c", "time": 0})", R"("condition":"c","time":0})"},
      {R"({"type": "reduce", "condition": "c", "group_by": ".h", "time": 18446744073709551615,
          "merge_strategies": {"b": "sum", "a": 0}})",
       R"("condition":"c","group_by":".h","time":18446744073709551615,"merge_strategies":{"a":"array","b":"sum"}})"},
  };
  for (const auto& c : cases) {
    for (Form f : kAllForms) {
      auto r = kind<ReduceTransformConfig>(f, c.doc);
      // Comparing the whole text also catches keys that should not have been written.
      EXPECT_EQ(serde::to_json(TransformType(r)), R"({"type":"reduce","inputs":null,"enabled":true,)" + c.written)
          << form_name(f) << ": " << c.doc;
    }
  }
  // With no time set there is no effective time at all. A set time is raised to at least 1, so 0
  // gives 1 and 250 stays 250.
  ReduceTransformConfig r;
  EXPECT_FALSE(r.effective_time_ms());
  r.time = 0;
  EXPECT_EQ(r.effective_time_ms(), std::optional<uint64_t>(1));  // never a zero timer
  r.time = 250;
  EXPECT_EQ(r.effective_time_ms(), std::optional<uint64_t>(250));
}

// Throttle writes its absent optional texts as null, where reduce leaves such keys out.
TEST(ThrottleRead, ZerosReadAndOptionalTextsAreWrittenAsNull) {
  for (Form f : kAllForms) {
    auto t = kind<ThrottleTransformConfig>(f, R"({"type": "throttle", "threshold": 0, "window_ms": 0})");
    // Zero is kept as read and written back as 0. Only effective_window_ms() raises it to 1, so
    // code that needs a usable window has to call that instead of reading the field.
    EXPECT_EQ(t.threshold, 0u);
    EXPECT_EQ(t.window_ms, 0u);
    EXPECT_EQ(t.effective_window_ms(), 1u);
    EXPECT_EQ(serde::to_json(TransformType(t)),
              R"({"type":"throttle","inputs":null,"enabled":true,"threshold":0,"window_ms":0,)"
              R"("key_field":null,"exclude":null})");
    // The largest threshold must survive in every form without rounding, and the braces in
    // key_field are kept as plain text.
    auto full = kind<ThrottleTransformConfig>(
        f, R"({"type": "throttle", "threshold": 18446744073709551615, "window_ms": 1000, "key_field": "{{ ip }}",
              "exclude": ".level == \"debug\""})");
    EXPECT_EQ(full.threshold, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(full.effective_window_ms(), 1000u);
    EXPECT_EQ(full.key_field, std::optional<std::string>("{{ ip }}"));
    EXPECT_EQ(full.exclude, std::optional<std::string>(".level == \"debug\""));
  }
}

// Nested records can be given as maps or as sequences, and both must read to equal values. In a
// sequence the position decides the field: a condition is field, value, operator, pattern; an
// alert is rule_id, severity, title, throttle; a throttle is window, group_by. Changing that order
// would change the meaning of existing sequence input.
TEST(IngestionRuleRead, NestedRecordsInMapAndSequenceForms) {
  struct Case {
    std::string doc;
    IngestionRuleTransformConfig want;
  };
  IngestionRuleTransformConfig empty;
  IngestionRuleTransformConfig one;
  // Only field is given in the matching documents, so contains is the default operator.
  one.conditions = {FieldCondition{"host", std::nullopt, FieldOperator::contains, std::nullopt}};
  IngestionRuleTransformConfig full;
  // One value serves both the map document and the sequence document. There the operator positions
  // 2 and 5 stand for gt and regex, and match_logic 1 stands for all.
  full.conditions = {FieldCondition{"a", "5", FieldOperator::gt, std::nullopt},
                     FieldCondition{"b", std::nullopt, FieldOperator::regex, "x+"}};
  full.match_logic = MatchLogic::all;
  full.alert = AlertConfig{"r1", "high", "T", ThrottleWindow{"30s", "host"}};
  // Only the first element of an alert is required; the other three may be missing or null.
  IngestionRuleTransformConfig alert_only;
  alert_only.alert = AlertConfig{"r", std::nullopt, std::nullopt, std::nullopt};
  // One row adds an unknown key, "x", to a condition and must read exactly like the row without
  // it. An empty conditions list is valid, while a missing one is not.
  const std::vector<Case> cases = {
      {R"({"type": "ingestion_rule", "conditions": []})", empty},
      {R"({"type": "ingestion_rule", "conditions": [], "match_logic": "any", "alert": null})", empty},
      {R"({"type": "ingestion_rule", "conditions": [{"field": "host"}]})", one},
      {R"({"type": "ingestion_rule", "conditions": [{"field": "host", "value": null, "pattern": null, "x": 1}]})", one},
      {R"({"type": "ingestion_rule", "conditions": [["host"]]})", one},
      {R"({"type": "ingestion_rule", "match_logic": "all",
          "conditions": [{"field": "a", "value": "5", "operator": "gt"}, {"field": "b", "operator": "regex", "pattern": "x+"}],
          "alert": {"rule_id": "r1", "severity": "high", "title": "T", "throttle": {"window": "30s", "group_by": "host"}}})",
       full},
      {R"({"type": "ingestion_rule", "match_logic": 1, "conditions": [["a", "5", 2], ["b", null, 5, "x+"]],
          "alert": ["r1", "high", "T", ["30s", "host"]]})",
       full},
      {R"({"type": "ingestion_rule", "conditions": [], "alert": ["r"]})", alert_only},
      {R"({"type": "ingestion_rule", "conditions": [], "alert": {"rule_id": "r", "throttle": null}})", alert_only},
  };
  for (const auto& c : cases) {
    for (Form f : kAllForms) {
      // The whole record is compared, so a sequence element that landed in the wrong field would
      // fail here.
      EXPECT_EQ(kind<IngestionRuleTransformConfig>(f, c.doc), c.want) << form_name(f) << ": " << c.doc;
    }
  }
  // The two length errors are worded differently. A sequence too short for its required first
  // element names the struct and its element count, as for [] with FieldCondition. One that is too
  // long says only how many elements were expected, as for five elements where four fit.
  run_errors({
      {R"({"type": "ingestion_rule", "conditions": [[]]})",
       "invalid length 0, expected struct FieldCondition with 4 elements", kAllForms},
      {R"({"type": "ingestion_rule", "conditions": [["h", "v", "eq", null, 1]]})",
       "invalid length 5, expected 4 elements in sequence", kAllForms},
      {R"({"type": "ingestion_rule", "conditions": [], "alert": []})",
       "invalid length 0, expected struct AlertConfig with 4 elements", kAllForms},
      {R"({"type": "ingestion_rule", "conditions": [], "alert": ["r", null, null, null, null]})",
       "invalid length 5, expected 4 elements in sequence", kAllForms},
      {R"({"type": "ingestion_rule", "conditions": [], "alert": ["r", null, null, []]})",
       "invalid length 0, expected struct ThrottleWindow with 2 elements", kAllForms},
      {R"({"type": "ingestion_rule", "conditions": [], "alert": ["r", null, null, ["1m", null, 1]]})",
       "invalid length 3, expected 2 elements in sequence", kAllForms},
  });
}

// This kind writes every key at every level, with null for what is absent, unlike reduce. The
// expected texts also fix the key order inside the nested records.
TEST(IngestionRuleWrite, EveryKeyWrittenAbsentAsNull) {
  IngestionRuleTransformConfig rule;
  rule.conditions = {FieldCondition{"host", std::nullopt, FieldOperator::contains, std::nullopt}};
  EXPECT_EQ(serde::to_json(TransformType(rule)),
            R"({"type":"ingestion_rule","inputs":null,"enabled":true,"conditions":[{"field":"host","value":null,)"
            R"("operator":"contains","pattern":null}],"match_logic":"any","alert":null})");
  // An alert that is present brings out its own keys, with severity, title and the inner group_by
  // as null.
  rule.match_logic = MatchLogic::all;
  rule.alert = AlertConfig{"r", std::nullopt, std::nullopt, ThrottleWindow{"1m", std::nullopt}};
  EXPECT_EQ(serde::to_json(TransformType(rule)),
            R"({"type":"ingestion_rule","inputs":null,"enabled":true,"conditions":[{"field":"host","value":null,)"
            R"("operator":"contains","pattern":null}],"match_logic":"all","alert":{"rule_id":"r","severity":null,)"
            R"("title":null,"throttle":{"window":"1m","group_by":null}}})");
  // Removing only the throttle leaves the alert in place, so YAML shows null one level deeper than
  // before.
  rule.alert->throttle.reset();
  EXPECT_EQ(serde::to_yaml(TransformType(rule)),
            "type: ingestion_rule\ninputs: null\nenabled: true\nconditions:\n- field: host\n  value: null\n"
            "  operator: contains\n  pattern: null\nmatch_logic: all\nalert:\n  rule_id: r\n  severity: null\n"
            "  title: null\n  throttle: null\n");
}

// Every enumeration by name and by position, and the errors of both.
TEST(TransformEnumerations, NamesPositionsAndErrors) {
  // The order is part of the test: each index must equal both the enumerator's value and the
  // number accepted in a document. Here "sum" is 11 and "last" is 13, so inserting or moving a
  // name would change what existing numeric input means.
  const std::vector<std::string> strategies = {"array", "concat",  "concat_newline", "concat_raw",    "discard",
                                               "flat_unique", "longest_array", "max", "min", "retain",
                                               "shortest_array", "sum", "first", "last"};
  // Left open on purpose. Each use adds a value and "}}", which closes merge_strategies and then
  // the entry.
  const std::string reduce = R"({"type": "reduce", "condition": "c", "merge_strategies": {"f": )";
  for (size_t i = 0; i < strategies.size(); ++i) {
    for (Form f : kAllForms) {
      auto by_name = kind<ReduceTransformConfig>(f, reduce + "\"" + strategies[i] + "\"}}");
      auto by_position = kind<ReduceTransformConfig>(f, reduce + std::to_string(i) + "}}");
      // Reading by name is checked against the index, reading by position against reading by name,
      // and text_value() against the name, which ties all three together.
      EXPECT_EQ(static_cast<size_t>(by_name.merge_strategies.at("f")), i) << form_name(f) << strategies[i];
      EXPECT_EQ(by_position.merge_strategies, by_name.merge_strategies) << form_name(f) << i;
      EXPECT_EQ(text_value(by_name.merge_strategies.at("f")), strategies[i]);
    }
  }
  const std::vector<std::string> operators = {"eq", "ne", "gt", "lt", "contains", "regex"};
  // Also left open; "}]}" closes the condition, the list and the entry.
  const std::string cond = R"({"type": "ingestion_rule", "conditions": [{"field": "a", "operator": )";
  for (size_t i = 0; i < operators.size(); ++i) {
    for (Form f : kAllForms) {
      auto by_name = kind<IngestionRuleTransformConfig>(f, cond + "\"" + operators[i] + "\"}]}");
      auto by_position = kind<IngestionRuleTransformConfig>(f, cond + std::to_string(i) + "}]}");
      // Fatal, because the next lines index the first condition.
      ASSERT_EQ(by_name.conditions.size(), 1u);
      EXPECT_EQ(static_cast<size_t>(by_name.conditions[0].op), i) << form_name(f) << operators[i];
      EXPECT_EQ(by_position, by_name);
      EXPECT_EQ(text_value(by_name.conditions[0].op), operators[i]);
    }
  }
  // Needs only one closing brace after the value.
  const std::string logic = R"({"type": "ingestion_rule", "conditions": [], "match_logic": )";
  for (Form f : kAllForms) {
    EXPECT_EQ(kind<IngestionRuleTransformConfig>(f, logic + "0}").match_logic, MatchLogic::any);
    EXPECT_EQ(kind<IngestionRuleTransformConfig>(f, logic + "1}").match_logic, MatchLogic::all);
    EXPECT_EQ(kind<IngestionRuleTransformConfig>(f, logic + "\"all\"}").match_logic, MatchLogic::all);
  }
  // Names are case sensitive, and the first position past the end is refused: 14, 6 and 2. Here -1
  // is an invalid type, not an invalid value as it is for threshold, and 1.0 is no position
  // although it is a whole number. The enumeration with two names lists them with "or", the longer
  // ones with "one of".
  run_errors({
      {reduce + R"("Last"}})",
       "unknown variant `Last`, expected one of `array`, `concat`, `concat_newline`, `concat_raw`, `discard`, "
       "`flat_unique`, `longest_array`, `max`, `min`, `retain`, `shortest_array`, `sum`, `first`, `last`",
       kAllForms},
      {reduce + "14}}", "invalid value: integer `14`, expected variant index 0 <= i < 14", kAllForms},
      {reduce + R"("13"}})", "unknown variant `13`", kAllForms},  // a position is a number, not a text
      {reduce + "-1}}", "invalid type: integer `-1`", kAllForms},
      {reduce + "null}}", "invalid type: null", kJsonForms},
      {cond + R"("EQ"}]})", "unknown variant `EQ`, expected one of `eq`, `ne`, `gt`, `lt`, `contains`, `regex`",
       kAllForms},
      {cond + "6}]}", "invalid value: integer `6`, expected variant index 0 <= i < 6", kAllForms},
      {logic + R"("ANY"})", "unknown variant `ANY`, expected `any` or `all`", kAllForms},
      {logic + "2}", "invalid value: integer `2`, expected variant index 0 <= i < 2", kAllForms},
      {logic + "1.0}", "invalid type: floating point `1.0`", kAllForms},
      {logic + "true}", "invalid type: boolean `true`", kAllForms},
  });
}

}  // namespace
}  // namespace qf::config
