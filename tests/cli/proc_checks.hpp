#pragma once
// What the binary tests read of the agent and its sockets from /proc.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace qf::cli::testing {

// Kilobytes the process holds in memory now (VmRSS), 0 once it is gone.
inline long resident_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The kernel's drop count of the UDP socket bound to 127.0.0.1:`port`, as
// /proc/net/udp shows it (its last column).
inline std::optional<uint64_t> udp_socket_drops(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    if (line.find(want) == std::string::npos || line.find(want) > 16) continue;
    const auto last = line.find_last_not_of(' ');
    const auto from = line.find_last_of(' ', last);
    return std::stoull(line.substr(from + 1, last - from));
  }
  return std::nullopt;
}

}  // namespace qf::cli::testing
