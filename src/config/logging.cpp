/*
 * Gives the logging section its default texts, its rotation sizes and the table of keys it is read
 * by. The configured size is in mebibytes, and both byte sizes are worked out from it on each call
 * through one helper, so the limits at either end are the same for the main and the error file.
 * The record is built on the first call and shared by reference afterwards.
 */
#include "config/logging.hpp"

#include "config/serde/record.hpp"

#include <algorithm>
#include <limits>

namespace qf::config {

std::string default_log_level() { return "info"; }
std::string default_log_dir() { return "./logs"; }
std::string default_log_file() { return "default.log"; }
std::string default_error_log_file() { return "default-error.log"; }

namespace {
constexpr uint64_t kMiB = 1024 * 1024;

// The upper limit is tested by division because the product itself would wrap: up to
// 17592186044415 MiB fits in 64 bits, one more gives the largest uint64_t. At the low end 0
// becomes 1 MiB.
uint64_t mib_to_bytes(uint64_t mib) {
  if (mib > std::numeric_limits<uint64_t>::max() / kMiB) return std::numeric_limits<uint64_t>::max();
  return std::max(mib * kMiB, LogConfig::kMinRotationBytes);
}
}  // namespace

// The division comes first and drops the remainder: the default 10 gives 2 MiB (2097152 bytes),
// while 4 gives 0, which the helper raises to 1 MiB.
uint64_t LogConfig::main_file_rotation_bytes() const { return mib_to_bytes(max_size_mb / 5); }
uint64_t LogConfig::error_file_rotation_bytes() const { return mib_to_bytes(max_size_mb); }

const serde::Record<LogConfig>& LogConfig::record() {
  static const auto r =
      serde::Record<LogConfig>("LogConfig", "Comprehensive logging configuration for the MEVO agent")
          // A number or a flag where these texts stand is a mistake, in YAML as in JSON.
          .field<serde::StrictTextCodec>("level", &LogConfig::level,
                 {.doc = "Logging verbosity level\n\n"
                         "Controls which log messages are written to the output.\n"
                         "Options: \"trace\", \"debug\", \"info\", \"warn\", \"error\"\n\n"
                         "Example: \"info\" (default), \"debug\" (verbose), \"warn\" (minimal)"})
          .field<serde::StrictPathCodec>(
              "dir", &LogConfig::dir,
              {.doc = "Directory path where log files are stored\n\n"
                      "Relative to the working directory, or an absolute path.\n\n"
                      "Example: \"./logs\", \"/var/log/mevo-agent\", \"C:\\\\logs\\\\mevo-agent\""})
          .field<serde::StrictTextCodec>("file", &LogConfig::file,
                 {.doc = "Main application log file name\n\n"
                         "Holds the general application log: info and debug messages.\n\n"
                         "Example: \"mevo-agent.log\", \"application.log\""})
          .field("error_file", &LogConfig::error_file,
                 {.doc = "Separate error log file name (optional)\n\n"
                         "If specified, error and warning messages are also written to this file.\n\n"
                         "Example: \"mevo-agent-error.log\", \"errors.log\""})
          .field("max_size_mb", &LogConfig::max_size_mb,
                 {.doc = "Maximum size of a single log file in megabytes before rotation\n\n"
                         "When exceeded, the log file is rotated and a new one is created.\n\n"
                         "Example: 10 (10MB), 50 (50MB), 100 (100MB)"});
  return r;
}

}  // namespace qf::config
