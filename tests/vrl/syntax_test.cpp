/*
 * Compiles small programs and checks what the language accepts, refuses, warns about and computes.
 * Expected refusals and warnings are read from compile() and matched as substrings of its
 * messages. Results go through run_program or check_cases, which run the program on a JSON target
 * and compare the result as JSON text. The cases stand in tables local to their test, so the tests
 * share no state and need no order. A failed ASSERT in a row loop here ends that test and leaves
 * the later rows unchecked, while a failed EXPECT goes on.
 */
#include "support.hpp"
#include "vrl/lexer.hpp"

#include <gtest/gtest.h>

namespace qf::vrl {
namespace {

using test::run_program;

// Lines and columns count from 1, and an error at the end of the program points one past its last
// character: `.a = ` has five characters, so the error is at column 6. Rows that leave out the
// position check the wording alone.
TEST(Syntax, CompileErrorsNameThePosition) {
  struct Row {
    std::string program, error;
  };
  const std::vector<Row> rows = {
      {".a = ", "line 1, column 6: unexpected end of program"},
      {"foo(1)", "line 1, column 1: call to undefined function `foo`"},
      {"true\n  x", "line 2, column 3: undefined variable `x`"},
      {"\"abc", "line 1, column 1: unterminated string literal"},
      {"r'abc", "unterminated literal"},
      {"r'(unclosed'", "line 1, column 1: invalid regular expression"},
      {"t'not a time'", "invalid timestamp literal"},
      {"upcase(5)", "argument `value` of function `upcase` must be string, got integer"},
      {"contains(\"a\")", "function `contains` needs argument `substring`"},
      {"contains(\"a\", \"b\", nope: true)", "unknown argument `nope` for function `contains`"},
      {"downcase(\"a\", \"b\")", "too many arguments for function `downcase`"},
      {"match(.a, .b)", "argument `pattern` of function `match` must be a literal"},
      {"del(5)", "argument `path` of function `del` must be a path"},
      {"if 5 { true }", "if condition must be a boolean"},
      {".a = 1 .b = 2", "unexpected path, expected line break or `;`"},
      {"\"\\q\"", "invalid escape character"},
      {".a[x]", "path index must be an integer"},
      {"{ 1 }", ""},  // a block holding 1: fine
      {"$", "line 1, column 1: unexpected character `$`"},
      {"parse_grok(.m, \"%{NOPE:x}\")", "unknown grok pattern %{NOPE}"},
      {"1 +", "unexpected end of program"},
  };
  for (const auto& r : rows) {
    auto c = compile(r.program);
    // An empty error text turns the row around: the program must compile. Without this branch the
    // substring search would accept whatever message came back, as an empty string is found in
    // each text.
    if (r.error.empty()) {
      EXPECT_TRUE(c.ok()) << r.program << ": " << (c ? "" : c.error().message());
      continue;
    }
    ASSERT_FALSE(c.ok()) << r.program;
    EXPECT_NE(c.error().message().find(r.error), std::string::npos) << r.program << " gave " << c.error().message();
    EXPECT_EQ(c.error().kind(), ErrorKind::invalid_input);
  }
}

TEST(Syntax, WarningsForUnhandledAndNeedlessErrorHandling) {
  struct Row {
    std::string program;
    // An empty list means that the program must compile without a warning, not that warnings are
    // ignored.
    std::vector<std::string> warnings;  // substrings, in order
  };
  const std::vector<Row> rows = {
      {"parse_json(.m)", {"line 1, column 1: function `parse_json` can fail and its error is not handled"}},
      {"parse_json!(.m)", {}},
      {"parse_json(.m) ?? {}", {}},
      {"x, err = parse_json(.m)", {}},
      {"upcase!(\"a\")", {"`!` is not needed"}},
      {"\"a\" ?? \"b\"", {"cannot fail"}},
      {"to_string(.p) ?? \"\"", {}},
      {"true", {}},
  };
  for (const auto& r : rows) {
    auto c = compile(r.program);
    ASSERT_TRUE(c.ok()) << r.program << ": " << c.error().message();
    // The counts must agree before the loop below indexes both lists; as an ASSERT it also keeps a
    // missing warning from being read past the end.
    ASSERT_EQ(c->warnings.size(), r.warnings.size()) << r.program << ": " << c->warnings_text();
    for (std::size_t i = 0; i < r.warnings.size(); ++i) {
      EXPECT_NE(c->warnings[i].find(r.warnings[i]), std::string::npos) << c->warnings[i];
    }
  }
  // Two unhandled calls give two warnings, which warnings_text() joins with `; `. Looking for the
  // separator together with the second position checks the joining and the order at once.
  auto two = compile("parse_json(.a)\nparse_json(.b)");
  ASSERT_TRUE(two.ok());
  EXPECT_NE(two->warnings_text().find("; line 2, column 1:"), std::string::npos) << two->warnings_text();
}

TEST(Syntax, CoalesceBindsLoosestOfAllOperators) {
  struct Row {
    std::string program;
    std::string result;                 // JSON
    std::vector<std::string> warnings;  // substrings, in order
  };
  const std::vector<Row> rows = {
      {".a = 10 / 0 ?? -1\n.a", "-1", {}},
      {"3 + to_int(\"zz\") ?? 7", "7", {}},
      {"to_int(\"5\") ?? 0 * 2", "5", {}},
      {"to_int(\"zz\") ?? 1 + 1", "2", {}},
      {"10 % 0 ?? 2 * 3", "6", {}},
      {"to_int(\"zz\") ?? to_int(\"yy\") ?? 9", "9", {}},
      {"false || to_bool(\"maybe\") ?? true", "true", {}},
      {"10 / 0 ?? 1 == 1", "true", {}},
      {"(to_int(\"zz\") ?? 1) * 2", "2", {}},
      {"if to_bool(\"maybe\") ?? false { 1 } else { 2 }", "2", {}},
      {"1 == 2 ?? true", "false", {"left side of `??` cannot fail"}},
      {"\"a\" < \"b\" ?? false", "true", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.program);
    auto c = compile(r.program);
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_EQ(c->warnings.size(), r.warnings.size()) << c->warnings_text();
    for (std::size_t i = 0; i < r.warnings.size(); ++i) {
      EXPECT_NE(c->warnings[i].find(r.warnings[i]), std::string::npos) << c->warnings[i];
    }
    // The row compiles a second time here, since run_program takes the source text. It runs on the
    // default empty object, which is enough because the programs read no field they have not set.
    const auto o = run_program(r.program);
    EXPECT_TRUE(o.ok) << o.text;
    EXPECT_EQ(o.text, r.result);
  }
}

TEST(Syntax, DeepNestingIsAnErrorNotACrash) {
  const std::vector<std::string> programs = {
      std::string(100000, '(') + "1" + std::string(100000, ')'),
      std::string(100000, '[') + std::string(100000, ']'),
      std::string(100000, '!') + "true",
      std::string(100000, '-') + "1",
      [] {
        // These blocks are never closed, so the depth limit has to stop the parser before it
        // reports the missing end; an `unexpected end of program` message would fail the check
        // below.
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "if true { ";
        return s;
      }(),
      [] {
        std::string s = "1";
        for (int i = 0; i < 100000; ++i) s += " + 1";
        return s;
      }(),
      // Chains nested in chains: each short enough, together too deep.
      [] {
        // Five rounds of 1500 additions make 7500 operators under just five parentheses. A limit
        // that looked at one chain or at the parentheses alone would let this through.
        std::string chain;
        for (int i = 0; i < 1500; ++i) chain += " + 1";
        std::string s = "1";
        for (int level = 0; level < 5; ++level) s = "(" + s + chain + ")";
        return s;
      }(),
  };
  for (const auto& p : programs) {
    auto c = compile(p);
    ASSERT_FALSE(c.ok()) << p.substr(0, 20);
    // Either limit may be the one that stops a program, depending on its shape, so both messages
    // count.
    EXPECT_TRUE(c.error().message().find("nests too deeply") != std::string::npos ||
                c.error().message().find("too many operators") != std::string::npos)
        << c.error().message();
  }
  // The other side of the limit: 50 nested parentheses must still compile, so the depth cannot be
  // cut too low.
  EXPECT_TRUE(compile(std::string(50, '(') + "1" + std::string(50, ')')).ok());
}

TEST(Syntax, RawLiteralsKeepBackslashesAndEndAtTheFirstBareQuote) {
  struct Row {
    std::string program;
    std::string target;
    std::string result;
  };
  // Two layers of escaping meet here. The C++ raw strings pass backslashes on untouched, and the
  // expected text is JSON, which doubles them: s'a\nb' holds a backslash and an n, four characters
  // in all, and prints as "a\\nb". Of the escapes shown, just \' loses its backslash.
  const std::vector<Row> rows = {
      {R"(s'a\nb')", "{}", R"("a\\nb")"},
      {R"(s'it\'s')", "{}", R"("it's")"},
      {R"(s'a\\b')", "{}", R"("a\\\\b")"},
      // \d and \\ reach the regex engine unchanged.
      {R"(match("a1", r'\d'))", "{}", "true"},
      {R"(match("a\\b", r'a\\b'))", "{}", "true"},
      {R"(match("it's", r'it\'s'))", "{}", "true"},
      // The literal ends at the first quote that is not escaped; what follows
      // is program text, not part of the literal.
      {R"(match("x", r'x') && true)", "{}", "true"},
  };
  for (const auto& r : rows) {
    auto o = run_program(r.program, r.target);
    ASSERT_TRUE(o.compiled) << r.program << ": " << o.text;
    EXPECT_EQ(o.text, r.result) << r.program;
  }
  // A trailing backslash escapes the closing quote: the literal never ends.
  auto c = compile(R"(match(.a, r'abc\') ?? null)");
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("unterminated literal"), std::string::npos);
}

TEST(Syntax, NumbersAsTheComparisonWriterPrintsThem) {
  struct Row {
    std::string literal, json;
  };
  // An exponent makes a float even of a whole number, so 1e3 prints as 1000.0, and underscores
  // between digits are dropped. The last row is a float too: its digits without the minus are one
  // above the largest 64-bit integer.
  const std::vector<Row> rows = {
      {"5", "5"},           {"-5", "-5"},         {"2.5", "2.5"},       {"-0.25", "-0.25"},
      {"1e3", "1000.0"},    {"1.5e-7", "1.5e-7"}, {"2E+2", "200.0"},    {"1_000", "1000"},
      {"9223372036854775807", "9223372036854775807"},
      {"100000000000000000000", "1e20"},  // beyond 64 bits: a float, never wrapped
      {"-9223372036854775808", "-9.223372036854776e18"},
  };
  for (const auto& r : rows) {
    auto o = run_program(r.literal);
    EXPECT_TRUE(o.ok) << r.literal << ": " << o.text;
    EXPECT_EQ(o.text, r.json) << r.literal;
    // Puts the literal right after an operator, where a minus sign must be read as part of the
    // operand. The text "3" becomes 3.0; the outcome of the comparison is not checked, just that
    // it compiles and runs without error.
    auto cmp = run_program("(to_float(.x) ?? 0.0) > " + r.literal, R"({"x": "3"})");
    EXPECT_TRUE(cmp.ok) << r.literal << ": " << cmp.text;
  }
}

TEST(Paths, PublicPathCheck) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {".", true},          {".a", true},        {".a.b", true},      {".a[0]", true},   {".a[-1].b", true},
      {".\"odd key\"", true}, {"%", true},       {"%a.b", true},      {".@timestamp", true},
      {"a", false},         {"", false},         {".a b", false},     {".a.", false},    {".a[", false},
      {".a[x]", false},     {". a", false},      {".a == 1", false},  {"\"a\"", false},
  };
  // The whole text must be one path: `.a == 1` starts with a valid path and is still refused, as
  // are the empty text and a space after the dot.
  for (const auto& [text, ok] : rows) EXPECT_EQ(is_path(text), ok) << text;
  auto segs = parse_path(".a.\"b c\"[-2]");
  ASSERT_TRUE(segs.ok());
  ASSERT_EQ(segs->size(), 3U);
  // Quotes around a field name are not part of the segment, and the negative index below stays
  // negative in the parsed path.
  EXPECT_EQ((*segs)[1].field, "b c");
  EXPECT_TRUE((*segs)[2].is_index);
  EXPECT_EQ((*segs)[2].index, -2);
}

TEST(Syntax, StatementsCommentsAndLayout) {
  // A line break ends a statement, but not inside brackets, after an operator or before `else`. A
  // lone `{}` is an empty object and not an empty block, and an empty program gives null.
  test::check_cases({
      {"# a comment\n.a = 1 # another\n.a", "{}", "1"},
      {".a = 1; .b = 2; .b", "{}", "2"},
      {"x = [\n  1,\n  2,\n]\nx[1]", "{}", "2"},
      {"o = {\n  \"a\": 1,\n  b: \"two\"\n}\no.b", "{}", "\"two\""},
      {"if false {\n 1\n}\nelse {\n 2\n}", "{}", "2"},
      {"if false { 1 } else if true { 3 } else { 2 }", "{}", "3"},
      {".a = 1 +\n  2\n.a", "{}", "3"},
      {"{}", "{}", "{}"},
      {"", "{}", "null"},
  });
}

}  // namespace
}  // namespace qf::vrl
