#pragma once
// Files the agent writes beside its configuration: the saved configuration,
// its JSON Schema ("config.jsonschema") and the resolved snapshot
// (".quorlen-resolved.yaml"), a read-only copy of what the agent runs with.
//
// Each may hold secrets (the registry's API key, passwords), so each is
// written owner-only (0600) through a temporary file and a rename, and a
// symbolic link at the target is refused. All calls block on the file
// system.

#include "config/config.hpp"
#include "config/config_source.hpp"
#include "runtime/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace boost::json {
class object;
}

namespace qf::config {

inline constexpr std::string_view kSchemaFileName = "config.jsonschema";
inline constexpr std::string_view kSnapshotFileName = ".quorlen-resolved.yaml";

// The configuration as YAML, headed by the schema line
// "# yaml-language-server: $schema={}" when the schema file could be
// written beside it (a schema failure only drops that line).
Result<void> save(const Config& config, const std::filesystem::path& target);

// Writes the schema file beside `config_path` ("." when it has no parent);
// returns its path.
Result<std::filesystem::path> write_schema(const std::filesystem::path& config_path);

// The whole JSON Schema document (draft 7) of Config.
boost::json::object schema_document();

// Saves the starter configuration (Config::template_config) to `target`.
Result<void> write_default_config(const std::filesystem::path& target);

// Writes the snapshot beside `config_path`, creating its directory when
// missing, with the header naming where the configuration came from.
Result<void> write_resolved_snapshot(const Config& config, const std::filesystem::path& config_path,
                                     std::optional<ConfigSource> source = std::nullopt,
                                     std::optional<uint64_t> version = std::nullopt);

// The snapshot's text (header and YAML), as written.
std::string resolved_snapshot_text(const Config& config, std::optional<ConfigSource> source,
                                   std::optional<uint64_t> version);

}  // namespace qf::config
