#include "config/transforms/transform_config.hpp"

#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"

namespace qf::config {

const CommonTransformConfig& TransformType::common() const {
  return std::visit([](const auto& kind) -> const CommonTransformConfig& { return kind.common; },
                    static_cast<const variant&>(*this));
}

CommonTransformConfig& TransformType::common() {
  return std::visit([](auto& kind) -> CommonTransformConfig& { return kind.common; }, static_cast<variant&>(*this));
}

std::string_view TransformType::type_tag() const { return family().kinds()[index()].name; }

const serde::Family<TransformType>& TransformType::family() {
  static const auto f = serde::Family<TransformType>("TransformType", "")
                            .kind<FilterTransformConfig>("filter", {}, "Filter")
                            .kind<RouteTransformConfig>("route", {}, "Route")
                            .kind<ThrottleTransformConfig>("throttle", {}, "Throttle")
                            .kind<ReduceTransformConfig>("reduce", {}, "Reduce")
                            .kind<DedupeTransformConfig>("dedupe", {}, "Dedupe")
                            .kind<RemapTransformConfig>("remap", {}, "Remap")
                            .kind<IngestionRuleTransformConfig>("ingestion_rule", {}, "IngestionRule");
  return f;
}

}  // namespace qf::config
