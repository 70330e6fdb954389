/*
 * Gives access to the common keys of a transform whatever its kind, and holds the shared family
 * through which the kinds are read by tag.
 */
#include "config/transforms/transform_config.hpp"

#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"

namespace qf::config {

TransformConfig::TransformConfig() = default;
TransformConfig::TransformConfig(const TransformConfig&) = default;
TransformConfig::TransformConfig(TransformConfig&&) noexcept = default;
TransformConfig& TransformConfig::operator=(const TransformConfig&) = default;
TransformConfig& TransformConfig::operator=(TransformConfig&&) noexcept = default;
TransformConfig::~TransformConfig() = default;
bool TransformConfig::operator==(const TransformConfig&) const = default;

const CommonTransformConfig& TransformType::common() const {
  // The cast hands std::visit the variant base itself. The explicit reference return type matters:
  // a deduced one would copy the common part and leave the caller with a dangling reference.
  return std::visit([](const auto& kind) -> const CommonTransformConfig& { return kind.common; },
                    static_cast<const variant&>(*this));
}

CommonTransformConfig& TransformType::common() {
  return std::visit([](auto& kind) -> CommonTransformConfig& { return kind.common; }, static_cast<variant&>(*this));
}

const serde::Family<TransformType>& TransformType::family() {
  // Built from the variant's alternatives on first call.
  static const auto f = serde::Family<TransformType>::of_kinds("TransformType", "");
  return f;
}

}  // namespace qf::config
