/*
 * Describes the keys of a throttle entry in a record built once, and derives the window length
 * that a timer may use. The record takes the window as written, 0 included. The raised value
 * exists only in the result of effective_window_ms(), so the stored setting still compares and
 * writes as given.
 */
#include "config/transforms/throttle.hpp"

#include "config/serde/record.hpp"

#include <algorithm>

namespace qf::config {

// A window of 0 gives 1; 250 stays 250.
uint64_t ThrottleTransformConfig::effective_window_ms() const { return std::max(window_ms, kMinWindowMs); }

const serde::Record<ThrottleTransformConfig>& ThrottleTransformConfig::record() {
  // Without a default, a missing threshold or window is an error and does not silently become 0.
  static const auto r =
      serde::Record<ThrottleTransformConfig>("ThrottleTransformConfig", "")
          .flatten("common", &ThrottleTransformConfig::common)
          .field<serde::UsizeCodec>("threshold", &ThrottleTransformConfig::threshold,
                                    {.no_default = true, .doc = "Maximum number of events allowed per time window"})
          .field("window_ms", &ThrottleTransformConfig::window_ms,
                 {.no_default = true, .doc = "Time window in milliseconds for rate limiting"})
          .field("key_field", &ThrottleTransformConfig::key_field,
                 {.doc = "VRL template that puts events into separate buckets for rate limiting,\n"
                         "e.g. \"{{ ip }}\", \"{{ message }}\" or \"{{ source_identifier }}\".\n"
                         "When absent, all events share one bucket."})
          .field("exclude", &ThrottleTransformConfig::exclude,
                 {.doc = "VRL condition; events for which it holds bypass the rate limiting entirely"});
  return r;
}

}  // namespace qf::config
