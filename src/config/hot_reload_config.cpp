/*
 * Turns the stored hot-reload settings into periods a watcher can use and describes the fields to
 * the serde layer. The fields keep what was read, so a 0 from a file survives comparison, and the
 * floor is applied on each call. Timers must therefore take their periods from the effective_
 * methods, not from the fields.
 */
#include "config/hot_reload_config.hpp"

#include "config/serde/record.hpp"

#include <algorithm>

namespace qf::config {

// With the floor at 100, both 0 and 40 give 100, while the default 5000 passes unchanged.
uint64_t HotReloadConfig::effective_poll_interval_ms() const { return std::max(poll_interval_ms, kMinPollIntervalMs); }
uint64_t HotReloadConfig::effective_debounce_ms() const { return std::max(debounce_ms, kMinDebounceMs); }

const serde::Record<HotReloadConfig>& HotReloadConfig::record() {
  static const auto r =
      serde::Record<HotReloadConfig>("HotReloadConfig",
                                     "Configuration for the hot-reload feature.\n\n"
                                     "When `enabled` is true, the [`ConfigWatcher`] polls config files for\n"
                                     "changes and reloads the configuration automatically.")
          .field("enabled", &HotReloadConfig::enabled,
                 {.doc = "Whether hot-reload is enabled."})
          .field("poll_interval_ms", &HotReloadConfig::poll_interval_ms,
                 {.doc = "Polling interval in milliseconds.\n"
                         "Controls how often config files are checked for changes."})
          .field("debounce_ms", &HotReloadConfig::debounce_ms,
                 {.doc = "Debounce interval in milliseconds.\n"
                         "After a change is detected, waits this long before reloading\n"
                         "to avoid rapid successive reloads."});
  return r;
}

}  // namespace qf::config
