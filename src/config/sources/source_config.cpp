/*
 * Gives the `sources` map its out-of-line members, its table of kinds and its schema text, and
 * checks its keys. The key check is a separate step on a map that has already been filled; it
 * reports through its return value and changes nothing.
 */
#include "config/sources/source_config.hpp"

#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"

#include <fmt/core.h>

namespace qf::config {

SourceConfig::SourceConfig() = default;
SourceConfig::SourceConfig(const SourceConfig&) = default;
// The promise not to throw is stated explicitly, so an exception escaping from an entry's move
// would end the program through std::terminate.
SourceConfig::SourceConfig(SourceConfig&&) noexcept = default;
SourceConfig& SourceConfig::operator=(const SourceConfig&) = default;
SourceConfig& SourceConfig::operator=(SourceConfig&&) noexcept = default;
SourceConfig::~SourceConfig() = default;
bool SourceConfig::operator==(const SourceConfig&) const = default;

const serde::Family<SourceType>& SourceType::family() {
  static const auto f =
      serde::Family<SourceType>::of_kinds("SourceType", "Unified named sources map for the new configuration format");
  return f;
}

std::string SourceConfig::serde_doc() {
  return "Unified named sources map for the new configuration format\n\n"
         "## Source Identifier Naming Rules\n\n"
         "- Cannot be `*` (reserved for wildcard inputs in sinks)\n"
         "- Cannot be empty\n"
         "- Cannot contain whitespace (use underscores or hyphens instead)\n"
         "- Should be descriptive (e.g., `nginx_logs`, `security_events`, `app_metrics`)\n\n"
         "## Examples\n\n"
         "Valid identifiers: `file_logs`, `windows-events`, `apm_metrics`, `syslog_server`\n\n"
         "Invalid identifiers: `*` (reserved), `\"\"` (empty), `my logs` (contains space)";
}

// An empty result means success; a text means that the map must be refused.
std::optional<std::string> validate_source_keys(const SourceConfig& sources) {
  // The empty text sorts before other keys, so a map holding both "" and "*" reports the empty
  // one.
  for (const auto& [id, entry] : sources.entries) {
    if (id.empty()) return std::string("Source keys cannot be empty");
    if (id == "*")
      return fmt::format(
          "Source key '{}' is reserved and cannot be used as an identifier. Please use a descriptive name like "
          "'my_file_source' instead.",
          id);
  }
  return std::nullopt;
}

}  // namespace qf::config
