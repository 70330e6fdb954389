#pragma once
// The `dedupe` transform kind: drops events equal to one already seen within
// a time window, comparing the chosen fields.

#include "config/transforms/common.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::config {

struct DedupeFieldsConfig {
  // Either may be present, or both, or neither: the reader does not make
  // them exclude each other, and the record holds what was read. A present
  // `fields` mapping without `match` has no `match`; only a missing `fields`
  // key gets the default match on "raw" (default_dedupe_fields()).
  std::optional<std::vector<std::string>> match;
  std::optional<std::vector<std::string>> ignore;

  static DedupeFieldsConfig defaults() { return DedupeFieldsConfig{}; }

  bool operator==(const DedupeFieldsConfig&) const = default;
  static const serde::Record<DedupeFieldsConfig>& record();
};

// The `fields` of a dedupe entry that has none: match on "raw" only.
DedupeFieldsConfig default_dedupe_fields();

struct DedupeWindowConfig {
  uint64_t window_ms = 60000;
  bool refresh_on_drop = false;

  // Shortest window handed to a timer; a file may say 0.
  static constexpr uint64_t kMinWindowMs = 1;
  // The window to use: window_ms raised to kMinWindowMs, so that 0 never
  // drives a timer or makes every event expire at once.
  uint64_t effective_window_ms() const;

  static DedupeWindowConfig defaults() { return DedupeWindowConfig{}; }

  bool operator==(const DedupeWindowConfig&) const = default;
  static const serde::Record<DedupeWindowConfig>& record();
};

struct DedupeTransformConfig {
  static constexpr std::string_view kind_tag = "dedupe";

  CommonTransformConfig common;
  DedupeFieldsConfig fields = default_dedupe_fields();
  DedupeWindowConfig window;

  static DedupeTransformConfig defaults() { return DedupeTransformConfig{}; }

  bool operator==(const DedupeTransformConfig&) const = default;
  static const serde::Record<DedupeTransformConfig>& record();
};

}  // namespace qf::config
