/*
 * Pins down what parse_yaml returns for good and bad text. On success scalars come back as decoded
 * text plus style, tags, duplicate keys and start positions are kept, and aliases are replaced by
 * copies; on failure there is a message, a position and a null root. Expected trees are built with
 * scalar and ymap and compared with SameTree, while parse_ok reports unexpected parse errors.
 * Further tests approach the limits on nesting and alias expansion from both sides.
 */
#include "config/serde/text.hpp"

#include "config/serde/tree_testing.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qf::config::serde {
namespace {

using testing::SameTree;

Node scalar(std::string text, ScalarStyle style = ScalarStyle::plain) {
  Node n;
  n.kind = Node::Kind::yaml_scalar;
  n.text = std::move(text);
  n.style = style;
  return n;
}

// The reader's keys are scalars with a style of their own, so entries take Node keys here, where
// map() accepts std::string keys.
Node ymap(std::initializer_list<std::pair<Node, Node>> entries) {
  Node m = Node::mapping();
  for (const auto& [k, v] : entries) m.entries.push_back(MapEntry{k, v});
  return m;
}


YamlParse parse_ok(std::string_view text) {
  YamlParse p = parse_yaml(text);
  EXPECT_TRUE(p.ok) << text << " -> " << p.error.text();
  return p;
}

TEST(YamlReader, TextWithoutDocumentIsEmpty) {
  for (std::string_view text : {"", "   \n\n", "# only a comment\n", "  # indented comment"}) {
    YamlParse p = parse_ok(text);
    // Having no document differs from having an empty one: these texts set empty, while --- in the
    // next test gives a document with one empty plain scalar.
    EXPECT_TRUE(p.empty) << "'" << text << "'";
    EXPECT_TRUE(p.root.is_null());
    EXPECT_EQ(p.root.origin, Origin::yaml);
  }
}

TEST(YamlReader, ScalarsKeepTextAndStyle) {
  struct Case {
    std::string_view text;
    Node expected;
  };
  // Quotes, escapes and folding are already decoded in text, and style records how it was written.
  // Plain scalars lose trailing spaces but keep inner runs, and a line break inside one becomes a
  // space. The length 8 keeps the bytes after the NUL, where a C string would stop.
  const Case cases[] = {
      {"---\n", scalar("")},  // a document holding only an empty plain value
      {"~", scalar("~")},
      {"null", scalar("null")},
      {"'null'", scalar("null", ScalarStyle::single_quoted)},
      {"\"null\"", scalar("null", ScalarStyle::double_quoted)},
      {"''", scalar("", ScalarStyle::single_quoted)},
      {"'it''s'", scalar("it's", ScalarStyle::single_quoted)},
      {"\"tab\\tand \\u00e9 \\x41\"", scalar("tab\tand \xc3\xa9 A", ScalarStyle::double_quoted)},
      {"\"nul\\0byte\"", scalar(std::string("nul\0byte", 8), ScalarStyle::double_quoted)},
      {"|\n  line one\n  line two\n", scalar("line one\nline two\n", ScalarStyle::literal)},
      {"|-\n  kept\n", scalar("kept", ScalarStyle::literal)},
      {">\n  folded\n  text\n", scalar("folded text\n", ScalarStyle::folded)},
      {"plain  inner   spaces ", scalar("plain  inner   spaces")},
      {"multi\n  line plain", scalar("multi line plain")},
      {"\xc3\xa9\xe2\x9c\x93", scalar("\xc3\xa9\xe2\x9c\x93")},
  };
  for (const auto& c : cases) {
    YamlParse p = parse_ok(c.text);
    EXPECT_FALSE(p.empty);
    EXPECT_TRUE(SameTree(p.root, c.expected)) << c.text;
  }
}

TEST(YamlReader, EmptyValueIsAnEmptyPlainScalar) {
  // A missing value, ~ and '' stay three different scalars, so the choice between null and empty
  // string is left to a step after parsing.
  YamlParse p = parse_ok("registry:\nsources: ~\nname: ''\n");
  EXPECT_TRUE(SameTree(p.root, ymap({{scalar("registry"), scalar("")},
                                     {scalar("sources"), scalar("~")},
                                     {scalar("name"), scalar("", ScalarStyle::single_quoted)}})));
}

TEST(YamlReader, NodesCarryOriginAndStartPositions) {
  // Marks are 1-based line and column. A block mapping starts at its first key, so the value of
  // top is at 2:3. A block sequence starts at its first dash, at 4:5, while the item after that
  // dash is at 4:7.
  YamlParse p = parse_ok("top:\n  inner: value\n  list:\n    - 'a'\n    - {k: v}\n");
  const Node& root = p.root;
  EXPECT_EQ(root.mark, (Mark{1, 1}));
  const Node& top = root.entries[0].value;
  EXPECT_EQ(root.entries[0].key.mark, (Mark{1, 1}));
  EXPECT_EQ(top.mark, (Mark{2, 3}));
  EXPECT_EQ(top.entries[0].key.mark, (Mark{2, 3}));
  EXPECT_EQ(top.entries[0].value.mark, (Mark{2, 10}));
  const Node& list = top.entries[1].value;
  EXPECT_EQ(list.mark, (Mark{4, 5}));
  EXPECT_EQ(list.items[0].mark, (Mark{4, 7}));
  EXPECT_EQ(list.items[1].mark, (Mark{5, 7}));
  EXPECT_EQ(list.items[1].entries[0].value.mark, (Mark{5, 11}));

  // Every node, keys included, comes from YAML.
  std::vector<const Node*> todo{&root};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    EXPECT_EQ(n->origin, Origin::yaml);
    for (const auto& item : n->items) todo.push_back(&item);
    for (const auto& e : n->entries) {
      todo.push_back(&e.key);
      todo.push_back(&e.value);
    }
  }
}

TEST(YamlReader, ColumnsCountCharactersNotBytes) {
  // The key is two characters in four bytes, so x is at column 5; counting bytes would give 7.
  YamlParse p = parse_ok("\xc3\xa9\xc3\xa9: x\n");
  EXPECT_EQ(p.root.entries[0].value.mark, (Mark{1, 5}));
}

TEST(YamlReader, DuplicateKeysAreKeptInOrderWithPositions) {
  YamlParse p = parse_ok("logging: 1\nother: 2\nlogging: 3\n");
  ASSERT_EQ(p.root.entries.size(), 3u);
  EXPECT_EQ(p.root.entries[0].key.text, "logging");
  EXPECT_EQ(p.root.entries[0].value.text, "1");
  EXPECT_EQ(p.root.entries[2].key.text, "logging");
  // The repeated key has its own position, so an error about the duplicate can point at it.
  EXPECT_EQ(p.root.entries[2].key.mark, (Mark{3, 1}));
  EXPECT_EQ(p.root.entries[2].value.text, "3");
}

TEST(YamlReader, TagsAreKeptAsReported) {
  YamlParse p = parse_ok(
      "a: !name x\n"
      "b: !!str 12\n"
      "c: !kind {k: v}\n"
      "d: !list [1]\n"
      "e: !<tag:example.com,2024:t> y\n"
      "f: ! z\n"
      "g: plain\n");
  // The shorthand !!str is expanded and the verbatim form loses its brackets, while local tags
  // keep their exclamation mark. A lone ! stays as it is, and a value without a tag has an empty
  // string.
  ASSERT_EQ(p.root.entries.size(), 7u);
  EXPECT_EQ(p.root.entries[0].value.tag, "!name");
  EXPECT_EQ(p.root.entries[1].value.tag, "tag:yaml.org,2002:str");
  EXPECT_EQ(p.root.entries[2].value.tag, "!kind");
  EXPECT_TRUE(p.root.entries[2].value.is_mapping());
  EXPECT_EQ(p.root.entries[3].value.tag, "!list");
  EXPECT_TRUE(p.root.entries[3].value.is_sequence());
  EXPECT_EQ(p.root.entries[4].value.tag, "tag:example.com,2024:t");
  EXPECT_EQ(p.root.entries[5].value.tag, "!");
  EXPECT_EQ(p.root.entries[6].value.tag, "");
}

TEST(YamlReader, AliasesExpandToCopiesOfTheAnchoredNode) {
  YamlParse p = parse_ok(
      "base: &b\n"
      "  level: info\n"
      "  dirs: [a, b]\n"
      "copy: *b\n"
      "word: &w hello\n"
      "again: *w\n"
      "w2: &w bye\n"  // a later anchor of the same name replaces the earlier one
      "last: *w\n"
      "merged:\n"
      "  <<: *b\n"
      "  level: debug\n");
  const Node& root = p.root;
  EXPECT_TRUE(SameTree(*root.find("copy"), *root.find("base")));
  EXPECT_EQ(root.find("copy")->mark, (Mark{1, 7}));  // copies keep the anchored node's positions
  // An alias takes the anchor as it stood when the alias was read, so the later &w does not change
  // this copy.
  EXPECT_EQ(root.find("again")->text, "hello");
  EXPECT_EQ(root.find("last")->text, "bye");
  // The merge key is an ordinary key here.
  const Node* merged = root.find("merged");
  ASSERT_NE(merged, nullptr);
  // Two entries show that nothing was merged: the keys of base stay inside the value of <<.
  ASSERT_EQ(merged->entries.size(), 2u);
  EXPECT_EQ(merged->entries[0].key.text, "<<");
  EXPECT_TRUE(SameTree(merged->entries[0].value, *root.find("base")));
}

struct ErrorCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  std::string name;
  std::string text;
  std::string message;
  Mark mark;
};

class YamlErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(YamlErrors, ReportMessageAndPosition) {
  const ErrorCase& c = GetParam();
  YamlParse p = parse_yaml(c.text);
  ASSERT_FALSE(p.ok);
  EXPECT_EQ(p.error.message, c.message);
  EXPECT_EQ(p.error.mark, c.mark);
  EXPECT_TRUE(p.root.is_null());
}

// A depth of 3 gives [[[]]]. A negative depth would become a huge size in the cast.
std::string nested_sequences(int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); }

// The position is where the reader gave up, which can lie after the cause: the unclosed sequence
// opens at 1:4 but is reported at the end of the text, 2:1. In bad_indentation the second line
// continues the plain scalar 1, so its colon at 2:3 is the error. In the last case neither part is
// too deep alone, but 40 open brackets plus 100 copied levels exceed 128; the alias sits at column
// 3 + 40 + 1 = 44.
INSTANTIATE_TEST_SUITE_P(
    Cases, YamlErrors,
    ::testing::Values(
        ErrorCase{"second_document", "a: 1\n---\nb: 2\n",
                  "deserializing from YAML containing more than one document is not supported", {2, 1}},
        ErrorCase{"two_explicit_documents", "--- a\n--- b\n",
                  "deserializing from YAML containing more than one document is not supported", {2, 1}},
        ErrorCase{"mapping_value_in_plain", "key: value: x\n", "mapping values are not allowed in this context", {1, 11}},
        ErrorCase{"bad_indentation", "a: 1\n b: 2\n", "mapping values are not allowed in this context", {2, 3}},
        ErrorCase{"unclosed_flow_sequence", "a: [1, 2\n",
                  "did not find expected ',' or ']' (while parsing a flow sequence at line 1 column 4)", {2, 1}},
        ErrorCase{"missing_colon", "a: 1\nb\n",
                  "could not find expected ':' (while scanning a simple key at line 2 column 1)", {3, 1}},
        ErrorCase{"tab_indentation", "a:\n\tb: 1\n",
                  "found character that cannot start any token (while scanning for the next token)", {2, 1}},
        ErrorCase{"invalid_utf8", "a: 1\nb: \xff\n", "invalid leading UTF-8 octet", {2, 4}},
        ErrorCase{"unknown_alias", "a: 1\nb: *nope\n", "unknown anchor", {2, 4}},
        ErrorCase{"alias_inside_its_anchor", "a: &x [1, *x]\n", "recursion limit exceeded", {1, 11}},
        ErrorCase{"too_deep", nested_sequences(129), "recursion limit exceeded", {1, 129}},
        ErrorCase{"too_deep_through_alias",
                  "a: &d " + nested_sequences(100) + "\nb: " + std::string(40, '[') + "*d" + std::string(40, ']') + "\n",
                  "recursion limit exceeded", {2, 44}}),
    [](const auto& info) { return info.param.name; });

TEST(YamlReader, NestingUpToTheLimitIsAccepted) {
  // Together with the too_deep case, which has one level more, this fixes the limit at 128.
  YamlParse p = parse_ok(nested_sequences(128));
  int depth = 0;
  for (const Node* n = &p.root; n->is_sequence(); n = n->items.empty() ? nullptr : &n->items[0]) {
    ++depth;
    // The innermost sequence is empty; leaving here keeps the loop condition from reading through
    // the null that the step would assign.
    if (n->items.empty()) break;
  }
  EXPECT_EQ(depth, 128);
}

TEST(YamlReader, DeepNestingIsRefusedWithoutReadingItAll) {
  // Ten million unclosed brackets: refused at the 129th, promptly.
  const auto start = std::chrono::steady_clock::now();
  YamlParse p = parse_yaml(std::string(10'000'000, '['));
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error.message, "recursion limit exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(YamlReader, ExponentialAliasExpansionIsBounded) {
  // "Billion laughs": nine levels of ten aliases each would be 10^9 nodes.
  std::string text = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // For k = 1 this adds a1 with ten aliases of a0, so a1 expands to 100 texts and a2 to 1,000,
  // while the source grows by one short line per level.
  for (int k = 1; k <= 9; ++k) {
    const std::string prev = "*a" + std::to_string(k - 1);
    text += "a" + std::to_string(k) + ": &a" + std::to_string(k) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", " : "") + prev;
    text += "]\n";
  }
  // Unbounded, this would never end (the test's time-out shows it).
  YamlParse p = parse_yaml(text);
  ASSERT_FALSE(p.ok);
  EXPECT_EQ(p.error.message, "repetition limit exceeded");
  // Checks just that there is a position, so the test does not depend on which alias crosses the
  // limit.
  EXPECT_TRUE(p.error.mark.known());
}

TEST(YamlReader, LargeTextsCopiedByAliasesAreBounded) {
  // Few nodes, but each alias copies a 1 MiB text.
  std::string text = "big: &t " + std::string(1 << 20, 'x') + "\nlist: [";
  // A hundred copies make about 100 MiB out of few nodes, so the limit has to weigh text size as
  // well as node count.
  for (int k = 0; k < 100; ++k) text += (k ? ", " : "") + std::string("*t");
  text += "]\n";
  YamlParse p = parse_yaml(text);
  ASSERT_FALSE(p.ok);
  EXPECT_EQ(p.error.message, "repetition limit exceeded");
}

TEST(YamlReader, ModerateAliasUseIsAccepted) {
  std::string text = "a0: &a0 [x, y]\n";
  // Each level triples the one before, so a4 holds 81 copies of a0, or 162 texts. That is more
  // scalars than in the refused list above, but they are tiny.
  for (int k = 1; k <= 4; ++k) {
    const std::string prev = "*a" + std::to_string(k - 1);
    text += "a" + std::to_string(k) + ": &a" + std::to_string(k) + " [" + prev + ", " + prev + ", " + prev + "]\n";
  }
  YamlParse p = parse_ok(text);
  EXPECT_EQ(p.root.find("a4")->items.size(), 3u);
}

}  // namespace
}  // namespace qf::config::serde
