#pragma once
// File-system helpers of the configuration files: reading a file whole,
// the parent directory rule, the fragment walk, and the one way the agent
// writes a file that may hold secrets.
//
// Everything here blocks on the file system: call it from the blocking pool,
// never from a runtime worker.

#include "runtime/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::config {

// Hands the file's bytes to `chunk` piece by piece. The error is the
// operating system's message.
Result<void> read_file_chunks(const std::filesystem::path& path, const std::function<void(std::string_view)>& chunk);
// The whole file as bytes; a file beyond `max_bytes` is an error.
Result<std::string> read_file_bytes(const std::filesystem::path& path, size_t max_bytes = SIZE_MAX);
// A bound on configuration text, far above any real file, so that a path
// naming something huge gives an error instead of exhausting memory.
inline constexpr size_t kMaxTextFileBytes = size_t{64} << 20;
// The whole file as UTF-8 text (at most kMaxTextFileBytes); ill-formed UTF-8 is an error.
Result<std::string> read_file_text(const std::filesystem::path& path);
// A path as messages show it: ill-formed UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The directory a configuration file lies in, exactly as the path is
// written: "dir/config.yml" gives "dir", a bare "config.yml" gives the empty
// path (which names no directory), and the root or an empty path give none.
std::optional<std::filesystem::path> config_parent(const std::filesystem::path& config_path);

// Where the agent puts files beside the configuration: its parent, "." when
// it has none.
std::filesystem::path sibling_path(const std::filesystem::path& config_path, std::string_view file_name);

// Every fragment file below `dir`: regular files (through links) whose names
// end in "qln.yml" or "qln.yaml", other than the resolved snapshot and other
// than `base` itself. Links met below `dir` are not followed into
// directories; unreadable entries are skipped. Paths are `dir` joined with
// the names below it; the empty `dir` yields nothing.
std::vector<std::filesystem::path> find_fragment_files(const std::filesystem::path& dir,
                                                       const std::filesystem::path& base);

// Writes `content` to `target` as a new owner-only (0600) file: a temporary
// file in the same directory, flushed to disk, then renamed over the target.
// A target that is a symbolic link (or anything but a regular file) is
// refused rather than followed; no directory is created.
Result<void> write_private_file(const std::filesystem::path& target, std::string_view content);

}  // namespace qf::config
