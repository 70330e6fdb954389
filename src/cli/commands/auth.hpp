#pragma once
// The `auth` command.

#include "cli/args.hpp"
#include "config/config.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "supervisor/supervisor.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

namespace qf::cli {

// The API key the command line names: the value itself, or for "-" the
// first line of `in` (its line break dropped). Fails on an empty key.
Result<std::string> read_api_key(const std::string& given, std::FILE* in);

// Joins the registry with the key, stores the device record it returns,
// pushes the configuration (validated whole first) and stores the hash of
// the local files it came from (`config_path` and its fragments).
runtime::Task<Result<void>> run_auth(const AuthCommand& command, const std::filesystem::path& config_path,
                                     const config::Config& config, supervisor::SupervisorOptions options = {});

}  // namespace qf::cli
