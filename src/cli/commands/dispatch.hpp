#pragma once
// Runs the subcommand the command line selected.

#include "cli/args.hpp"
#include "config/config.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"

namespace qf::cli {

runtime::Task<Result<void>> run_command(const Args& args, const config::Config& config);

// The agent itself (the `start` command and the --service mode).
runtime::Task<Result<void>> run_start(const Args& args, const config::Config& config, bool service);

// The error of a command this build does not have yet.
Error not_built(std::string_view what);

}  // namespace qf::cli
