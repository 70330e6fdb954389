#pragma once
// The `auth` command.

#include "cli/args.hpp"
#include "config/config.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"

#include <cstdio>
#include <string>

namespace qf::cli {

// The API key the command line names: the value itself, or for "-" the
// first line of `in` (its line break dropped). Fails on an empty key.
Result<std::string> read_api_key(const std::string& given, std::FILE* in);

runtime::Task<Result<void>> run_auth(const AuthCommand& command, const config::Config& config);

}  // namespace qf::cli
