/*
 * Defines the sink map's copy, move and comparison once, and the descriptor through which an entry
 * is handled by kind.
 */
#include "config/sinks/sink_config.hpp"

#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"
#include "config/serde/record.hpp"

namespace qf::config {

SinkConfig::SinkConfig() = default;
SinkConfig::SinkConfig(const SinkConfig&) = default;
SinkConfig::SinkConfig(SinkConfig&&) noexcept = default;
SinkConfig& SinkConfig::operator=(const SinkConfig&) = default;
SinkConfig& SinkConfig::operator=(SinkConfig&&) noexcept = default;
SinkConfig::~SinkConfig() = default;
bool SinkConfig::operator==(const SinkConfig&) const = default;

// of_kinds is given no list of kinds: they come from SinkType's alternatives, so adding one needs
// no edit here.
const serde::Family<SinkType>& SinkType::family() {
  static const auto f =
      serde::Family<SinkType>::of_kinds("SinkType", "Unified named sinks map for the new configuration format");
  return f;
}

}  // namespace qf::config
