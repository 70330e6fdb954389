/*
 * Describes the resource guard's thresholds to the configuration reader and works out the sampling
 * period it should use. Values are kept as the file gave them: the lower limit on the period is
 * applied when it is asked for, so code that samples must call effective_check_interval_secs and
 * not use check_interval directly.
 */
#include "config/resources.hpp"

#include "config/serde/record.hpp"

#include <algorithm>

namespace qf::config {

uint64_t ResourceThresholdConfig::effective_check_interval_secs() const {
  // With a minimum of 1, a configured 0 gives 1 and the default 10 stays 10.
  return std::max(check_interval, kMinCheckIntervalSecs);
}

const serde::Record<ResourceThreshold>& ResourceThreshold::record() {
  // The table names no upper limit for the percentage. A value above 100, like the 101.0 that disk
  // starts with, is how a resource is left unchecked, so a cap at 100 would take that setting
  // away.
  static const auto r =
      serde::Record<ResourceThreshold>("ResourceThreshold", "")
          .field("threshold_percentage", &ResourceThreshold::threshold_percentage,
                 {.doc = "Threshold percentage for the resource\n\n"
                         "Example: 50.0 (50%), 80.0 (80%), 90.0 (90%)"})
          .field("sustained_secs", &ResourceThreshold::sustained_secs,
                 {.doc = "Duration (in seconds) for which usage must stay == threshold_percentage to trigger pause\n\n"
                         "Example: 60 (1 minute), 300 (5 minutes), 600 (10 minutes)"});
  return r;
}

const serde::Record<ResourceThresholdConfig>& ResourceThresholdConfig::record() {
  static const auto r =
      serde::Record<ResourceThresholdConfig>("ResourceThresholdConfig", "")
          .field("cpu", &ResourceThresholdConfig::cpu,
                 {.doc = "CPU usage threshold configuration\n\n"
                         "Example: ResourceThreshold(threshold_percentage = 80.0, sustained_secs = 60)"})
          .field("memory", &ResourceThresholdConfig::memory,
                 {.doc = "Memory usage threshold configuration\n\n"
                         "Example: ResourceThreshold(threshold_percentage = 80.0, sustained_secs = 60)"})
          .field("disk", &ResourceThresholdConfig::disk,
                 {.doc = "Disk usage threshold configuration\n\n"
                         "Example: ResourceThreshold(threshold_percentage = 80.0, sustained_secs = 60)"})
          .field("check_interval", &ResourceThresholdConfig::check_interval,
                 {.doc = "Check interval in seconds for resource usage\n\n"
                         "Example: 60 (1 minute), 300 (5 minutes), 600 (10 minutes)"});
  return r;
}

}  // namespace qf::config
