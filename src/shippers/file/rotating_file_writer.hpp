#pragma once
// A size-rotated file of whole lines: `<name>` is the live file, `<name>.1`
// the newest rotated one, up to `<name>.<max_files>`. Only these names are
// ever touched, and `.<name>.new`, where the next live file is made before
// anything is moved.
//
// Lines are buffered and written with one write call per chunk; rotation
// happens only between lines, once the live file has reached its limit, so a
// line is never split across two files. A failed write leaves no partial
// line behind (the file is cut back to its last whole line) and keeps the
// lines not written for the next call. Not thread-safe; calls block (run
// them on the blocking pool).

#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace qf::shippers::file {

// A sink identifier names its files, so it must be one plain file-name
// component: letters, digits, '.', '_' and '-', and not "." or "..".
Result<void> check_sink_identifier(std::string_view identifier);

class RotatingFileWriter {
 public:
  struct Options {
    std::filesystem::path directory;  // created (0750, parents too) when missing
    std::string file_name;            // one path component
    uint64_t max_bytes = 10 * 1024 * 1024;
    uint64_t max_files = 5;  // 0 counts as 1
    runtime::TimeSourcePtr clock = runtime::real_time();
    // After a failed rotation, writing goes on into the live file and the
    // rotation is tried again this much later (not before every line).
    std::chrono::steady_clock::duration rotation_retry = std::chrono::seconds(30);
    // Failed rotations are logged at most this often (the others counted).
    std::chrono::steady_clock::duration rotation_log_interval = std::chrono::seconds(30);
    std::string log_target = "shippers::file::writer";
    // How files are opened (::openat when empty); a seam for tests.
    std::function<int(int dir, const char* name, int flags, mode_t mode)> open_at;
  };

  // Opens (creating, 0640) the live file. Refuses a symbolic link or anything
  // but a regular file in its place. A live file left with a partial last line
  // (a crash mid-write) is cut back to its last whole line.
  static Result<std::unique_ptr<RotatingFileWriter>> open(Options options);

  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // The lines waiting to be written: append whole lines, each ending in '\n'.
  std::string& pending() { return pending_; }
  size_t pending_bytes() const { return pending_.size() - written_; }
  // After a failed write: how much of pending() is in the file (whole lines).
  size_t pending_written() const { return written_; }
  // Forgets the lines not written yet (they went elsewhere); those written
  // stay written.
  void drop_unwritten();

  // Writes every pending line, rotating between lines as needed. On an error
  // the lines written stay written, no partial line stays in the file, and
  // the others stay pending for the next call.
  Result<void> write_pending();

  // Bytes in the live file.
  uint64_t size() const { return size_; }
  const std::filesystem::path& live_path() const { return live_path_; }

 private:
  explicit RotatingFileWriter(Options options);
  int open_at(const char* name, int flags, mode_t mode) const;
  Result<void> open_live();
  Result<UniqueFd> open_next();
  Result<bool> live_is_ours() const;
  Result<uint64_t> first_free_number() const;
  Result<void> rotate();
  void rotate_if_due();
  std::string numbered(uint64_t n) const;

  Options options_;
  std::filesystem::path live_path_;
  UniqueFd dir_;
  UniqueFd fd_;
  uint64_t size_ = 0;
  std::string pending_;
  size_t written_ = 0;  // bytes of pending_ already in the file
  // pending_ starts with a line end that closes a partial line found at opening.
  bool line_end_owed_ = false;
  // Where the file must be cut back to before the next write, when cutting
  // a partial line failed.
  std::optional<uint64_t> cut_to_;
  bool rotation_failing_ = false;
  runtime::Clock::time_point next_rotation_try_{};
  uint64_t rotation_failures_ = 0;     // in the current episode
  uint64_t rotation_unlogged_ = 0;     // failures not logged since the last line
  std::optional<runtime::Clock::time_point> rotation_logged_at_;
};

}  // namespace qf::shippers::file
