#pragma once
// The `resources_threshold` section: when the resource guard pauses the
// pipeline, and how often it samples.

#include <cstdint>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct ResourceThreshold {
  double threshold_percentage = 80.0;  // percent in use
  uint64_t sustained_secs = 60;

  // A threshold above 100 percent can never be reached: the resource is not
  // checked at all.
  bool disabled() const { return threshold_percentage > 100.0; }

  bool operator==(const ResourceThreshold&) const = default;
  static const serde::Record<ResourceThreshold>& record();
};

struct ResourceThresholdConfig {
  ResourceThreshold cpu{80.0, 60};
  ResourceThreshold memory{80.0, 60};
  ResourceThreshold disk{101.0, 60};  // disk is unchecked unless a file says otherwise
  uint64_t check_interval = 10;       // seconds between samples

  // Shortest sampling period handed to the monitor; a file may say 0.
  static constexpr uint64_t kMinCheckIntervalSecs = 1;
  // The sampling period to use: check_interval raised to
  // kMinCheckIntervalSecs, so that 0 never makes the monitor spin.
  uint64_t effective_check_interval_secs() const;

  bool operator==(const ResourceThresholdConfig&) const = default;
  static const serde::Record<ResourceThresholdConfig>& record();
};

}  // namespace qf::config
