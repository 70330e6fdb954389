#pragma once
// One task per polled device: GETs of the device's OIDs at its interval
// through its session on the process's SNMP engine, one SnmpEvent per
// complete answer. The waits are on the runtime (oneshots from the engine's
// thread, timers of the context's clock), so a silent device holds no
// thread and an aborted poller leaves nothing behind.

#include "collectors/snmp/engine.hpp"
#include "collectors/snmp/event.hpp"
#include "collectors/snmp/routing.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/stop.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>

namespace qf::collectors::snmp {

struct PollerServices {
  SnmpEnginePtr engine;  // null: SnmpEngine::process()
  runtime::TimeSourcePtr clock = runtime::real_time();
};

// Runs until `stop` is requested (a cycle in progress is finished first)
// or the task is aborted. Keys are derived once here, at the poller's
// start; sessions are rebuilt after failed cycles.
runtime::Task<void> run_snmp_poller(std::shared_ptr<const SnmpDevice> device, runtime::Sender<SnmpEvent> events,
                                    std::shared_ptr<const runtime::Semaphore> semaphore, runtime::StopToken stop,
                                    PollerServices services);

// The delay of a device's first poll: uniform in [0, interval × min(pct,
// 100) / 100] milliseconds; zero without a percentage. Saturates rather
// than overflowing for huge intervals.
std::chrono::milliseconds poll_jitter(std::uint64_t interval_secs, std::optional<std::uint8_t> jitter_pct,
                                      std::mt19937_64& random);

// OID text to name; a later entry of the same OID wins.
OidNames oid_name_map(std::span<const SnmpPollOid> oids);

// Seconds and milliseconds of the configuration as clock durations, cut to
// what the clock can add without overflowing (about 100 years).
runtime::Clock::duration saturated_seconds(std::uint64_t seconds);
runtime::Clock::duration saturated_millis(std::uint64_t millis);

}  // namespace qf::collectors::snmp
