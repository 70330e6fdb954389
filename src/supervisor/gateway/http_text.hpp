#pragma once
// Small rules of the registry client's HTTP exchanges, apart so that they can
// be checked on their own.

#include "supervisor/gateway/gateway_client.hpp"

#include <chrono>
#include <string>

namespace qf::gateway::detail {

// A duration as a person reads it in a log line: "850ms", "1.5s", "12s".
std::string duration_text(std::chrono::nanoseconds d);

// The back-off ceiling before retry `n` (0 for the first retry):
// min_interval * growth^n, never above max_interval.
std::chrono::nanoseconds backoff_ceiling(const RetryPolicy& policy, unsigned n);
// Full jitter: `fraction` (clamped to [0, 1]) of the ceiling.
std::chrono::nanoseconds backoff_delay(const RetryPolicy& policy, unsigned n, double fraction);

}  // namespace qf::gateway::detail
