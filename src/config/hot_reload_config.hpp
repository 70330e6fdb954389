#pragma once
// The `hot_reload` section: whether the configuration watcher runs, and its
// timings.

#include <cstdint>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct HotReloadConfig {
  bool enabled = true;
  uint64_t poll_interval_ms = 5000;
  uint64_t debounce_ms = 1000;

  // Shortest periods handed to the watcher's timers; a file may say 0.
  static constexpr uint64_t kMinPollIntervalMs = 100;
  static constexpr uint64_t kMinDebounceMs = 1;
  // The poll period to use: poll_interval_ms raised to kMinPollIntervalMs, so
  // that 0 neither reaches a timer nor makes the watcher spin on the disk.
  uint64_t effective_poll_interval_ms() const;
  // The wait after a change: debounce_ms raised to kMinDebounceMs.
  uint64_t effective_debounce_ms() const;

  bool operator==(const HotReloadConfig&) const = default;
  static const serde::Record<HotReloadConfig>& record();
};

}  // namespace qf::config
