#include "config/transforms/common.hpp"

#include "config/serde/record.hpp"

namespace qf::config {

const serde::Record<CommonTransformConfig>& CommonTransformConfig::record() {
  static const auto r =
      serde::Record<CommonTransformConfig>("CommonTransformConfig", "")
          .field("identifier", &CommonTransformConfig::identifier,
                 {.def = [] { return std::string(); }, .skip_write = true})
          .field("inputs", &CommonTransformConfig::inputs,
                 {.def = [] { return std::optional<std::vector<std::string>>(); }})
          .field("enabled", &CommonTransformConfig::enabled, {.def = [] { return true; }});
  return r;
}

}  // namespace qf::config
