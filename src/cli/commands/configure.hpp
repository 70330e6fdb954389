#pragma once
// The `configure` actions.

#include "cli/args.hpp"
#include "config/config.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "supervisor/supervisor.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace qf::cli {

runtime::Task<Result<void>> run_configure(const ConfigureCommand& command, const std::filesystem::path& config_path,
                                          const config::Config& config, supervisor::SupervisorOptions options = {});

// The hash a push stores for the local configuration at `path` (the main
// file and its fragments), none when the file does not exist. Blocks.
Result<std::optional<std::string>> local_config_hash(const std::filesystem::path& path);

// Pushes `pushed` (the registry gets it without SNMPv3 key material) through
// a supervisor built from `config`, then stores `hash`, which stands for
// what was read to make `pushed`; without one warns that none is stored.
runtime::Task<Result<void>> push_and_store_hash(const config::Config& config, const config::Config& pushed,
                                                const std::filesystem::path& path, std::optional<std::string> hash,
                                                supervisor::SupervisorOptions options);

}  // namespace qf::cli
