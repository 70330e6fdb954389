#pragma once
// Log writers that never make the logging thread wait: each destination (a
// file, the console) has its own thread, fed through a queue bounded in lines
// and in bytes. A line that finds the queue full is dropped and counted; the
// writer notes the count in its output once it has caught up.
//
// Included only by the code that sets up logging.

#include "runtime/error.hpp"
#include "runtime/log.hpp"
#include "runtime/log_line.hpp"
#include "runtime/unique_fd.hpp"

#include <spdlog/common.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace qf::log {

// Where a writer thread puts its lines. Called from that one thread only; a
// call may block (a slow disk, a full pipe): that only holds up the writer.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // One whole line, line break included.
  virtual void write(std::string_view line) = 0;
  // Hands everything written so far to the system.
  virtual void flush() = 0;
};

// A file that is rotated by size: before a line is written, a file already
// holding `threshold` bytes or more becomes "<path>.1", the older ones move
// up one number, the one past `keep` is deleted, and a fresh file is begun.
// The file is opened for appending, so what it holds counts towards the
// threshold. A rotation that fails is reported on standard error, the
// current file goes on growing, and the rotation is tried again after
// another `threshold` bytes.
class RollingFile final : public LineOutput {
 public:
  // Creates the file (mode 0640) or opens the existing one, and narrows a
  // wider mode of a file it owns to 0640. The threshold must not be 0.
  static Result<std::unique_ptr<RollingFile>> open(std::filesystem::path path, uint64_t threshold, unsigned keep);
  ~RollingFile() override;

  void write(std::string_view line) override;
  void flush() override;

  const std::filesystem::path& path() const { return path_; }
  // Bytes in the current file, counting those still buffered.
  uint64_t size() const { return size_; }

 private:
  RollingFile(std::filesystem::path path, uint64_t threshold, unsigned keep, UniqueFd fd, uint64_t size);
  void rotate();
  std::filesystem::path numbered(unsigned n) const;

  std::filesystem::path path_;
  uint64_t threshold_;
  unsigned keep_;
  UniqueFd fd_;
  uint64_t size_;
  uint64_t next_rotation_at_;  // moves past the threshold after a failed rotation
  std::string buffer_;
  bool write_failing_ = false;
};

// Writes to a descriptor it does not own (standard output). Write errors (a
// closed pipe) lose the lines and nothing else.
class FdOutput final : public LineOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  ~FdOutput() override;
  void write(std::string_view line) override;
  void flush() override;

 private:
  int fd_;
  std::string buffer_;
};

struct WriterLimits {
  std::size_t max_lines = 128'000;
  std::size_t max_bytes = std::size_t{64} << 20;
};

// Makes the line that tells how many lines were dropped.
using DropNote = std::function<std::string(uint64_t dropped)>;

// One writer thread with its bounded queue.
class AsyncWriter {
 public:
  // Starts the thread; fails when the system refuses one.
  static Result<std::shared_ptr<AsyncWriter>> start(std::string name, std::unique_ptr<LineOutput> output,
                                                    WriterLimits limits, DropNote note);
  // Stops the writer if that has not happened yet, without a deadline.
  ~AsyncWriter();
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // Queues one line without waiting; false when it was dropped (queue full,
  // or the writer stopped).
  bool push(std::string line);

  // Lines dropped so far.
  uint64_t dropped() const;
  // Lines queued and not yet written.
  std::size_t queued() const;

  // Waits until every line queued before the call has been written and
  // flushed; false when `deadline` passed first.
  bool flush(std::chrono::steady_clock::time_point deadline);
  // Writes out what is queued, ends the thread and joins it. A thread still
  // stuck in its output at `deadline` is left to itself (it keeps what it
  // uses alive) and false is returned. Later pushes are dropped.
  bool stop(std::chrono::steady_clock::time_point deadline);

  const std::string& name() const { return name_; }

  struct State;

 private:
  AsyncWriter(std::string name, std::shared_ptr<State> state) : name_(std::move(name)), state_(std::move(state)) {}

  std::string name_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A logging sink that lays each record out as a line on the logging thread
// and queues it on `writer`. Records below `min_level` are left out.
spdlog::sink_ptr make_writer_sink(std::shared_ptr<AsyncWriter> writer, LineStyle style, Level min_level);

// The note a writer adds after dropping lines, in the line layout.
std::string drop_note_line(uint64_t dropped, Level level);

// Makes `dir` and its missing parents, each with mode 0750. An existing
// directory is left as it is.
Result<void> make_directories(const std::filesystem::path& dir);

}  // namespace qf::log
