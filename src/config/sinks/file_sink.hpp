#pragma once
// The `file` sink kind: events written to size-rotated files in a directory.

#include "config/common/rate_limit.hpp"
#include "config/shipper_type.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct FileSinkConfig {
  static constexpr std::string_view kind_tag = "file";
  static constexpr ShipperType shipper_type = ShipperType::File;

  std::string identifier = "file-sink";  // read, never written
  std::optional<std::vector<std::string>> inputs = std::vector<std::string>{"*"};
  std::string path = "./debug-events/";  // directory; relative to the working directory
  uint64_t max_size_mb = 10;             // mebibytes per file before rotation
  uint64_t max_files = 5;                // rotated files kept
  RateLimitConfig rate_limit;            // flattened

  // Rotated files kept at most: every rotation renames each kept file, so a
  // huge count would stall the sink for seconds at each rotation.
  static constexpr uint64_t kMaxFilesCap = 10000;

  // A file may say 0 for either: a 0-byte limit would rotate on every write
  // and keeping 0 files would delete what was just written. The values to
  // hand to the writer: at least 1 MiB (saturating, never wrapping), and
  // from 1 to kMaxFilesCap files.
  uint64_t effective_max_size_bytes() const;
  uint64_t effective_max_files() const;

  static FileSinkConfig defaults() { return FileSinkConfig{}; }

  bool operator==(const FileSinkConfig&) const = default;
  static const serde::Record<FileSinkConfig>& record();
};

}  // namespace qf::config
