#pragma once
// The `transforms` map: transform identifier to its entry, the entry's kind
// named by its "type" key. The map key is a transform's identity everywhere
// (inputs, the graph check, updates); an entry's own `identifier` is not.

#include "config/serde/identifier_map_base.hpp"
#include "config/serde/kinds.hpp"
#include "config/transforms/common.hpp"
#include "config/transforms/dedupe.hpp"
#include "config/transforms/filter.hpp"
#include "config/transforms/ingestion_rule.hpp"
#include "config/transforms/reduce.hpp"
#include "config/transforms/remap.hpp"
#include "config/transforms/route.hpp"
#include "config/transforms/throttle.hpp"

#include <string_view>
#include <variant>

namespace qf::config::serde {
template <typename F>
class Family;
}

namespace qf::config {

// The list of transform kinds, in the order their tags are listed: "filter",
// "route", "throttle", "reduce", "dedupe", "remap", "ingestion_rule". A new
// kind is its record (with its tag) and one alternative here.
struct TransformType
    : std::variant<FilterTransformConfig, RouteTransformConfig, ThrottleTransformConfig, ReduceTransformConfig,
                   DedupeTransformConfig, RemapTransformConfig, IngestionRuleTransformConfig> {
  using variant::variant;

  // The keys every kind carries.
  const CommonTransformConfig& common() const;
  CommonTransformConfig& common();
  // The kind's tag, as written under "type".
  std::string_view type_tag() const { return serde::tag_of(*this); }

  static const serde::Family<TransformType>& family();
};

static_assert(serde::check_kinds<TransformType::variant>());

struct TransformConfig : serde::IdentifierMap<TransformType> {
  static constexpr std::string_view serde_name = "TransformConfig";
  // Out of line: a copy or comparison expands every kind's record.
  TransformConfig();
  TransformConfig(const TransformConfig&);
  TransformConfig(TransformConfig&&) noexcept;
  TransformConfig& operator=(const TransformConfig&);
  TransformConfig& operator=(TransformConfig&&) noexcept;
  ~TransformConfig();
  bool operator==(const TransformConfig&) const;
};

}  // namespace qf::config
