/*
 * Checks the YAML and JSON writers from two sides: the exact text they produce, and whether the
 * matching reader turns that text back into the same tree. Trees made with the short builders are
 * written, read again through read_yaml or read_json and compared with SameTree. The YAML path has
 * an extra step, since its parser leaves scalars untyped until resolve_tree gives them a kind.
 * Tables pin down layout, escaping and number formats, while the round trips cover awkward texts,
 * long keys and collection keys.
 */
#include "config/serde/text.hpp"

#include "config/serde/tree_testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qf::config::serde {
namespace {

using namespace testing;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Reads YAML text back into a typed tree.
Node read_yaml(const std::string& text) {
  YamlParse p = parse_yaml(text);
  // EXPECT rather than ASSERT, because ASSERT leaves a function with a bare return and this one
  // must return a Node.
  EXPECT_TRUE(p.ok) << p.error.text() << "\n" << text;
  return resolve_tree(p.root, Origin::yaml);
}

Node read_json(const std::string& text) {
  JsonParse p = parse_json(text);
  EXPECT_TRUE(p.ok) << p.error.text() << "\n" << text;
  return p.root;
}

TEST(YamlWriter, BlockLayout) {
  struct Case {
    const char* name;
    Node tree;
    std::string expected;
  };
  Node seq_of_maps = seq({map({{"x", u(1)}, {"w", map({{"z", u(2)}})}}), map({})});
  // A mapping under a key is indented by two spaces, while a sequence under a key starts at the
  // key's own column. The literal rows turn on trailing newlines: one gives |, none gives |- and
  // two give |+. A text that begins with spaces needs the digit in |2-, since a reader otherwise
  // takes the indentation from the first line and would swallow those spaces.
  const Case cases[] = {
      {"empty_map", map({}), "{}\n"},
      {"empty_seq", seq({}), "[]\n"},
      {"null", nil(), "null\n"},
      {"scalar", str("text"), "text\n"},
      {"flat", map({{"a", u(1)}, {"b", b(false)}, {"c", nil()}}), "a: 1\nb: false\nc: null\n"},
      {"nested", map({{"outer", map({{"inner", map({{"deep", i(-1)}})}})}}), "outer:\n  inner:\n    deep: -1\n"},
      {"seq_under_key", map({{"list", seq({u(1), u(2)})}, {"after", u(3)}}), "list:\n- 1\n- 2\nafter: 3\n"},
      {"seq_of_maps", seq_of_maps, "- x: 1\n  w:\n    z: 2\n- {}\n"},
      {"seq_of_seqs", seq({seq({u(1), u(2)}), seq({}), seq({seq({u(3)})})}), "- - 1\n  - 2\n- []\n- - - 3\n"},
      {"maps_in_seq_under_key", map({{"k", seq({map({{"a", u(1)}, {"b", seq({u(2)})}})})}}),
       "k:\n- a: 1\n  b:\n  - 2\n"},
      {"empties_under_keys", map({{"m", map({})}, {"s", seq({})}}), "m: {}\ns: []\n"},
      {"floats", seq({f(80.0), f(1e300), f(0.1), f(-0.0), f(kInf), f(-kInf), f(std::nan(""))}),
       "- 80.0\n- 1e300\n- 0.1\n- -0.0\n- .inf\n- -.inf\n- .nan\n"},
      {"integers", seq({u(std::numeric_limits<uint64_t>::max()), i(std::numeric_limits<int64_t>::min())}),
       "- 18446744073709551615\n- -9223372036854775808\n"},
      {"quoting", seq({str("null"), str("y"), str(""), str("it's"), str("'q'"), str("a: b"), str("x #y"), str("- x"), str(" lead"),
                       str("tab\t"), str("plain words"), str("http://host:80/p")}),
       "- 'null'\n- 'y'\n- ''\n- it's\n- '''q'''\n- 'a: b'\n- 'x #y'\n- '- x'\n- ' lead'\n- \"tab\\t\"\n- plain words\n"
       "- http://host:80/p\n"},
      {"literal", map({{"program", str("a = 1\nb = 2\n")}, {"strip", str("x\ny")}, {"keep", str("x\n\n")}}),
       "program: |\n  a = 1\n  b = 2\nstrip: |-\n  x\n  y\nkeep: |+\n  x\n\n"},
      {"literal_with_leading_space", seq({str("  indented\nnext")}), "- |2-\n    indented\n  next\n"},
      {"quoted_key", map({{"a: b", u(1)}, {"true", u(2)}, {"", u(3)}}), "'a: b': 1\n'true': 2\n'': 3\n"},
      {"typed_keys", [] {
         // map() takes text keys, so integer and null keys are added as entries directly.
         Node m = Node::mapping();
         m.entries.push_back(MapEntry{u(1), str("one")});
         m.entries.push_back(MapEntry{nil(), str("none")});
         return m;
       }(),
       "1: one\nnull: none\n"},
      {"tags", map({{"a", tagged(str("x"), "!name")}, {"b", tagged(map({{"k", u(1)}}), "!kind")},
                    {"c", tagged(str("12"), "tag:yaml.org,2002:str")}}),
       "a: !name x\nb: !kind\n  k: 1\nc: !!str '12'\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_yaml(c.tree), c.expected) << c.name;
    // The round trip catches an expected text that is itself wrong, such as an unquoted null that
    // would come back as null instead of a string.
    EXPECT_TRUE(SameTree(read_yaml(write_yaml(c.tree)), c.tree)) << c.name;
  }
}

TEST(JsonWriter, CompactText) {
  struct Case {
    const char* name;
    Node tree;
    std::string expected;
  };
  // In the escapes row the characters below 0x20 are escaped, while 0x7f, the slash and valid
  // non-ASCII text pass through; 27 is its length in bytes. A round trip would not hold for all
  // rows: infinities and NaN become null, and the stray byte 0xff becomes U+FFFD.
  const Case cases[] = {
      {"scalars", seq({nil(), b(true), b(false), u(0), i(-3), f(1.5)}), "[null,true,false,0,-3,1.5]"},
      {"order_kept", map({{"z", u(1)}, {"a", map({{"y", seq({})}, {"b", map({})}})}}), R"({"z":1,"a":{"y":[],"b":{}}})"},
      {"escapes", str(std::string("\" \\ \n \r \t \b \f \x01 \x1f \x7f / \xc3\xa9\xe2\x9c\x93", 27)),
       "\"\\\" \\\\ \\n \\r \\t \\b \\f \\u0001 \\u001f \x7f / \xc3\xa9\xe2\x9c\x93\""},
      {"invalid_utf8", str("a\xff"), "\"a\xef\xbf\xbd\""},
      {"non_finite", seq({f(kInf), f(-kInf), f(std::nan(""))}), "[null,null,null]"},
      {"extremes", seq({u(std::numeric_limits<uint64_t>::max()), i(std::numeric_limits<int64_t>::min())}),
       "[18446744073709551615,-9223372036854775808]"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(c.tree), c.expected) << c.name;
}

TEST(Writers, FloatsKeepAPointOrExponentAndReadBackExactly) {
  struct Case {
    double value;
    const char* text;
  };
  // The point or exponent keeps a float a float: 80 would be read back as an integer and fail on
  // kind. In these rows exponents appear at 1e-6 and below and at 1e16 and above. The last literal
  // is 2^53 + 1, which a double cannot hold, so it has become 9007199254740992 before the writer
  // sees it.
  const Case cases[] = {
      {80.0, "80.0"},
      {101.0, "101.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {2.25, "2.25"},
      {-1.5, "-1.5"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345e20, "1.2345e20"},
      {1e300, "1e300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(f(c.value)), c.text);
    EXPECT_EQ(write_yaml(f(c.value)), std::string(c.text) + "\n");
    EXPECT_TRUE(SameTree(read_json(write_json(f(c.value))), f(c.value))) << c.text;
    EXPECT_TRUE(SameTree(read_yaml(write_yaml(f(c.value))), f(c.value))) << c.text;
  }
}

// Texts that a careless writer would get wrong.
const char* const kTrickyTexts[] = {
    "null", "Null", "NULL", "~", "", "true", "False", "yes", "No", "on", "OFF", "y", "n",
    "123", "-123", "+1", "0", "0123", "1_000", "1e3", "1.5", "1.", ".5", "0x10", "0o17", "0b11",
    ".inf", "-.inf", ".nan", "1:20", "12:30:00",
    " lead", "trail ", " both ", "  ", " ", "a: b", "a:", "a:b", "#x", "x #y", "x#y", "- x", "-", "--", "---", "...",
    "-x", "?", "? x", ":", ":x", ",", "[x]", "]", "{x}", "}", "&a", "*a", "!t", "!!str", "|", "|-", ">",
    "'", "''", "\"", "'q'", "\"q\"", "%YAML", "@x", "`x", "<<", "=", "a'b", "a\"b", "a\\b", "back\\slash",
    "multi\nline\n", "multi\nline", "multi\n\n\n", "\nlead newline", "\n", "\n\n", "x\n", " x\ny", "\tx\ny",
    "a\n b\n", "a\n \n", "trailing space \nx", "x\n ", "line\r\nbreak", "\r",
    "tab\t", "\ttab", "a\tb", "bell\x07", "nul", "esc\x1b", "del\x7f",
    "\xc3\xa9\xe2\x9c\x93", "\xc2\x85nel", "nbsp\xc2\xa0", "ls\xe2\x80\xa8", "ps\xe2\x80\xa9", "\xef\xbb\xbf" "bom",
    "\xf0\x9f\x98\x80 emoji", "#", "# comment", "key: value # comment", "https://example.com:8443/a?b=c#d",
    "0.0.0.0:18080", "C:\\path", "a,b", "[", "{", "*", "&", "!", "|x", ">x", "%", "@", "`",
};

TEST(Writers, TrickyTextsRoundTripAsValuesAndKeys) {
  for (const char* raw : kTrickyTexts) {
    std::string text(raw);
    // The table holds C strings, which end at the first NUL, so the entry nul is replaced here
    // with four bytes, the last of them NUL.
    if (text == "nul") text = std::string("nul\0", 4);
    // The text appears as a mapping value, as a sequence item and as a value in a mapping inside a
    // sequence, because block texts depend on the indentation around them.
    const Node value_tree = map({{"k", str(text)}, {"list", seq({str(text), map({{"x", str(text)}})})}});
    const Node key_tree = map({{text, str("v")}, {"next", map({{text, seq({str(text)})}})}});
    for (const Node* tree : {&value_tree, &key_tree}) {
      const std::string yaml = write_yaml(*tree);
      EXPECT_TRUE(SameTree(read_yaml(yaml), *tree)) << "text '" << text << "' written as:\n" << yaml;
      const std::string json = write_json(*tree);
      EXPECT_TRUE(SameTree(read_json(json), *tree)) << "text '" << text << "' written as:\n" << json;
    }
    // With no key or dash before it, a text such as --- or # would start the line, so the top
    // level gets its own check.
    const std::string top = write_yaml(str(text));
    EXPECT_TRUE(SameTree(read_yaml(top), str(text))) << "text '" << text << "' written as:\n" << top;
  }
}

TEST(Writers, LongKeysUseTheExplicitForm) {
  // YAML limits a key written as key: value to 1024 characters, so 3000 forces the form that
  // starts with a question mark.
  const std::string long_key(3000, 'k');
  const Node tree = map({{long_key, u(1)}, {"list", seq({map({{long_key, seq({u(2)})}})})}});
  const std::string yaml = write_yaml(tree);
  EXPECT_EQ(yaml.substr(0, 2), "? ");
  EXPECT_TRUE(SameTree(read_yaml(yaml), tree)) << yaml;
}

TEST(Writers, CollectionKeysRoundTripInYaml) {
  Node tree = Node::mapping();
  tree.entries.push_back(MapEntry{seq({u(1), u(2)}), str("pair")});
  tree.entries.push_back(MapEntry{map({{"a", seq({u(1)})}}), seq({str("x")})});
  tree.entries.push_back(MapEntry{seq({}), map({{"n", u(3)}})});
  const std::string yaml = write_yaml(tree);
  EXPECT_TRUE(SameTree(read_yaml(yaml), tree)) << yaml;
  // JSON keys are texts: a collection key is written as its JSON text.
  EXPECT_EQ(write_json(tree), R"({"[1,2]":"pair","{\"a\":[1]}":["x"],"[]":{"n":3}})");
}

TEST(Writers, UnresolvedScalarsAreWrittenAsTheirValue) {
  Node plain;
  plain.kind = Node::Kind::yaml_scalar;
  plain.text = "123";
  Node quoted = plain;
  quoted.style = ScalarStyle::double_quoted;
  const Node tree = map({{"p", plain}, {"q", quoted}});
  // The two nodes differ in style alone, which decides between number and text. The double quotes
  // of the source are not reproduced: the writer keeps the value and picks its own quoting.
  EXPECT_EQ(write_yaml(tree), "p: 123\nq: '123'\n");
  EXPECT_EQ(write_json(tree), R"({"p":123,"q":"123"})");
}

}  // namespace
}  // namespace qf::config::serde
