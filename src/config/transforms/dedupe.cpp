/*
 * Describes the `dedupe` transform's configuration: the common keys stand in the entry itself,
 * while the compared fields and the time window are nested under `fields` and `window`. The tables
 * store what was configured, and the lower limit of the window is applied only by its accessor.
 */
#include "config/transforms/dedupe.hpp"

#include "config/serde/record.hpp"

#include <algorithm>

namespace qf::config {

// Leaves `ignore` absent. This is the initializer of the `fields` member and not what
// DedupeFieldsConfig starts with, so `fields: {ignore: [ts]}` does not also get a match on "raw".
DedupeFieldsConfig default_dedupe_fields() {
  DedupeFieldsConfig f;
  f.match = std::vector<std::string>{"raw"};
  return f;
}

// Only 0 is changed, to 1; the default 60000 passes as it is.
uint64_t DedupeWindowConfig::effective_window_ms() const { return std::max(window_ms, kMinWindowMs); }

const serde::Record<DedupeFieldsConfig>& DedupeFieldsConfig::record() {
  static const auto r =
      serde::Record<DedupeFieldsConfig>("DedupeFieldsConfig", "")
          .field("match", &DedupeFieldsConfig::match,
                 {.doc = "Fields to match for deduplication (mutually exclusive with ignore)"})
          .field("ignore", &DedupeFieldsConfig::ignore,
                 {.doc = "Fields to ignore during deduplication (matches all other fields, mutually exclusive with "
                         "match)"});
  return r;
}

const serde::Record<DedupeWindowConfig>& DedupeWindowConfig::record() {
  static const auto r =
      serde::Record<DedupeWindowConfig>("DedupeWindowConfig", "")
          .field("window_ms", &DedupeWindowConfig::window_ms,
                 {.doc = "Time window in milliseconds for deduplication (default: 60000 = 60 seconds)"})
          .field("refresh_on_drop", &DedupeWindowConfig::refresh_on_drop,
                 {.doc = "Refresh age timer when dropping duplicates (default: false)"});
  return r;
}

const serde::Record<DedupeTransformConfig>& DedupeTransformConfig::record() {
  static const auto r =
      serde::Record<DedupeTransformConfig>("DedupeTransformConfig", "")
          .flatten("common", &DedupeTransformConfig::common)
          .field("fields", &DedupeTransformConfig::fields,
                 {.doc = "Fields configuration for deduplication"})
          .field("window", &DedupeTransformConfig::window,
                 {.doc = "Window configuration for time-based deduplication"});
  return r;
}

}  // namespace qf::config
