#include "config/file_io.hpp"

#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/utf8.hpp"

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

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr std::string_view kSnapshotName = ".quorlen-resolved.yaml";

bool is_fragment_name(std::string_view name) {
  return utf8::is_valid(name) && name != kSnapshotName && (ends_with(name, "qln.yml") || ends_with(name, "qln.yaml"));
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

std::string display_path(const fs::path& path) { return utf8::to_valid(path.native()); }

Result<void> read_file_chunks(const fs::path& path, const std::function<void(std::string_view)>& chunk) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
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
  if (!utf8::is_valid(*bytes)) return Error("stream did not contain valid UTF-8");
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
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return os_error(errno);
  const std::string tmp = tmpl;
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return os_error(err);
  };

  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  // A replaced file keeps its owner where we may set it (root saving a
  // service user's file), so that its owner can still read it.
  if (replacing && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) (void)::fchown(fd.get(), st.st_uid, st.st_gid);
  if (auto w = write_all(fd.get(), content); !w) {
    ::unlink(tmp.c_str());
    return std::move(w).error();
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (auto c = fd.close(); !c) {
    ::unlink(tmp.c_str());
    return std::move(c).error();
  }
  // rename replaces the directory entry itself: even a link put in place
  // since the check above is replaced, never written through.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);

  // Make the rename itself durable; a failure here loses nothing already written.
  const UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
  return {};
}

}  // namespace qf::config
