#pragma once
// SNMPv3 engine discovery done by the agent itself, on the runtime: one
// noAuthNoPriv request without an engine id, answered by one Report that
// carries the device's engine id, boots and time. net-snmp's own discovery
// would block its thread for the whole timeout on a silent device.

#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace qf::collectors::snmp {

struct EngineDiscovery {
  std::string engine_id;  // 5..32 bytes
  std::uint32_t engine_boots = 0;
  std::uint32_t engine_time = 0;
};

struct DiscoveryTarget {
  std::string address;  // an IP literal, IPv6 without brackets
  std::uint16_t port = 161;
  std::chrono::milliseconds timeout{1000};  // per attempt
  unsigned retries = 0;                      // further attempts, same message
};

// Fails with timed_out when no Report came after the retries, unavailable
// when the device's port refuses datagrams. Datagrams that are not the
// awaited Report are ignored. Runs on the caller's executor.
runtime::Task<Result<EngineDiscovery>> discover_engine(DiscoveryTarget target, runtime::TimeSourcePtr clock);

}  // namespace qf::collectors::snmp
