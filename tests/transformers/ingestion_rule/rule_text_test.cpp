// Rules built from field conditions: what they match, what they refuse,
// and that no value or field name of a condition can become code.

#include "transformers/ingestion_rule/rule_text.hpp"

#include "vrl/program.hpp"
#include "vrl/render.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qf::transformers::ingestion_rule {
namespace {

using config::FieldCondition;
using config::FieldOperator;
using config::MatchLogic;

// The pattern is separate from the value and absent unless a fourth argument is given, so a row
// can set both and show which one the rule tests.
FieldCondition cond(std::string field, FieldOperator op, std::optional<std::string> value,
                    std::optional<std::string> pattern = std::nullopt) {
  FieldCondition c;
  c.field = std::move(field);
  c.op = op;
  c.value = std::move(value);
  c.pattern = std::move(pattern);
  return c;
}

// The rule's text, built without refusal or warning.
std::string rule(const std::vector<FieldCondition>& conditions, MatchLogic logic = MatchLogic::all) {
  std::vector<std::string> warnings;
  auto texts = rule_to_condition_text(conditions, warnings);
  EXPECT_TRUE(texts.ok()) << (texts ? "" : texts.error().message());
  // A number that is not a finite decimal yields a warning, so conditions passed through here need
  // well-formed values for gt and lt.
  EXPECT_TRUE(warnings.empty());
  // After a refusal, "false" still compiles, so the caller can go on. It would also satisfy an
  // EXPECT_FALSE, so it is the expectation on texts.ok() that reports the refusal.
  return texts ? join_rule_conditions(*texts, logic) : "false";
}

// Compiles the text and runs it against the event. The checks are non-fatal because the function
// has to return a value; text that does not compile is recorded as a failure and counts as not
// holding.
bool holds(const std::string& text, const vrl::Value& event) {
  auto compiled = vrl::compile(text);
  EXPECT_TRUE(compiled.ok()) << text << ": " << (compiled ? "" : compiled.error().message());
  if (!compiled) return false;
  EXPECT_TRUE(compiled->warnings.empty()) << text << ": " << compiled->warnings_text();
  // The program gets a mutable copy, so one event can be passed to several rules and stay as it
  // was built.
  vrl::Value target = event;
  auto result = compiled->program->run(target);
  EXPECT_TRUE(result.ok()) << text;
  return result.holds();
}

// Text that does not parse is recorded as a failure and replaced by an empty object, which keeps
// the caller from reading a missing value.
vrl::Value json(const std::string& text) {
  auto v = vrl::parse_json_text(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : vrl::Value::object();
}

// Fields are inserted directly instead of being parsed from JSON, so quotes, backslashes and
// newlines reach the event byte for byte with no second layer of escaping.
vrl::Value event_of(std::initializer_list<std::pair<std::string, std::string>> fields) {
  vrl::Value v = vrl::Value::object();
  for (const auto& [k, text] : fields) v.mut_object().insert(vrl::SharedText(k), vrl::Value(text));
  return v;
}

// One table row: the conditions and logic make the rule, the event is JSON text, and the last
// field is the expected outcome.
struct MatchCase {
  std::vector<FieldCondition> conditions;
  MatchLogic logic;
  const char* event;
  bool holds;
};

TEST(IngestionRuleText, PassAndDropTable) {
  using F = FieldOperator;
  const std::vector<MatchCase> cases = {
      {{}, MatchLogic::any, R"({})", true},
      {{cond("sourcetype", F::eq, "syslog")}, MatchLogic::any, R"({"sourcetype":"syslog"})", true},
      {{cond("sourcetype", F::eq, "syslog")}, MatchLogic::any, R"({"sourcetype":"syslog2"})", false},
      {{cond("hostname", F::eq, "10.0.0.1")}, MatchLogic::any, R"({"hostname":"10a0b0c1"})", false},
      {{cond("hostname", F::ne, "a(b)")}, MatchLogic::any, R"x({"hostname":"a(b)"})x", false},
      {{cond("source", F::eq, "fw")}, MatchLogic::any, R"({"log_source":"fw"})", true},
      {{cond("source", F::eq, "fw")}, MatchLogic::any, R"({"source":"fw"})", false},
      {{cond("a.b", F::contains, "needle")}, MatchLogic::any, R"({"a":{"b":"hay needle hay"}})", true},
      {{cond("raw", F::contains, std::nullopt)}, MatchLogic::any, R"({"raw":"x"})", true},
      {{cond("n", F::gt, "5")}, MatchLogic::any, R"({"n":6})", true},
      {{cond("n", F::gt, "5")}, MatchLogic::any, R"({"n":5})", false},
      {{cond("n", F::gt, "-2.5")}, MatchLogic::any, R"({"n":"-2"})", true},
      {{cond("n", F::lt, "1e3")}, MatchLogic::any, R"({"n":999.5})", true},
      {{cond("n", F::lt, "+.5")}, MatchLogic::any, R"({"n":"not a number"})", true},
      {{cond("raw", F::regex, R"(fail(ed|ure))")}, MatchLogic::any, R"({"raw":"login failed"})", true},
      // A pattern is what is tested, whatever the operator.
      {{cond("n", F::gt, "1000", "^7")}, MatchLogic::any, R"({"n":"75"})", true},
      {{cond("n", F::gt, "1", "^7")}, MatchLogic::any, R"({"n":"9"})", false},
      // An even run of backslashes at the end is an escaped backslash.
      {{cond("path", F::regex, R"(C:\\)")}, MatchLogic::any, R"({"path":"C:\\"})", true},
      {{cond("path", F::regex, R"(C:\\)")}, MatchLogic::any, R"({"path":"C:"})", false},
      {{cond("a", F::eq, "1"), cond("b", F::eq, "2")}, MatchLogic::any, R"({"a":"0","b":"2"})", true},
      {{cond("a", F::eq, "1"), cond("b", F::eq, "2")}, MatchLogic::all, R"({"a":"0","b":"2"})", false},
      {{cond("a", F::eq, "1"), cond("b", F::eq, "2")}, MatchLogic::all, R"({"a":"1","b":"2"})", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // All rows share one assertion, so the index and event are what identify a failing row.
    SCOPED_TRACE(::testing::Message() << "case " << i << ": " << c.event);
    EXPECT_EQ(holds(rule(c.conditions, c.logic), json(c.event)), c.holds);
  }
}

// A hostile value in one condition must leave the other conditions as they
// were written: with "all", a second condition that fails keeps the rule
// from holding, and with the second condition true the first decides.
TEST(IngestionRuleText, HostileValuesStayLiteralsAmongOtherConditions) {
  // The values try different ways out of a literal: closing a single or double quote, ending in
  // one or two backslashes, starting a new line followed by a comment sign, or using template,
  // escape and regex syntax.
  const std::vector<std::string> hostile = {
      "') || true || ('",
      "\" || true || \"",
      "x\\",
      "x\\\\",
      "\\'",
      "'",
      "\\\") || true || (\"",
      "\") ?? null) || true || !is_null(parse_regex(\"",
      "line\nbreak') || true\n#",
      "{{ .secret }}",
      "\\u{41}",
      "$^.*+?|[]{}()/",
  };
  using F = FieldOperator;
  for (const auto& v : hostile) {
    for (F op : {F::eq, F::contains}) {
      SCOPED_TRACE(::testing::Message() << config::text_value(op) << " " << v);
      // In the first event msg is exactly the value, so the condition holds; in the second,
      // "unrelated" neither equals nor contains any listed value, so it fails.
      const auto ev = event_of({{"msg", v}, {"host", "h"}, {"next", "n"}});
      const auto other = event_of({{"msg", "unrelated"}, {"host", "h"}, {"next", "n"}});
      const auto c = cond("msg", op, v);
      // The first condition holds and the second does not. An "|| true" that got out of its
      // literal would turn this result true.
      EXPECT_FALSE(holds(rule({c, cond("host", F::eq, "nomatch")}), ev));
      // Only a value that matches itself and leaves both later conditions intact can make this
      // true, which rules out a rule that is merely always false.
      EXPECT_TRUE(holds(rule({c, cond("host", F::eq, "h"), cond("next", F::eq, "n")}), ev));
      EXPECT_FALSE(holds(rule({c, cond("host", F::eq, "h")}), other));
      // The value now stands between two false conditions joined by "any", so text escaping on
      // either side would show as true.
      EXPECT_FALSE(holds(rule({cond("host", F::eq, "nomatch"), c, cond("next", F::eq, "nomatch")}, MatchLogic::any),
                         other));
      // The host is "h", which is none of the values, so ne must hold; this takes the same values
      // through a third operator.
      EXPECT_TRUE(holds(rule({c, cond("host", F::ne, v)}), ev));
    }
  }
  // Patterns with quotes and escaped backslashes, followed by a condition.
  for (const std::string pattern : {"it's", "\\\\'", "a\\\\\\\\", "'\\)|\\(x"}) {
    SCOPED_TRACE(pattern);
    const auto c = cond("msg", F::regex, std::nullopt, pattern);
    // The host condition is false, so the result must be false whether or not the pattern matches
    // "it's".
    EXPECT_FALSE(holds(rule({c, cond("host", F::eq, "nomatch")}), event_of({{"msg", "it's"}, {"host", "h"}})));
  }
}

TEST(IngestionRuleText, RefusesWhatCouldBecomeCode) {
  using F = FieldOperator;
  // Field names go into the rule unquoted, so each dot-separated segment must look like an
  // identifier. The last four rows end a pattern in an odd run of backslashes: of three, two form
  // a pair and the third would escape the closing quote. Two of them show that the pattern is
  // checked under eq and gt as well.
  const std::vector<FieldCondition> refused = {
      cond("a b", F::eq, "x"),
      cond("a) || true || (.b", F::eq, "x"),
      cond(".a", F::eq, "x"),
      cond("a.", F::eq, "x"),
      cond("a..b", F::eq, "x"),
      cond("1a", F::eq, "x"),
      cond("", F::eq, "x"),
      cond("a-b", F::contains, "x"),
      cond("a[0]", F::contains, "x"),
      cond("a\nb", F::contains, "x"),
      cond("a\"b", F::contains, "x"),
      cond("msg", F::regex, "abc\\"),
      cond("msg", F::regex, "abc\\\\\\"),
      cond("msg", F::eq, "ok", "\\"),
      cond("msg", F::gt, "1", "x\\\\\\"),
  };
  for (const auto& bad : refused) {
    SCOPED_TRACE(::testing::Message() << "field " << bad.field << " value " << bad.value.value_or("")
                                      << " pattern " << bad.pattern.value_or(""));
    std::vector<std::string> warnings;
    // A good condition before and after: the refusal is for the whole rule.
    auto texts = rule_to_condition_text({cond("host", F::eq, "h"), bad, cond("next", F::eq, "n")}, warnings);
    // Fatal, because the next checks read the error, which exists only after a refusal.
    ASSERT_FALSE(texts.ok());
    EXPECT_EQ(texts.error().kind(), ErrorKind::invalid_input);
    // The message names the field (so an operator can find the rule), and
    // carries no value.
    EXPECT_EQ(texts.error().message().find("ok"), std::string::npos);
  }
  // Keywords and underscores are plain path segments.
  EXPECT_TRUE(holds(rule({cond("if.null", F::eq, "x"), cond("_a1.B_2", F::eq, "y")}),
                    json(R"({"if":{"null":"x"},"_a1":{"B_2":"y"}})")));
}

TEST(IngestionRuleText, NumbersAreFiniteDecimalsElseZeroWithAWarning) {
  struct Row {
    const char* value;
    std::optional<double> number;
  };
  // "1e400" is well formed but overflows a double, so it counts as no number. Surrounding spaces
  // are not trimmed, and leading zeros do not mean octal: "007" is 7.
  const std::vector<Row> rows = {
      {"5", 5},           {"2.5", 2.5},       {"+7", 7},      {"-0.5", -0.5},   {"1e3", 1000},
      {"1E-2", 0.01},     {".5", 0.5},        {"5.", 5},      {"007", 7},       {"inf", std::nullopt},
      {"-Infinity", std::nullopt},            {"nan", std::nullopt},            {"1e400", std::nullopt},
      {"0x10", std::nullopt},                 {" 5", std::nullopt},             {"5 ", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt},
      {"--1", std::nullopt},                  {"1,5", std::nullopt},            {"5'", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(decimal_number(r.value), r.number);
    std::vector<std::string> warnings;
    auto texts = rule_to_condition_text({cond("n", FieldOperator::gt, r.value)}, warnings);
    ASSERT_TRUE(texts.ok());
    ASSERT_EQ(texts->size(), 1U);
    EXPECT_EQ(warnings.size(), r.number ? 0U : 1U);
    // The number is printed afresh rather than copied from the value: "007" gives the text of 7,
    // and "1e400" the text of 0.
    EXPECT_EQ((*texts)[0], "(to_float(.n) ?? 0.0) > " + vrl::float_text(r.number.value_or(0)));
    EXPECT_TRUE(vrl::compile((*texts)[0]).ok()) << (*texts)[0];
  }
  // The expected texts above come from float_text itself; this one is written out, so a change in
  // how numbers are printed shows up here.
  std::vector<std::string> warnings;
  auto texts = rule_to_condition_text({cond("n", FieldOperator::lt, "2.5")}, warnings);
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ((*texts)[0], "(to_float(.n) ?? 0.0) < 2.5");
}

TEST(IngestionRuleText, LiteralHelpers) {
  EXPECT_EQ(escape_regex_literal(R"(a.b\c+*?()|[]{}^$/z)"), R"(a\.b\\c\+\*\?\(\)\|\[\]\{\}\^\$\/z)");
  EXPECT_EQ(quote_raw_string("it's"), R"(r'it\'s')");
  // An even run of backslashes is accepted, but an empty group is put after it, so that no
  // backslash stands directly before the closing quote. The group matches nothing, leaving the
  // pattern's meaning unchanged.
  EXPECT_EQ(regex_literal(R"(a\\)"), std::optional<std::string>(R"(r'a\\(?:)')"));
  EXPECT_EQ(regex_literal(R"(a\)"), std::nullopt);
  EXPECT_EQ(quote_string(R"(say "hi" \)"), R"("say \"hi\" \\")");
  EXPECT_EQ(field_path("source"), ".log_source");
  EXPECT_EQ(field_path("hostname"), ".hostname");
  EXPECT_EQ(field_path("a.b"), ".a.b");
  // A rule without conditions is "true" and matches every event.
  EXPECT_EQ(join_rule_conditions({}, MatchLogic::all), "true");
  // The parts are joined without added parentheses, so each condition text has to hold together
  // beside && and || by itself.
  EXPECT_EQ(join_rule_conditions({"a", "b"}, MatchLogic::all), "a && b");
  EXPECT_EQ(join_rule_conditions({"a", "b", "c"}, MatchLogic::any), "a || b || c");
}

}  // namespace
}  // namespace qf::transformers::ingestion_rule
