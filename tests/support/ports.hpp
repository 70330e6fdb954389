#pragma once
// Ports a test binds later or hands to a peer it starts. Port 0 hands out
// ports from the ephemeral range, which every outgoing connection and every
// parallel test draws from too: a port seen free and released there can be
// taken before it is bound again. These come from just below that range,
// each reserved for the rest of the process by a lock on a file that every
// test process of this checkout (or any other) respects.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

namespace qf::testing_support {

namespace ports_detail {

// Shared by every user: the sticky bit keeps one user from removing
// another's lock files.
inline constexpr const char* kLockDir = "/tmp/qf-test-ports";
inline constexpr int kRangeSize = 10000;

struct Range {
  int low = 0;   // first port
  int size = 0;  // ports from `low` on
};

inline Range range_below_ephemeral() {
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  // Below 1024 binding needs privileges.
  const int low = std::max(1024, ephemeral_low - kRangeSize);
  if (ephemeral_low - low < 100) throw std::runtime_error("no room for test ports below the ephemeral range");
  return {low, ephemeral_low - low};
}

// Without SO_REUSEADDR, so a port still in TIME_WAIT from an earlier test
// counts as taken.
inline bool bindable(int family, int type, std::uint16_t port) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return family == AF_INET6 && errno == EAFNOSUPPORT;  // a host without IPv6
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && errno == EADDRNOTAVAIL) rc = 0;  // IPv6 switched off
  }
  ::close(fd);
  return rc == 0;
}

// The wildcard addresses clash with a socket on any address, loopback
// (127.0.0.2 as well) included.
inline bool free_now(std::uint16_t port) {
  for (int family : {AF_INET, AF_INET6})
    for (int type : {SOCK_STREAM, SOCK_DGRAM})
      if (!bindable(family, type, port)) return false;
  return true;
}

// An exclusive lock on the port's file (close-on-exec, so children do not
// carry it), or -1 when another process holds it.
inline int reserve_across_processes(std::uint16_t port) {
  static const bool dir_ready = [] {
    if (::mkdir(kLockDir, 01777) == 0) ::chmod(kLockDir, 01777);  // past the umask
    return true;
  }();
  (void)dir_ready;
  const std::string path = std::string(kLockDir) + "/" + std::to_string(port);
  // Opened without O_CREAT first: in a sticky directory (protected_regular)
  // that is refused on another user's file. Reading is enough for flock.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) ::fchmod(fd, 0644);  // past the umask, for other users
  }
  if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace ports_detail

// A port below the ephemeral range that nothing is bound to, TCP or UDP, on
// any address, and that no other caller in this or another test process is
// handed while this process lives. `type` (SOCK_STREAM or SOCK_DGRAM) names
// what the caller binds; both are checked, as some use one port for both.
inline std::uint16_t free_port(int type = SOCK_STREAM) {
  if (type != SOCK_STREAM && type != SOCK_DGRAM) throw std::invalid_argument("free_port: SOCK_STREAM or SOCK_DGRAM");
  static std::mutex mutex;
  static std::set<std::uint16_t> handed_out;
  static const ports_detail::Range range = ports_detail::range_below_ephemeral();
  // Each process starts elsewhere, so parallel ones rarely contend.
  static int next =
      static_cast<int>((std::random_device{}() ^ static_cast<unsigned>(::getpid())) % static_cast<unsigned>(range.size));
  const std::lock_guard lock(mutex);
  for (int tried = 0; tried < range.size; ++tried) {
    const auto port = static_cast<std::uint16_t>(range.low + next);
    next = (next + 1) % range.size;
    if (handed_out.contains(port)) continue;
    const int lock_fd = ports_detail::reserve_across_processes(port);
    if (lock_fd < 0) continue;
    // Checked once reserved, so no other test can bind it meanwhile.
    if (!ports_detail::free_now(port)) {
      ::close(lock_fd);
      handed_out.insert(port);  // not tried again here
      continue;
    }
    // lock_fd stays open: the reservation lasts as long as the process.
    handed_out.insert(port);
    return port;
  }
  throw std::runtime_error("no free test port between " + std::to_string(range.low) + " and " +
                           std::to_string(range.low + range.size - 1) + " (locks in " + ports_detail::kLockDir + ")");
}

}  // namespace qf::testing_support
