// The schema definitions of the transforms map, its kinds and their nested
// records, and an independent check that the schema accepts what the writers
// write and refuses what the readers refuse.

#include "config/transforms/transform_config.hpp"

#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"
#include "config/read_forms.hpp"
#include "config/serde/io.hpp"
#include "support/json_schema_check.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qf::config {
namespace {

namespace json = boost::json;

// The generated schema in its two parts. The root is only a reference into the definitions, so it
// cannot be resolved until the two are joined in one document.
struct Schema {
  json::object root;
  json::object definitions;
};

// Builds the schema from a new generator on each call, so the tests share no state. The
// definitions are taken after schema_of(), which fills them in while it walks the types.
Schema transforms_schema() {
  serde::SchemaGen g;
  Schema s;
  s.root = serde::schema_of<TransformConfig>(g);
  s.definitions = g.definitions();
  return s;
}

// Copies a JSON array of strings in order, so comparing the result with a list checks the order as
// well as the content.
std::vector<std::string> strings(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& s : v.as_array()) out.emplace_back(s.as_string());
  return out;
}

// Checks the outer shape: a map whose values are all TransformType, which is one alternative per
// kind.
TEST(TransformSchema, MapAndKindAlternatives) {
  const Schema s = transforms_schema();
  EXPECT_EQ(json::serialize(s.root), R"({"$ref":"#/definitions/TransformConfig"})");
  EXPECT_EQ(json::serialize(s.definitions.at("TransformConfig")),
            R"({"type":"object","additionalProperties":{"$ref":"#/definitions/TransformType"}})");

  const json::array& alts = s.definitions.at("TransformType").at("oneOf").as_array();
  // Listed in the order of the alternatives and matched by index. The next test relies on the same
  // order when it picks a kind by number.
  const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
      {"filter", {"condition"}},
      {"route", {"routes"}},
      {"throttle", {"threshold", "window_ms", "key_field", "exclude"}},
      {"reduce", {"condition", "group_by", "time", "merge_strategies"}},
      {"dedupe", {"fields", "window"}},
      {"remap", {"source", "file", "files", "drop_on_abort", "drop_on_error"}},
      {"ingestion_rule", {"conditions", "match_logic", "alert"}},
  };
  // Runs parallel to kinds, so a kind added to one list needs a row at the same index in the
  // other. Dedupe and remap require only their type.
  const std::vector<std::vector<std::string>> required = {
      {"type", "condition"}, {"type", "routes"}, {"type", "threshold", "window_ms"}, {"type", "condition"},
      {"type"},              {"type"},           {"type", "conditions"}};
  // Fatal, because the loop indexes alts by the positions in kinds.
  ASSERT_EQ(alts.size(), kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    const auto& [tag, own] = kinds[i];
    const json::object& alt = alts[i].as_object();
    EXPECT_EQ(alt.at("type").as_string(), "object") << tag;
    const json::object& props = alt.at("properties").as_object();
    // The common keys sit between the type and the kind's own keys. Among them is identifier,
    // marked writeOnly below, which may be given in input but is not part of a written entry.
    std::vector<std::string> want = {"type", "identifier", "inputs", "enabled"};
    want.insert(want.end(), own.begin(), own.end());
    EXPECT_EQ(testing::keys_of(props), want) << tag;
    // The differing const values, together with type being required, let at most one alternative
    // match, as oneOf demands.
    EXPECT_EQ(json::serialize(props.at("type")), R"({"type":"string","const":")" + tag + R"("})");
    EXPECT_EQ(strings(alt.at("required")), required[i]) << tag;
    // The common keys, the same in every alternative.
    EXPECT_EQ(json::serialize(props.at("identifier")), R"({"type":"string","writeOnly":true})") << tag;
    EXPECT_EQ(json::serialize(props.at("inputs")),
              R"({"type":["array","null"],"items":{"type":"string"},"default":null})")
        << tag;
    EXPECT_EQ(json::serialize(props.at("enabled")), R"({"type":"boolean","default":true})") << tag;
  }
}

// Kinds are picked by index: 0 filter, 1 route, 2 throttle, 3 reduce, 4 dedupe, 5 remap, 6
// ingestion_rule.
TEST(TransformSchema, KindProperties) {
  const Schema s = transforms_schema();
  const json::array& alts = s.definitions.at("TransformType").at("oneOf").as_array();
  // Serializes the whole property, so an extra keyword or a changed keyword order fails too.
  auto prop = [&](size_t kind, const char* key) { return json::serialize(alts[kind].at("properties").at(key)); };
  EXPECT_EQ(prop(0, "condition"), R"({"type":"string"})");
  EXPECT_EQ(alts[1].at("properties").at("routes").at("additionalProperties"), json::value({{"type", "string"}}));
  // A required key carries no default.
  EXPECT_FALSE(alts[1].at("properties").at("routes").as_object().contains("default"));
  // Boost.JSON writes a floating-point zero as 0E0, so this text also pins that the minimum is
  // stored as a double.
  EXPECT_EQ(prop(2, "threshold"),
            R"({"description":"Maximum number of events allowed per time window","type":"integer","format":"uint","minimum":0E0})");
  EXPECT_EQ(prop(2, "window_ms"),
            R"({"description":"Time window in milliseconds for rate limiting","type":"integer","format":"uint64","minimum":0E0})");
  // The default has to be present and null, which is not the same as having none.
  EXPECT_EQ(alts[2].at("properties").at("key_field").at("default"), nullptr);
  EXPECT_EQ(json::serialize(alts[3].at("properties").at("time").at("type")), R"(["integer","null"])");
  // These keys are left out of the output when unset, and accordingly the schema states no default
  // for them.
  for (const char* k : {"group_by", "time", "merge_strategies"}) {
    EXPECT_FALSE(alts[3].at("properties").at(k).as_object().contains("default")) << k;
    EXPECT_TRUE(alts[3].at("properties").at(k).as_object().contains("description")) << k;
  }
  EXPECT_EQ(json::serialize(alts[3].at("properties").at("merge_strategies").at("additionalProperties")),
            R"({"$ref":"#/definitions/MergeStrategy"})");
  // The reference is wrapped in allOf because draft-07 ignores keywords placed beside a $ref,
  // which would lose the description and the default. The default shown is the one for a missing
  // fields key, with match ["raw"].
  EXPECT_EQ(json::serialize(alts[4].at("properties").at("fields")),
            R"({"description":"Fields configuration for deduplication","allOf":[{"$ref":"#/definitions/DedupeFieldsConfig"}],)"
            R"("default":{"match":["raw"],"ignore":null}})");
  EXPECT_EQ(json::serialize(alts[4].at("properties").at("window").at("default")),
            R"({"window_ms":60000,"refresh_on_drop":false})");
  for (const char* k : {"source", "file", "files"}) {
    EXPECT_FALSE(alts[5].at("properties").at(k).as_object().contains("default")) << k;
    EXPECT_TRUE(alts[5].at("properties").at(k).as_object().contains("description")) << k;
  }
  EXPECT_EQ(prop(5, "drop_on_abort"),
            R"({"description":"Drops any event that is manually aborted during processing","type":"boolean","default":true})");
  EXPECT_EQ(prop(5, "drop_on_error"),
            R"({"description":"Drops any event that encounters an error during processing","type":"boolean","default":false})");
  EXPECT_EQ(prop(6, "conditions"), R"({"type":"array","items":{"$ref":"#/definitions/FieldCondition"}})");
  // The default is given by name, although the reader also takes positions.
  EXPECT_EQ(prop(6, "match_logic"), R"({"allOf":[{"$ref":"#/definitions/MatchLogic"}],"default":"any"})");
  // An optional record is either the referenced definition or null.
  EXPECT_EQ(json::serialize(alts[6].at("properties").at("alert").at("anyOf")),
            R"([{"$ref":"#/definitions/AlertConfig"},{"type":"null"}])");
  EXPECT_EQ(alts[6].at("properties").at("alert").at("default"), nullptr);
}

// Checks the definitions that the kinds refer to, mainly their required keys, defaults and
// enumerations.
TEST(TransformSchema, NestedDefinitions) {
  const Schema s = transforms_schema();
  const auto& d = s.definitions;
  EXPECT_EQ(strings(d.at("FieldCondition").at("required")), std::vector<std::string>{"field"});
  EXPECT_EQ(testing::keys_of(d.at("FieldCondition").at("properties").as_object()),
            (std::vector<std::string>{"field", "value", "operator", "pattern"}));
  EXPECT_EQ(json::serialize(d.at("FieldCondition").at("properties").at("operator")),
            R"({"description":"Comparison operator. Defaults to `contains` (legacy unanchored substring match).",)"
            R"("allOf":[{"$ref":"#/definitions/FieldOperator"}],"default":"contains"})");
  EXPECT_EQ(d.at("FieldCondition").at("properties").at("value").at("default"), nullptr);

  const json::array& ops = d.at("FieldOperator").at("oneOf").as_array();
  // Fatal, because ops[0] and ops[5] are read below.
  ASSERT_EQ(ops.size(), 6u);
  EXPECT_EQ(json::serialize(ops[0]),
            R"({"description":"Field equals literal `value` (exact match).","type":"string","const":"eq"})");
  EXPECT_EQ(ops[5].at("const"), "regex");
  EXPECT_TRUE(d.at("FieldOperator").as_object().contains("description"));
  // Variants without descriptions collapse into a plain enum, while the described ones above each
  // need an alternative of their own.
  EXPECT_EQ(json::serialize(d.at("MatchLogic")), R"({"type":"string","enum":["any","all"]})");

  const json::array& strategies = d.at("MergeStrategy").at("oneOf").as_array();
  ASSERT_EQ(strategies.size(), 14u);
  // The raw string needs the delimiter j because the text itself contains a closing parenthesis
  // followed by a quote, which would end a plain one early.
  EXPECT_EQ(json::serialize(strategies[13]),
            R"j({"description":"Use the last event's value (default)","type":"string","const":"last"})j");
  EXPECT_EQ(d.at("MergeStrategy").at("description"), "Merge strategy for combining values from multiple events");

  EXPECT_EQ(d.at("AlertConfig").at("description"), "Alert emission configuration attached to an ingestion rule.");
  EXPECT_EQ(strings(d.at("AlertConfig").at("required")), std::vector<std::string>{"rule_id"});
  EXPECT_EQ(json::serialize(d.at("AlertConfig").at("properties").at("throttle").at("anyOf")),
            R"([{"$ref":"#/definitions/ThrottleWindow"},{"type":"null"}])");
  EXPECT_EQ(d.at("ThrottleWindow").at("description"), "Throttle window for an alert rule.");
  EXPECT_EQ(strings(d.at("ThrottleWindow").at("required")), std::vector<std::string>{"window"});

  // Every key of both dedupe records may be left out, so neither has a required list at all.
  EXPECT_FALSE(d.at("DedupeFieldsConfig").as_object().contains("required"));
  EXPECT_EQ(json::serialize(d.at("DedupeWindowConfig").at("properties").at("window_ms").at("default")), "60000");
  EXPECT_FALSE(d.at("DedupeWindowConfig").as_object().contains("required"));
  // No titles anywhere (a property may be named "title", as the alert's is).
  std::function<void(const json::value&, bool)> no_title = [&](const json::value& v, bool property_names) {
    if (v.is_array()) {
      for (const auto& x : v.as_array()) no_title(x, false);
    } else if (v.is_object()) {
      for (const auto& kv : v.as_object()) {
        // While the keys are property names, "title" is data and is allowed; anywhere else it
        // would be the schema keyword.
        if (!property_names) {
          EXPECT_NE(kv.key(), "title");
        }
        // The flag holds for one level only. It is set below a "properties" keyword and cleared
        // again for each property's own schema, so a property that happens to be called
        // "properties" does not switch it on.
        no_title(kv.value(), !property_names && kv.key() == "properties");
      }
    }
  };
  no_title(json::value(d), false);
}

// ---- independent validation with Debian's python3-jsonschema ----

TEST(TransformSchemaValidation, AcceptsWrittenEntriesAndRefusesBadOnes) {
  QF_SKIP_WITHOUT_JSONSCHEMA();
  const Schema s = transforms_schema();
  // Joins both parts into one document, so that references such as #/definitions/TransformConfig
  // resolve within it.
  json::object doc;
  doc["$schema"] = "http://json-schema.org/draft-07/schema#";
  for (const auto& kv : s.root) doc[kv.key()] = kv.value();
  doc["definitions"] = s.definitions;

  // Every kind with its defaults, and entries with the optional keys set.
  TransformConfig m;
  // The map keys are free entry names. The type that is written comes from the value stored, so
  // "rule" is written as an ingestion_rule.
  m.entries["filter"] = FilterTransformConfig::defaults();
  m.entries["route"] = RouteTransformConfig::defaults();
  m.entries["throttle"] = ThrottleTransformConfig::defaults();
  m.entries["reduce"] = ReduceTransformConfig::defaults();
  m.entries["dedupe"] = DedupeTransformConfig::defaults();
  m.entries["remap"] = RemapTransformConfig::defaults();
  m.entries["rule"] = IngestionRuleTransformConfig::defaults();
  // Sets the keys that the default entry leaves out, as otherwise their schemas would not be
  // tried. The condition stays empty, which the schema accepts because it asks only for a string.
  ReduceTransformConfig reduce;
  reduce.group_by = ".h";
  reduce.time = 5;
  reduce.merge_strategies = {{"a", MergeStrategy::max}};
  m.entries["reduce_full"] = reduce;
  IngestionRuleTransformConfig rule;
  // Fills every optional field, so the non-null side of each nullable property is tried as well.
  rule.conditions = {FieldCondition{"a", "1", FieldOperator::gt, "x"}};
  rule.alert = AlertConfig{"r", "s", "t", ThrottleWindow{"1m", "h"}};
  m.entries["rule_full"] = rule;

  // Each text is a whole map with one fault: no type, a wrongly cased kind, a missing required
  // key, a number below the minimum, a text for a boolean, or an unknown enumeration name. The
  // last ones place the fault inside a nested record.
  const std::vector<std::string> bad = {
      R"({"t": {"condition": "x"}})",
      R"({"t": {"type": "Filter", "condition": "x"}})",
      R"({"t": {"type": "filter"}})",
      R"({"t": {"type": "throttle", "threshold": 1}})",
      R"({"t": {"type": "throttle", "threshold": -1, "window_ms": 1}})",
      R"({"t": {"type": "filter", "condition": "x", "enabled": "yes"}})",
      R"({"t": {"type": "reduce", "condition": "x", "merge_strategies": {"a": "Last"}}})",
      R"({"t": {"type": "ingestion_rule", "conditions": [{"value": "v"}]}})",
      R"({"t": {"type": "ingestion_rule", "conditions": [], "match_logic": "both"}})",
      R"({"t": {"type": "ingestion_rule", "conditions": [], "alert": {"severity": "x"}}})",
  };
  // All good entries go in as one document, so a single refused entry fails the whole check, while
  // each bad text is a document of its own.
  EXPECT_TRUE(testing_support::json_schema_check(json::serialize(doc), {serde::to_json(m)}, bad));
}

}  // namespace
}  // namespace qf::config
