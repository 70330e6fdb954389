#pragma once
// The plain container behind the identifier maps (sources, sinks,
// transforms). Kept apart from its codec so that record headers holding one
// stay light; identifier_map.hpp adds reading, writing and the schema.

#include <cstddef>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace qf::config::serde {

template <typename V>
struct IdentifierMap;

// Copies of the entries of kind K; the map key becomes each copy's
// `identifier` (the key is the identifier that counts), for kinds that have one.
template <typename K, typename V>
std::vector<K> records_of(const IdentifierMap<V>& map) {
  std::vector<K> out;
  // Not a structured binding: clang 14 refuses one inside the requires.
  for (const auto& kv : map.entries) {
    const auto& id = kv.first;
    if (const K* r = std::get_if<K>(&static_cast<const typename V::variant&>(kv.second))) {
      K copy = *r;
      if constexpr (requires { copy.identifier = id; }) copy.identifier = id;
      out.push_back(std::move(copy));
    }
  }
  return out;
}

template <typename K, typename V>
bool holds_kind(const IdentifierMap<V>& map) {
  for (const auto& [id, entry] : map.entries) {
    if (std::holds_alternative<K>(static_cast<const typename V::variant&>(entry))) return true;
  }
  return false;
}

template <typename V>
struct IdentifierMap {
  std::map<std::string, V> entries;

  bool empty() const { return entries.empty(); }
  size_t size() const { return entries.size(); }
  auto begin() const { return entries.begin(); }
  auto end() const { return entries.end(); }
  auto begin() { return entries.begin(); }
  auto end() { return entries.end(); }
  const V* find(const std::string& id) const {
    auto it = entries.find(id);
    return it == entries.end() ? nullptr : &it->second;
  }
  // The queries of one kind, by its record type: copies of its entries (see
  // records_of) and whether there is any.
  template <typename K>
  std::vector<K> of() const {
    return records_of<K>(*this);
  }
  template <typename K>
  bool has() const {
    return holds_kind<K>(*this);
  }
  bool operator==(const IdentifierMap&) const = default;
};

}  // namespace qf::config::serde
