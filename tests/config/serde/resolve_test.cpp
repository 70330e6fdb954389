/*
 * Checks how raw YAML scalars turn into typed nodes. An input node of kind yaml_scalar holds text,
 * style and tag; resolve_scalar maps it to a null, boolean, integer, float or text node, which
 * SameTree compares with a hand-built expectation. The earlier tests vary the plain spelling, the
 * quoting and the tag, and later ones check what passes through untouched. The last test runs
 * resolve_tree, which applies the same rules to nested keys and values and stamps the given origin
 * on the nodes.
 */
#include "config/serde/text.hpp"

#include "config/serde/tree_testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qf::config::serde {
namespace {

using namespace testing;

// Builds the unresolved form that resolve_scalar acts on. It differs from str(), whose node is
// already a typed text: scalar("123") resolves to an unsigned integer, while str("123") comes back
// as it was.
Node scalar(std::string text, ScalarStyle style = ScalarStyle::plain, std::string tag = {}) {
  Node n;
  n.kind = Node::Kind::yaml_scalar;
  n.origin = Origin::yaml;
  n.text = std::move(text);
  n.style = style;
  n.tag = std::move(tag);
  return n;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Sign and size pick the number kind: "-123" is a negative integer, but "-0" lands on unsigned
// zero. 18446744073709551615 is 2^64 - 1 and still fits; one more becomes a float in decimal but
// stays a text in hex. A leading zero rules out an integer without falling back to a float, so
// "0123" is a text, yet "01.5" is a float. Overflow and underflow differ too: "1e400" stays a
// text, "1e-400" becomes 0.0.
TEST(Resolve, PlainScalars) {
  struct Case {
    std::string text;
    Node expected;
  };
  const Case cases[] = {
      // null
      {"", nil()}, {"~", nil()}, {"null", nil()}, {"Null", nil()}, {"NULL", nil()},
      {"nULL", str("nULL")}, {"none", str("none")},
      // booleans; the YAML 1.1 words are texts
      {"true", b(true)}, {"True", b(true)}, {"TRUE", b(true)},
      {"false", b(false)}, {"False", b(false)}, {"FALSE", b(false)},
      {"tRUE", str("tRUE")}, {"yes", str("yes")}, {"no", str("no")}, {"on", str("on")}, {"off", str("off")},
      {"y", str("y")},
      // integers
      {"0", u(0)}, {"123", u(123)}, {"+123", u(123)}, {"-123", i(-123)}, {"-0", u(0)},
      {"18446744073709551615", u(std::numeric_limits<uint64_t>::max())},
      {"-9223372036854775808", i(std::numeric_limits<int64_t>::min())},
      {"0x1F", u(31)}, {"0xff", u(255)}, {"-0x10", i(-16)}, {"+0x10", u(16)},
      {"0o17", u(15)}, {"0b101", u(5)}, {"-0b1", i(-1)},
      {"0xFFFFFFFFFFFFFFFF", u(std::numeric_limits<uint64_t>::max())},
      // decimal integers beyond 64 bits become floats; other bases stay texts
      {"18446744073709551616", f(18446744073709551616.0)},
      {"-9223372036854775809", f(-9223372036854775809.0)},
      {"0x10000000000000000", str("0x10000000000000000")},
      {"-0x8000000000000001", str("-0x8000000000000001")},
      // not integers
      {"0123", str("0123")}, {"-007", str("-007")}, {"00", str("00")}, {"1_000", str("1_000")},
      {"0x", str("0x")}, {"0xG", str("0xG")}, {"0o8", str("0o8")}, {"0b2", str("0b2")}, {"0X1F", str("0X1F")},
      {"++1", str("++1")}, {"+-1", str("+-1")}, {"-", str("-")}, {"+", str("+")},
      {"1 2", str("1 2")}, {" 1", str(" 1")}, {"12:30", str("12:30")},
      // floats
      {"1.0", f(1.0)}, {"80.0", f(80.0)}, {"1.", f(1.0)}, {".5", f(0.5)}, {"-.5", f(-0.5)}, {"+1.5", f(1.5)},
      {"1e3", f(1000.0)}, {"1E3", f(1000.0)}, {"1e+3", f(1000.0)}, {"2.5e-3", f(0.0025)}, {"-0.0", f(-0.0)},
      {"01.5", f(1.5)}, {"1e-400", f(0.0)},
      {".inf", f(kInf)}, {".Inf", f(kInf)}, {".INF", f(kInf)}, {"+.inf", f(kInf)}, {"-.inf", f(-kInf)},
      {"-.Inf", f(-kInf)}, {".nan", f(std::nan(""))}, {".NaN", f(std::nan(""))}, {".NAN", f(std::nan(""))},
      // not floats
      {"1e400", str("1e400")}, {"inf", str("inf")}, {"nan", str("nan")}, {".", str(".")}, {"1e", str("1e")},
      {"e3", str("e3")}, {".e3", str(".e3")}, {"1.2.3", str("1.2.3")}, {"-.nan", str("-.nan")},
      {".iNf", str(".iNf")}, {"1,5", str("1,5")},
      // texts
      {"hello", str("hello")}, {"30s", str("30s")}, {"0.0.0.0:18080", str("0.0.0.0:18080")},
  };
  for (const auto& c : cases) {
    const Node r = resolve_scalar(scalar(c.text));
    // The quotes in the message keep the empty text and the one with a leading space recognisable
    // when a case fails.
    EXPECT_TRUE(SameTree(r, c.expected)) << "'" << c.text << "'";
  }
}

// Without a tag, any style but plain settles the type before the text is looked at. Quoted "123"
// stays a text, and a quoted empty string stays an empty text where the plain one is null.
TEST(Resolve, QuotedAndBlockScalarsAreTexts) {
  for (ScalarStyle style :
       {ScalarStyle::single_quoted, ScalarStyle::double_quoted, ScalarStyle::literal, ScalarStyle::folded}) {
    for (std::string text : {"", "null", "~", "true", "123", "1.5", ".inf"}) {
      EXPECT_TRUE(SameTree(resolve_scalar(scalar(text, style)), str(text))) << text;
    }
  }
}

// A core tag outranks both style and spelling: single-quoted "123" tagged int gives the integer
// 123, and plain "7" tagged float gives 7.0 instead of an unsigned integer. A mismatch is not an
// error and is not converted, so "1.5" tagged int stays the text "1.5". The expected nodes carry
// the input's tag even when it did not fit.
TEST(Resolve, CoreTagsForceTheirType) {
  struct Case {
    Node in;
    Node expected;
  };
  const std::string core = "tag:yaml.org,2002:";
  const Case cases[] = {
      {scalar("123", ScalarStyle::plain, core + "str"), tagged(str("123"), core + "str")},
      {scalar("true", ScalarStyle::plain, core + "str"), tagged(str("true"), core + "str")},
      {scalar("", ScalarStyle::plain, core + "str"), tagged(str(""), core + "str")},
      {scalar("123", ScalarStyle::single_quoted, core + "int"), tagged(u(123), core + "int")},
      {scalar("-0x10", ScalarStyle::double_quoted, core + "int"), tagged(i(-16), core + "int")},
      {scalar("7", ScalarStyle::plain, core + "float"), tagged(f(7.0), core + "float")},
      {scalar("-7", ScalarStyle::plain, core + "float"), tagged(f(-7.0), core + "float")},
      {scalar(".inf", ScalarStyle::single_quoted, core + "float"), tagged(f(kInf), core + "float")},
      {scalar("True", ScalarStyle::single_quoted, core + "bool"), tagged(b(true), core + "bool")},
      {scalar("", ScalarStyle::single_quoted, core + "null"), tagged(nil(), core + "null")},
      {scalar("~", ScalarStyle::plain, core + "null"), tagged(nil(), core + "null")},
      // A text that does not fit its tag stays a text.
      {scalar("abc", ScalarStyle::plain, core + "int"), tagged(str("abc"), core + "int")},
      {scalar("1.5", ScalarStyle::plain, core + "int"), tagged(str("1.5"), core + "int")},
      {scalar("yes", ScalarStyle::plain, core + "bool"), tagged(str("yes"), core + "bool")},
      {scalar("x", ScalarStyle::plain, core + "null"), tagged(str("x"), core + "null")},
      // The non-specific tag makes a text; other tags keep the usual resolution.
      {scalar("123", ScalarStyle::plain, "!"), tagged(str("123"), "!")},
      {scalar("123", ScalarStyle::plain, "!kind"), tagged(u(123), "!kind")},
      {scalar("123", ScalarStyle::single_quoted, "!kind"), tagged(str("123"), "!kind")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(SameTree(resolve_scalar(c.in), c.expected)) << c.in.tag << " " << c.in.text;
  }
}

TEST(Resolve, ResolvedScalarKeepsPositionAndOrigin) {
  Node n = scalar("12");
  n.mark = Mark{4, 9};
  const Node r = resolve_scalar(n);
  // The kind check shows that "12" really was resolved, so the position and origin below are read
  // from a converted node and not from an untouched copy.
  EXPECT_EQ(r.kind, Node::Kind::pos_int);
  EXPECT_EQ(r.mark, (Mark{4, 9}));
  EXPECT_EQ(r.origin, Origin::yaml);
}

// Only a node of kind yaml_scalar is converted. The sequence and the mapping hold raw scalars on
// purpose: resolve_scalar does not descend, so the "1" inside them must stay unresolved.
// Descending is left to resolve_tree.
TEST(Resolve, OtherNodesAreUnchanged) {
  for (const Node& n : {str("123"), u(5), nil(), seq({scalar("1")}), map({{"a", scalar("1")}})}) {
    EXPECT_TRUE(SameTree(resolve_scalar(n), n));
  }
}

TEST(Resolve, TreeResolvesKeysAndValuesAndSetsOrigin) {
  Node root = Node::mapping();
  // The plain key "1" must become an unsigned integer, which shows that keys follow the same rules
  // as values; the quoted "x" keeps its text.
  root.entries.push_back(MapEntry{scalar("1"), seq({scalar("true"), scalar("x", ScalarStyle::single_quoted)})});
  root.entries.push_back(MapEntry{scalar("k"), map({{"inner", scalar("~")}})});
  // This entry is typed already, so its contents must not change, yet its key and value still have
  // to take on the new origin checked below.
  root.entries.push_back(MapEntry{str("typed"), u(3)});

  const Node r = resolve_tree(root, Origin::content);
  Node expected = Node::mapping();
  expected.entries.push_back(MapEntry{u(1), seq({b(true), str("x")})});
  expected.entries.push_back(MapEntry{str("k"), map({{"inner", nil()}})});
  expected.entries.push_back(MapEntry{str("typed"), u(3)});
  EXPECT_TRUE(SameTree(r, expected));

  // Walks the tree with an explicit stack, pushing keys as well as values, so a key left with its
  // old origin is caught too. The pointers refer into r, which must not be modified while the walk
  // runs.
  std::vector<const Node*> todo{&r};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    EXPECT_EQ(n->origin, Origin::content);
    for (const auto& item : n->items) todo.push_back(&item);
    for (const auto& e : n->entries) {
      todo.push_back(&e.key);
      todo.push_back(&e.value);
    }
  }
}

}  // namespace
}  // namespace qf::config::serde
