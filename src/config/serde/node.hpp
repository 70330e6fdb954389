#pragma once
// The document tree that configuration records are read from and written to.
//
// Text readers (YAML, JSON) produce it with positions; a dynamic JSON value is
// converted into it without positions. YAML scalars stay unresolved text until
// a reader knows what it expects, because YAML's meaning of "123" or "~"
// depends on the expected type. Mappings keep every entry in document order,
// duplicates included, so that readers can report them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::config::serde {

struct Mark {
  uint32_t line = 0;    // 1-based; 0 when unknown
  uint32_t column = 0;  // 1-based
  bool known() const { return line != 0; }
  bool operator==(const Mark&) const = default;
};

// Where a node came from; readers apply that input's rules.
enum class Origin : uint8_t {
  yaml,        // YAML text
  json_text,   // JSON text
  json_value,  // a dynamic JSON value
  content,     // entries set aside while a "type" tag was sought (already resolved)
};

enum class ScalarStyle : uint8_t { plain, single_quoted, double_quoted, literal, folded };

struct MapEntry;

struct Node {
  enum class Kind : uint8_t {
    null,
    boolean,
    pos_int,      // non-negative integer (u)
    neg_int,      // negative integer (i)
    floating,     // f
    string,       // text
    yaml_scalar,  // unresolved YAML scalar: text + style
    sequence,     // items
    mapping,      // entries
  };

  Kind kind = Kind::null;
  Origin origin = Origin::json_value;
  ScalarStyle style = ScalarStyle::plain;  // yaml_scalar only
  bool flag = false;                       // boolean
  uint64_t u = 0;                          // pos_int
  int64_t i = 0;                           // neg_int
  double f = 0.0;                          // floating
  std::string text;                        // string, yaml_scalar
  std::string tag;                         // explicit YAML tag as written ("!name"), else empty
  // Written to JSON text and JSON values, left out of YAML text written for
  // people (set by writers on a mapping entry's value only).
  bool machine_only = false;
  std::vector<Node> items;                 // sequence
  std::vector<MapEntry> entries;           // mapping
  Mark mark;                               // start of the node in the text

  // Builders for typed nodes (used by writers and tests).
  static Node null_value();
  static Node boolean(bool v);
  static Node integer(uint64_t v);
  static Node integer(int64_t v);
  static Node number(double v);
  static Node string(std::string v);
  // Overloads, not default arguments: clang wants MapEntry complete for those.
  static Node sequence();
  static Node sequence(std::vector<Node> items);
  static Node mapping();
  static Node mapping(std::vector<MapEntry> entries);

  bool is_null() const { return kind == Kind::null; }
  bool is_mapping() const { return kind == Kind::mapping; }
  bool is_sequence() const { return kind == Kind::sequence; }

  // Appends an entry to a mapping node.
  Node& add(std::string key, Node value);
  // The value of the first entry whose key is the string `key`, or null.
  const Node* find(std::string_view key) const;
};

struct MapEntry {
  Node key;
  Node value;
};

inline Node Node::boolean(bool v) {
  Node n;
  n.kind = Kind::boolean;
  n.flag = v;
  return n;
}
inline Node Node::integer(uint64_t v) {
  Node n;
  n.kind = Kind::pos_int;
  n.u = v;
  return n;
}
inline Node Node::integer(int64_t v) {
  if (v >= 0) return integer(static_cast<uint64_t>(v));
  Node n;
  n.kind = Kind::neg_int;
  n.i = v;
  return n;
}
inline Node Node::number(double v) {
  Node n;
  n.kind = Kind::floating;
  n.f = v;
  return n;
}
inline Node Node::string(std::string v) {
  Node n;
  n.kind = Kind::string;
  n.text = std::move(v);
  return n;
}
inline Node Node::null_value() { return Node{}; }
inline Node Node::sequence() { return sequence(std::vector<Node>()); }
inline Node Node::mapping() { return mapping(std::vector<MapEntry>()); }
inline Node Node::sequence(std::vector<Node> items) {
  Node n;
  n.kind = Kind::sequence;
  n.items = std::move(items);
  return n;
}
inline Node Node::mapping(std::vector<MapEntry> entries) {
  Node n;
  n.kind = Kind::mapping;
  n.entries = std::move(entries);
  return n;
}
inline Node& Node::add(std::string key, Node value) {
  entries.push_back(MapEntry{Node::string(std::move(key)), std::move(value)});
  return entries.back().value;
}
inline const Node* Node::find(std::string_view key) const {
  for (const auto& e : entries) {
    if ((e.key.kind == Kind::string || e.key.kind == Kind::yaml_scalar) && e.key.text == key) return &e.value;
  }
  return nullptr;
}

}  // namespace qf::config::serde
