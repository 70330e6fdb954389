#pragma once
// Maps from identifier to a kind-family record (sources, sinks, transforms),
// written directly under their section key. A repeated identifier keeps the
// later entry. Kept sorted, so that written files and hashes are stable.

#include "config/serde/codec.hpp"
#include "config/serde/identifier_map_base.hpp"

#include <boost/json/value.hpp>

#include <map>
#include <string>

namespace qf::config::serde {

template <typename T, typename = void>
struct is_identifier_map : std::false_type {};
template <typename T>
struct is_identifier_map<T, std::void_t<decltype(T::serde_name)>>
    : std::is_base_of<IdentifierMap<typename decltype(std::declval<T>().entries)::mapped_type>, T> {};

template <typename T>
struct Codec<T, std::enable_if_t<is_identifier_map<T>::value>> {
  using V = typename decltype(std::declval<T>().entries)::mapped_type;
  static std::string expecting() {
    // Appended rather than joined with +, which trips a false -Warray-bounds in g++ 12.
    std::string s = "tuple struct ";
    s += T::serde_name;
    return s;
  }
  static void read(const Node& n, T& out, Ctx& ctx) {
    if (n.kind == Node::Kind::mapping || (direct_yaml(n) && is_empty_plain(n))) {
      MapCodec<V>::read(n, out.entries, ctx);
      return;
    }
    if (n.kind == Node::Kind::sequence && n.origin != Origin::yaml) {
      // The one-element sequence form of a wrapper around one map.
      if (n.items.size() != 1) invalid_length(n, n.items.size(), expecting() + " with 1 element");
      if (n.items[0].kind != Node::Kind::mapping) invalid_type(n.items[0], "a map");
      MapCodec<V>::read(n.items[0], out.entries, ctx);
      return;
    }
    invalid_type(n, expecting());
  }
  static Node write(const T& v) { return MapCodec<V>::write(v.entries); }
  // A map type may describe itself with `static std::string serde_doc();`.
  static boost::json::value schema(SchemaGen& g) {
    return g.ref(std::string(T::serde_name), [](SchemaGen& gen) {
      boost::json::value s = schema_value<MapCodec<V>>(gen);
      if constexpr (requires { T::serde_doc(); }) {
        boost::json::object def;
        def["description"] = T::serde_doc();
        for (const auto& kv : s.as_object()) def[kv.key()] = kv.value();
        return boost::json::value(std::move(def));
      } else {
        return s;
      }
    });
  }
  static void debug(const T& v, std::string& out) {
    out += T::serde_name;
    out += "(";
    MapCodec<V>::debug(v.entries, out);
    out += ")";
  }
};

}  // namespace qf::config::serde
