#pragma once
// The `channel_buffers` section: capacities of the pipeline's channels.

#include <cstdint>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct ChannelBufferConfig {
  uint64_t orchestrator_capacity = 100000;  // events, channels of collectors and transformers
  uint64_t shipper_capacity = 100000;       // events, each shipper's own channel
  uint64_t router_max_in_flight_routes = 4;
  // The same channels bounded in bytes too, so that long events cannot fill
  // memory where short ones fit: what a channel holds stays within the less
  // of the two. Lines of a few hundred bytes still find tens of thousands of
  // slots; 64 KB ones a few hundred, so that a stalled sink holds some
  // hundreds of MB, not gigabytes.
  static constexpr uint64_t kDefaultCapacityBytes = uint64_t{16} << 20;
  uint64_t orchestrator_capacity_bytes = kDefaultCapacityBytes;
  uint64_t shipper_capacity_bytes = kDefaultCapacityBytes;

  // The values to size channels and limits with. A file may say 0, which a
  // bounded channel (or a limit of concurrent tasks) cannot work with: these
  // give at least 1. Use them, never the raw fields, at channel creation.
  uint64_t effective_orchestrator_capacity() const;
  uint64_t effective_shipper_capacity() const;
  uint64_t effective_router_max_in_flight_routes() const;
  uint64_t effective_orchestrator_capacity_bytes() const;
  uint64_t effective_shipper_capacity_bytes() const;

  bool operator==(const ChannelBufferConfig&) const = default;
  static const serde::Record<ChannelBufferConfig>& record();
};

}  // namespace qf::config
