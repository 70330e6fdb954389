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
// Every node has origin yaml and the position of its start (an alias's copy
// keeps the positions of the anchored node). Mapping entries stay in document
// order, repeated keys included. Tags are as libyaml resolves them: "!name"
// stays "!name", "!!str" becomes "tag:yaml.org,2002:str".
// Safety limits (errors at the offending node): at most 128 sequences and
// mappings nested in one another ("recursion limit exceeded", also for an
// alias inside its own anchor); aliases may add at most 1,000,000 nodes and
// 64 MiB of scalar text ("repetition limit exceeded"). An undefined alias is
// "unknown anchor". Error messages are libyaml's, with its context in
// parentheses.
YamlParse parse_yaml(std::string_view text);

struct JsonParse {
  bool ok = false;
  Node root;  // origin json_text; duplicate keys are kept
  SyntaxError error;
};

// Parses exactly one JSON value followed only by white space.
// Integers without fraction or exponent are pos_int / neg_int when they fit
// u64 / i64, else floats ("-0" is the float -0.0); numbers beyond a double
// are "number out of range". At most 128 arrays and objects nested
// ("recursion limit exceeded"). Positions are 1-based lines and columns in
// characters; end-of-input errors point just past the end.
JsonParse parse_json(std::string_view text);

// Resolves an unresolved YAML scalar the way an untyped reader sees it.
// Quoted and block scalars are strings. Plain ones are null ("", "~", "null",
// "Null", "NULL"), booleans ("true", "True", "TRUE", "false", "False",
// "FALSE"), integers (decimal with optional sign, "0x", "0o", "0b"), floats
// (decimal with fraction or exponent, ".inf" / ".Inf" / ".INF" with optional
// sign, ".nan" / ".NaN" / ".NAN"), else strings. A core-schema tag ("!!str",
// "!!int", ...) forces its type; a text that does not fit its tag stays a
// string. The non-specific tag "!" gives a string. Other nodes are returned
// unchanged. Choices of this reader: "yes"/"no"/"on"/"off" are strings; a
// decimal with a leading zero ("0123") and numbers with "_" are strings; a
// decimal integer beyond u64 / i64 becomes a float, a hex, octal or binary one
// stays a string; a float beyond a double ("1e400") stays a string. The
// resolved node keeps tag, mark, origin and style; non-string kinds have no text.
Node resolve_scalar(const Node& n);
// Resolves every scalar of a tree, keys included, and sets every origin.
Node resolve_tree(const Node& n, Origin origin);

// Converts a dynamic JSON value (origin json_value, no positions).
Node from_json_value(const boost::json::value& v);
// Converts a typed tree (as written by the record writers) to a dynamic JSON
// value: integers as int64 where they fit and uint64 above (as Boost's parser
// gives them), NaN and infinities as null, unresolved scalars resolved first,
// keys as their text (other scalars as their JSON text, collections as their
// compact JSON); a repeated key keeps its first place and its last value.
boost::json::value to_json_value(const Node& n);

// Compact JSON text (no spaces or line breaks), keys in node order. Floats
// use the shortest text that reads back exactly and keep a ".0" or exponent
// ("80.0", "1e300"); NaN and infinities are null. Ill-formed UTF-8 is written
// as U+FFFD.
std::string write_json(const Node& n);
// Block-style YAML text that reads back as the same typed tree: texts that
// would resolve as null, booleans or numbers are quoted; floats keep a
// decimal point or exponent.
// Floats that are not finite are ".inf", "-.inf", ".nan"; texts with line
// breaks are literal blocks, texts with other control characters double
// quoted; tags are written as "!name" / "!!type" (a tag with characters
// outside the URI set is left out); ill-formed UTF-8 becomes U+FFFD.
std::string write_yaml(const Node& n);

}  // namespace qf::config::serde
