/*
 * Gives the syslog collector tests both ends of a socket conversation. A test parses its YAML into
 * a context, pairs it with the services made here and builds a collector from the two; Client then
 * connects to the collector's port and writes raw bytes, and collect or drain_for takes the
 * resulting events from a channel receiver. Client calls block the calling thread, while the event
 * helpers are coroutines that suspend. A failed connect shows in Client::ok() and a wait cut short
 * in the number of events returned, so those are what a caller has to check.
 */
#pragma once
// Shared by the syslog collector's socket tests: a device record made from
// YAML, plain loopback clients, and waiting for events.

#include "collectors/collector_context.hpp"
#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/ports.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"
#include "types/runtime_context.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace qf::collectors::testing {

using namespace std::chrono_literals;

inline types::RuntimeContext context_from_yaml(const std::string& yaml) {
  auto cfg = config::Config::from_yaml(yaml);
  if (!cfg) throw std::runtime_error(cfg.error().full());
  types::RuntimeContext ctx;
  ctx.base_config = std::move(*cfg);
  return ctx;
}

inline CollectorContext services(runtime::Runtime& rt) {
  CollectorContext s;
  // The context holds a plain pointer, so the runtime must outlive the collector built from it.
  s.runtime = &rt;
  s.device_identity = [](const types::RuntimeContext&) {
    return DeviceIdentity{"dev-1", std::string("acme"), std::string("ac")};
  };
  return s;
}

// A plain blocking client socket; closed on destruction.
class Client {
 public:
  // A TCP connection to `host:port` from the local address `from` (any when empty).
  static Client tcp(const std::string& host, uint16_t port, const std::string& from = "") {
    return Client(SOCK_STREAM, host, port, from);
  }
  static Client udp(const std::string& host, uint16_t port, const std::string& from = "") {
    return Client(SOCK_DGRAM, host, port, from);
  }
  // The source gives up its descriptor, so its destructor closes nothing and the socket keeps one
  // owner.
  Client(Client&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Client& operator=(Client&&) = delete;
  ~Client() { close(); }

  bool ok() const { return fd_ >= 0; }
  void send(const std::string& bytes) const {
    std::size_t off = 0;
    while (off < bytes.size()) {
      // A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
      // closed peer into an error return, where SIGPIPE would end the test process.
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<std::size_t>(n);
    }
  }
  // True once the peer has closed (reads EOF or an error within `limit`).
  bool closed_by_peer(std::chrono::milliseconds limit = 5000ms) const {
    // 100 ms becomes 0 s and 100000 us. A limit of zero would mean no timeout at all to
    // SO_RCVTIMEO.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    // A byte that arrives counts as still open, and so does a timeout, which shows as EAGAIN.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  Client(int type, const std::string& host, uint16_t port, const std::string& from) {
    const bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, type, 0);
    if (fd_ < 0) return;
    if (!from.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
      // The port stays 0, so the kernel picks one; only the address is fixed. It is parsed as
      // IPv4, so `from` does not go with an IPv6 host.
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close();
        return;
      }
    }
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) close();
  }
  int fd_ = -1;
};

using qf::testing_support::free_port;

// Receives until `n` events arrived or `limit` passed.
inline runtime::Task<std::vector<types::LogEventPtr>> collect(types::EventReceiver& rx, std::size_t n,
                                                             runtime::Clock::duration limit = 10s) {
  std::vector<types::LogEventPtr> got;
  const auto end = runtime::Clock::now() + limit;
  while (got.size() < n) {
    const auto left = end - runtime::Clock::now();
    if (left <= runtime::Clock::duration::zero()) break;
    auto more = rx.recv_many(got, n - got.size());
    auto r = co_await runtime::timeout(left, std::move(more));
    if (!r || *r == 0) break;
  }
  co_return got;
}

// Receives whatever comes within `quiet`.
inline runtime::Task<std::size_t> drain_for(types::EventReceiver& rx, runtime::Clock::duration quiet) {
  std::vector<types::LogEventPtr> got;
  for (;;) {
    auto more = rx.recv_many(got, 4096);
    // The wait starts anew after each batch, so this ends after `quiet` without events, however
    // long that takes.
    auto r = co_await runtime::timeout(quiet, std::move(more));
    if (!r || *r == 0) break;
  }
  co_return got.size();
}

inline std::string raw_of(const types::LogEventPtr& ev) { return std::string(ev->raw().view()); }

}  // namespace qf::collectors::testing
