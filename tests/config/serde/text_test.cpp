// Properties that tie the text forms together: whatever typed tree is written
// as YAML or JSON reads back as the same tree.

#include "config/serde/text.hpp"

#include "config/serde/tree_testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace qf::config::serde {
namespace {

using namespace testing;

// A default-constructed Mark counts as unknown, and then the message stands alone with no position
// suffix.
TEST(SyntaxError, TextAddsThePositionWhenKnown) {
  EXPECT_EQ((SyntaxError{"expected value", Mark{3, 7}}.text()), "expected value at line 3 column 7");
  EXPECT_EQ((SyntaxError{"unknown anchor", Mark{}}.text()), "unknown anchor");
}

// Random typed trees built from pieces that stress quoting and layout.
class TreeGenerator {
 public:
  // The json flag narrows the output to what JSON can express: keys are texts, and infinities and
  // NaN are left out.
  explicit TreeGenerator(uint32_t seed, bool json) : rng_(seed), json_(json) {}

  Node tree() { return node(0); }

 private:
  // Yields an index from 0 to n - 1. n must be at least 1, since n - 1 would wrap around for zero.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Joins zero to four pieces, so the empty text occurs as well. Harmless pieces can combine into
  // something that needs quoting: "1" followed by ".5" gives "1.5", which a plain YAML scalar
  // would read back as a float. Multi-byte characters are whole pieces, so joining does not split
  // them.
  std::string text() {
    static const char* const kPieces[] = {
        "a", "key", " ", "  ", ":", ": ", "#", " #", "-", "- ", "?", "'", "\"", "\\", "\n", "\n\n", "\t",
        "\r", "null", "~", "true", "yes", "1", "0x1F", "1e3", ".inf", "[", "]", "{", "}", ",", "&", "*", "!",
        "|", ">", "%", "@", "`", "\xc3\xa9", "\xe2\x9c\x93", "\xc2\x85", "\xe2\x80\xa8", "\x01", "\x7f", "---",
        "...", "<<", "0", "-1", ".5", "x y"};
    std::string s;
    const size_t parts = pick(5);
    for (size_t k = 0; k < parts; ++k) s += kPieces[pick(std::size(kPieces))];
    return s;
  }

  double number() {
    switch (pick(4)) {
      case 0: {
        // Any finite double, from random bits.
        uint64_t bits = std::uniform_int_distribution<uint64_t>()(rng_);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // Random bits can also form an infinity or a NaN; those are swapped for 1.0, which keeps
        // this branch usable for JSON.
        return std::isfinite(d) ? d : 1.0;
      }
      // Whole values test that a float such as 3.0 is not read back as an integer.
      case 1: return static_cast<double>(std::uniform_int_distribution<int>(-1000, 1000)(rng_));
      case 2: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
      default: {
        if (json_) return -0.0;
        const double specials[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                   std::nan(""), -0.0};
        return specials[pick(4)];
      }
    }
  }

  Node scalar() {
    switch (pick(8)) {
      case 0: return nil();
      case 1: return b(pick(2) == 0);
      case 2: return u(std::uniform_int_distribution<uint64_t>()(rng_) >> pick(64));
      // Shifting by at least 1 keeps the value within 2^63 - 1, so the cast cannot overflow.
      // Negating and subtracting 1 then gives a range from -1 (shifted value 0) down to exactly
      // the int64 minimum.
      case 3: return i(-static_cast<int64_t>(std::uniform_int_distribution<uint64_t>()(rng_) >> (1 + pick(63))) - 1);
      case 4: return f(number());
      default: return str(text());
    }
  }

  // Nothing prevents equal keys within one mapping, so the round trips also depend on repeated
  // keys surviving.
  Node key() {
    // JSON keys are texts; YAML keys may be any scalar.
    if (json_ || pick(5) != 0) return str(text());
    return scalar();
  }

  // Half of the choices are scalars, and from depth 5 on a scalar is forced, which bounds the
  // recursion. Containers get zero to four children, so empty ones are covered.
  Node node(int depth) {
    const size_t choice = depth >= 5 ? 0 : pick(4);
    if (choice <= 1) return scalar();
    const size_t count = pick(5);
    if (choice == 2) {
      Node s = Node::sequence();
      for (size_t k = 0; k < count; ++k) s.items.push_back(node(depth + 1));
      return s;
    }
    Node m = Node::mapping();
    // Braced initialisation evaluates left to right, so the key is drawn before the value and the
    // sequence of draws stays defined.
    for (size_t k = 0; k < count; ++k) m.entries.push_back(MapEntry{key(), node(depth + 1)});
    return m;
  }

  // Shared by all the draws: adding or reordering one changes every tree that follows for the same
  // seed.
  std::mt19937 rng_;
  bool json_;
};

TEST(TextForms, RandomTreesRoundTripThroughYaml) {
  TreeGenerator gen(20240611, false);
  for (int round = 0; round < 3000; ++round) {
    const Node tree = gen.tree();
    const std::string yaml = write_yaml(tree);
    ASSERT_FALSE(yaml.empty());
    // The check for empty output has to come first, because back() on an empty string is
    // undefined.
    ASSERT_EQ(yaml.back(), '\n');
    YamlParse p = parse_yaml(yaml);
    ASSERT_TRUE(p.ok) << p.error.text() << "\n" << yaml;
    // The YAML reader leaves scalars raw, so types exist only after resolve_tree. The JSON test
    // below compares the parsed root directly.
    ASSERT_TRUE(SameTree(resolve_tree(p.root, Origin::yaml), tree)) << "round " << round << ":\n" << yaml;
  }
}

TEST(TextForms, RandomTreesRoundTripThroughJson) {
  TreeGenerator gen(77, true);
  for (int round = 0; round < 3000; ++round) {
    const Node tree = gen.tree();
    const std::string json = write_json(tree);
    JsonParse p = parse_json(json);
    ASSERT_TRUE(p.ok) << p.error.text() << "\n" << json;
    ASSERT_TRUE(SameTree(p.root, tree)) << "round " << round << ":\n" << json;
  }
}

// Looks through keys as well as values, since a tag anywhere in the tree exempts it from the
// comparison in the test below.
bool has_tag(const Node& n) {
  if (!n.tag.empty()) return true;
  for (const auto& item : n.items) {
    if (has_tag(item)) return true;
  }
  for (const auto& e : n.entries) {
    if (has_tag(e.key) || has_tag(e.value)) return true;
  }
  return false;
}

// Damaged texts: the readers answer with a tree or a positioned error, and
// whatever they read writes back to the same tree.
TEST(TextForms, DamagedTextsAreReadSafely) {
  const std::string yaml_seed =
      "a: 1\nb:\n  - x\n  - 'q''s'\n  - {k: [1, 2.5, ~]}\nc: &r |\n  lit\n  eral\nd: *r\n"
      "e: !tag \"e\\u00e9\\n\"\n? [k]\n: >-\n  folded\n  text\n";
  const std::string json_seed =
      R"({"a":[1,-2,3.5e10,true,null,"s\"\u00e9\ud83d\ude00"],"b":{"c":{},"d":[]},"e":"x\ny"})";
  // Edits insert single bytes, including halves of a two-byte character and 0xff, so the readers
  // also meet invalid UTF-8.
  const std::string alphabet = "\n \t:-?,[]{}#&*!|>'\"%@`\\~01ae.\xc3\xa9\xff";
  std::mt19937 rng(4242);
  auto mutate = [&](std::string s) {
    const int edits = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int k = 0; k < edits; ++k) {
      // The position may equal the size. An insert then appends, while an erase or overwrite does
      // nothing, so a round can leave the seed unchanged.
      const size_t at = std::uniform_int_distribution<size_t>(0, s.size())(rng);
      const char c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
      switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
        case 0: s.insert(at, 1, c); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        default: if (at < s.size()) s[at] = c; break;
      }
    }
    return s;
  };
  int yaml_ok = 0, json_ok = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string yaml = mutate(yaml_seed);
    YamlParse y = parse_yaml(yaml);
    if (!y.ok) {
      ASSERT_TRUE(y.error.mark.known()) << y.error.message << "\n" << yaml;
    } else if (!y.empty) {
      ++yaml_ok;
      const Node tree = resolve_tree(y.root, Origin::yaml);
      const std::string written = write_yaml(tree);
      YamlParse again = parse_yaml(written);
      ASSERT_TRUE(again.ok) << again.error.text() << "\n" << written;
      // A tagged tree only has to write and parse again; equality is required of untagged trees
      // alone.
      if (!has_tag(tree)) {
        ASSERT_TRUE(SameTree(resolve_tree(again.root, Origin::yaml), tree)) << yaml << "\n--- written:\n" << written;
      }
    }
    const std::string json = mutate(json_seed);
    JsonParse j = parse_json(json);
    if (!j.ok) {
      ASSERT_TRUE(j.error.mark.known()) << j.error.message;
    } else {
      ++json_ok;
      ASSERT_TRUE(SameTree(parse_json(write_json(j.root)).root, j.root)) << json;
    }
  }
  // Guards against a hollow pass: a reader that rejected nearly everything with a position would
  // satisfy the loop, so over 100 of the 4000 rounds must be read successfully.
  EXPECT_GT(yaml_ok, 100);
  EXPECT_GT(json_ok, 100);
}

}  // namespace
}  // namespace qf::config::serde
