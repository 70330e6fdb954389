/*
 * Decides whether an address may be a proxy target, in two independent parts. One is a pure
 * classification of the address bytes, which reduces IPv6 forms that carry an IPv4 address to the
 * IPv4 rules. The other is a cached list of the host's interface addresses, reread when the
 * kernel's address events or the lack of an event socket call for it. Both sides of a comparison
 * with that list go through the same normalisation first.
 */
#include "servers/proxy/targets.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace qf::servers::proxy {

namespace {

std::optional<std::string_view> refused_v4(const std::array<uint8_t, 4>& b, bool allow_loopback) {
  if (b[0] == 127) return allow_loopback ? std::nullopt : std::optional<std::string_view>("loopback");
  // Linux connects 0.0.0.0 to the host itself.
  if (b[0] == 0) return "this host";
  if (b[0] == 169 && b[1] == 254) return "link-local";
  if (b[0] >= 224 && b[0] <= 239) return "multicast";
  if (b == std::array<uint8_t, 4>{255, 255, 255, 255}) return "broadcast";
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> refused_target(const boost::asio::ip::address& a, bool allow_loopback) {
  if (a.is_v4()) return refused_v4(a.to_v4().to_bytes(), allow_loopback);
  const auto b = a.to_v6().to_bytes();
  auto zero = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  auto tail_v4 = [&] { return std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]}; };
  if (zero(0, 16)) return "this host";
  if (zero(0, 15) && b[15] == 1) return allow_loopback ? std::nullopt : std::optional<std::string_view>("loopback");
  // The mask keeps the top two bits, which makes this fe80::/10: febf:: matches (0xbf & 0xc0 is
  // 0x80), fec0:: does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "link-local";
  if (b[0] == 0xff) return "multicast";
  // IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d) and NAT64
  // (64:ff9b::a.b.c.d) forms reach the IPv4 address they carry.
  if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return refused_v4(tail_v4(), allow_loopback);
  if (zero(0, 12)) return refused_v4(tail_v4(), allow_loopback);
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12))
    return refused_v4(tail_v4(), allow_loopback);
  // The cloud metadata endpoint's IPv6 address.
  static constexpr std::array<uint8_t, 16> metadata{0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  if (b == metadata) return "metadata endpoint";
  return std::nullopt;
}

std::vector<boost::asio::ip::address> host_addresses() {
  std::vector<boost::asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // An interface may be listed without an address.
    if (!p->ifa_addr) continue;
    if (p->ifa_addr->sa_family == AF_INET) {
      sockaddr_in in;
      std::memcpy(&in, p->ifa_addr, sizeof in);
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in.sin_addr, 4);
      out.emplace_back(boost::asio::ip::address_v4(bytes));
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 in6;
      std::memcpy(&in6, p->ifa_addr, sizeof in6);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6.sin6_addr, 16);
      // The scope is kept here; `comparable_address` drops it.
      out.emplace_back(boost::asio::ip::address_v6(bytes, in6.sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  return out;
}

boost::asio::ip::address comparable_address(const boost::asio::ip::address& x) {
  if (x.is_v6() && x.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, x.to_v6());
  // Makes fe80::1%2 equal to fe80::1, since asio's comparison includes the scope.
  if (x.is_v6()) return boost::asio::ip::address_v6(x.to_v6().to_bytes());  // scope dropped
  return x;
}

namespace {

int open_address_events() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl nl{};
  nl.nl_family = AF_NETLINK;
  nl.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&nl), sizeof nl) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

HostAddresses::HostAddresses(std::function<std::vector<boost::asio::ip::address>()> read, bool watch)
    : read_(std::move(read)), events_(watch ? open_address_events() : -1) {
  // Subscribed before the first read: a change after it is not missed.
  std::lock_guard lock(mu_);
  refresh_locked();
}

HostAddresses::~HostAddresses() {
  if (events_ >= 0) ::close(events_);
}

// The caller holds `mu_`. Entries are normalised once here, so `contains` can use plain equality.
void HostAddresses::refresh_locked() {
  list_ = read_();
  for (auto& a : list_) a = comparable_address(a);
  ++reads_;
}

// The caller holds `mu_` and must refresh on true, because the events that said so are consumed
// here. Their content is not parsed: arrival alone counts, so a message cut at the buffer's size
// does no harm, and a burst costs one reread.
bool HostAddresses::changed_locked() {
  if (events_ < 0) return true;
  bool changed = false;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(events_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // ENOBUFS: events were lost, so something changed.
    if (n < 0 && errno == ENOBUFS) {
      changed = true;
      continue;
    }
    return changed;  // EAGAIN: nothing more
  }
}

// Events are drained before the list is read, so a change that lands during the read leaves an
// event for the next call. `read_` runs under the lock and must not call back into this object.
bool HostAddresses::contains(const boost::asio::ip::address& a) {
  const auto target = comparable_address(a);
  std::lock_guard lock(mu_);
  if (changed_locked()) refresh_locked();
  for (const auto& own : list_)
    if (own == target) return true;
  return false;
}

uint64_t HostAddresses::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace qf::servers::proxy
