#pragma once
// The `sinks` map: sink identifier to its entry, the entry's kind named by
// its "type" key. The kinds are added one by one; until then every entry is
// refused as an unknown kind.

#include "config/serde/identifier_map_base.hpp"

#include <string_view>
#include <variant>

namespace qf::config::serde {
template <typename F>
class Family;
}

namespace qf::config {

// Stands in for the kinds until they exist; never read from a file.
struct NoSinkKind {
  bool operator==(const NoSinkKind&) const = default;
};

struct SinkType : std::variant<NoSinkKind> {
  using variant::variant;
  static const serde::Family<SinkType>& family();
};

struct SinkConfig : serde::IdentifierMap<SinkType> {
  static constexpr std::string_view serde_name = "SinkConfig";
  bool operator==(const SinkConfig&) const = default;
};

}  // namespace qf::config
