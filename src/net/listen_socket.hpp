#pragma once
// Listen addresses ("host:port", "[v6]:port") and binding the
// listeners' sockets. Included by listeners only: it
// brings Asio's socket headers.

#include "runtime/error.hpp"
#include "runtime/task.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qf::net {

struct ListenTarget {
  std::string host;
  uint16_t port = 0;
};

Result<ListenTarget> parse_listen_address(std::string_view text);

// The addresses of a host: a literal at once, a name through the resolver
// (blocking: call it on the blocking pool). Fails with "could not resolve to
// any address" when there are none.
Result<std::vector<boost::asio::ip::address>> resolve_listen_host(const std::string& host);

// Binds to the first address that works; the error of the last one tried.
// The TCP listener reuses its address (a restart binds at once) and has a
// backlog of 1024.
Result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> bind_tcp_listener(
    const runtime::Executor& ex, const std::vector<boost::asio::ip::address>& addrs, uint16_t port);
Result<std::shared_ptr<boost::asio::ip::udp::socket>> bind_udp_socket(
    const runtime::Executor& ex, const std::vector<boost::asio::ip::address>& addrs, uint16_t port);

}  // namespace qf::net
