#pragma once
// The `route` transform kind: each named route has a condition, and an event
// goes to every route whose condition holds. A route publishes on the channel
// named by the route name itself, so other entries consume a route by listing
// its name in their inputs.

#include "config/transforms/common.hpp"

#include <map>
#include <string>
#include <string_view>

namespace qf::config {

struct RouteTransformConfig {
  static constexpr std::string_view kind_tag = "route";

  CommonTransformConfig common;
  std::map<std::string, std::string> routes;  // route name -> VRL condition; required when read

  static RouteTransformConfig defaults() { return RouteTransformConfig{}; }

  bool operator==(const RouteTransformConfig&) const = default;
  static const serde::Record<RouteTransformConfig>& record();
};

}  // namespace qf::config
