#pragma once
// Readings of the host's CPU, memory and disk use, behind an interface so
// that the resource guard can be fed made-up figures in tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::orchestrator {

// Cumulative CPU time of the whole host, in any one unit.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

struct MemoryInfo {
  uint64_t total = 0;      // bytes
  uint64_t available = 0;  // bytes
};

struct DiskSpace {
  uint64_t total = 0;      // bytes
  uint64_t available = 0;  // bytes
};

// Where the readings come from. Used from one thread at a time; the calls
// must not block for long (no network file systems).
class ResourceSampler {
 public:
  virtual ~ResourceSampler() = default;
  virtual CpuTimes cpu_times() = 0;
  virtual MemoryInfo memory() = 0;
  // The disks to watch, with fresh figures.
  virtual std::vector<DiskSpace> disks() = 0;
};

// The host's own figures: /proc/stat, /proc/meminfo, and statvfs over the
// mounted local block-device file systems only, since statvfs on a hung
// network or FUSE mount never returns.
std::shared_ptr<ResourceSampler> system_sampler();

// Percent of CPU time spent busy between two readings; 0 when no time passed.
double cpu_percent(const CpuTimes& before, const CpuTimes& after);
// (total - available) / total * 100; not a number when the total is 0.
double memory_percent(const MemoryInfo& memory);
// Used space over all disks with a non-zero total, in percent; 0 with no
// disk or a zero total. Logs a warning when the list is empty.
double disk_usage_percent(const std::vector<DiskSpace>& disks);

// ---- the readers behind system_sampler(), open for tests ---------------

// The "cpu" line of /proc/stat: idle and iowait count as not busy.
std::optional<CpuTimes> parse_proc_stat(std::string_view text);
// MemTotal and MemAvailable of /proc/meminfo (MemFree + Buffers + Cached on
// kernels without MemAvailable), in bytes.
std::optional<MemoryInfo> parse_meminfo(std::string_view text);

struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string mount_point;
  std::string fs_type;
  std::string source;
};
// The lines of /proc/self/mountinfo; malformed lines are skipped and octal
// escapes (\040 for a space) decoded.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The mounts worth a statvfs: backed by a block device (as `is_block_device`
// tells of the source path), not FUSE, each device once.
std::vector<MountEntry> local_disk_mounts(const std::vector<MountEntry>& mounts,
                                          const std::function<bool(const std::string&)>& is_block_device);

}  // namespace qf::orchestrator
