#pragma once
// Content hashes of configuration: SHA-256 as 64 lower-case hex digits.
// file_hash and hash_fragment_files block on the file system.

#include "runtime/error.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace qf::config {

struct Config;

// Path (as the fragment walk produced it) to hash text.
using FileHashes = std::map<std::filesystem::path, std::string>;

// SHA-256 of `bytes` as hash text.
std::string sha256_hex(std::string_view bytes);

// The hash of one file's bytes.
Result<std::string> file_hash(const std::filesystem::path& path);

// The hashes of exactly the fragment files a load of `config_path` reads;
// the first unreadable one fails the whole table.
Result<FileHashes> hash_fragment_files(const std::filesystem::path& config_path);

// The hash of a configuration's compact JSON with every map's entries in
// ascending key order, so that equal configurations hash equally.
std::string config_hash(const Config& config);

}  // namespace qf::config
