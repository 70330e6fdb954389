#include "config/save.hpp"

#include "config/file_io.hpp"
#include "config/serde/codec.hpp"
#include "config/serde/text.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/core.h>

#include <system_error>

namespace qf::config {

namespace fs = std::filesystem;

boost::json::object schema_document() {
  serde::SchemaGen g;
  boost::json::object root = Config::json_schema(g);
  boost::json::object doc;
  doc["$schema"] = "http://json-schema.org/draft-07/schema#";
  doc["title"] = "Config";
  for (const auto& kv : root) doc[kv.key()] = kv.value();
  doc["definitions"] = g.definitions();
  return doc;
}

Result<fs::path> write_schema(const fs::path& config_path) {
  const fs::path schema_path = sibling_path(config_path, kSchemaFileName);
  // The framework's writer keeps floats as floats ("80.0").
  const std::string text = serde::write_json(serde::from_json_value(boost::json::value(schema_document())));
  if (auto w = write_private_file(schema_path, text); !w)
    return std::move(w).error().context(fmt::format("Failed to write schema file: {}", display_path(schema_path)));
  return schema_path;
}

Result<void> save(const Config& config, const fs::path& target) {
  std::string content;
  if (auto schema = write_schema(target))
    content = fmt::format("# yaml-language-server: $schema={}\n", display_path(*schema));
  content += config.to_yaml();
  if (auto w = write_private_file(target, content); !w)
    return std::move(w).error().context(fmt::format("Failed to write config file: {}", display_path(target)));
  return {};
}

Result<void> write_default_config(const fs::path& target) { return save(Config::template_config(), target); }

std::string resolved_snapshot_text(const Config& config, std::optional<ConfigSource> source,
                                   std::optional<uint64_t> version) {
  std::string out =
      "# This file is auto-generated. Do not edit manually.\n"
      "# Changes will be overwritten on the next merge.\n";
  if (version) out += fmt::format("# Config version: {}\n", *version);
  if (!source) {
    out += "# Source: unknown\n";
  } else {
    switch (*source) {
      case ConfigSource::Remote:
        out +=
            "# Source: remote (highest priority - local edits ignored)\n"
            "# WARNING: Editing this file will have NO EFFECT on the running configuration.\n";
        break;
      case ConfigSource::Local:
        out += "# Source: local\n";
        break;
      case ConfigSource::Persisted:
        out += "# Source: persisted (from previous session)\n";
        break;
    }
  }
  out += config.to_yaml();
  return out;
}

Result<void> write_resolved_snapshot(const Config& config, const fs::path& config_path,
                                     std::optional<ConfigSource> source, std::optional<uint64_t> version) {
  const fs::path snapshot = sibling_path(config_path, kSnapshotFileName);
  const std::string content = resolved_snapshot_text(config, source, version);
  if (const fs::path dir = snapshot.parent_path(); !dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error(ec.message()).context(fmt::format("Failed to create directory: {}", display_path(dir)));
  }
  if (auto w = write_private_file(snapshot, content); !w)
    return std::move(w).error().context(fmt::format("Failed to write snapshot file: {}", display_path(snapshot)));
  return {};
}

}  // namespace qf::config
