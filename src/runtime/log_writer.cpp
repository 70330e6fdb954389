/*
 * Carries log lines from the logging threads to a file or descriptor without making those threads
 * wait for the write. WriterSink formats a record and pushes it to an AsyncWriter, whose thread
 * takes the queue in batches and passes them to a LineOutput, which buffers them until a flush or
 * a full chunk. The writer's State is shared between the pushing threads and the writer thread
 * under one mutex, while the output is used by the writer thread without it. Stopping lets the
 * queue drain before the thread ends.
 */
#include "runtime/log_writer.hpp"

#include "runtime/os_error.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qf::log {

namespace {

// Bytes gathered before one write(2).
constexpr std::size_t kWriteChunk = 64 * 1024;

// Writes all of `data`; returns 0 or the errno of the failure.
int write_all(int fd, std::string_view data) {
  // One write may take just part of the data, so the view shrinks by what was accepted and the
  // rest is tried again. After a failure, the part already accepted stays written.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void warn_stderr(std::string_view text) {
  // Text and line break share one buffer, so they normally go out in a single write. This bypasses
  // the log queues, which matters because the callers may be running on a writer thread.
  std::string line(text);
  line += '\n';
  (void)write_all(STDERR_FILENO, line);
}

Result<UniqueFd> open_log_file(const std::filesystem::path& path, uint64_t& size) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0640));
  if (!fd) return os_error(path.string(), errno);
  // The checks use the open descriptor, not the path, so they describe the very file that will be
  // written even if the path is renamed meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(path.string(), errno);
  if (!S_ISREG(st.st_mode)) return Error::format(ErrorKind::invalid_input, "{}: not a regular file", path.string());
  // A file made earlier with a wider mode is narrowed: the logs hold peer
  // addresses and, at debug, event payloads.
  if ((st.st_mode & 0137) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd.get(), st.st_mode & 0640);
  size = static_cast<uint64_t>(st.st_size);
  return fd;
}

}  // namespace

// ---- RollingFile -------------------------------------------------------

Result<std::unique_ptr<RollingFile>> RollingFile::open(std::filesystem::path path, uint64_t threshold, unsigned keep) {
  // With 0, the test in write() would hold for every line and each one would start a new file.
  if (threshold == 0)
    return Error::format(ErrorKind::invalid_input, "{}: the rotation size must be above 0 bytes", path.string());
  uint64_t size = 0;
  QF_TRY(auto fd, open_log_file(path, size));
  return std::unique_ptr<RollingFile>(new RollingFile(std::move(path), threshold, keep, std::move(fd), size));
}

RollingFile::RollingFile(std::filesystem::path path, uint64_t threshold, unsigned keep, UniqueFd fd, uint64_t size)
    : path_(std::move(path)), threshold_(threshold), keep_(keep), fd_(std::move(fd)), size_(size),
      next_rotation_at_(threshold) {}

// Runs before the members are destroyed, so fd_ is still open for the last buffered lines.
RollingFile::~RollingFile() { flush(); }

std::filesystem::path RollingFile::numbered(unsigned n) const {
  // Adds to the file name instead of adding a path component: "app.log" with 2 becomes
  // "app.log.2".
  std::filesystem::path p = path_;
  p += "." + std::to_string(n);
  return p;
}

void RollingFile::write(std::string_view line) {
  // Tested before the line is added, so lines are never split and a file may pass the threshold by
  // part of its last line. With threshold 100 and size 90, a 30-byte line still goes in and makes
  // 120; the next line rotates first.
  if (size_ >= next_rotation_at_) {
    // The buffered lines were counted towards the old file and must reach it before rotate()
    // replaces fd_.
    flush();
    rotate();
  }
  buffer_.append(line);
  size_ += line.size();
  if (buffer_.size() >= kWriteChunk) flush();
}

void RollingFile::flush() {
  if (buffer_.empty()) return;
  int err = write_all(fd_.get(), buffer_);
  // Cleared on failure as well: those lines are lost, but the buffer cannot grow without bound
  // while the disk is full.
  buffer_.clear();
  if (err != 0) {
    // Said once per run of failures, not once per line.
    if (!write_failing_) warn_stderr(fmt::format("WARNING: Failed to write logfile {}: {}", path_.string(), os_error_text(err)));
    write_failing_ = true;
  } else {
    write_failing_ = false;
  }
}

void RollingFile::rotate() {
  auto fail = [&](const std::filesystem::path& what, int err) {
    warn_stderr(fmt::format("WARNING: Failed to rotate logfile {}: {}", path_.string(),
                            os_error(what.string(), err).message()));
    // Try again after another threshold's worth, instead of on every line.
    next_rotation_at_ = size_ > UINT64_MAX - threshold_ ? UINT64_MAX : size_ + threshold_;
  };
  // With keep 3: delete .3, move .2 to .3, .1 to .2, then the current file to .1. ENOENT is
  // accepted at each step because a young log has gaps in its numbers.
  if (keep_ > 0) {
    std::filesystem::path oldest = numbered(keep_);
    if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) return fail(oldest, errno);
    // Goes from the highest number down, since rename replaces its target: starting at .1 would
    // overwrite .2 before it had moved.
    for (unsigned n = keep_; n > 1; --n) {
      std::filesystem::path from = numbered(n - 1);
      if (::rename(from.c_str(), numbered(n).c_str()) != 0 && errno != ENOENT) return fail(from, errno);
    }
    if (::rename(path_.c_str(), numbered(1).c_str()) != 0 && errno != ENOENT) return fail(path_, errno);
  } else if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return fail(path_, errno);
  }
  uint64_t size = 0;
  auto fd = open_log_file(path_, size);
  if (!fd) {
    // The old descriptor still writes to the renamed file.
    warn_stderr(fmt::format("WARNING: Failed to rotate logfile {}: {}", path_.string(), fd.error().message()));
    // Held at UINT64_MAX when the sum would overflow. With threshold 100 and size 120, the next
    // attempt comes at 220.
    next_rotation_at_ = size_ > UINT64_MAX - threshold_ ? UINT64_MAX : size_ + threshold_;
    return;
  }
  fd_ = std::move(fd).value();
  // Taken from the opened file instead of assumed to be 0, because the open also accepts a file
  // that already exists at the path.
  size_ = size;
  next_rotation_at_ = threshold_;
}

// ---- FdOutput ----------------------------------------------------------

FdOutput::~FdOutput() { flush(); }

void FdOutput::write(std::string_view line) {
  buffer_.append(line);
  if (buffer_.size() >= kWriteChunk) flush();
}

void FdOutput::flush() {
  if (buffer_.empty()) return;
  (void)write_all(fd_, buffer_);
  buffer_.clear();
}

// ---- AsyncWriter -------------------------------------------------------

struct AsyncWriter::State {
  // Guards the queue, the counters and the two flags. The limits, output and note are set before
  // the thread starts; after that, the thread uses output and note without the lock.
  std::mutex mu;
  std::condition_variable wake;      // the writer: lines queued, or stop
  std::condition_variable progress;  // flush and stop: lines written, or finished
  std::deque<std::string> queue;
  // Lines and bytes accepted and not yet written (taken batches included),
  // so that the bound covers everything in memory.
  std::size_t lines = 0;
  std::size_t bytes = 0;
  uint64_t accepted = 0;  // sequence of the last line accepted
  uint64_t written = 0;   // sequence of the last line written and flushed
  uint64_t dropped_total = 0;
  // Set back to 0 when the writer takes it for a note, while dropped_total keeps growing.
  uint64_t dropped_unreported = 0;
  bool stopping = false;
  bool finished = false;

  WriterLimits limits;
  std::unique_ptr<LineOutput> output;
  DropNote note;

  void run();
};

void AsyncWriter::State::run() {
  // Signals are for the runtime's threads; a write to a closed pipe fails
  // with EPIPE here instead of ending the process.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  std::deque<std::string> batch;
  for (;;) {
    uint64_t drops = 0;
    {
      std::unique_lock lock(mu);
      wake.wait(lock, [&] { return !queue.empty() || stopping || dropped_unreported > 0; });
      // Leaves only once the queue is empty, so lines accepted before the stop are still written.
      // push() refuses lines after stopping is set, so the queue cannot fill again.
      if (queue.empty() && dropped_unreported == 0 && stopping) break;
      // The batch is empty here, so the swap empties the queue in constant time and the slow
      // writes happen without the lock. The lines and bytes counters stay up until those writes
      // are done.
      batch.swap(queue);
      drops = std::exchange(dropped_unreported, 0);
    }
    std::size_t n = batch.size(), b = 0;
    for (const auto& line : batch) {
      output->write(line);
      b += line.size();
    }
    batch.clear();
    // The queue has room again: say what was lost.
    if (drops > 0 && note) output->write(note(drops));
    // Must come before written is raised: AsyncWriter::flush takes that counter as proof that the
    // lines have left the output's buffer.
    output->flush();
    {
      std::lock_guard lock(mu);
      lines -= n;
      bytes -= b;
      // Lines leave in the order they were accepted, so a count serves as a sequence number: after
      // batches of 3 and 2, written is 5 and a flush with target 5 is done.
      written += n;
    }
    progress.notify_all();
  }
  output->flush();
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  progress.notify_all();
}

Result<std::shared_ptr<AsyncWriter>> AsyncWriter::start(std::string name, std::unique_ptr<LineOutput> output,
                                                        WriterLimits limits, DropNote note) {
  auto state = std::make_shared<State>();
  state->limits = limits;
  state->output = std::move(output);
  state->note = std::move(note);
  std::shared_ptr<AsyncWriter> writer(new AsyncWriter(name, state));
  try {
    // The thread keeps the state alive, so a writer left behind at a
    // deadline never touches freed memory.
    writer->thread_ = std::thread([state] { state->run(); });
  } catch (const std::system_error& e) {
    // Returning destroys the writer, whose destructor calls stop(); with no joinable thread, that
    // returns at once.
    return Error::format(ErrorKind::unavailable, "Failed to start the log writer thread for {}: {}", name,
                         e.code().message());
  }
  return writer;
}

AsyncWriter::~AsyncWriter() { stop(std::chrono::steady_clock::time_point::max()); }

bool AsyncWriter::push(std::string line) {
  bool wake_writer = false;
  {
    std::lock_guard lock(state_->mu);
    State& s = *state_;
    // The batch being written still counts: with max_lines 3 and three lines taken but unfinished,
    // a fourth is dropped although the queue itself is empty.
    if (s.stopping || s.lines + 1 > s.limits.max_lines || s.bytes + line.size() > s.limits.max_bytes) {
      ++s.dropped_total;
      // Drops after a stop appear in the total alone, so they do not give the ending thread
      // another note to write.
      if (!s.stopping) ++s.dropped_unreported;
      return false;
    }
    wake_writer = s.queue.empty();
    s.lines += 1;
    s.bytes += line.size();
    s.accepted += 1;
    s.queue.push_back(std::move(line));
  }
  // Only the move from empty to not empty needs the writer woken.
  if (wake_writer) state_->wake.notify_one();
  return true;
}

uint64_t AsyncWriter::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped_total;
}

std::size_t AsyncWriter::queued() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

bool AsyncWriter::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  // Fixed at entry, so lines pushed by other threads during the wait do not prolong it.
  uint64_t target = state_->accepted;
  auto done = [&] { return state_->written >= target || state_->finished; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    state_->progress.wait(lock, done);
    return true;
  }
  return state_->progress.wait_until(lock, deadline, done);
}

bool AsyncWriter::stop(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(state_->mu);
    // Set under the mutex so that the writer cannot test its condition, miss the change and then
    // sleep through the notify below.
    state_->stopping = true;
  }
  state_->wake.notify_one();
  if (!thread_.joinable()) return true;
  bool finished = true;
  {
    std::unique_lock lock(state_->mu);
    auto done = [&] { return state_->finished; };
    if (deadline == std::chrono::steady_clock::time_point::max())
      state_->progress.wait(lock, done);
    else
      finished = state_->progress.wait_until(lock, deadline, done);
  }
  // finished is the last state the thread sets, so the join has almost nothing left to wait for.
  // Destroying a std::thread that is still joinable would end the process, hence the detach
  // otherwise.
  if (finished)
    thread_.join();
  else
    thread_.detach();  // stuck in its output; it holds its own state
  return finished;
}

// ---- the sink ----------------------------------------------------------

namespace {

// Critical shares the error level. Values without a counterpart become off, which WriterSink::log
// discards.
Level level_from(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::error;
    default: return Level::off;
  }
}

// Needs no lock of its own: its fields do not change after construction and push() does the
// locking. The result of push() is ignored because the writer counts the drops.
class WriterSink final : public spdlog::sinks::sink {
 public:
  WriterSink(std::shared_ptr<AsyncWriter> writer, LineStyle style) : writer_(std::move(writer)), style_(style) {}

  // The line is laid out here, on the logging thread; only the write waits
  // for the writer thread.
  void log(const spdlog::details::log_msg& msg) override {
    Level level = level_from(msg.level);
    if (level == Level::off) return;
    writer_->push(format_line(msg.time, level, std::string_view(msg.payload.data(), msg.payload.size()), style_));
  }
  // Does nothing, so a logger's flush cannot block the logging thread; to wait for the output,
  // call AsyncWriter::flush. The pattern setters are empty because format_line fixes the layout.
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<AsyncWriter> writer_;
  LineStyle style_;
};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

}  // namespace

spdlog::sink_ptr make_writer_sink(std::shared_ptr<AsyncWriter> writer, LineStyle style, Level min_level) {
  auto sink = std::make_shared<WriterSink>(std::move(writer), style);
  // spdlog loggers test this level before calling log(), so records below it are never formatted
  // for this sink.
  sink->set_level(to_spdlog(min_level));
  return sink;
}

std::string drop_note_line(uint64_t dropped, Level level) {
  // Stamped when the note is made, not when the lines were lost, and in the plain style.
  return format_line(std::chrono::system_clock::now(), level,
                     fmt::format("{} log lines were dropped: the log writer fell behind", dropped));
}

// ---- directories -------------------------------------------------------

Result<void> make_directories(const std::filesystem::path& dir) {
  // The parent path of a bare file name is empty and needs no directory.
  if (dir.empty()) return ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return os_error(dir.string(), ENOTDIR);
  }
  if (errno != ENOENT) return os_error(dir.string(), errno);
  std::filesystem::path parent = dir.parent_path();
  // Parents come first: for /a/b/c with only /a present, the calls go down to /a, then b and c are
  // made on the way back. The comparison with dir ends the recursion at the root, which is its own
  // parent.
  if (parent != dir && !parent.empty()) QF_TRY_VOID(make_directories(parent));
  // EEXIST is accepted because another process may make the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return os_error(dir.string(), errno);
  return ok();
}

}  // namespace qf::log
