// The condition texts the ingestion-rule transformer builds, with hostile
// values: they must compile, and match exactly what they say.

#include "support.hpp"

#include <gtest/gtest.h>

namespace qf::vrl {
namespace {

// The transformer's literal helpers, written here as the templates use them.
std::string escape_regex_literal(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (std::string_view("\\.+*?()|[]{}^$/").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Only the single quote is escaped, as it would end the literal: it's becomes r'it\'s'.
// Backslashes are copied as they stand, so \d{3} reaches the regex engine as written.
std::string quote_raw_string(std::string_view v) {
  std::string out = "r'";
  for (char c : v) {
    if (c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// This escapes for an ordinary double-quoted literal, where both the backslash and the double
// quote have meaning. A newline is copied raw, so the "new\nline" value also needs the compiler to
// accept a line break inside a literal.
std::string contains_value(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

std::string eq_text(const std::string& path, const std::string& value) {
  return "!is_null(parse_regex(to_string(" + path + ") ?? \"\", " + quote_raw_string("^" + escape_regex_literal(value) + "$") +
         ") ?? null)";
}
// Dropping the first character removes the leading "!", so this depends on eq_text starting with
// exactly that.
std::string ne_text(const std::string& path, const std::string& value) { return eq_text(path, value).substr(1); }
std::string regex_text(const std::string& path, const std::string& pattern) {
  return "!is_null(parse_regex(to_string(" + path + ") ?? \"\", " + quote_raw_string(pattern) + ") ?? null)";
}
std::string contains_text(const std::string& path, const std::string& value) {
  return "contains(to_string(" + path + ") ?? \"\", \"" + contains_value(value) + "\")";
}
// The fallback makes a value that is not a number compare as 0.0, and a missing field does the
// same because to_float of null is 0.0. The number is pasted in unquoted, so it must be a valid
// literal.
std::string gt_text(const std::string& path, const std::string& num) { return "(to_float(" + path + ") ?? 0.0) > " + num; }
std::string lt_text(const std::string& path, const std::string& num) { return "(to_float(" + path + ") ?? 0.0) < " + num; }

// A text that fails to compile or gives a warning records a test failure here, so a false result
// cannot hide it from EXPECT_FALSE callers. The early return keeps c from being dereferenced when
// it holds an error.
bool holds(const std::string& program, const std::string& event_json) {
  auto c = compile(program);
  EXPECT_TRUE(c.ok()) << program << ": " << (c ? "" : c.error().message());
  if (!c) return false;
  EXPECT_TRUE(c->warnings.empty()) << program << ": " << c->warnings_text();
  auto t = parse_json_text(event_json);
  EXPECT_TRUE(t.ok()) << event_json;
  Value target = *t;
  auto r = c->program->run(target);
  EXPECT_TRUE(r.ok()) << program << ": " << (r.ok() ? "" : r.error().message);
  return r.holds();
}

// Building the event as a Value and serializing it leaves the JSON escaping of quotes, backslashes
// and newlines to to_json.
std::string event_with(const std::string& field, const std::string& value) {
  Value o = Value::object();
  o.mut_object().insert(SharedText(field), Value(value));
  return *to_json(o);
}

TEST(IngestionRuleTexts, HostileValuesMatchExactly) {
  const std::vector<std::string> hostile = {
      "10.0.0.1", "a(b)", "it's", "say \"hi\"", "back\\slash", "trailing\\", "{braces}", "}{", "$^.*+?|[]/",
      "quote'and\\'mix", "\\'", "''", "new\nline", "r'x'", "abort", "",
  };
  for (const auto& v : hostile) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(holds(eq_text(".msg", v), event_with("msg", v)));
    // One extra character at the end, then one at the start, checks each anchor by itself. For the
    // empty value the pattern is ^$, which must refuse "x".
    EXPECT_FALSE(holds(eq_text(".msg", v), event_with("msg", v + "x")));
    EXPECT_FALSE(holds(eq_text(".msg", v), event_with("msg", "x" + v)));
    EXPECT_FALSE(holds(ne_text(".msg", v), event_with("msg", v)));
    EXPECT_TRUE(holds(ne_text(".msg", v), event_with("msg", v + "y")));
    EXPECT_TRUE(holds(contains_text(".msg", v), event_with("msg", "pre " + v + " post")));
    // Every text contains the empty string, so the negative check makes sense only for the other
    // values.
    if (!v.empty()) {
      EXPECT_FALSE(holds(contains_text(".msg", v), event_with("msg", "unrelated")));
    }
  }
}

TEST(IngestionRuleTexts, RegexPatternsReachTheEngineUnchanged) {
  struct Row {
    std::string pattern, text;
    bool match;
  };
  const std::vector<Row> rows = {
      {R"(\d{3})", "code 404", true},
      {R"(\d{3})", "code 40", false},
      {R"(^a\\b$)", "a\\b", true},
      {R"(it's)", "it's here", true},
      {R"(\bfail(ed|ure)\b)", "login failed", true},
      {R"([{}])", "x{y", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pattern);
    EXPECT_EQ(holds(regex_text(".msg", r.pattern), event_with("msg", r.text)), r.match);
  }
}

TEST(IngestionRuleTexts, NumericComparisonsAndMissingFields) {
  struct Row {
    std::string program, event;
    bool expect;
  };
  // Mixed types go through the conversions: "6.5" is read as a number, and "x" counts as 0.0,
  // which is above -1.5. The 21-digit bound does not fit a 64-bit integer but must still compile.
  // A missing field becomes "" and so equals the empty value.
  const std::vector<Row> rows = {
      {gt_text(".n", "5"), R"({"n": 6})", true},
      {gt_text(".n", "5"), R"({"n": "6.5"})", true},
      {gt_text(".n", "5"), R"({"n": 5})", false},
      {gt_text(".n", "-1.5"), R"({"n": "x"})", true},  // not a number: 0.0
      {gt_text(".n", "1e3"), R"({"n": 1001})", true},
      {lt_text(".n", "2.5"), R"({"n": 2})", true},
      {lt_text(".n", "2.5"), R"({})", true},
      {lt_text(".n", "100000000000000000000"), R"({"n": 1})", true},
      {eq_text(".missing", ""), R"({})", true},
      {eq_text(".a.b", "x"), R"({"a": {"b": "x"}})", true},
      {eq_text(".n", "5"), R"({"n": 5})", true},
      {contains_text(".o", "\"a\""), R"({"o": "{\"a\":1}"})", true},
      {"true", "{}", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.program);
    EXPECT_EQ(holds(r.program, r.event), r.expect);
  }
}

TEST(IngestionRuleTexts, JoinedRules) {
  const std::string any = eq_text(".sourcetype", "syslog") + " || " + contains_text(".raw", "fail");
  const std::string all = eq_text(".sourcetype", "syslog") + " && " + gt_text(".n", "2");
  EXPECT_TRUE(holds(any, R"({"sourcetype":"other","raw":"it failed"})"));
  EXPECT_FALSE(holds(any, R"({"sourcetype":"syslog2","raw":"ok"})"));
  EXPECT_TRUE(holds(all, R"({"sourcetype":"syslog","n":3})"));
  EXPECT_FALSE(holds(all, R"({"sourcetype":"syslog","n":1})"));
  // Only the last of the 300 clauses is true, so evaluation has to reach the end of the chain, and
  // the compiler has to accept an expression this long. The anchors keep 29 from matching 299.
  std::string many;
  for (int i = 0; i < 300; ++i) {
    if (i) many += " || ";
    many += eq_text(".f", std::to_string(i));
  }
  EXPECT_TRUE(holds(many, R"({"f":"299"})"));
}

TEST(IngestionRuleTexts, FieldNamesThatAreNotPathsFailToCompile) {
  // Paths are pasted in unquoted, so a space or a hyphen in a name breaks the program text. The
  // dotted path shows that the same template compiles otherwise.
  EXPECT_FALSE(compile(eq_text(".bad name", "x")).ok());
  EXPECT_FALSE(compile(eq_text(".a-b", "x")).ok());
  EXPECT_TRUE(compile(eq_text(".a.b", "x")).ok());
}

}  // namespace
}  // namespace qf::vrl
