#include "config/file_io.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qf::config {

namespace fs = std::filesystem;

namespace {

Error os_error(int err) { return Error(std::error_code(err, std::system_category()).message()); }

// Closes a descriptor on every exit path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr std::string_view kSnapshotName = ".quorlen-resolved.yaml";

bool is_fragment_name(std::string_view name) {
  return is_valid_utf8(name) && name != kSnapshotName && (ends_with(name, "qln.yml") || ends_with(name, "qln.yaml"));
}

// The entries of one directory, read at once so that only one directory is
// open at a time however deep the tree goes.
std::vector<fs::directory_entry> list_directory(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

namespace {
// The length of the well-formed UTF-8 sequence at s[i], or 0 with `bad` set
// to the length of the longest prefix of one (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  const auto c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) return 1;
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF)
    len = 2;
  else if (c == 0xE0)
    len = 3, lo = 0xA0;
  else if (c == 0xED)
    len = 3, hi = 0x9F;  // no surrogates
  else if (c >= 0xE1 && c <= 0xEF)
    len = 3;
  else if (c == 0xF0)
    len = 4, lo = 0x90;
  else if (c == 0xF4)
    len = 4, hi = 0x8F;  // nothing beyond U+10FFFF
  else if (c >= 0xF1 && c <= 0xF3)
    len = 4;
  else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    const bool in_range = i + k < s.size() && static_cast<uint8_t>(s[i + k]) >= (k == 1 ? lo : 0x80) &&
                          static_cast<uint8_t>(s[i + k]) <= (k == 1 ? hi : 0xBF);
    if (!in_range) {
      bad = k;
      return 0;
    }
  }
  return len;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0, bad = 0; i < s.size();) {
    size_t len = utf8_sequence(s, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string display_path(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0, bad = 0; i < raw.size();) {
    size_t len = utf8_sequence(raw, i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(raw, i, len);
      i += len;
    }
  }
  return out;
}

Result<void> read_file_chunks(const fs::path& path, const std::function<void(std::string_view)>& chunk) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return os_error(errno);
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return {};
    chunk(std::string_view(buf, static_cast<size_t>(n)));
  }
}

Result<std::string> read_file_bytes(const fs::path& path, size_t max_bytes) {
  std::string out;
  bool too_large = false;
  auto r = read_file_chunks(path, [&](std::string_view c) {
    if (too_large) return;
    if (c.size() > max_bytes - out.size())
      too_large = true;
    else
      out.append(c);
  });
  if (!r) return std::move(r).error();
  if (too_large) return Error(fmt::format("file is larger than {} bytes", max_bytes));
  return out;
}

Result<std::string> read_file_text(const fs::path& path) {
  auto bytes = read_file_bytes(path, kMaxTextFileBytes);
  if (!bytes) return std::move(bytes).error();
  if (!is_valid_utf8(*bytes)) return Error("stream did not contain valid UTF-8");
  return bytes;
}

std::optional<fs::path> config_parent(const fs::path& config_path) {
  // The root and the empty path have no parent; a bare name has the empty one.
  if (config_path.empty() || !config_path.has_relative_path()) return std::nullopt;
  return config_path.parent_path();
}

fs::path sibling_path(const fs::path& config_path, std::string_view file_name) {
  fs::path dir = config_parent(config_path).value_or(fs::path("."));
  return dir / fs::path(std::string(file_name));
}

std::vector<fs::path> find_fragment_files(const fs::path& dir, const fs::path& base) {
  std::vector<fs::path> out;
  if (dir.empty()) return out;

  struct Level {
    std::vector<fs::directory_entry> entries;
    size_t next = 0;
  };
  std::vector<Level> stack;
  stack.push_back(Level{list_directory(dir)});
  while (!stack.empty()) {
    if (stack.back().next == stack.back().entries.size()) {
      stack.pop_back();
      continue;
    }
    const fs::directory_entry entry = std::move(stack.back().entries[stack.back().next++]);
    const fs::path& p = entry.path();
    std::error_code ec;
    if (fs::is_regular_file(fs::status(p, ec)) && !ec && is_fragment_name(p.filename().native()) && p != base)
      out.push_back(p);
    // Directories are entered only when they are directories themselves, not
    // links to one.
    std::error_code lec;
    if (fs::is_directory(entry.symlink_status(lec)) && !lec) stack.push_back(Level{list_directory(p)});
  }
  return out;
}

Result<void> write_private_file(const fs::path& target, std::string_view content) {
  struct stat st {};
  const bool replacing = ::lstat(target.c_str(), &st) == 0;
  if (replacing) {
    if (S_ISLNK(st.st_mode)) return Error("refusing to replace a symbolic link");
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  } else if (errno != ENOENT) {
    return os_error(errno);
  }

  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file exclusively with mode 0600.
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.fd < 0) return os_error(errno);
  const std::string tmp = tmpl;
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return os_error(err);
  };

  if (::fchmod(fd.fd, 0600) != 0) return fail(errno);
  // A replaced file keeps its owner where we may set it (root saving a
  // service user's file), so that its owner can still read it.
  if (replacing && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) (void)::fchown(fd.fd, st.st_uid, st.st_gid);
  if (auto w = write_all(fd.fd, content); !w) {
    ::unlink(tmp.c_str());
    return std::move(w).error();
  }
  if (::fsync(fd.fd) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  // rename replaces the directory entry itself: even a link put in place
  // since the check above is replaced, never written through.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);

  // Make the rename itself durable; a failure here loses nothing already written.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.fd >= 0) ::fsync(dfd.fd);
  return {};
}

}  // namespace qf::config
