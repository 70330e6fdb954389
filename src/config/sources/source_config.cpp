#include "config/sources/source_config.hpp"

#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"

namespace qf::config {

const serde::Family<SourceType>& SourceType::family() {
  static const auto f = serde::Family<SourceType>("SourceType", "");
  return f;
}

}  // namespace qf::config
