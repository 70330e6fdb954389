/*
 * Reads the host's CPU, memory and disk figures from /proc and statvfs and turns them into
 * percentages. The parsers take plain text and the mount filter takes its block-device test as an
 * argument, so neither touches the system; SystemSampler joins them to the real files. A CPU
 * figure needs two samples, while memory and disk need one. Sums and products of counters saturate
 * instead of wrapping, and an unreadable file yields default values instead of an error.
 */
#include "orchestrator/resource_sampler.hpp"

#include "runtime/log.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace qf::orchestrator {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get("orchestrator::resource_guard");
  return l;
}

// Returns empty text when the file cannot be opened, which the parsers treat as nothing found. It
// reads until the end instead of asking for a size, since files in /proc do not report a useful
// one.
std::string read_proc(const char* path) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is repeated; any other error ends the loop and keeps what was
    // read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Cuts the word off the front of `s`, so repeated calls walk along a line: "cpu  10 20" gives
// "cpu" and leaves "  10 20". An empty result means the line is used up. The word is a view into
// the caller's text.
std::string_view next_word(std::string_view& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(b);
  size_t e = s.find_first_of(" \t");
  std::string_view w = s.substr(0, e);
  s.remove_prefix(e == std::string_view::npos ? s.size() : e);
  return w;
}

// The whole word must be a number that fits: "12kB", an empty word and an overflowing value all
// fail.
bool to_u64(std::string_view w, uint64_t& out) {
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
  return ec == std::errc() && p == w.data() + w.size();
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// Mount paths carry blanks as octal escapes: in "/mnt/my\040disk" the digits 0, 4, 0 give 32, a
// space. A backslash without three octal digits after it is copied unchanged.
std::string unescape_octal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i >= 4) {
      auto oct = [](char c) { return c >= '0' && c <= '7'; };
      if (oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
        out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

class SystemSampler final : public ResourceSampler {
 public:
  CpuTimes cpu_times() override { return parse_proc_stat(read_proc("/proc/stat")).value_or(CpuTimes{}); }
  MemoryInfo memory() override { return parse_meminfo(read_proc("/proc/meminfo")).value_or(MemoryInfo{}); }
  std::vector<DiskSpace> disks() override {
    auto is_block = [](const std::string& source) {
      // Only device nodes are looked at: stat of anything else (a remote
      // export, a FUSE source) is never attempted.
      if (source.rfind("/dev/", 0) != 0) return false;
      struct stat st {};
      return ::stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    };
    std::vector<DiskSpace> out;
    for (const auto& m : local_disk_mounts(parse_mountinfo(read_proc("/proc/self/mountinfo")), is_block)) {
      struct statvfs vfs {};
      // A mount that cannot be queried is left out, and the others still count.
      if (::statvfs(m.mount_point.c_str(), &vfs) != 0) continue;
      uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
      // f_bavail is the space open to unprivileged users, so blocks reserved for root count as
      // used: of 1000 blocks with 150 free but 100 available, 90% is in use.
      out.push_back({saturating_mul(vfs.f_blocks, unit), saturating_mul(vfs.f_bavail, unit)});
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<ResourceSampler> system_sampler() { return std::make_shared<SystemSampler>(); }

// Share of the elapsed ticks that were busy: if the total grows from 1000 to 1200 and busy from
// 400 to 450, the result is 50 / 200, or 25%. Counters that stand still or go back give 0, which
// also avoids dividing by zero and unsigned wrap-around.
double cpu_percent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 0.0;
  double total = static_cast<double>(after.total - before.total);
  double busy = after.busy > before.busy ? static_cast<double>(after.busy - before.busy) : 0.0;
  return std::min(100.0, busy / total * 100.0);
}

// 16 GiB in total with 4 GiB available gives 75%. With both at zero the result is NaN, which the
// threshold checks read as below.
double memory_percent(const MemoryInfo& memory) {
  double total = static_cast<double>(memory.total);
  return (total - static_cast<double>(memory.available)) / total * 100.0;
}

// Pools all disks into one figure weighted by size, not the fullest disk: 90 of 100 GB used on one
// and 90 of 900 GB on another give 18%.
double disk_usage_percent(const std::vector<DiskSpace>& disks) {
  if (disks.empty()) {
    logger().warn("No disks found for monitoring");
    return 0.0;
  }
  uint64_t total = 0, used = 0;
  for (const auto& d : disks) {
    if (d.total == 0) continue;
    total = saturating_add(total, d.total);
    // More available than total counts as nothing used, since the subtraction would wrap.
    used = saturating_add(used, d.available > d.total ? 0 : d.total - d.available);
  }
  if (total == 0) return 0.0;
  return static_cast<double>(used) / static_cast<double>(total) * 100.0;
}

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Only the summary line matches; the per-core lines start with "cpu0" and so on, which are
    // different words.
    if (next_word(line) != "cpu") continue;
    // user nice system idle iowait irq softirq steal (guest time is already
    // in user and nice)
    uint64_t v[8] = {};
    int n = 0;
    for (; n < 8; ++n) {
      std::string_view w = next_word(line);
      if (w.empty()) break;
      if (!to_u64(w, v[n])) return std::nullopt;
    }
    // The first four columns, up to idle, are required. Later ones may be absent and then count as
    // 0.
    if (n < 4) return std::nullopt;
    CpuTimes t;
    for (int i = 0; i < n; ++i) t.total = saturating_add(t.total, v[i]);
    uint64_t idle = saturating_add(v[3], v[4]);
    // "cpu 100 0 50 800 50" has a total of 1000 and 850 idle including iowait, so busy is 150.
    t.busy = t.total - std::min(idle, t.total);
    return t;
  }
  return std::nullopt;
}

std::optional<MemoryInfo> parse_meminfo(std::string_view text) {
  std::optional<uint64_t> total, available, free, buffers, cached;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view key = next_word(line);
    uint64_t kb = 0;
    // Lines whose second word is not a number are skipped, not treated as a failure.
    if (!to_u64(next_word(line), kb)) continue;
    uint64_t bytes = saturating_mul(kb, 1024);
    if (key == "MemTotal:") total = bytes;
    else if (key == "MemAvailable:") available = bytes;
    else if (key == "MemFree:") free = bytes;
    else if (key == "Buffers:") buffers = bytes;
    else if (key == "Cached:") cached = bytes;
  }
  if (!total) return std::nullopt;
  // Without MemAvailable it is estimated as free plus buffers plus cached; only the free figure is
  // required for that.
  if (!available) {
    if (!free) return std::nullopt;
    available = saturating_add(saturating_add(*free, buffers.value_or(0)), cached.value_or(0));
  }
  return MemoryInfo{*total, *available};
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  // 36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
  std::vector<MountEntry> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    next_word(line);  // mount id
    next_word(line);  // parent id
    std::string_view dev = next_word(line);
    next_word(line);  // root within the file system
    std::string_view point = next_word(line);
    next_word(line);  // mount options
    std::string_view w;
    bool separator = false;
    // The number of optional fields before the "-" varies, so the type and source can be found
    // only by searching for it.
    while (!(w = next_word(line)).empty())
      if (w == "-") {
        separator = true;
        break;
      }
    if (!separator) continue;
    std::string_view type = next_word(line);
    std::string_view source = next_word(line);
    size_t colon = dev.find(':');
    MountEntry m;
    uint64_t major = 0, minor = 0;
    // A line with a malformed device number, or without a mount point or type, is dropped, and
    // parsing goes on with the next.
    if (colon == std::string_view::npos || !to_u64(dev.substr(0, colon), major) ||
        !to_u64(dev.substr(colon + 1), minor) || point.empty() || type.empty())
      continue;
    m.major = static_cast<unsigned>(major);
    m.minor = static_cast<unsigned>(minor);
    m.mount_point = unescape_octal(point);
    m.fs_type = unescape_octal(type);
    m.source = unescape_octal(source);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MountEntry> local_disk_mounts(const std::vector<MountEntry>& mounts,
                                          const std::function<bool(const std::string&)>& is_block_device) {
  std::vector<MountEntry> out;
  std::set<std::pair<unsigned, unsigned>> seen;
  for (const auto& m : mounts) {
    // fuseblk (ntfs-3g and the like) sits on a block device but answers
    // through a user-space daemon that can hang.
    if (m.fs_type.rfind("fuse", 0) == 0) continue;
    if (!is_block_device(m.source)) continue;
    // The first mount of each device is kept, so a disk mounted at / and again at /srv adds its
    // size once. Entries rejected above do not mark their device as seen.
    if (!seen.insert({m.major, m.minor}).second) continue;  // bind mounts, the same device twice
    out.push_back(m);
  }
  return out;
}

}  // namespace qf::orchestrator
