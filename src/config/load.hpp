#pragma once
// Loading the configuration from disk: the main file plus the fragment files
// ("*qln.yml", "*qln.yaml") anywhere below its directory. Each top-level
// section may be defined by one file only; a fragment's sections are set
// whole into the main file's.
//
// Every function here reads files with blocking calls: on the runtime, call
// them through the blocking pool.

#include "config/config.hpp"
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

// The configuration named on the command line. A path that does not exist
// falls back to "config.yml", then "config.yaml" in the working directory,
// then to the defaults (each step logged under the target "config").
Result<Config> load(const std::filesystem::path& path);

// A main file with its fragments, validated.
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
                                   const std::vector<std::string>& base_keys);

// Fails with the conflict report when a section is defined by two or more
// layers. The report lists sections in ascending order of their keys.
Result<void> detect_config_conflicts(const std::vector<ConfigFragment>& fragments,
                                     const std::vector<std::string>& base_keys);

}  // namespace qf::config
