/*
 * Converts the file sink's rotation settings into limits that are ready to use, and lists its
 * configuration keys. The stored numbers stay as configured; the accessors bound them on each
 * call, so rotation code should take its limits from there.
 */
#include "config/sinks/file_sink.hpp"

#include "config/serde/record.hpp"
#include "config/sinks/sink_common.hpp"

#include <algorithm>
#include <limits>

namespace qf::config {

uint64_t FileSinkConfig::effective_max_size_bytes() const {
  constexpr uint64_t kMiB = 1024 * 1024;
  // Raised before the conversion, so 0 means a 1 MiB limit instead of a file that is full from the
  // start.
  const uint64_t mb = std::max<uint64_t>(max_size_mb, 1);
  // Dividing first detects overflow without causing it. The largest value that fits is
  // 17592186044415; one more would multiply to 2^64 and wrap to 0, so it yields the maximum
  // instead. The default-sized 10 gives 10485760 bytes.
  if (mb > std::numeric_limits<uint64_t>::max() / kMiB) return std::numeric_limits<uint64_t>::max();
  return mb * kMiB;
}

// Keeps at least one file: 0 gives 1, and large values stop at the cap. `std::clamp` requires the
// lower bound not to exceed the upper, so `kMaxFilesCap` must stay at 1 or above.
uint64_t FileSinkConfig::effective_max_files() const { return std::clamp<uint64_t>(max_files, 1, kMaxFilesCap); }

const serde::Record<FileSinkConfig>& FileSinkConfig::record() {
  using R = FileSinkConfig;
  static const auto r =
      serde::Record<R>("FileSinkConfig",
                       "File sink configuration for writing events to local files\n\n"
                       "Supports log rotation with configurable file size limits and retention.")
          .field("identifier", &R::identifier,
                 {.doc = "Unique identifier for this file sink instance\n\n"
                         "Used for internal routing and management.",
                  .skip_write = true})
          .field("inputs", &R::inputs,
                 {.aliases = {"includes"},
                  .doc = "List of source identifiers this sink consumes\n\n"
                         "\"*\" means all sources.\n\n"
                         "Example: [\"*\"], [\"rsyslog_default\", \"snmp_default\"]"})
          .field("path", &R::path,
                 {.doc = "Directory in which the sink's files are written\n\n"
                         "A relative path is resolved against the working directory.\n\n"
                         "Example: \"./debug-events/\", \"/var/log/mevo/\""})
          .field<serde::UsizeCodec>(
              "max_size_mb", &R::max_size_mb,
              {.doc = "Maximum size of a file in megabytes before rotation\n\n"
                      "When a file exceeds this size, a new file is created.\n\n"
                      "Example: 10 (default), 50 (large files), 5 (small files)"})
          .field<serde::UsizeCodec>(
              "max_files", &R::max_files,
              {.doc = "Maximum number of rotated files to keep\n\n"
                      "Older files beyond this number are deleted. At most 10000 are kept.\n\n"
                      "Example: 5 (default), 20 (long retention), 1 (keep only the latest)"})
          .flatten("rate_limit", &R::rate_limit);
  return r;
}

}  // namespace qf::config
