/*
 * Lets tests write out expected document trees in a compact form and compare them with the trees
 * that readers produce. The short builders nest into one expression, so a whole tree fits in a
 * table row. SameTree wraps same_tree, which walks both trees in step and stops at the first
 * difference, recording its path and a rendering of both nodes by describe. The functions are
 * inline and share no state, so several test files can include them.
 */
#pragma once
// Builders and a structural comparison for document trees in tests.

#include "config/serde/node.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

namespace qf::config::serde::testing {

inline Node str(std::string s) { return Node::string(std::move(s)); }
inline Node u(uint64_t v) { return Node::integer(v); }
inline Node i(int64_t v) { return Node::integer(v); }
inline Node f(double v) { return Node::number(v); }
inline Node b(bool v) { return Node::boolean(v); }
inline Node nil() { return Node::null_value(); }
inline Node seq(std::initializer_list<Node> items) { return Node::sequence(std::vector<Node>(items)); }
// Entries keep the listed order, which matters because same_tree pairs entries by position.
inline Node map(std::initializer_list<std::pair<std::string, Node>> entries) {
  Node m = Node::mapping();
  for (const auto& [k, v] : entries) m.add(k, v);
  return m;
}
inline Node tagged(Node n, std::string tag) {
  n.tag = std::move(tag);
  return n;
}

inline std::string kind_name(Node::Kind k) {
  switch (k) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return "boolean";
    case Node::Kind::pos_int: return "pos_int";
    case Node::Kind::neg_int: return "neg_int";
    case Node::Kind::floating: return "floating";
    case Node::Kind::string: return "string";
    case Node::Kind::yaml_scalar: return "yaml_scalar";
    case Node::Kind::sequence: return "sequence";
    case Node::Kind::mapping: return "mapping";
  }
  return "?";
}

// A short rendering for failure messages.
inline std::string describe(const Node& n) {
  std::string tag = n.tag.empty() ? "" : "<" + n.tag + ">";
  switch (n.kind) {
    case Node::Kind::null: return tag + "null";
    case Node::Kind::boolean: return tag + (n.flag ? "true" : "false");
    case Node::Kind::pos_int: return tag + std::to_string(n.u);
    case Node::Kind::neg_int: return tag + std::to_string(n.i);
    case Node::Kind::floating: {
      char buf[64];
      // Seventeen significant digits tell any two different finite doubles apart, so a mismatch in
      // the last bit still shows in the message.
      std::snprintf(buf, sizeof buf, "%.17g", n.f);
      return tag + "f:" + buf;
    }
    case Node::Kind::string: return tag + "\"" + n.text + "\"";
    case Node::Kind::yaml_scalar: return tag + "yaml(" + std::to_string(static_cast<int>(n.style)) + "):'" + n.text + "'";
    case Node::Kind::sequence: {
      std::string s = tag + "[";
      for (size_t k = 0; k < n.items.size(); ++k) s += (k ? ", " : "") + describe(n.items[k]);
      return s + "]";
    }
    case Node::Kind::mapping: {
      std::string s = tag + "{";
      for (size_t k = 0; k < n.entries.size(); ++k) {
        s += (k ? ", " : "") + describe(n.entries[k].key) + ": " + describe(n.entries[k].value);
      }
      return s + "}";
    }
  }
  return "?";
}

// Same kind, value, text, tag and children; floats compare bit for bit
// (so -0.0 differs from 0.0 and NaN equals NaN). Marks, origins and scalar
// styles are not compared.
inline bool same_tree(const Node& a, const Node& b, std::string* where, const std::string& path = "$") {
  // Returns false so that a check can read as a condition or differ(...). With a null where,
  // nothing is rendered.
  auto differ = [&](const std::string& what) {
    if (where) *where = path + ": " + what + " (" + describe(a) + " vs " + describe(b) + ")";
    return false;
  };
  // Kinds come first because the switch below reads b through a's kind. Integer 1 against float
  // 1.0 gives "$: kind pos_int vs floating (1 vs f:1)".
  if (a.kind != b.kind) return differ("kind " + kind_name(a.kind) + " vs " + kind_name(b.kind));
  if (a.tag != b.tag) return differ("tag");
  switch (a.kind) {
    case Node::Kind::null: return true;
    case Node::Kind::boolean: return a.flag == b.flag || differ("value");
    case Node::Kind::pos_int: return a.u == b.u || differ("value");
    case Node::Kind::neg_int: return a.i == b.i || differ("value");
    case Node::Kind::floating:
      // NaNs can differ in sign or payload bits, so memcmp alone could reject two of them.
      if (std::isnan(a.f) && std::isnan(b.f)) return true;
      return std::memcmp(&a.f, &b.f, sizeof(double)) == 0 || differ("value");
    case Node::Kind::string: return a.text == b.text || differ("text");
    // Style counts here, so a plain null and a quoted 'null' are different trees.
    case Node::Kind::yaml_scalar: return (a.text == b.text && a.style == b.style) || differ("text or style");
    case Node::Kind::sequence:
      // Equal lengths keep the index into b in range.
      if (a.items.size() != b.items.size()) return differ("length");
      for (size_t k = 0; k < a.items.size(); ++k) {
        if (!same_tree(a.items[k], b.items[k], where, path + "[" + std::to_string(k) + "]")) return false;
      }
      return true;
    case Node::Kind::mapping:
      if (a.entries.size() != b.entries.size()) return differ("length");
      for (size_t k = 0; k < a.entries.size(); ++k) {
        // The path names an entry by its index, not its key text: a wrong value in the root's
        // second entry reads "${1}: value (1 vs 2)", and a wrong key adds ".key".
        const std::string p = path + "{" + std::to_string(k) + "}";
        if (!same_tree(a.entries[k].key, b.entries[k].key, where, p + ".key")) return false;
        if (!same_tree(a.entries[k].value, b.entries[k].value, where, p)) return false;
      }
      return true;
  }
  return true;
}

inline ::testing::AssertionResult SameTree(const Node& a, const Node& b) {
  std::string where;
  if (same_tree(a, b, &where)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << where;
}

}  // namespace qf::config::serde::testing
