#pragma once
// Runs the subcommand the command line selected.

#include "cli/args.hpp"
#include "config/config.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"

#include <string>
#include <vector>

namespace qf::cli {

runtime::Task<Result<void>> run_command(const Args& args, const config::Config& config);

// The agent itself (the `start` command and the --service mode).
runtime::Task<Result<void>> run_start(const Args& args, const config::Config& config, bool service);

// The configuration options an installed service runs with: the directory
// given, else the file the installer resolved (the named or default file,
// else config.yml or config.yaml in the working directory), made absolute.
// The service runs in the executable's directory, where a relative or
// defaulted path would name another file, or none. Fails when no file is
// found: the agent does not run without one.
Result<std::vector<std::string>> service_config_args(const Args& args);

}  // namespace qf::cli
