#pragma once
// Bounds of the SNMP collector. Settings, not configuration keys: generous
// defaults, tests shrink them.

#include <chrono>
#include <cstddef>

namespace qf::collectors::snmp {

// A UDP payload cannot be longer; a larger max_datagram_size is cut to it.
inline constexpr std::size_t kMaxDatagramSize = 65535;

struct SnmpLimits {
  // SO_RCVBUF asked for on the trap socket, so bursts wait in the kernel
  // while the listener is busy; what the kernel grants is logged.
  int receive_buffer_bytes = 8 * 1024 * 1024;
  // Datagrams taken per recvmmsg call.
  std::size_t receive_batch = 32;
  // Counted drops (undecodable, unknown target, refused v3, kernel
  // overflow) are summed up in one line at most this often.
  std::chrono::milliseconds report_interval{10000};
  // How long stop lets the listener, pollers and dispatcher hand on what
  // they hold before the rest is cut (and counted).
  std::chrono::milliseconds stop_deadline{5000};
  // A trap address that cannot be bound is tried again after this, doubling
  // up to bind_retry_max.
  std::chrono::milliseconds bind_retry_initial{1000};
  std::chrono::milliseconds bind_retry_max{60000};
  // Engines whose boots/time a trap user table remembers.
  std::size_t max_engines = 4096;
};

}  // namespace qf::collectors::snmp
