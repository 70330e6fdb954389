/*
 * Describes a route entry as the common keys plus a required map from route name to condition, in
 * one record built on first use.
 */
#include "config/transforms/route.hpp"

#include "config/serde/record.hpp"

namespace qf::config {

const serde::Record<RouteTransformConfig>& RouteTransformConfig::record() {
  // Conditions are kept as text here; nothing in this record compiles them.
  static const auto r =
      serde::Record<RouteTransformConfig>("RouteTransformConfig", "")
          .flatten("common", &RouteTransformConfig::common)
          .field("routes", &RouteTransformConfig::routes,
                 {.no_default = true,
                  .doc = "Map of route names to VRL condition expressions. An event is sent to every route\n"
                         "whose condition holds; other entries consume a route by its name."});
  return r;
}

}  // namespace qf::config
