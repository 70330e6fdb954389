#pragma once
// What the MQTT load tools share below the protocol: a loopback connection
// from an address of their choice, a send that writes it all, and the CPU
// a broker's process has used.

#include "support/loopback_dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace qf::bench_mqtt {

// A TCP connection to 127.0.0.1:`port` without Nagle's delay, from
// `source` (a loopback address) when given; -1 when it fails.
inline int dial(uint16_t port, const char* source = nullptr) {
  const int fd = testing_support::dial_loopback(port, SOCK_STREAM, source);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends all `size` bytes; false when the connection fails.
inline bool send_all(int fd, const char* data, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// The user and system CPU seconds process `pid` has used (0 when it is
// gone).
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close_paren = s.rfind(')');
  if (close_paren == std::string::npos) return 0;
  // After the name: state, then fields 4..; utime and stime are 14 and 15.
  std::size_t at = close_paren + 2;
  for (int field = 3; field < 14; ++field) at = s.find(' ', at) + 1;
  unsigned long utime = 0, stime = 0;
  std::sscanf(s.c_str() + at, "%lu %lu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace qf::bench_mqtt
