#pragma once
// Logging helper: one logger per target name, with per-target level filters.
// spdlog stays behind this header so that callers only pay for fmt.

#include <fmt/core.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace qf::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// Parses "trace", "debug", "info", "warn"/"warning", "error", "off" (any case).
bool parse_level(std::string_view text, Level& out);
std::string_view level_name(Level level);

class Logger {
 public:
  explicit Logger(std::string target);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& target() const { return target_; }
  bool enabled(Level level) const {
    return static_cast<int>(level) >= level_.load(std::memory_order_relaxed);
  }

  template <typename... Args>
  void log(Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(level)) write(level, fmt::vformat(f, fmt::make_format_args(args...)));
  }
  template <typename... Args>
  void trace(fmt::format_string<Args...> f, Args&&... args) { log(Level::trace, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) { log(Level::debug, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) { log(Level::info, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) { log(Level::warn, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) { log(Level::error, f, std::forward<Args>(args)...); }

  // Control characters in `message` are escaped and an over-long message
  // is cut (see log_line.hpp), so outside text interpolated into a message
  // cannot forge a line or reach a terminal raw.
  void write(Level level, std::string_view message);

 private:
  friend struct Registry;
  std::string target_;
  std::atomic<int> level_;
  std::shared_ptr<spdlog::logger> impl_;
};

// The logger of a target ("orchestrator::orchestrator"); created on first use and
// kept for the life of the process, so a reference may be cached in a static.
Logger& get(std::string_view target);

// Sets the level filter: a default level and per-target overrides, written as
// "info,types::channels=debug,orchestrator=warn". A directive applies to its
// target and to every target below it ("orchestrator" covers
// "orchestrator::orchestrator"); the longest matching directive wins.
// Returns false (and changes nothing) when the text does not parse.
bool set_filter(std::string_view spec);

// Keeps a target and the targets below it from logging anything more
// verbose than `most_verbose`, whatever the filter says (the store's own
// lines stay at info even under a debug filter). Holds across set_filter
// calls; Level::trace lifts the limit.
void limit_level(std::string_view target, Level most_verbose);

// The level a target currently logs at.
Level level_of(std::string_view target);

}  // namespace qf::log
