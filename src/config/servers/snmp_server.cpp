/*
 * Turns the SNMP section's raw numbers into usable limits and describes its keys for reading and
 * writing. The struct keeps a number exactly as configured, and the accessors apply a lower bound
 * each time they are called. Code that sizes a channel, semaphore or buffer should therefore go
 * through the accessors, while the key table points at the raw members. That way a configured 0 is
 * still there when the section is compared or written back.
 */
#include "config/servers/snmp_server.hpp"

#include "config/serde/record.hpp"

#include <algorithm>

namespace qf::config {

// Serves as the initializer of `trap_addr`, so a section that omits the key still has an address;
// this is why the key table does not mark it `no_default`.
std::string default_trap_addr() { return "0.0.0.0:162"; }
std::string default_snmp_default_source() { return "snmp_default"; }

// Only 0 is changed: 0 gives 1, while the default 1024 passes through. The explicit template
// argument is needed because the literal 1 is an `int`, and `std::max` cannot deduce one type from
// two different ones.
uint64_t SnmpServerConfig::effective_trap_channel_capacity() const {
  return std::max<uint64_t>(trap_channel_capacity, 1);
}
uint64_t SnmpServerConfig::effective_max_poll_concurrency() const { return std::max<uint64_t>(max_poll_concurrency, 1); }
// The floor here is a usable buffer size rather than 1: 0 and 1500 both give 2048, while the
// default 8192 is returned unchanged. Both operands are already `uint64_t`, so the type is
// deduced.
uint64_t SnmpServerConfig::effective_max_datagram_size() const {
  return std::max(max_datagram_size, kMinDatagramBuffer);
}

const serde::Record<SnmpServerConfig>& SnmpServerConfig::record() {
  using R = SnmpServerConfig;
  using serde::UsizeCodec;
  // Entries name the stored members, not the `effective_*` results. Pointing them at adjusted
  // values would lose the number the user wrote.
  static const auto r =
      serde::Record<R>("SnmpServerConfig",
                       "Global SNMP server configuration shared by polling and trap listeners.\n\n"
                       "Governs UDP socket binding, buffering, and security defaults for all SNMP\n"
                       "collectors running inside the agent.")
          .field("trap_addr", &R::trap_addr,
                 {.doc = "UDP socket address used for receiving SNMP traps.\n\n"
                         "Set to `0.0.0.0:162` to listen on all interfaces, or a specific IP when\n"
                         "limiting exposure (e.g., `10.0.0.5:162`)."})
          .field<UsizeCodec>("max_datagram_size", &R::max_datagram_size,
                             {.doc = "Maximum trap datagram size (bytes) accepted by the listener.\n\n"
                                     "Larger payloads are truncated to prevent buffer exhaustion attacks."})
          .field<UsizeCodec>("trap_channel_capacity", &R::trap_channel_capacity,
                             {.doc = "Capacity for the bounded trap channel feeding the normalization pipeline.\n\n"
                                     "Tune based on expected burst rates; backpressure is applied once the\n"
                                     "limit is reached."})
          .field<UsizeCodec>("max_inflight_traps", &R::max_inflight_traps,
                             {.doc = "Maximum number of in-flight trap parsing tasks.\n\n"
                                     "Helps protect the runtime under bursty or malicious traffic."})
          .field<UsizeCodec>("max_poll_concurrency", &R::max_poll_concurrency,
                             {.doc = "Upper bound on concurrent poll requests per runtime instance.\n\n"
                                     "Keeps pollers from overwhelming network devices when many sources\n"
                                     "are configured."})
          .field("default_source", &R::default_source,
                 {.doc = "Source identifier used when an IP does not match any configured include.\n\n"
                         "Mirrors the syslog server behavior so unregistered devices still land in a\n"
                         "predictable stream."})
          .field("require_v3", &R::require_v3,
                 {.doc = "Require SNMPv3 by default for new deployments.\n\n"
                         "When true, the agent logs warnings and refuses to start pollers that only\n"
                         "specify v1/v2c credentials unless explicitly overridden."})
          .field("warn_insecure_versions", &R::warn_insecure_versions,
                 {.doc = "Emit warnings whenever v1 or v2c is configured.\n\n"
                         "This does not block the collector but provides heightened visibility into\n"
                         "insecure protocol usage."});
  return r;
}

}  // namespace qf::config
