#pragma once
// A warning that outside input can cause once per event (a run error, a
// missing program): at most one line per interval, the next line telling how
// many were left out in between. Any thread; the clock is read only when a
// warning is due.

#include "runtime/clock.hpp"
#include "runtime/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace qf::transformers {

class RateLimitedLog {
 public:
  RateLimitedLog(log::Logger& logger, runtime::TimeSourcePtr clock, std::chrono::milliseconds interval);

  template <typename... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) {
    std::uint64_t suppressed = 0;
    if (!logger_->enabled(log::Level::warn) || !admit(suppressed)) return;
    write(fmt::vformat(f, fmt::make_format_args(args...)), suppressed);
  }

  // The same with the line made only when it is due, so that a line can
  // report what built up since the last one.
  template <typename MakeLine>
  void warn_lazy(MakeLine&& make_line) {
    std::uint64_t suppressed = 0;
    if (!logger_->enabled(log::Level::warn) || !admit(suppressed)) return;
    write(std::forward<MakeLine>(make_line)(), suppressed);
  }

  // Lines left out since the last one written.
  std::uint64_t suppressed() const { return suppressed_.load(std::memory_order_relaxed); }

 private:
  bool admit(std::uint64_t& suppressed);
  void write(std::string message, std::uint64_t suppressed);

  log::Logger* logger_;
  runtime::TimeSourcePtr clock_;
  runtime::Clock::duration interval_;
  // Steady-clock ticks from which the next line may be written.
  std::atomic<runtime::Clock::rep> next_{std::numeric_limits<runtime::Clock::rep>::min()};
  std::atomic<std::uint64_t> suppressed_{0};
};

// A count of losses that a rate-limited warning reports: what built up since
// the last line, and the running total. Any thread.
class LossTally {
 public:
  void add(std::uint64_t n) noexcept {
    if (n == 0) return;
    pending_.fetch_add(n, std::memory_order_relaxed);
    total_.fetch_add(n, std::memory_order_relaxed);
  }
  // What built up since the last take; reset to 0.
  std::uint64_t take() noexcept { return pending_.exchange(0, std::memory_order_relaxed); }
  std::uint64_t total() const noexcept { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<std::uint64_t> total_{0};
};

}  // namespace qf::transformers
