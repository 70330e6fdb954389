#pragma once
// The plain container behind the identifier maps (sources, sinks,
// transforms). Kept apart from its codec so that record headers holding one
// stay light; identifier_map.hpp adds reading, writing and the schema.

#include <cstddef>
#include <map>
#include <string>

namespace qf::config::serde {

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
  bool operator==(const IdentifierMap&) const = default;
};

}  // namespace qf::config::serde
