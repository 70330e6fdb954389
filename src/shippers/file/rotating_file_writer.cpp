#include "shippers/file/rotating_file_writer.hpp"

#include "runtime/log.hpp"
#include "runtime/os_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qf::shippers::file {

namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;
// How far back a partial last line is looked for at opening; a longer tail
// without a line end is closed with one instead.
constexpr off_t kRepairScan = 16 * 1024 * 1024;

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// mkdir -p with the agent's directory mode; existing directories are left
// as they are.
Result<void> make_directories(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(at.c_str(), kDirMode) != 0 && errno != EEXIST) return os_error(at.string(), errno);
  }
  return ok();
}

Result<void> write_all(int fd, const char* data, size_t n, size_t& done) {
  done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_error("write", errno);
    }
    if (w == 0) return Error(ErrorKind::unavailable, "write: no progress");
    done += static_cast<size_t>(w);
  }
  return ok();
}

// The length of the file once a partial last line is cut off.
Result<uint64_t> whole_lines_end(int fd, uint64_t size) {
  if (size == 0) return uint64_t{0};
  char last = 0;
  if (::pread(fd, &last, 1, static_cast<off_t>(size - 1)) != 1) return os_error("read", errno);
  if (last == '\n') return size;
  std::vector<char> buf(64 * 1024);
  uint64_t end = size;
  const uint64_t floor = size > static_cast<uint64_t>(kRepairScan) ? size - kRepairScan : 0;
  while (end > floor) {
    const uint64_t from = std::max<uint64_t>(floor, end > buf.size() ? end - buf.size() : 0);
    const size_t n = static_cast<size_t>(end - from);
    if (::pread(fd, buf.data(), n, static_cast<off_t>(from)) != static_cast<ssize_t>(n)) return os_error("read", errno);
    if (const void* nl = ::memrchr(buf.data(), '\n', n))
      return from + static_cast<uint64_t>(static_cast<const char*>(nl) - buf.data()) + 1;
    end = from;
  }
  if (floor == 0) return uint64_t{0};
  return Error(ErrorKind::not_found, "no line end");
}

}  // namespace

Result<void> check_sink_identifier(std::string_view identifier) {
  const bool plain = !identifier.empty() && identifier != "." && identifier != ".." &&
                     std::all_of(identifier.begin(), identifier.end(), identifier_char);
  if (plain) return ok();
  return Error::format(ErrorKind::invalid_input,
                       "Invalid file sink identifier '{}': it names the sink's files, so it may hold only letters, "
                       "digits, '.', '_' and '-', and may not be '.' or '..'",
                       identifier);
}

RotatingFileWriter::RotatingFileWriter(Options options)
    : options_(std::move(options)), live_path_(options_.directory / options_.file_name) {
  options_.max_files = std::max<uint64_t>(options_.max_files, 1);
  options_.max_bytes = std::max<uint64_t>(options_.max_bytes, 1);
  if (!options_.clock) options_.clock = runtime::real_time();
}

RotatingFileWriter::~RotatingFileWriter() = default;

Result<std::unique_ptr<RotatingFileWriter>> RotatingFileWriter::open(Options options) {
  QF_TRY_VOID(check_sink_identifier(options.file_name));
  std::unique_ptr<RotatingFileWriter> w(new RotatingFileWriter(std::move(options)));
  {
    auto made = make_directories(w->options_.directory);
    if (!made) return std::move(made).error().context("creating file sink directory");
    int dfd = ::open(w->options_.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return os_error(w->options_.directory.string(), errno).context("creating file sink directory");
    w->dir_.reset(dfd);
  }
  auto opened = w->open_live();
  if (!opened) return std::move(opened).error().context("opening rolling file appender");
  // A crash mid-write may have left half a line; the next line must not be
  // glued to it.
  auto end = whole_lines_end(w->fd_.get(), w->size_);
  if (!end) {
    if (w->size_ > 0) {
      w->pending_.push_back('\n');
      w->line_end_owed_ = true;
    }
  } else if (*end < w->size_) {
    log::get(w->options_.log_target).warn("Cutting a partial last line from {} ({} bytes)", w->live_path_.string(),
                                          w->size_ - *end);
    if (::ftruncate(w->fd_.get(), static_cast<off_t>(*end)) != 0)
      return os_error(w->live_path_.string(), errno).context("opening rolling file appender");
    w->size_ = *end;
  }
  return w;
}

int RotatingFileWriter::open_at(const char* name, int flags, mode_t mode) const {
  if (options_.open_at) return options_.open_at(dir_.get(), name, flags, mode);
  return ::openat(dir_.get(), name, flags, mode);
}

Result<void> RotatingFileWriter::open_live() {
  // O_NOFOLLOW: a link planted in a directory others can write must not make
  // the agent write elsewhere. O_NONBLOCK: opening a FIFO must not hang.
  // Read access too: a partial last line is looked for at opening.
  int fd = open_at(options_.file_name.c_str(),
                   O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP)
      return Error::format(ErrorKind::invalid_input, "{}: refusing a symbolic link in place of the file",
                           live_path_.string());
    struct stat st {};
    if (::fstatat(dir_.get(), options_.file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
      return Error::format(ErrorKind::invalid_input, "{}: not a regular file", live_path_.string());
    return os_error(live_path_.string(), err);
  }
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(live_path_.string(), errno);
  if (!S_ISREG(st.st_mode))
    return Error::format(ErrorKind::invalid_input, "{}: not a regular file", live_path_.string());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(live_path_.string(), errno);
  // An existing file readable or writable by others is brought to the
  // agent's mode; a stricter one is left alone.
  if ((st.st_mode & 07777 & ~kFileMode) != 0) (void)::fchmod(fd, st.st_mode & kFileMode);
  fd_ = std::move(owned);
  size_ = static_cast<uint64_t>(st.st_size);
  return ok();
}

std::string RotatingFileWriter::numbered(uint64_t n) const { return fmt::format("{}.{}", options_.file_name, n); }

namespace {

std::string next_name(const std::string& file_name) { return "." + file_name + ".new"; }

// rename that never replaces `to`; on a file system without the flag, a
// check first (nothing else renames into the agent's names).
int rename_no_replace(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  struct stat st {};
  if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(dir, from, dir, to);
}

}  // namespace

// A fresh, empty file under the name of the next live file, made before
// anything is moved: a failure here leaves every file as it was.
Result<UniqueFd> RotatingFileWriter::open_next() {
  const std::string name = next_name(options_.file_name);
  // Left by a crash between making it and moving it in place: empty.
  if (::unlinkat(dir_.get(), name.c_str(), 0) != 0 && errno != ENOENT) return os_error(name, errno);
  int fd = open_at(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kFileMode);
  if (fd < 0) return os_error((options_.directory / name).string(), errno);
  return UniqueFd(fd);
}

// Whether the live name still is the file being written (someone may have
// moved or removed it, or a rotation may have failed half-way).
Result<bool> RotatingFileWriter::live_is_ours() const {
  struct stat live {};
  if (::fstatat(dir_.get(), options_.file_name.c_str(), &live, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return os_error(live_path_.string(), errno);
  }
  struct stat ours {};
  if (::fstat(fd_.get(), &ours) != 0) return os_error(live_path_.string(), errno);
  return live.st_dev == ours.st_dev && live.st_ino == ours.st_ino;
}

// The lowest rotated number not in use, or max_files + 1 when all are.
Result<uint64_t> RotatingFileWriter::first_free_number() const {
  uint64_t n = 1;
  for (; n <= options_.max_files; ++n) {
    struct stat st {};
    if (::fstatat(dir_.get(), numbered(n).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno == ENOENT) break;
    return os_error(numbered(n), errno);
  }
  return n;
}

// The new live file is made first and the rotated ones are shifted only
// while the live file is in place, so a failure at any step loses nothing:
// writing goes on into the file being written, under its own name.
Result<void> RotatingFileWriter::rotate() {
  const int d = dir_.get();
  const std::string next = next_name(options_.file_name);
  QF_TRY(const bool ours, live_is_ours());
  QF_TRY(UniqueFd fresh, open_next());
  auto discard = [&](Error e) -> Result<void> {
    fresh.reset();
    (void)::unlinkat(d, next.c_str(), 0);
    return e;
  };
  if (!ours) {
    // The live name is gone (or is another file): what was written stays
    // where it is now, and nothing numbered is moved; the new file takes the
    // free name, or writing goes on into whatever stands there.
    if (rename_no_replace(d, next.c_str(), options_.file_name.c_str()) != 0) {
      const int err = errno;
      auto dropped = discard(os_error(live_path_.string(), err));
      if (err != EEXIST) return dropped;
      return open_live();
    }
    fd_ = std::move(fresh);
    size_ = 0;
    return ok();
  }
  // Only the run of numbers in use from 1 moves up; the highest is removed
  // only when every number is in use. A shift cut short earlier leaves a gap
  // there, so trying again removes nothing more.
  auto free = first_free_number();
  if (!free) return discard(std::move(free).error());
  uint64_t top = *free;
  if (top > options_.max_files) {
    top = options_.max_files;
    if (::unlinkat(d, numbered(top).c_str(), 0) != 0 && errno != ENOENT) return discard(os_error(numbered(top), errno));
  }
  for (uint64_t i = top; i > 1; --i) {
    if (::renameat(d, numbered(i - 1).c_str(), d, numbered(i).c_str()) != 0 && errno != ENOENT)
      return discard(os_error(numbered(i - 1), errno));
  }
  if (::renameat(d, options_.file_name.c_str(), d, numbered(1).c_str()) != 0)
    return discard(os_error(live_path_.string(), errno));
  if (::renameat(d, next.c_str(), d, options_.file_name.c_str()) != 0) {
    const int err = errno;
    // Back under its own name; should even that fail, the next rotation
    // sees the live name missing and moves nothing.
    (void)::renameat(d, numbered(1).c_str(), d, options_.file_name.c_str());
    return discard(os_error(live_path_.string(), err));
  }
  fd_ = std::move(fresh);
  size_ = 0;
  return ok();
}

void RotatingFileWriter::rotate_if_due() {
  if (size_ < options_.max_bytes) return;
  const auto now = options_.clock->now();
  if (rotation_failing_ && now < next_rotation_try_) return;
  auto r = rotate();
  auto& log = log::get(options_.log_target);
  if (r) {
    if (rotation_failing_)
      log.info("Rotating {} works again after {} failed attempts", live_path_.string(), rotation_failures_);
    rotation_failing_ = false;
    rotation_failures_ = 0;
    rotation_unlogged_ = 0;
    rotation_logged_at_.reset();
    return;
  }
  rotation_failing_ = true;
  ++rotation_failures_;
  next_rotation_try_ = runtime::saturating_add(now, options_.rotation_retry);
  if (rotation_logged_at_ && now < runtime::saturating_add(*rotation_logged_at_, options_.rotation_log_interval)) {
    ++rotation_unlogged_;
    return;
  }
  const auto retry_s = std::chrono::duration_cast<std::chrono::seconds>(options_.rotation_retry).count();
  if (rotation_failures_ == 1)
    log.warn("Failed to rotate logfile {}: {}; writing on into the live file and retrying every {} s",
             live_path_.string(), r.error().full(), retry_s);
  else
    log.warn("Failed to rotate logfile {} again ({} failed attempts, {} not logged): {}; writing on into the live "
             "file and retrying every {} s",
             live_path_.string(), rotation_failures_, rotation_unlogged_, r.error().full(), retry_s);
  rotation_unlogged_ = 0;
  rotation_logged_at_ = now;
}

Result<void> RotatingFileWriter::write_pending() {
  if (cut_to_) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(*cut_to_)) != 0) return os_error(live_path_.string(), errno);
    size_ = *cut_to_;
    cut_to_.reset();
  }
  while (written_ < pending_.size()) {
    rotate_if_due();
    // The lines that start before the live file reaches its limit go into
    // it; the line that crosses the limit is written whole.
    size_t end = pending_.size();
    if (size_ < options_.max_bytes) {
      const uint64_t room = options_.max_bytes - size_;
      if (room < end - written_) {
        const char* from = pending_.data() + written_ + (room - 1);
        const void* nl = std::memchr(from, '\n', pending_.size() - (written_ + room - 1));
        if (nl) end = static_cast<size_t>(static_cast<const char*>(nl) - pending_.data()) + 1;
      }
    }
    size_t done = 0;
    auto w = write_all(fd_.get(), pending_.data() + written_, end - written_, done);
    if (!w) {
      // Keep the whole lines that made it; cut off the part of a line.
      size_t whole = 0;
      if (done > 0) {
        if (const void* nl = ::memrchr(pending_.data() + written_, '\n', done))
          whole = static_cast<size_t>(static_cast<const char*>(nl) - (pending_.data() + written_)) + 1;
      }
      if (done > whole && ::ftruncate(fd_.get(), static_cast<off_t>(size_ + whole)) != 0)
        cut_to_ = size_ + whole;
      size_ += whole;
      written_ += whole;
      return std::move(w).error().context(fmt::format("writing {}", live_path_.string()));
    }
    size_ += end - written_;
    written_ = end;
  }
  pending_.clear();
  written_ = 0;
  line_end_owed_ = false;
  return ok();
}

void RotatingFileWriter::drop_unwritten() {
  const bool keep_line_end = line_end_owed_ && written_ == 0;
  pending_.clear();
  written_ = 0;
  line_end_owed_ = keep_line_end;
  if (keep_line_end) pending_.push_back('\n');
}

}  // namespace qf::shippers::file
