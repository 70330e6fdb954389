#pragma once
// The stored hash of the local configuration last pushed to the registry,
// so a start can warn about local edits that were never pushed. Every call
// blocks on the file system or the store: run them on the blocking pool.

#include "runtime/error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace qf::cli {

// SHA-256 (64 lower-case hex digits) of what a load of `path` reads: the
// main file's own hash when it has no fragments, else the hash of the main
// file's hash and every fragment's path and hash, so an edited fragment
// counts as a change too.
Result<std::string> hash_file(const std::filesystem::path& path);

Result<void> store_config_hash(const std::string& hash);
// Hashes and stores; a missing file is a warning and success.
Result<void> persist_config_hash(const std::filesystem::path& path);
// None when nothing is stored.
Result<std::optional<std::string>> load_config_hash();
// Warns when the resolved local file differs from the stored hash.
Result<void> warn_if_config_changed(const std::filesystem::path& path);

}  // namespace qf::cli
