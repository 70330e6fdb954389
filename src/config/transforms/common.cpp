/*
 * Describes the keys that transform records take in with `flatten`, so that a field added to this
 * table shows up in the entries of those kinds without a change there.
 */
#include "config/transforms/common.hpp"

#include "config/serde/record.hpp"

namespace qf::config {

const serde::Record<CommonTransformConfig>& CommonTransformConfig::record() {
  static const auto r =
      serde::Record<CommonTransformConfig>("CommonTransformConfig", "")
          .field("identifier", &CommonTransformConfig::identifier,
                 {.skip_write = true})
          .field("inputs", &CommonTransformConfig::inputs)
          .field("enabled", &CommonTransformConfig::enabled);
  return r;
}

}  // namespace qf::config
