/*
 * Takes a listener from its configured text to an open socket. parse_listen_address splits host
 * and port, resolve_listen_host turns the host into candidate addresses, and the bind functions
 * try these in order until one succeeds. Each candidate gets a new socket, so one that failed
 * halfway is closed when its pointer goes out of scope and leaves nothing for the next attempt.
 */
#include "net/listen_socket.hpp"

#include <boost/asio/ip/address.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace qf::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

Result<ListenTarget> parse_listen_address(std::string_view text) {
  ListenTarget t;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The length is checked before the character after the bracket is read. For "[v6]:514" the
    // bracket is at 3, the host is "v6" and the port text starts at 5.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return Error(ErrorKind::invalid_input, "invalid socket address syntax");
    t.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    // The first and last colon must be the same one: in an IPv6 address without brackets the last
    // group would pass for a port.
    if (colon == std::string_view::npos || text.find(':') != colon)
      return Error(ErrorKind::invalid_input, "invalid socket address syntax");
    t.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Comparing end with the end of the text refuses trailing characters, as in "514x". Port 0 is
  // accepted and leaves the choice of a port to the system.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535 || t.host.empty())
    return Error(ErrorKind::invalid_input, "invalid socket address syntax");
  t.port = static_cast<uint16_t>(value);
  return t;
}

Result<std::vector<asio::ip::address>> resolve_listen_host(const std::string& host) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<asio::ip::address>{literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps the resolver from listing an address once for each type. Only the
  // addresses are kept, so the result serves UDP as well.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  std::vector<asio::ip::address> out;
  if (rc == 0) {
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, p->ai_addr, sizeof in);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &in.sin_addr, 4);
        out.emplace_back(asio::ip::address_v4(b));
      } else if (p->ai_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, p->ai_addr, sizeof in6);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &in6.sin6_addr, 16);
        out.emplace_back(asio::ip::address_v6(b));
      }
    }
    ::freeaddrinfo(res);
  }
  // A failed lookup and one that gave no IPv4 or IPv6 entry both end here, as out is empty in
  // either case.
  if (out.empty()) return Error(ErrorKind::invalid_input, "could not resolve to any address");
  return out;
}

Result<std::shared_ptr<tcp::acceptor>> bind_tcp_listener(const runtime::Executor& ex,
                                                          const std::vector<asio::ip::address>& addrs,
                                                          uint16_t port) {
  boost::system::error_code ec;
  for (const auto& a : addrs) {
    auto acc = std::make_shared<tcp::acceptor>(ex);
    const tcp::endpoint ep(a, port);
    acc->open(ep.protocol(), ec);
    if (ec) continue;
    // Has to come before bind, which is where the option takes effect. Its error is overwritten by
    // that of bind, so only the bind decides.
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    acc->bind(ep, ec);
    if (ec) continue;
    acc->listen(1024, ec);
    if (ec) continue;
    return acc;
  }
  // Each failed attempt leaves its error in ec, so a clear ec here means that addrs was empty.
  if (!ec) ec = boost::system::errc::make_error_code(boost::system::errc::address_not_available);
  return Error(kind_of(ec), ec.message());
}

Result<std::shared_ptr<udp::socket>> bind_udp_socket(const runtime::Executor& ex,
                                                      const std::vector<asio::ip::address>& addrs, uint16_t port) {
  boost::system::error_code ec;
  for (const auto& a : addrs) {
    auto sock = std::make_shared<udp::socket>(ex);
    const udp::endpoint ep(a, port);
    sock->open(ep.protocol(), ec);
    if (ec) continue;
    sock->bind(ep, ec);
    if (ec) continue;
    sock->non_blocking(true, ec);
    if (ec) continue;
    // Room for bursts while the listener is busy handing lines on.
    sock->set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
    // The kernel's count of datagrams dropped for want of room comes with each one.
    const int on = 1;
    (void)::setsockopt(sock->native_handle(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    // The buffer size and the drop counter are optional: the socket is returned even when the
    // system refused them.
    ec = {};
    return sock;
  }
  // As for TCP, this is reached without an error only when there was no address to try.
  if (!ec) ec = boost::system::errc::make_error_code(boost::system::errc::address_not_available);
  return Error(kind_of(ec), ec.message());
}

}  // namespace qf::net
