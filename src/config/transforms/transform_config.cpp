#include "config/transforms/transform_config.hpp"

#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"

namespace qf::config {

const serde::Family<TransformType>& TransformType::family() {
  static const auto f = serde::Family<TransformType>("TransformType", "");
  return f;
}

}  // namespace qf::config
