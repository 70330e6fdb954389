#pragma once
// The `filter` transform kind: events for which the condition holds pass.

#include "config/transforms/common.hpp"

#include <string>
#include <string_view>

namespace qf::config {

struct FilterTransformConfig {
  static constexpr std::string_view kind_tag = "filter";

  CommonTransformConfig common;
  std::string condition;  // VRL condition; required when read

  static FilterTransformConfig defaults() { return FilterTransformConfig{}; }

  bool operator==(const FilterTransformConfig&) const = default;
  static const serde::Record<FilterTransformConfig>& record();
};

}  // namespace qf::config
