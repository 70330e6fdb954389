// What the compiler knows of types before a run: variables carry the kinds
// assigned to them on the paths that reach a use, mismatches that can never
// work are refused, and calls that may fail without a handler are warned.

#include "support.hpp"

#include <gtest/gtest.h>

namespace qf::vrl {
namespace {

struct Row {
  std::string program;
  // A compile error text (with its position), or empty for a program that
  // compiles with exactly `warnings` (substrings, in order).
  std::string error;
  std::vector<std::string> warnings;
};

void check_rows(const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.program);
    auto c = compile(r.program);
    if (!r.error.empty()) {
      ASSERT_FALSE(c.ok()) << "compiled with warnings: " << c->warnings_text();
      EXPECT_NE(c.error().message().find(r.error), std::string::npos) << c.error().message();
      continue;
    }
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_EQ(c->warnings.size(), r.warnings.size()) << c->warnings_text();
    for (std::size_t i = 0; i < r.warnings.size(); ++i) {
      EXPECT_NE(c->warnings[i].find(r.warnings[i]), std::string::npos) << c->warnings[i];
    }
  }
}

constexpr const char* kUnhandled = "can fail and its error is not handled";

TEST(Types, MismatchesThatNeverWorkAreRefusedWithTheirPosition) {
  check_rows({
      {R"(1 + "a")", R"(line 1, column 3: can't add integer and string)", {}},
      {R"("a" < 1)", R"(line 1, column 5: can't compare string with integer)", {}},
      {"x = 1; upcase(x)", "line 1, column 15: argument `value` of function `upcase` must be string, got integer", {}},
      {"!1", "line 1, column 1: `!` needs a boolean, got integer", {}},
      {"x = 1\n!x", "line 2, column 1: `!` needs a boolean, got integer", {}},
      {"x = \"a\"\ny = x * 2", "line 2, column 7: arithmetic needs numbers, got string and integer", {}},
      {"x = [1]\nif x { 1 }", "line 2, column 4: if condition must be a boolean, got array", {}},
      {"x = {}\nx > 1", "can't compare object with integer", {}},
      {"x = 1\nx && true", "`&&` needs booleans, got integer and boolean", {}},
      // A reassignment changes the type from there on.
      {"x = \"a\"\nx = 1\nupcase(x)", "line 3, column 8: argument `value` of function `upcase` must be string", {}},
      {"x = 1\nx = \"a\"\nupcase(x)", "", {}},
      // A path below a variable makes it an object; deleting it leaves one.
      {"x = 1\nx.a = 2\nupcase(x)", "must be string, got object", {}},
      {"x = \"s\"\ndel(x)\nupcase(x)", "must be string, got object", {}},
      {"x = \"s\"\nupcase(x.a)", "must be string, got null", {}},
      // Both branches give integers; without else the earlier value stays.
      {"if .a == 1 { x = 1 } else { x = 2 }\nupcase(x)", "line 2, column 8: argument `value`", {}},
      {"x = 1\nif .a == 1 { x = 2 }\nupcase(x)", "got integer", {}},
      {"x, err = to_int(.a)\nupcase(x)", "must be string, got null or integer", {}},
      {"x = 1 + 2.5\nupcase(x)", "got float", {}},
      {"x = to_int(.a) ?? 0\nupcase(x)", "got integer", {}},
  });
}

TEST(Types, UnknownOrMixedTypesWarnOncePerFallibleCall) {
  check_rows({
      {"upcase(.message)", "", {std::string("line 1, column 1: function `upcase` ") + kUnhandled}},
      {"upcase(.message) ?? \"\"", "", {}},
      {"upcase!(.message)", "", {}},
      {"x, err = upcase(.message)", "", {}},
      {"upcase(string!(.message))", "", {}},
      {"upcase(string(.message) ?? \"\")", "", {}},
      // The inner call's failure is its own warning, not the outer one's.
      {"upcase(downcase(.m))", "", {std::string("line 1, column 8: function `downcase` ") + kUnhandled}},
      {"upcase!(downcase!(.m))", "", {"line 1, column 1: `!` is not needed: function `upcase` cannot fail here"}},
      {".a = upcase(.m)\n.b = upcase(.n)", "",
       {"line 1, column 6: function `upcase`", "line 2, column 6: function `upcase`"}},
      {"if .a == 1 { x = 1 } else { x = \"a\" }\nupcase(x)", "", {"line 2, column 1: function `upcase`"}},
      {"if .a == 1 { x = \"a\" }\nupcase(x)", "", {"line 2, column 1: function `upcase`"}},
      {"x = \"b\"\nif .a == 1 { x = \"a\" }\nupcase(x)", "", {}},
      {"x, err = to_int(.a)\nupcase(err)", "", {"line 2, column 1: function `upcase`"}},
      {"x, err = to_int(.a)\nx + 1", "", {}},
      {"x = \"a\"\n.c == 1 && { x = 1; true }\nupcase(x)", "", {"line 3, column 1: function `upcase`"}},
      // A handler resumes from where its left side failed: here with x a text.
      {"x = 1\n{ x = \"s\"; to_int!(.a); x = 2 } ?? upcase(x)", "", {"line 2, column 36: function `upcase`"}},
      {"x = \"a\"\nupcase!(x)", "", {"`!` is not needed"}},
      {"x = \"a\"\nupcase(x) ?? \"\"", "", {"left side of `??` cannot fail"}},
      {"x = \"a\"\ny, err = upcase(x)", "", {"the error of this assignment can never be set"}},
      // Size caps and refused optional arguments make these fallible.
      {R"(split("a,b", ","))", "", {"function `split`"}},
      {R"(replace("a", "a", "b"))", "", {"function `replace`"}},
      {R"(join(["a"], ","))", "", {"function `join`"}},
      {R"(parse_regex_all("a", r'a'))", "", {"function `parse_regex_all`"}},
      {R"(merge({}, {"a": 1}))", "", {"function `merge`"}},
      {R"(encode_base64("a"))", "", {}},
      {R"(encode_base64("a", charset: "url_safe"))", "", {"function `encode_base64`"}},
      {"to_unix_timestamp(now(), unit: \"milliseconds\")", "", {"function `to_unix_timestamp`"}},
      {"to_unix_timestamp(now())", "", {}},
  });
}

// Programs that run without error must compile, and what they give must be
// among the kinds the compiler gave their last expression.
TEST(Types, ValidProgramsCompileAndTheirResultHasAKnownKind) {
  const std::vector<test::Case> cases = {
      {R"("a" + "b")", "", R"("ab")"},
      {"1 + 2.5", "", "3.5"},
      {"7 % 2", "", "1"},
      {"null && 1", "", "false"},
      {"false || \"x\"", "", R"("x")"},
      {"t'2020-01-01T00:00:00Z' < now()", "", "true"},
      {"x = 1\nx = x + 1\nx", "", "2"},
      {"x = [1]\nx[1] = 2\nx", "", "[1,2]"},
      {"x = \"a\"\nx.b = 1\nx.b", "", "1"},
      {"x = \"s\"\ndel(x)\nx", "", "{}"},
      {R"(contains("abc", "B", case_sensitive: null))", "", "false"},
      // Mixed kinds keep every pair the run accepts: here int + float.
      {"x = if .c == 1 { 1 } else { \"a\" }\ny = if .c == 1 { 2.0 } else { \"b\" }\n(x + y) * 2", R"({"c":1})",
       "6.0"},
      {"x = if .c == 1 { 1 } else { \"a\" }\ny = if .c == 1 { 2.0 } else { \"b\" }\nx + y", "{}", R"("ab")"},
      {"x = 1\ny = { x = \"s\"; to_int!(.a); x = 2 } ?? upcase(x)\ny", R"({"a":"zz"})", R"("S")"},
      {"x, err = to_int(.a)\nerr", R"({"a":"zz"})",
       R"("function call error for \"to_int\": unable to parse the text as an integer at line 1, column 10")"},
      {"x, err = to_int(.a)\nx", R"({"a":"zz"})", "null"},
      {"if .a == 1 { x = \"a\" }\nx", "{}", "null"},
      {"if .a == 1 { x = 1 } else { x }", "{}", "null"},
  };
  test::check_cases(cases);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto compiled = compile(c.program);
    ASSERT_TRUE(compiled.ok());
    auto t = parse_json_text(c.target.empty() ? "{}" : c.target);
    ASSERT_TRUE(t.ok());
    Value target = *t;
    auto r = compiled->program->run(target);
    ASSERT_TRUE(r.ok());
    EXPECT_NE(bit(r.value().kind()) & compiled->result_kinds, 0U) << kind_set_text(compiled->result_kinds);
  }
}

}  // namespace
}  // namespace qf::vrl
