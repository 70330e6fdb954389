#pragma once
// Batching limits of a sink. Sink records hold it flattened: its three keys
// stand among the sink's own keys, never under a key of their own.

#include <cstdint>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct RateLimitConfig {
  uint64_t batch_size = 500;            // events
  uint64_t batch_interval = 1000;       // milliseconds
  uint64_t batch_max_bytes = 10485760;  // bytes

  // Shortest batch timer period handed to a timer; a file may say 0.
  static constexpr uint64_t kMinBatchIntervalMs = 1;
  // The values a shipper batches with. A file may say 0: a batch of 0 events
  // would never fill and a 0 period cannot drive a timer, so these give at
  // least 1 event and kMinBatchIntervalMs.
  uint64_t effective_batch_size() const;
  uint64_t effective_batch_interval_ms() const;

  bool operator==(const RateLimitConfig&) const = default;
  static const serde::Record<RateLimitConfig>& record();
};

}  // namespace qf::config
