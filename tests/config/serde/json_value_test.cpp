/*
 * Checks the conversions between Node trees and Boost.JSON values in both directions. A shared
 * list of texts is read by both parsers, and each conversion must turn one parser's result into
 * the other's. The remaining tests cover what such texts can't show: the origin and missing
 * positions of converted nodes, and trees built from typed values, YAML scalars, keys that aren't
 * texts and repeated keys.
 */
#include "config/serde/text.hpp"

#include "config/serde/tree_testing.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qf::config::serde {
namespace {

using namespace testing;

// Texts that Boost.JSON and our reader must see alike (no repeated keys).
const char* const kTexts[] = {
    "null",
    "true",
    "0",
    "-5",
    "9223372036854775807",
    "9223372036854775808",
    "18446744073709551615",
    "-9223372036854775808",
    "1.5",
    "80.0",
    "1e300",
    "\"t\\u00e9xt\\n\"",
    "[]",
    "{}",
    R"({"zeta":1,"alpha":[1,"two",{"x":null}],"mid":{"b":false,"a":2.25}})",
    R"([[],[[]],{"":""}])",
};

// The texts include both sides of the int64 limit, 9223372036854775807 and the number after it,
// where Boost changes from int64 to uint64. parse_json makes no such change there, so
// from_json_value has to bridge the difference.
TEST(JsonValue, FromValueKeepsKindsAndInsertionOrder) {
  for (const char* text : kTexts) {
    const boost::json::value v = boost::json::parse(text);
    const Node from_value = from_json_value(v);
    const JsonParse from_text = parse_json(text);
    ASSERT_TRUE(from_text.ok) << text;
    EXPECT_TRUE(SameTree(from_value, from_text.root)) << text;
  }
}

TEST(JsonValue, FromValueHasNoPositionsAndItsOwnOrigin) {
  const Node n = from_json_value(boost::json::parse(R"({"a":[1,{"b":"c"}]})"));
  // Walks the tree with an explicit stack of pointers into n, so n must stay alive and unchanged
  // until the loop ends. Keys are nodes as well and are checked like values.
  std::vector<const Node*> todo{&n};
  while (!todo.empty()) {
    const Node* x = todo.back();
    todo.pop_back();
    EXPECT_EQ(x->origin, Origin::json_value);
    EXPECT_FALSE(x->mark.known());
    for (const auto& item : x->items) todo.push_back(&item);
    for (const auto& e : x->entries) {
      todo.push_back(&e.key);
      todo.push_back(&e.value);
    }
  }
}

TEST(JsonValue, ToValueMatchesBoostsOwnReading) {
  // Integers become int64 where they fit and uint64 above, as Boost's parser
  // gives them; key order is kept.
  for (const char* text : kTexts) {
    const JsonParse p = parse_json(text);
    ASSERT_TRUE(p.ok) << text;
    const boost::json::value v = to_json_value(p.root);
    const boost::json::value expected = boost::json::parse(text);
    EXPECT_EQ(v, expected) << text;
    // Boost compares objects without regard to key order, so the line above can't notice reordered
    // keys. The serialized texts can.
    EXPECT_EQ(boost::json::serialize(v), boost::json::serialize(expected)) << text;
  }
}

// Covers nodes that parse_json doesn't produce, such as non-finite floats and unresolved YAML
// scalars.
TEST(JsonValue, ToValueConvertsTypedTrees) {
  Node tree = Node::mapping();
  tree.add("u", u(7));
  tree.add("big", u(std::numeric_limits<uint64_t>::max()));
  tree.add("neg", i(-7));
  tree.add("nan", f(std::nan("")));
  tree.add("inf", f(std::numeric_limits<double>::infinity()));
  tree.add("whole", f(3.0));
  // The same characters convert in two ways: the plain scalar 42 is resolved to an integer, while
  // its single-quoted copy stays the text "42".
  Node plain;
  plain.kind = Node::Kind::yaml_scalar;
  plain.text = "42";
  tree.add("yaml", plain);
  Node quoted = plain;
  quoted.style = ScalarStyle::single_quoted;
  tree.add("quoted", quoted);
  // Keys that are not texts use their JSON text.
  tree.entries.push_back(MapEntry{u(1), str("one")});
  // These entries are pushed directly because their keys are nodes and not strings. They come out
  // under the names true and 42, the latter after the plain scalar is resolved.
  tree.entries.push_back(MapEntry{b(true), str("yes")});
  tree.entries.push_back(MapEntry{plain, str("resolved key")});
  // A repeated key keeps its first place and takes the last value.
  tree.add("u", u(8));

  const boost::json::value v = to_json_value(tree);
  const boost::json::object& o = v.as_object();
  // The value 8 comes from the second entry for this key. It fits int64 and so is stored as one,
  // although the tree was given an unsigned number; only the maximum above needs uint64.
  EXPECT_TRUE(o.at("u").is_int64());
  EXPECT_EQ(o.at("u").as_int64(), 8);
  EXPECT_TRUE(o.at("big").is_uint64());
  EXPECT_TRUE(o.at("neg").is_int64());
  // JSON has no spelling for NaN or infinity, so both turn into null.
  EXPECT_TRUE(o.at("nan").is_null());
  EXPECT_TRUE(o.at("inf").is_null());
  EXPECT_TRUE(o.at("whole").is_double());
  EXPECT_TRUE(o.at("yaml").is_int64());
  EXPECT_EQ(o.at("quoted"), boost::json::value("42"));
  EXPECT_EQ(o.at("1"), boost::json::value("one"));
  EXPECT_EQ(o.at("true"), boost::json::value("yes"));
  EXPECT_EQ(o.at("42"), boost::json::value("resolved key"));
  // Twelve entries went in and eleven keys come out, with u still in front although its value was
  // added last.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"u", "big", "neg", "nan", "inf", "whole", "yaml", "quoted", "1", "true", "42"}));
}

}  // namespace
}  // namespace qf::config::serde
