#pragma once
// The process entry's driver: parses the command line, finds and loads the
// configuration, sets up logging and runs the command.

#include "runtime/error.hpp"
#include "runtime/task.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qf::cli {

// "config.yml", else "config.yaml" in `dir` (any kind of entry, links
// followed).
Result<std::filesystem::path> find_config_file(const std::filesystem::path& dir);

// `path` when it exists, else "config.yml" or "config.yaml" in the working
// directory, else none.
std::optional<std::filesystem::path> resolve_config_path(const std::filesystem::path& path);

// The body of the process, on the runtime. Yields the exit status (0, or
// the parser's status after it answered help, version or a usage error on
// its own), or the error to report.
runtime::Task<Result<int>> run_cli(std::vector<std::string> args);

// The process entry: builds the runtime, runs `run_cli` on it, reports.
int main_entry(int argc, char** argv);

}  // namespace qf::cli
