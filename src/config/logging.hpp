#pragma once
// The `logging` section: level, log directory and files, rotation size.

#include <cstdint>
#include <optional>
#include <string>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

std::string default_log_level();       // "info"
std::string default_log_dir();         // "./logs"
std::string default_log_file();        // "default.log"
std::string default_error_log_file();  // "default-error.log"

struct LogConfig {
  std::string level = default_log_level();
  std::string dir = default_log_dir();
  std::string file = default_log_file();
  // Separate file for error-level events; none: no such file.
  std::optional<std::string> error_file = default_error_log_file();
  uint64_t max_size_mb = 10;  // mebibytes

  static LogConfig defaults() { return LogConfig{}; }

  // Rotated files kept beside the live one.
  static constexpr uint64_t kMainFileKeep = 5;
  static constexpr uint64_t kErrorFileKeep = 10;
  // The smallest rotation size handed to the log writer, which refuses 0.
  static constexpr uint64_t kMinRotationBytes = 1024 * 1024;

  // Rotation size of the main file in bytes: max_size_mb / 5 (integer
  // division) mebibytes, at least kMinRotationBytes, saturating on overflow.
  uint64_t main_file_rotation_bytes() const;
  // Rotation size of the error file in bytes: max_size_mb mebibytes, at least
  // kMinRotationBytes, saturating on overflow.
  uint64_t error_file_rotation_bytes() const;

  bool operator==(const LogConfig&) const = default;
  static const serde::Record<LogConfig>& record();
};

}  // namespace qf::config
