#pragma once
// The optional `snmp_server` section: the SNMP trap listener and the limits
// shared by every SNMP source.

#include <cstdint>
#include <string>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

std::string default_trap_addr();            // "0.0.0.0:162"
std::string default_snmp_default_source();  // "snmp_default"

struct SnmpServerConfig {
  std::string trap_addr = default_trap_addr();  // UDP "host:port"
  // Kept as read, 0 included; see the effective_* accessors.
  uint64_t max_datagram_size = 8192;  // bytes
  uint64_t trap_channel_capacity = 1024;
  uint64_t max_inflight_traps = 2048;
  uint64_t max_poll_concurrency = 64;
  std::string default_source = default_snmp_default_source();
  bool require_v3 = true;
  bool warn_insecure_versions = true;

  // The values handed to the collector's channel, semaphore and receive
  // buffer: a file may say 0, which must neither make a channel or semaphore
  // that never lets anything through nor a buffer too small for a trap.
  static constexpr uint64_t kMinDatagramBuffer = 2048;
  uint64_t effective_trap_channel_capacity() const;  // at least 1
  uint64_t effective_max_poll_concurrency() const;   // at least 1
  uint64_t effective_max_datagram_size() const;      // at least kMinDatagramBuffer

  // The starter section; the same as a section read from an empty map.
  static SnmpServerConfig defaults() { return SnmpServerConfig{}; }

  bool operator==(const SnmpServerConfig&) const = default;
  static const serde::Record<SnmpServerConfig>& record();
};

}  // namespace qf::config
