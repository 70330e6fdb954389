#pragma once
// Small rules of the registry client's HTTP exchanges, apart so that they can
// be checked on their own.

#include "runtime/error.hpp"
#include "supervisor/gateway/gateway_client.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace qf::gateway::detail {

// A header name must be an HTTP token; a value must hold no CR, LF or NUL,
// which would end the header early or smuggle another one in. The value is
// never repeated in the error: it may be a credential.
Result<void> check_header(std::string_view name, std::string_view value);

// 408, 429 and 5xx: the same request may be answered later.
bool is_retry_status(unsigned status);

// The kind an unsuccessful status reads as.
ErrorKind status_kind(unsigned status);

// A duration as a person reads it in a log line: "850ms", "1.5s", "12s".
std::string duration_text(std::chrono::nanoseconds d);

// The back-off ceiling before retry `n` (0 for the first retry):
// min_interval * growth^n, never above max_interval.
std::chrono::nanoseconds backoff_ceiling(const RetryPolicy& policy, unsigned n);
// Full jitter: `fraction` (clamped to [0, 1]) of the ceiling.
std::chrono::nanoseconds backoff_delay(const RetryPolicy& policy, unsigned n, double fraction);

}  // namespace qf::gateway::detail
