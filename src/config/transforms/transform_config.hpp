#pragma once
// The `transforms` map: transform identifier to its entry, the entry's kind named by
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
struct NoTransformKind {
  bool operator==(const NoTransformKind&) const = default;
};

struct TransformType : std::variant<NoTransformKind> {
  using variant::variant;
  static const serde::Family<TransformType>& family();
};

struct TransformConfig : serde::IdentifierMap<TransformType> {
  static constexpr std::string_view serde_name = "TransformConfig";
  bool operator==(const TransformConfig&) const = default;
};

}  // namespace qf::config
