#pragma once
// The connections of the gRPC server's listener, counted per peer address
// and in all as they are accepted, before gRPC reads a byte: one over
// either bound is closed at once, so no address (and no flood of
// addresses) can take the descriptors the agent's other listeners need. A
// connection that does not finish its HTTP/2 handshake (client preface and
// SETTINGS) within `handshake_timeout` is closed by gRPC itself.
//
// Once handed over, a connection is gRPC's, and gRPC does not say when it
// closes one. Each is kept as its descriptor and that socket's inode; an
// entry whose descriptor is closed, or now names another file, is gone.
// Entries are looked at again when a bound is reached (so what gRPC closed
// makes room at once) and at each report.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "net/ip_address.hpp"
#include "runtime/clock.hpp"
#include "runtime/rate_report.hpp"

namespace qf::servers::grpc {

// Bounds that are not settings; tests shrink them.
struct ConnectionLimits {
  // Connections at once over every address; at most a quarter of the
  // process's open-files limit, whatever this says.
  std::size_t max_connections = 4096;
  // Connections at once of one address (IPv4-mapped IPv6 counts as IPv4); at
  // most a quarter of `max_connections`.
  std::size_t per_address = 128;
  // Time from accept to the client's HTTP/2 preface and SETTINGS.
  std::chrono::milliseconds handshake_timeout{5000};
  // Refused connections are logged at most this often, with a count.
  std::chrono::milliseconds report_interval{10000};
};

struct ConnectionCounts {
  std::size_t open = 0;
  uint64_t refused_per_address = 0;  // since start
  uint64_t refused_in_all = 0;       // since start
};

class ConnectionGuard {
 public:
  // The bounds as applied under an open-files limit of `open_files` (0:
  // unknown or unlimited): never 0, the per-address one never above the
  // total.
  static ConnectionLimits effective(ConnectionLimits limits, std::size_t open_files);

  ConnectionGuard(ConnectionLimits limits, runtime::TimeSourcePtr clock);

  // A connection just accepted on `fd`: true when it is kept (and counted
  // until its descriptor is closed); false, and counted as refused, when it
  // is over a bound: the caller closes it.
  bool admit(int fd);

  // Open connections, after looking at each again.
  ConnectionCounts counts();
  std::size_t open_from(const net::IpAddress& address);

  // Logs what was refused since the last line, if anything, and forgets the
  // connections that are gone.
  void report();

  const ConnectionLimits& limits() const { return limits_; }

 private:
  struct Entry {
    uint64_t inode = 0;
    net::IpAddress address;
  };
  using FdList = std::vector<int>;

  void forget_locked(int fd);
  void prune_address_locked(const net::IpAddress& address);
  void prune_all_locked();
  void refuse_locked(bool per_address);
  void log_refused(uint64_t per_address, uint64_t in_all) const;

  const ConnectionLimits limits_;
  runtime::TimeSourcePtr clock_;
  std::mutex mu_;
  std::unordered_map<int, Entry> by_fd_;
  std::unordered_map<net::IpAddress, FdList, net::IpAddressHash> by_address_;
  // Looking at every entry costs a system call each: under a flood at the
  // total bound it is done at most this often.
  runtime::Clock::time_point next_full_prune_{};
  runtime::RateReport refused_report_;
  uint64_t refused_address_pending_ = 0;
  uint64_t refused_total_pending_ = 0;
  uint64_t refused_address_ = 0;
  uint64_t refused_total_ = 0;
};

}  // namespace qf::servers::grpc
