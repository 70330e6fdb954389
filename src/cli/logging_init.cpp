#include "cli/logging_init.hpp"

#include "runtime/log.hpp"
#include "runtime/log_sinks.hpp"
#include "runtime/log_writer.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace qf::cli {

namespace {

// The store's own log target: its debug lines never appear.
constexpr std::string_view kStoreTarget = "storage";

struct Installed {
  std::mutex mu;
  bool active = false;
  std::vector<std::shared_ptr<log::AsyncWriter>> writers;  // stopped in this order
};

Installed& installed() {
  static Installed* cell = new Installed();  // never destroyed: exit paths still use it
  return *cell;
}

// Colour sequences only for a person at a terminal: a file or a pipe (a
// service manager's journal, `> out.log`, `| grep`) gets plain text.
bool colour_wanted(int fd) { return log::colour_allowed() && ::isatty(fd) == 1; }

Result<std::shared_ptr<log::AsyncWriter>> start_writer(std::string name, std::unique_ptr<log::LineOutput> output,
                                                       log::Level note_level) {
  log::DropNote note = [note_level](uint64_t dropped) { return log::drop_note_line(dropped, note_level); };
  return log::AsyncWriter::start(std::move(name), std::move(output), log::WriterLimits{}, std::move(note));
}

// A way out that skips the driver's own call (std::exit from deep down)
// still writes out what is queued.
void shutdown_at_exit() { shutdown_logging(std::chrono::seconds(2)); }

// Opens one log file (its directory first). A shortage that passes (the
// disk full or over quota, no descriptor to spare) leaves the file out,
// said on standard error, rather than keep the agent from starting: null.
Result<std::unique_ptr<log::RollingFile>> open_or_leave_out(const std::filesystem::path& dir,
                                                            const std::filesystem::path& path, uint64_t threshold,
                                                            unsigned keep) {
  auto opened = [&]() -> Result<std::unique_ptr<log::RollingFile>> {
    QF_TRY_VOID(log::make_directories(dir));
    return log::RollingFile::open(path, threshold, keep);
  }();
  if (opened.ok() || opened.error().kind() != ErrorKind::unavailable) return opened;
  const std::string line = fmt::format("WARNING: Failed to open logfile {}: {}; logging on without it\n",
                                       path.string(), opened.error().full());
  const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;  // standard error is the last resort
  return std::unique_ptr<log::RollingFile>();
}

}  // namespace

Result<void> init_logging(const config::LogConfig& logging, bool service) {
  Installed& cell = installed();
  std::lock_guard lock(cell.mu);
  if (cell.active) return Error(ErrorKind::conflict, "failed to set global default subscriber");

  const std::filesystem::path dir = logging.dir;

  // Every file is open before any thread starts, so a failure leaves
  // nothing behind.
  QF_TRY(auto main_file, open_or_leave_out(dir, dir / logging.file, logging.main_file_rotation_bytes(),
                                           static_cast<unsigned>(config::LogConfig::kMainFileKeep)));
  std::unique_ptr<log::RollingFile> error_file;
  if (logging.error_file && !logging.error_file->empty()) {
    QF_TRY(error_file, open_or_leave_out(dir, dir / *logging.error_file, logging.error_file_rotation_bytes(),
                                         static_cast<unsigned>(config::LogConfig::kErrorFileKeep)));
  }

  std::vector<std::shared_ptr<log::AsyncWriter>> writers;
  std::vector<spdlog::sink_ptr> sinks;
  auto give_up = [&](Error e) {
    for (auto& w : writers) w->stop(std::chrono::steady_clock::time_point::max());
    return e;
  };
  if (!service) {
    auto console = start_writer("console", std::make_unique<log::FdOutput>(STDOUT_FILENO), log::Level::warn);
    if (!console) return give_up(std::move(console).error());
    writers.push_back(*console);
    sinks.push_back(log::make_writer_sink(
        *console, colour_wanted(STDOUT_FILENO) ? log::LineStyle::coloured : log::LineStyle::plain, log::Level::trace));
  }
  if (main_file) {
    std::string name = main_file->path().string();
    auto main = start_writer(name, std::move(main_file), log::Level::warn);
    if (!main) return give_up(std::move(main).error());
    writers.push_back(*main);
    sinks.push_back(log::make_writer_sink(*main, log::LineStyle::plain, log::Level::trace));
  } else if (service) {
    // Without its file and without a console, a service's lines go to
    // standard error, which its manager keeps.
    auto errors = start_writer("stderr", std::make_unique<log::FdOutput>(STDERR_FILENO), log::Level::warn);
    if (!errors) return give_up(std::move(errors).error());
    writers.push_back(*errors);
    sinks.push_back(log::make_writer_sink(*errors, log::LineStyle::plain, log::Level::trace));
  }
  if (error_file) {
    std::string name = error_file->path().string();
    auto errors = start_writer(name, std::move(error_file), log::Level::error);
    if (!errors) return give_up(std::move(errors).error());
    writers.push_back(*errors);
    sinks.push_back(log::make_writer_sink(*errors, log::LineStyle::plain, log::Level::error));
  }

  if (!log::set_filter(logging.level)) (void)log::set_filter("info");
  log::limit_level(kStoreTarget, log::Level::info);
  log::set_sinks(std::move(sinks));
  cell.writers = std::move(writers);
  cell.active = true;
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(shutdown_at_exit); });
  return ok();
}

void shutdown_logging(std::chrono::milliseconds deadline) {
  Installed& cell = installed();
  std::lock_guard lock(cell.mu);
  if (!cell.active) return;
  // New lines go to standard error from here on; the writers then work off
  // what they hold, all within the one deadline.
  log::set_sinks({log::stderr_sink()});
  auto until = std::chrono::steady_clock::now() + deadline;
  for (auto& w : cell.writers) w->stop(until);
  cell.writers.clear();
  cell.active = false;
}

}  // namespace qf::cli
