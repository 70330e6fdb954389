#pragma once
// What the listener and the connections of one proxy share, and the
// per-connection task. Internal to the proxy.

#include "net/ip_address.hpp"
#include "runtime/rate_report.hpp"
#include "runtime/semaphore.hpp"
#include "servers/proxy/server.hpp"
#include "servers/proxy/targets.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qf::servers::proxy {

struct ProxyServer::Core {
  config::ProxyServerConfig config;
  ProxyLimits limits;
  runtime::TimeSourcePtr clock;
  bool allow_loopback = false;
  boost::asio::thread_pool* blocking = nullptr;
  std::shared_ptr<runtime::Semaphore> limiter;  // none: unlimited
  std::shared_ptr<runtime::Semaphore> lookups;
  boost::asio::ip::tcp::endpoint listen;
  std::shared_ptr<HostAddresses> own_addresses;  // as they are at each request

  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> descriptors{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> refused_targets{0};

  // Why a new connection from `peer` is closed at once; none admits it into
  // the head stage.
  std::optional<std::string_view> admit(const net::IpAddress& peer);
  void leave_head_stage(const net::IpAddress& peer);
  // A failed credential check.
  void auth_failed(const net::IpAddress& peer);
  // Once per interval per kind: true with the count since the last report.
  bool report_due(const std::string& kind, uint64_t& count);
  // Why a target is one of this host's own services: the proxy's listener
  // (a request there would loop) or another address of the host, on any
  // port. None for a target elsewhere.
  std::optional<std::string_view> own_service(const boost::asio::ip::address& a, uint16_t port) const;

 private:
  struct Failures {
    runtime::Clock::time_point window_start{};
    std::size_t count = 0;
    std::list<net::IpAddress>::iterator order;
  };
  std::mutex mu_;
  std::unordered_map<net::IpAddress, std::size_t, net::IpAddressHash> head_stage_;
  std::unordered_map<net::IpAddress, Failures, net::IpAddressHash> failures_;
  std::list<net::IpAddress> failure_order_;  // oldest first
  std::unordered_map<std::string, runtime::RateReport> reports_;
};

runtime::Task<void> handle_proxy_connection(std::shared_ptr<ProxyServer::Core> core,
                                            boost::asio::ip::tcp::socket client,
                                            boost::asio::ip::tcp::endpoint client_ep, net::IpAddress peer,
                                            runtime::Clock::time_point accepted_at, runtime::Semaphore::Permit permit);

}  // namespace qf::servers::proxy
