#include "config/channel_buffers.hpp"

#include "config/serde/record.hpp"

#include <algorithm>

namespace qf::config {

uint64_t ChannelBufferConfig::effective_orchestrator_capacity() const {
  return std::max<uint64_t>(orchestrator_capacity, 1);
}
uint64_t ChannelBufferConfig::effective_shipper_capacity() const { return std::max<uint64_t>(shipper_capacity, 1); }
uint64_t ChannelBufferConfig::effective_router_max_in_flight_routes() const {
  return std::max<uint64_t>(router_max_in_flight_routes, 1);
}
uint64_t ChannelBufferConfig::effective_orchestrator_capacity_bytes() const {
  return std::max<uint64_t>(orchestrator_capacity_bytes, 1);
}
uint64_t ChannelBufferConfig::effective_shipper_capacity_bytes() const {
  return std::max<uint64_t>(shipper_capacity_bytes, 1);
}

const serde::Record<ChannelBufferConfig>& ChannelBufferConfig::record() {
  static const auto r =
      serde::Record<ChannelBufferConfig>("ChannelBufferConfig",
                                         "Channel buffer configuration for performance tuning and memory management")
          .field<serde::UsizeCodec>(
              "orchestrator_capacity", &ChannelBufferConfig::orchestrator_capacity,
              {.doc = "Buffer capacity for the orchestrator collector channel\n\n"
                      "Controls how many events can be queued between sources and the orchestrator.\n"
                      "Higher values absorb bursts better but use more memory.\n\n"
                      "Example: 10000000 (10M events), 5000000 (5M events)"})
          .field<serde::UsizeCodec>(
              "shipper_capacity", &ChannelBufferConfig::shipper_capacity,
              {.doc = "Buffer capacity for shipper channels\n\n"
                      "Controls how many events can be queued between the orchestrator and sinks.\n"
                      "Higher values improve throughput but use more memory.\n\n"
                      "Example: 10000000 (10M events), 20000000 (20M events)"})
          .field<serde::UsizeCodec>(
              "router_max_in_flight_routes", &ChannelBufferConfig::router_max_in_flight_routes,
              {.doc = "Maximum concurrent routing tasks in orchestrator (bounded fan-out)\n\n"
                      "Controls parallelism when routing events to multiple sinks.\n"
                      "Higher values improve throughput but increase CPU usage.\n\n"
                      "Example: 4 (default), 8 (high parallelism), 2 (low resource usage)"})
          .field<serde::UsizeCodec>(
              "orchestrator_capacity_bytes", &ChannelBufferConfig::orchestrator_capacity_bytes,
              {.doc = "Buffer size in bytes for the orchestrator collector channel\n\n"
                      "Bounds the memory of the events queued between sources and the orchestrator,\n"
                      "besides their count: a channel of long events fills at this many bytes.\n"
                      "Senders wait for room as they do when the channel is full of events.\n\n"
                      "Example: 16777216 (16MB, default), 268435456 (256MB)"})
          .field<serde::UsizeCodec>(
              "shipper_capacity_bytes", &ChannelBufferConfig::shipper_capacity_bytes,
              {.doc = "Buffer size in bytes for shipper channels\n\n"
                      "Bounds the memory of the events queued between the orchestrator and each sink,\n"
                      "besides their count: a channel of long events fills at this many bytes.\n\n"
                      "Example: 16777216 (16MB, default), 268435456 (256MB)"});
  return r;
}

}  // namespace qf::config
