#pragma once
// Which addresses the proxy connects to: none of the host's own services,
// none of the link's (metadata endpoints), no multicast or broadcast, in
// whatever IPv6 form they are written. Private ranges are the point of the
// proxy and stay allowed.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace qf::servers::proxy {

// Why an address is refused as a target; none when it is allowed.
std::optional<std::string_view> refused_target(const boost::asio::ip::address& a, bool allow_loopback);

// The host's interface addresses (for the check that a target is not the
// proxy itself).
std::vector<boost::asio::ip::address> host_addresses();

// `a` as addresses are compared: IPv4-mapped as IPv4, IPv6 without a scope.
boost::asio::ip::address comparable_address(const boost::asio::ip::address& a);

// The host's addresses as they are now: an address added or removed after
// the start counts from the next request on. The list is read again only
// after the kernel has said an address changed (a netlink socket subscribed
// to address events, drained without waiting at each look); where no such
// socket can be had it is read at every look.
class HostAddresses {
 public:
  // `read` lists the addresses (host_addresses by default). Without
  // `watch`, the list is read at every look.
  explicit HostAddresses(std::function<std::vector<boost::asio::ip::address>()> read = host_addresses,
                         bool watch = true);
  ~HostAddresses();
  HostAddresses(const HostAddresses&) = delete;
  HostAddresses& operator=(const HostAddresses&) = delete;

  // Whether `a` (compared without a scope, IPv4-mapped as IPv4) is one.
  bool contains(const boost::asio::ip::address& a);
  // Times the list was read (the start included).
  uint64_t reads() const;

 private:
  void refresh_locked();
  bool changed_locked();

  std::function<std::vector<boost::asio::ip::address>()> read_;
  mutable std::mutex mu_;
  int events_ = -1;  // the netlink socket; -1: read at every look
  std::vector<boost::asio::ip::address> list_;
  uint64_t reads_ = 0;
};

}  // namespace qf::servers::proxy
