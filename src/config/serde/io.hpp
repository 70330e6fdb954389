#pragma once
// Reading and writing any described value from and to its text and value
// forms. Errors carry the reader's position; YAML errors also the key path.

#include "config/serde/codec.hpp"
#include "config/serde/record.hpp"
#include "config/serde/text.hpp"
#include "runtime/error.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qf::config::serde {

// "{path}: {message} at line {l} column {c}", parts left out when unknown.
std::string describe(const ReadError& e, Origin origin);
// A key path as error texts show it: "sinks.a.inputs[0]".
std::string dotted_path(const std::vector<std::string>& path);

namespace detail {
template <typename T, typename C>
Result<T> read_root(const Node& root, Origin origin, std::vector<ReadNote>* notes = nullptr) {
  Ctx ctx;
  ctx.notes = notes;
  try {
    T v{};
    C::read(root, v, ctx);
    return v;
  } catch (ReadError& e) {
    e.path = std::move(ctx.path);
    return Error(describe(e, origin));
  }
}
// An empty YAML text reads like "key:" with nothing after it.
Node empty_yaml_document();
}  // namespace detail

// The tree as YAML text shows it: mapping entries whose value is marked
// machine_only are left out, at every depth.
Node for_people(Node n);

// Reads from already parsed nodes (of any origin).
template <typename T, typename C = Codec<T>>
Result<T> from_node(const Node& root) {
  return detail::read_root<T, C>(root, root.origin);
}

// The same, with what the read passed over added to `notes`.
template <typename T, typename C = Codec<T>>
Result<T> from_node(const Node& root, std::vector<ReadNote>& notes) {
  return detail::read_root<T, C>(root, root.origin, &notes);
}

namespace detail {
template <typename T, typename C>
Result<T> read_yaml(std::string_view text, std::vector<ReadNote>* notes) {
  YamlParse p = parse_yaml(text);
  if (!p.ok) return Error(p.error.text());
  if (p.empty) return read_root<T, C>(empty_yaml_document(), Origin::yaml, notes);
  return read_root<T, C>(p.root, Origin::yaml, notes);
}
}  // namespace detail

template <typename T, typename C = Codec<T>>
Result<T> from_yaml(std::string_view text) {
  return detail::read_yaml<T, C>(text, nullptr);
}

// The same, with what the read passed over added to `notes`.
template <typename T, typename C = Codec<T>>
Result<T> from_yaml(std::string_view text, std::vector<ReadNote>& notes) {
  return detail::read_yaml<T, C>(text, &notes);
}

template <typename T, typename C = Codec<T>>
Result<T> from_json(std::string_view text) {
  JsonParse p = parse_json(text);
  if (!p.ok) return Error(p.error.text());
  return detail::read_root<T, C>(p.root, Origin::json_text);
}

template <typename T, typename C = Codec<T>>
Result<T> from_value(const boost::json::value& v) {
  return detail::read_root<T, C>(from_json_value(v), Origin::json_value);
}

template <typename T, typename C = Codec<T>>
Node to_node(const T& v) {
  return C::write(v);
}

template <typename T, typename C = Codec<T>>
std::string to_yaml(const T& v) {
  return write_yaml(for_people(C::write(v)));
}

template <typename T, typename C = Codec<T>>
std::string to_json(const T& v) {
  return write_json(C::write(v));
}

template <typename T, typename C = Codec<T>>
boost::json::value to_value(const T& v) {
  return to_json_value(C::write(v));
}

template <typename T, typename C = Codec<T>>
std::string debug_text(const T& v) {
  std::string out;
  C::debug(v, out);
  return out;
}

// The schema of a type: its definition inlined at the root, with every
// referenced definition under "definitions".
template <typename T, typename C = Codec<T>>
boost::json::object schema_of(SchemaGen& g) {
  // A record's own schema is a reference to its definition: build the
  // definition in place instead, without registering the root.
  if constexpr (std::is_same_v<C, Codec<T>> && is_record<T>::value) return T::record().definition(g).as_object();
  boost::json::value s = schema_value<C>(g);
  if (s.is_object()) return s.as_object();
  return {};
}

}  // namespace qf::config::serde
