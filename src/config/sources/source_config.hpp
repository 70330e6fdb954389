#pragma once
// The `sources` map: source identifier to its entry, the entry's kind named by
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
struct NoSourceKind {
  bool operator==(const NoSourceKind&) const = default;
};

struct SourceType : std::variant<NoSourceKind> {
  using variant::variant;
  static const serde::Family<SourceType>& family();
};

struct SourceConfig : serde::IdentifierMap<SourceType> {
  static constexpr std::string_view serde_name = "SourceConfig";
  bool operator==(const SourceConfig&) const = default;
};

}  // namespace qf::config
