#include "config/sinks/sink_config.hpp"

#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"

namespace qf::config {

const serde::Family<SinkType>& SinkType::family() {
  static const auto f = serde::Family<SinkType>("SinkType", "");
  return f;
}

}  // namespace qf::config
