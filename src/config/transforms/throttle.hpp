#pragma once
// The `throttle` transform kind: at most `threshold` events per window and
// bucket pass.

#include "config/transforms/common.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::config {

struct ThrottleTransformConfig {
  static constexpr std::string_view kind_tag = "throttle";

  CommonTransformConfig common;
  uint64_t threshold = 0;  // events per window; required when read (0 reads)
  uint64_t window_ms = 0;  // required when read (0 reads)
  std::optional<std::string> key_field;  // VRL template choosing the bucket, e.g. "{{ ip }}"
  std::optional<std::string> exclude;    // VRL condition; matching events bypass the limit

  // Shortest window handed to a timer; a file may say 0.
  static constexpr uint64_t kMinWindowMs = 1;
  // The window to use: window_ms raised to kMinWindowMs, so that 0 never
  // drives a timer.
  uint64_t effective_window_ms() const;

  static ThrottleTransformConfig defaults() { return ThrottleTransformConfig{}; }

  bool operator==(const ThrottleTransformConfig&) const = default;
  static const serde::Record<ThrottleTransformConfig>& record();
};

}  // namespace qf::config
