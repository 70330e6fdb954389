#pragma once
// Text forms of the document tree: YAML and JSON readers and writers.

#include "config/serde/node.hpp"

#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace qf::config::serde {

// A syntax error of a text reader, with the position it was found at.
struct SyntaxError {
  std::string message;  // without the position
  Mark mark;
  // "{message} at line {line} column {column}" (or the message alone).
  std::string text() const;
};

struct YamlParse {
  bool ok = false;
  bool empty = false;  // the text holds no document at all
  Node root;           // the one document (origin yaml); a null node when empty
  SyntaxError error;
};

// Parses YAML text into a tree of unresolved scalars, sequences and mappings.
// Anchors and aliases are expanded (with a limit against exponential growth);
// explicit tags are kept; more than one document is an error.
YamlParse parse_yaml(std::string_view text);

struct JsonParse {
  bool ok = false;
  Node root;  // origin json_text; duplicate keys are kept
  SyntaxError error;
};

// Parses exactly one JSON value followed only by white space.
JsonParse parse_json(std::string_view text);

// Resolves an unresolved YAML scalar the way an untyped reader sees it.
// Quoted and block scalars are strings. Plain ones are null ("", "~", "null",
// "Null", "NULL"), booleans ("true", "True", "TRUE", "false", "False",
// "FALSE"), integers (decimal with optional sign, "0x", "0o", "0b"), floats
// (decimal with fraction or exponent, ".inf" / ".Inf" / ".INF" with optional
// sign, ".nan" / ".NaN" / ".NAN"), else strings. A core-schema tag ("!!str",
// "!!int", ...) forces its type. Other nodes are returned unchanged.
Node resolve_scalar(const Node& n);
// Resolves every scalar of a tree, keys included, and sets every origin.
Node resolve_tree(const Node& n, Origin origin);

// Converts a dynamic JSON value (origin json_value, no positions).
Node from_json_value(const boost::json::value& v);
// Converts a typed tree (as written by the record writers) to a dynamic JSON value.
boost::json::value to_json_value(const Node& n);

// Compact JSON text (no spaces or line breaks), keys in node order.
std::string write_json(const Node& n);
// Block-style YAML text that reads back as the same typed tree: texts that
// would resolve as null, booleans or numbers are quoted; floats keep a
// decimal point or exponent.
std::string write_yaml(const Node& n);

}  // namespace qf::config::serde
