/*
 * Pins how parse_json turns text into a Node tree and what it reports when it can't. Accepted
 * texts go through parse_ok and are compared with hand-built trees by SameTree, with separate
 * checks on origins and start marks. Rejected texts sit in one parameterised table that fixes the
 * exact message and the line and column of each error. The two nesting helpers build inputs on
 * both sides of the depth limit for the table and for the last test.
 */
#include "config/serde/text.hpp"

#include "config/serde/tree_testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qf::config::serde {
namespace {

using namespace testing;

// Uses EXPECT because ASSERT macros can't be used in a function that returns a value. After a
// failed parse the caller still gets the result and runs its own checks on it, so one bad text may
// report twice.
JsonParse parse_ok(std::string_view text) {
  JsonParse p = parse_json(text);
  EXPECT_TRUE(p.ok) << text << " -> " << p.error.text();
  return p;
}

// The spelling decides the kind: a fraction or an exponent makes a float even when the value is
// whole, as in 80.0 or 1e3. -0 is a float too, since an integer would lose the sign.
TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    std::string_view text;
    Node expected;
  };
  // The double nearest to -9223372036854775809 is -9223372036854775808, so that case differs from
  // the smallest int64 above it by kind and not by value. Values too small for a double become a
  // zero that keeps its sign, whereas too large ones are errors (see out_of_range below).
  const Case cases[] = {
      {"0", u(0)},
      {"42", u(42)},
      {"18446744073709551615", u(std::numeric_limits<uint64_t>::max())},
      {"-1", i(-1)},
      {"-9223372036854775808", i(std::numeric_limits<int64_t>::min())},
      // Integers beyond u64 / i64 become floats.
      {"18446744073709551616", f(18446744073709551616.0)},
      {"-9223372036854775809", f(-9223372036854775809.0)},
      {"-0", f(-0.0)},
      {"1.0", f(1.0)},
      {"80.0", f(80.0)},
      {"1e3", f(1000.0)},
      {"1E+3", f(1000.0)},
      {"-2.5e-3", f(-0.0025)},
      {"0.1", f(0.1)},
      {"1.7976931348623157e308", f(std::numeric_limits<double>::max())},
      {"5e-324", f(std::numeric_limits<double>::denorm_min())},
      {"1e-400", f(0.0)},  // too small for a double: zero
      {"-1e-400", f(-0.0)},
  };
  for (const auto& c : cases) {
    JsonParse p = parse_ok(c.text);
    EXPECT_TRUE(SameTree(p.root, c.expected)) << c.text;
    // SameTree can't cover this: json_value_test.cpp expects it to accept two trees whose origins
    // differ.
    EXPECT_EQ(p.root.origin, Origin::json_text);
  }
}

// Escapes and raw bytes both have to end up as UTF-8 in the node's text.
TEST(JsonReader, StringsDecodeEveryEscape) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  // The surrogate pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is four
  // bytes in UTF-8. The NUL case needs an explicit length, because a plain literal would end at
  // the zero byte. 0x7F may stand raw, as the control characters refused in strings end at 0x1F.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\" \\ \/ \b \f \n \r \t")", "\" \\ / \b \f \n \r \t"},
      {R"("\u0041\u00e9\u2713")", "A\xc3\xa9\xe2\x9c\x93"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},  // surrogate pair
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80"},  // raw UTF-8
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    JsonParse p = parse_ok(c.text);
    EXPECT_TRUE(SameTree(p.root, str(c.expected))) << c.text;
  }
}

// The reader neither merges nor refuses a repeated key: both entries named b survive, in text
// order. What a repetition means is settled later, for example by to_json_value, which keeps the
// last value.
TEST(JsonReader, ObjectsKeepEveryEntryInOrder) {
  JsonParse p = parse_ok(R"( {"b": 1, "a": [true, false, null], "b": {"x": "y"}, "": {}} )");
  EXPECT_TRUE(SameTree(p.root, [] {
    Node m = Node::mapping();
    m.add("b", u(1));
    m.add("a", seq({b(true), b(false), nil()}));
    m.add("b", map({{"x", str("y")}}));
    m.add("", Node::mapping());
    return m;
  }()));
}

// Marks are line and column, both counted from 1, and point at the first character of a node: the
// opening quote of a text, the bracket of a list, the minus sign of a number. In the last entry é
// takes two bytes but one column, so the value is at column 8 and not 9.
TEST(JsonReader, NodesCarryStartPositions) {
  JsonParse p = parse_ok("{\n  \"k\": [1,\n    \"s\"],\n  \"\xc3\xa9\": -2\n}");
  const Node& root = p.root;
  EXPECT_EQ(root.mark, (Mark{1, 1}));
  EXPECT_EQ(root.entries[0].key.mark, (Mark{2, 3}));
  const Node& list = root.entries[0].value;
  EXPECT_EQ(list.mark, (Mark{2, 8}));
  EXPECT_EQ(list.items[0].mark, (Mark{2, 9}));
  EXPECT_EQ(list.items[1].mark, (Mark{3, 5}));
  EXPECT_EQ(root.entries[1].key.mark, (Mark{4, 3}));
  EXPECT_EQ(root.entries[1].value.mark, (Mark{4, 8}));  // columns count characters
  EXPECT_EQ(root.entries[1].key.origin, Origin::json_text);
}

TEST(JsonReader, WhiteSpaceAroundTheValueIsAllowed) {
  JsonParse p = parse_ok(" \t\r\n true \n\t");
  EXPECT_TRUE(SameTree(p.root, b(true)));
}

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct ErrorCase {
  std::string name;
  std::string text;
  std::string message;
  Mark mark;
};

class JsonErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(JsonErrors, ReportMessageAndPosition) {
  const ErrorCase& c = GetParam();
  JsonParse p = parse_json(c.text);
  ASSERT_FALSE(p.ok);
  EXPECT_EQ(p.error.message, c.message);
  EXPECT_EQ(p.error.mark, c.mark);
  // A failed parse hands back a null root and not the part read so far, so `[1` leaves no list
  // behind.
  EXPECT_TRUE(p.root.is_null());
}

// Leaves the objects open, since the limit is hit before their ends matter. Each level adds five
// characters, which puts the 129th brace at column 1 + 128 * 5 = 641.
std::string nested_objects(int depth) {
  std::string s;
  for (int k = 0; k < depth; ++k) s += "{\"a\":";
  return s;
}

std::string nested(int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); }

// An error at the end of the text is placed one past the last character: `"abc` has four, so
// column 5. A bad character is marked itself, as the q in `"a\qb"` at column 4. A number out of
// range, a lone surrogate and broken UTF-8 are marked where the number, the escape or the byte
// sequence starts. A cut-off literal such as nul counts as end of input, a misspelled one doesn't.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonErrors,
    ::testing::Values(
        ErrorCase{"empty", "", "EOF while parsing a value", {1, 1}},
        ErrorCase{"only_space", "  \n ", "EOF while parsing a value", {2, 2}},
        ErrorCase{"eof_after_colon", "{\"a\":", "EOF while parsing a value", {1, 6}},
        ErrorCase{"eof_in_string", "\"abc", "EOF while parsing a string", {1, 5}},
        ErrorCase{"eof_in_escape", "\"ab\\", "EOF while parsing a string", {1, 5}},
        ErrorCase{"eof_in_object", "{", "EOF while parsing an object", {1, 2}},
        ErrorCase{"eof_after_key", "{\"a\"", "EOF while parsing an object", {1, 5}},
        ErrorCase{"eof_after_member", "{\"a\": 1", "EOF while parsing an object", {1, 8}},
        ErrorCase{"eof_in_list", "[1", "EOF while parsing a list", {1, 3}},
        ErrorCase{"eof_in_list_start", "[", "EOF while parsing a list", {1, 2}},
        ErrorCase{"expected_value", "[1, ?]", "expected value", {1, 5}},
        ErrorCase{"expected_value_on_line_3", "\n\n  x", "expected value", {3, 3}},
        ErrorCase{"expected_colon", "{\"a\" 1}", "expected `:`", {1, 6}},
        ErrorCase{"expected_comma_or_brace", "{\"a\": 1 \"b\": 2}", "expected `,` or `}`", {1, 9}},
        ErrorCase{"expected_comma_or_bracket", "[1 2]", "expected `,` or `]`", {1, 4}},
        ErrorCase{"key_not_string", "{1: 2}", "key must be a string", {1, 2}},
        ErrorCase{"key_not_string_later", "{\"a\": 1,\n true: 2}", "key must be a string", {2, 2}},
        ErrorCase{"trailing_characters", "{} x", "trailing characters", {1, 4}},
        ErrorCase{"second_value", "1 2", "trailing characters", {1, 3}},
        ErrorCase{"trailing_comma_list", "[1,]", "trailing comma", {1, 4}},
        ErrorCase{"trailing_comma_object", "{\"a\":1,}", "trailing comma", {1, 8}},
        ErrorCase{"invalid_escape", "\"a\\qb\"", "invalid escape", {1, 4}},
        ErrorCase{"invalid_hex_escape", "\"\\u12G4\"", "invalid escape", {1, 6}},
        ErrorCase{"leading_zero", "01", "invalid number", {1, 2}},
        ErrorCase{"minus_alone", "-", "invalid number", {1, 2}},
        ErrorCase{"minus_letter", "-a", "invalid number", {1, 2}},
        ErrorCase{"fraction_without_digits", "1.e5", "invalid number", {1, 3}},
        ErrorCase{"exponent_without_digits", "[1e]", "invalid number", {1, 4}},
        ErrorCase{"eof_in_fraction", "1.", "EOF while parsing a value", {1, 3}},
        ErrorCase{"plus_sign", "+1", "expected value", {1, 1}},
        ErrorCase{"out_of_range", "[1, -1e400]", "number out of range", {1, 5}},
        ErrorCase{"bad_literal", "nul", "EOF while parsing a value", {1, 4}},
        ErrorCase{"misspelled_literal", "[trve]", "expected ident", {1, 4}},
        ErrorCase{"raw_tab_in_string", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", {1, 3}},
        ErrorCase{"raw_newline_in_string", "[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string", {1, 4}},
        ErrorCase{"lone_trailing_surrogate", "\"x\\udc00\"", "lone leading surrogate in hex escape", {1, 3}},
        ErrorCase{"surrogate_then_other_escape", "\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", {1, 2}},
        ErrorCase{"surrogate_then_text", "\"\\ud800ab\"", "unexpected end of hex escape", {1, 8}},
        ErrorCase{"invalid_utf8", "\"a\xff\"", "invalid unicode code point", {1, 3}},
        ErrorCase{"overlong_utf8", "\"\xc0\xaf\"", "invalid unicode code point", {1, 2}},
        ErrorCase{"encoded_surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point", {1, 2}},
        ErrorCase{"truncated_utf8", "\"\xe2\x9c\"", "invalid unicode code point", {1, 2}},
        ErrorCase{"byte_order_mark", "\xef\xbb\xbf{}", "expected value", {1, 1}},
        ErrorCase{"too_deep", nested(129), "recursion limit exceeded", {1, 129}},
        ErrorCase{"too_deep_objects", nested_objects(129), "recursion limit exceeded", {1, 1 + 128 * 5}}),
    [](const auto& info) { return info.param.name; });

// 128 levels pass and the 129th fails, as the table shows. The million open brackets are invalid
// in any case; what counts is that the call returns an error without exhausting the stack.
TEST(JsonReader, NestingUpToTheLimitIsAccepted) {
  EXPECT_TRUE(parse_json(nested(128)).ok);
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')).ok);
}

}  // namespace
}  // namespace qf::config::serde
