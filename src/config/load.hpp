#pragma once
// Loading the configuration from disk: the main file plus the fragment files
// ("*qln.yml", "*qln.yaml") anywhere below its directory. Each top-level
// section may be defined by one file only; a fragment's sections are set
// whole into the main file's.
//
// Every function here reads files with blocking calls: on the runtime, call
// them through the blocking pool.

#include "config/config.hpp"
#include "config/serde/codec.hpp"
#include "config/serde/node.hpp"
#include "runtime/error.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qf::config {

// The top-level entries of one file, null values left out, keyed by section.
// A fragment's values are JSON values (converted from its YAML document):
// its sections are read by the JSON value rules, which differ from the YAML
// rules of the main file (a number is no text, a sequence may stand for a
// record, a repeated key keeps its last value, an empty value is null).
using LayerMap = std::map<std::string, serde::Node>;

struct ConfigFragment {
  std::filesystem::path path;  // as the directory walk produced it
  LayerMap layer;
};

// Which file holds each top-level section of a loaded configuration.
struct ConfigFiles {
  std::filesystem::path main;
  // The sections set by fragment files, with the fragment of each.
  std::map<std::string, std::filesystem::path> sections;

  // The fragment that sets `section`, else the main file.
  const std::filesystem::path& of(const std::string& section) const;
};

// A configuration as read from its files, with what the read passed over:
// keys no record knows (ignored) and keys given twice in a map (the later
// entry used), one warning line each naming the key, its file and its line.
struct LoadedConfig {
  Config config;
  ConfigFiles files;
  std::vector<std::string> warnings;
};

// The main file at `path` with its fragments, validated, as load_layered
// reads it, the warnings kept for the caller.
Result<LoadedConfig> read_config(const std::filesystem::path& path);

// The configuration named on the command line. A path that does not exist
// falls back to "config.yml", then "config.yaml" in the working directory,
// then to the defaults (each step logged under the target "config").
Result<Config> load(const std::filesystem::path& path);

// A main file with its fragments, validated; read_config's warnings are
// logged under the target "config".
Result<Config> load_layered(const std::filesystem::path& path);

// One file alone, without fragments, validated.
Result<Config> load_file(const std::filesystem::path& path);

// The layer map of a parsed document, which must be a mapping.
Result<LayerMap> yaml_top_level_map(const serde::Node& document);

// The fragment files of a configuration file, in the order found.
Result<std::vector<std::filesystem::path>> fragment_files_of(const std::filesystem::path& config_path);

// The base file's document (a mapping) with every fragment's sections set
// into it, read as a Config: the base's sections by the YAML rules, the
// fragments' by the JSON value rules. Starting from the base file's own
// mapping keeps what the record writers never write (entry identifiers,
// SNMPv3 keys).
Result<Config> merge_config_layers(const serde::Node& base_document, const std::vector<ConfigFragment>& fragments,
                                   const std::vector<std::string>& base_keys,
                                   std::vector<serde::ReadNote>* notes = nullptr);

// Fails with the conflict report when a section is defined by two or more
// layers. The report lists sections in ascending order of their keys.
Result<void> detect_config_conflicts(const std::vector<ConfigFragment>& fragments,
                                     const std::vector<std::string>& base_keys);

}  // namespace qf::config
