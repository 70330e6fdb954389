#pragma once
// Peers of the poll tests: a UDP relay in front of an agent that counts (and
// may drop) requests, and a scripted agent that answers with the wire
// encoder as a test tells it to.

#include "collectors/snmp/message.hpp"
#include "support/snmpd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qf::collectors::snmp::testing {

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A UDP socket bound to a free 127.0.0.1 port, served by a thread until
// destroyed. `serve` gets each datagram and its sender.
class UdpPeer {
 public:
  using Handler = std::function<void(int fd, const std::string& datagram, const sockaddr_in& from)>;

  explicit UdpPeer(Handler serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpPeer() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  void run() {
    std::string buf(65536, '\0');
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      if (serve_) serve_(fd_, buf.substr(0, static_cast<std::size_t>(n)), from);
    }
  }

  Handler serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Forwards requests to an agent and its answers back, counting the requests
// and dropping those a test names (by their 1-based number).
class UdpRelay {
 public:
  UdpRelay(std::uint16_t agent_port, std::vector<int> drop = {})
      : agent_(agent_port), drop_(std::move(drop)), peer_([this](int fd, const std::string& d, const sockaddr_in& from) {
          on_request(fd, d, from);
        }) {
    back_ = std::thread([this] { run_back(); });
  }
  ~UdpRelay() {
    done_ = true;
    back_.join();
    ::close(upstream_);
  }

  std::uint16_t port() const { return peer_.port(); }
  int requests() const { return requests_.load(); }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void on_request(int fd, const std::string& d, const sockaddr_in& from) {
    const int n = ++requests_;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(d);
      client_ = from;
      client_fd_ = fd;
    }
    for (int x : drop_)
      if (x == n) return;
    ::send(upstream_, d.data(), d.size(), 0);
  }
  static int connected_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  void run_back() {
    std::string buf(65536, '\0');
    while (!done_) {
      pollfd p{upstream_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const ssize_t n = ::recv(upstream_, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      sockaddr_in to;
      int fd;
      {
        std::lock_guard lock(mu_);
        to = client_;
        fd = client_fd_;
      }
      ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  std::uint16_t agent_;
  std::vector<int> drop_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  sockaddr_in client_{};
  int client_fd_ = -1;
  std::atomic<int> requests_{0};
  std::atomic<bool> done_{false};
  // Made before the peer's thread starts, which sends through it.
  int upstream_ = connected_to(agent_);
  UdpPeer peer_;
  std::thread back_;
};

// An agent whose answers a test writes: `answer` gets each decoded v1/v2c
// request and returns the response PDU (or none to stay silent).
class ScriptedAgent {
 public:
  using Script = std::function<std::optional<Pdu>(const Message& request)>;

  explicit ScriptedAgent(Script script)
      : script_(std::move(script)), peer_([this](int fd, const std::string& d, const sockaddr_in& from) {
          auto request = decode_message(d, nullptr);
          if (!request) return;
          {
            std::lock_guard lock(mu_);
            requests_.push_back(request->pdu);
          }
          auto pdu = script_(request.value());
          if (!pdu) return;
          pdu->type = PduType::Response;
          pdu->request_id = request->pdu.request_id;
          const std::string out = encode_community_message(request->version, request->community, *pdu);
          ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        }) {}

  std::uint16_t port() const { return peer_.port(); }
  std::vector<Pdu> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Script script_;
  mutable std::mutex mu_;
  std::vector<Pdu> requests_;
  UdpPeer peer_;
};

// The value every scripted answer carries for an OID.
inline Value scripted_value(const Oid& oid) {
  Value v;
  v.kind = ValueKind::Integer;
  v.tag = 0x02;
  v.integer = oid.arcs.empty() ? 0 : static_cast<std::int64_t>(oid.arcs.back());
  return v;
}

}  // namespace qf::collectors::snmp::testing
