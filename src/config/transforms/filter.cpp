/*
 * Describes the `filter` transform's configuration, the common keys beside a required `condition`,
 * whose text is stored as given and neither parsed nor checked here.
 */
#include "config/transforms/filter.hpp"

#include "config/serde/record.hpp"

namespace qf::config {

const serde::Record<FilterTransformConfig>& FilterTransformConfig::record() {
  static const auto r = serde::Record<FilterTransformConfig>("FilterTransformConfig", "")
                            .flatten("common", &FilterTransformConfig::common)
                            .field("condition", &FilterTransformConfig::condition, {.no_default = true});
  return r;
}

}  // namespace qf::config
