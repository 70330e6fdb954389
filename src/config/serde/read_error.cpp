/*
 * Builds the texts of reading errors and throws them as ReadError. The helpers for a wrong type,
 * value, length, field or variant each format a message and end in fail, which attaches the
 * position of the node at fault. Where a message names what was found, unexpected puts the node
 * into words, and it consults a per-thread count of live SecretRead objects to show a mask in
 * place of texts and numbers.
 */
#include "config/serde/read_error.hpp"

#include "config/serde/codec.hpp"
#include "config/serde/text.hpp"
#include "runtime/debug_text.hpp"

#include <cmath>

namespace qf::config::serde {

std::string quoted(std::string_view text) { return debug_quoted(text); }

namespace {

// A count rather than a flag lets scopes nest: with two alive it is 2, and when the inner one ends
// it drops to 1, so masking goes on until the outer one ends too.
thread_local int secret_reads = 0;

}  // namespace

SecretRead::SecretRead() { ++secret_reads; }
SecretRead::~SecretRead() { --secret_reads; }
bool SecretRead::active() { return secret_reads > 0; }

std::string unexpected(const Node& n) {
  const bool from_yaml = n.kind == Node::Kind::yaml_scalar;
  // A YAML scalar is resolved first, so a plain 5 is named as an integer and a quoted "5" as a
  // string. The local t keeps the resolved copy alive while v refers to it.
  Node t = from_yaml ? resolve_scalar(n) : Node{};
  const Node& v = from_yaml ? t : n;
  if (SecretRead::active()) {
    const std::string mask(kSecretMask);
    switch (v.kind) {
      case Node::Kind::pos_int:
      case Node::Kind::neg_int: return "integer `" + mask + "`";
      case Node::Kind::floating: return "floating point `" + mask + "`";
      case Node::Kind::string:
      case Node::Kind::yaml_scalar: return "string \"" + mask + "\"";
      default: break;  // the rest carries no value of its own
    }
  }
  switch (v.kind) {
    case Node::Kind::null: return from_yaml ? "unit value" : "null";
    case Node::Kind::boolean: return fmt::format("boolean `{}`", v.flag ? "true" : "false");
    case Node::Kind::pos_int: return fmt::format("integer `{}`", v.u);
    case Node::Kind::neg_int: return fmt::format("integer `{}`", v.i);
    case Node::Kind::floating: {
      std::string s;
      debug_f64(v.f, s);
      return fmt::format("floating point `{}`", s);
    }
    case Node::Kind::string:
    case Node::Kind::yaml_scalar: return "string " + quoted(v.text);
    case Node::Kind::sequence: return "sequence";
    case Node::Kind::mapping: return "map";
  }
  return "value";
}

void fail(const Node& at, std::string message) { throw ReadError(std::move(message), at.mark); }

void invalid_type(const Node& found, std::string_view expected) {
  // The text is built before the throw, while a SecretRead held by the calling reader is still
  // alive; unwinding ends it only afterwards.
  fail(found, fmt::format("invalid type: {}, expected {}", unexpected(found), expected));
}

void invalid_value(const Node& found, std::string_view expected) {
  fail(found, fmt::format("invalid value: {}, expected {}", unexpected(found), expected));
}

void invalid_length(const Node& at, size_t length, std::string_view expected) {
  fail(at, fmt::format("invalid length {}, expected {}", length, expected));
}

void duplicate_field(const Node& at, std::string_view key) { fail(at, fmt::format("duplicate field `{}`", key)); }

void missing_field(const Node& at, std::string_view key) { fail(at, fmt::format("missing field `{}`", key)); }

std::string one_of(const std::vector<std::string>& names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

void unknown_variant(const Node& at, std::string_view name, const std::vector<std::string>& names) {
  fail(at, fmt::format("unknown variant `{}`, expected {}", name, one_of(names)));
}

}  // namespace qf::config::serde
