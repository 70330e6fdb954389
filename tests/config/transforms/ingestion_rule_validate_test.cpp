// The checks an ingestion rule gets beyond its reader: the alert block, the
// throttle window, patterns, the numbers of gt/lt and the field names.

#include "config/transforms/ingestion_rule.hpp"

#include "runtime/error.hpp"

#include <gtest/gtest.h>

namespace qf::config {
namespace {

// Checks what IngestionRuleTransformConfig::validate refuses once a rule has been built. The
// helpers assemble rules directly, without a reader, and the main table compares the start of the
// error text. The cases show the order of the checks: the alert block with its rule id and
// throttle window comes first, then the conditions in list order, and within a condition the field
// name goes before the pattern. The first fault ends the check. The last tests try the number and
// field path predicates on their own.
FieldCondition cond(std::string field, std::optional<std::string> value, FieldOperator op,
                    std::optional<std::string> pattern = std::nullopt) {
  return FieldCondition{std::move(field), std::move(value), op, std::move(pattern)};
}

IngestionRuleTransformConfig rule(std::vector<FieldCondition> conditions, std::optional<AlertConfig> alert = {}) {
  IngestionRuleTransformConfig r;
  r.conditions = std::move(conditions);
  r.alert = std::move(alert);
  return r;
}

AlertConfig alert(std::string rule_id, std::optional<std::string> window = std::nullopt) {
  AlertConfig a;
  a.rule_id = std::move(rule_id);
  if (window) a.throttle = ThrottleWindow{*window, std::nullopt};
  return a;
}

// A condition that passes. Cases about the rule id or window need one, because an alert without
// conditions is refused with a different message.
const FieldCondition kHost = cond("host", "web", FieldOperator::eq);

TEST(IngestionRuleValidate, Texts) {
  struct Case {
    const char* name;
    IngestionRuleTransformConfig rule;
    std::string error;  // empty: passes
  };
  // A present pattern takes the place of the value: `abc` with lt passes next to `^a`, and fails
  // as no number without it. The compile check depends on the pattern being set, not on the
  // operator, so eq with `a[` fails while regex with the value `(` and no pattern passes.
  const std::vector<Case> cases = {
      {"no alert, no conditions", rule({}), ""},
      {"alert without conditions", rule({}, alert("r")), "ingestion_rule: alert block requires at least one condition"},
      {"blank rule id", rule({kHost}, alert(" \t\n")), "ingestion_rule: alert.rule_id must not be empty"},
      {"empty rule id", rule({kHost}, alert("")), "ingestion_rule: alert.rule_id must not be empty"},
      {"no-break spaces only", rule({kHost}, alert("\u00a0\u3000")), "ingestion_rule: alert.rule_id must not be empty"},
      {"rule id not a UUID", rule({kHost}, alert(" not-a-uuid ")), ""},
      {"zero window", rule({kHost}, alert("r", "0s")), "ingestion_rule: alert.throttle.window '0s' must be greater than zero"},
      {"window that is no duration", rule({kHost}, alert("r", "soon")),
       "ingestion_rule: alert.throttle.window 'soon' is not a valid duration: "},
      {"empty window", rule({kHost}, alert("r", "")), "ingestion_rule: alert.throttle.window '' is not a valid duration: "},
      {"window 500ms", rule({kHost}, alert("r", "500ms")), ""},
      {"window 1m", rule({kHost}, alert("r", "1m")), ""},
      {"gt without value", rule({cond("n", std::nullopt, FieldOperator::gt)}),
       "ingestion_rule: condition field 'n' uses operator 'gt' but value '' is not a number"},
      {"lt with a word", rule({cond("n", "abc", FieldOperator::lt)}),
       "ingestion_rule: condition field 'n' uses operator 'lt' but value 'abc' is not a number"},
      {"leading blank", rule({cond("n", " 5", FieldOperator::gt)}),
       "ingestion_rule: condition field 'n' uses operator 'gt' but value ' 5' is not a number"},
      {"trailing blank", rule({cond("n", "5 ", FieldOperator::gt)}),
       "ingestion_rule: condition field 'n' uses operator 'gt' but value '5 ' is not a number"},
      {"the pattern takes precedence", rule({cond("n", "abc", FieldOperator::lt, "^a")}), ""},
      {"bad pattern", rule({cond("n", "abc", FieldOperator::lt, "(")}),
       "ingestion_rule: invalid regex pattern '(' for field 'n': "},
      {"bad pattern with eq", rule({cond("host", std::nullopt, FieldOperator::eq, "a[")}),
       "ingestion_rule: invalid regex pattern 'a[' for field 'host': "},
      {"regex without pattern", rule({cond("host", "(", FieldOperator::regex)}), ""},
      {"eq and ne check no number", rule({cond("a", "x", FieldOperator::eq), cond("b", "", FieldOperator::ne)}), ""},
      {"first faulty condition wins",
       rule({kHost, cond("a", "x", FieldOperator::gt), cond("b", std::nullopt, FieldOperator::contains, "(")}),
       "ingestion_rule: condition field 'a' uses operator 'gt' but value 'x' is not a number"},
      {"alert fault before condition faults", rule({cond("a", "x", FieldOperator::gt)}, alert("", "0s")),
       "ingestion_rule: alert.rule_id must not be empty"},
      {"window fault before condition faults", rule({cond("a", "x", FieldOperator::gt)}, alert("r", "0s")),
       "ingestion_rule: alert.throttle.window '0s' must be greater than zero"},
      // Field names are pasted into the rule's program text: only plain paths pass.
      {"nested field path", rule({cond("log.level", "warn", FieldOperator::eq)}), ""},
      {"field that closes the call", rule({cond("a) || true || (.b", "x", FieldOperator::eq)}),
       "ingestion_rule: condition field 'a) || true || (.b' is not a valid field path (expected identifiers joined by "
       "dots, such as 'host' or 'log.level')"},
      {"empty field", rule({cond("", "x", FieldOperator::contains)}),
       "ingestion_rule: condition field '' is not a valid field path"},
      {"field checked before its pattern", rule({cond("a b", std::nullopt, FieldOperator::regex, "(")}),
       "ingestion_rule: condition field 'a b' is not a valid field path"},
  };
  for (const auto& c : cases) {
    auto r = c.rule.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().full());
    } else if (r.ok()) {
      ADD_FAILURE() << c.name << ": passed, expected " << c.error;
    } else {
      // Expected texts ending in a colon and a blank are followed by the parser's own detail,
      // which this prefix test leaves open.
      EXPECT_EQ(r.error().full().rfind(c.error, 0), 0u) << c.name << ": " << r.error().full();
      // The fault is one message: parser detail is part of the text, not a further link in the
      // chain.
      EXPECT_EQ(r.error().chain().size(), 1u) << c.name;
    }
  }
}

TEST(IngestionRuleValidate, ReportsTheCausesOfParserFaults) {
  auto window = rule({kHost}, alert("r", "soon")).validate();
  ASSERT_FALSE(window.ok());
  EXPECT_GT(window.error().message().size(),
            std::string("ingestion_rule: alert.throttle.window 'soon' is not a valid duration: ").size());
  auto pattern = rule({cond("n", std::nullopt, FieldOperator::regex, "(")}).validate();
  ASSERT_FALSE(pattern.ok());
  EXPECT_NE(pattern.error().message().find("missing )"), std::string::npos) << pattern.error().message();
}

TEST(IngestionRuleValidate, NumbersOfGtAndLt) {
  // Spelling is checked, not value: `1e400` passes although it is beyond the range of a double,
  // and so do the words for infinity and not-a-number in mixed case. Digits may be missing on one
  // side of the point, as in `.5` and `5.`.
  for (const char* ok : {"5", "-5", "+5", "2.5", "-1.5e-3", "1E10", ".5", "5.", "0", "inf", "-inf", "Infinity",
                         "INF", "nan", "NaN", "+infinity", "00012", "1e400"}) {
    EXPECT_TRUE(is_float_text(ok)) << ok;
    EXPECT_TRUE(rule({cond("n", ok, FieldOperator::gt)}).validate().ok()) << ok;
  }
  // Several of these, such as `0x10`, `nan(1)` and the leading blank, are taken by strtod, so a
  // check built on it alone would be too wide. `.` has no digit, and `1e` and `1e+` have an
  // exponent without one.
  for (const char* bad : {"", " 5", "5 ", "abc", ".", "-", "e5", "1e", "1e+", "0x10", "1,5", "1_000", "in", "infinit",
                          "nan(1)", "--5", "5.5.5", "\t1", "1.5f"}) {
    EXPECT_FALSE(is_float_text(bad)) << bad;
  }
}

TEST(IngestionRuleValidate, FieldPaths) {
  // Each part between dots starts with an ASCII letter or underscore, and digits may follow: `D9`
  // is fine where `9a` and the second part of `a.9` are not.
  for (const char* ok : {"host", "_x", "log.level", "a.b_c.D9", "sourcetype", "source"}) EXPECT_TRUE(is_valid_field_path(ok)) << ok;
  // Empty parts are refused wherever they fall: `.host` at the start, `a..b` in the middle,
  // `host.` at the end.
  for (const char* bad : {"", ".", ".host", "host.", "a..b", "9a", "a.9", "a-b", "a b", "@timestamp", "a\"b", "a]",
                          "h\u00e9"}) {
    EXPECT_FALSE(is_valid_field_path(bad)) << bad;
  }
}

}  // namespace
}  // namespace qf::config
