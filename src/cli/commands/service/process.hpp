#pragma once
// Running a service manager's command: found once on PATH, started through
// posix_spawn with an argument vector (never a shell), its output captured,
// bounded in time.

#include "runtime/error.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::cli::service {

struct ProcessOutput {
  int exit_code = 0;  // 128 + signal number when a signal ended it
  std::string out;
  std::string err;
};

// The first executable regular file called `name` in the directories of
// `search_path` (a PATH value); empty entries are skipped, not read as ".".
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view search_path);

// Runs `program` with `args` (argv[0] is the program's path), standard input
// from /dev/null; kills it when it outlives `timeout`. Output beyond 1 MiB per
// stream is dropped.
Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout);

}  // namespace qf::cli::service
