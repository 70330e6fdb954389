#pragma once
// The `configure` actions.

#include "cli/args.hpp"
#include "config/config.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"

#include <filesystem>

namespace qf::cli {

runtime::Task<Result<void>> run_configure(const ConfigureCommand& command, const std::filesystem::path& config_path,
                                          const config::Config& config);

}  // namespace qf::cli
