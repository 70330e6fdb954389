#include "config/common/rate_limit.hpp"

#include "config/serde/record.hpp"

#include <algorithm>

namespace qf::config {

uint64_t RateLimitConfig::effective_batch_size() const { return std::max<uint64_t>(batch_size, 1); }
uint64_t RateLimitConfig::effective_batch_interval_ms() const { return std::max(batch_interval, kMinBatchIntervalMs); }

const serde::Record<RateLimitConfig>& RateLimitConfig::record() {
  static const auto r =
      serde::Record<RateLimitConfig>("RateLimitConfig",
                                     "Rate limiting configuration for controlling data flow and batching behavior")
          .field<serde::UsizeCodec>(
              "batch_size", &RateLimitConfig::batch_size,
              {.doc = "Maximum number of messages to batch together before sending\n\n"
                      "Higher values improve throughput but increase memory usage and latency.\n\n"
                      "Example: 500 (default), 1000 (high throughput), 100 (low latency)"})
          .field("batch_interval", &RateLimitConfig::batch_interval,
                 {.doc = "Time interval in milliseconds to wait before sending a batch\n\n"
                         "Lower values reduce latency but may decrease throughput.\n\n"
                         "Example: 1000 (1 second), 500 (500ms), 2000 (2 seconds)"})
          .field<serde::UsizeCodec>(
              "batch_max_bytes", &RateLimitConfig::batch_max_bytes,
              {.doc = "Maximum total size in bytes for a batch before forcing a send\n\n"
                      "Keeps large messages from exhausting memory.\n\n"
                      "Example: 10485760 (10MB), 5242880 (5MB), 20971520 (20MB)"});
  return r;
}

}  // namespace qf::config
