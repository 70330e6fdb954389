#pragma once
// The HTTP CONNECT exchange with an outbound proxy, as texts: the request
// and the reading of the proxy's answer. The transport does the I/O.

#include "config/common/proxy_connect.hpp"
#include "mqtt/transport.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::mqtt {

// The most the proxy's response head may take, final empty line included.
inline constexpr std::size_t kProxyHeadLimit = 8 * 1024;

// "CONNECT host:port HTTP/1.1" with its Host header and, with credentials,
// a Basic Proxy-Authorization of the percent-decoded user name and password.
std::string proxy_connect_request(std::string_view host, uint16_t port,
                                  const std::optional<config::ProxyCredentials>& credentials);

// The length of the response head in `received` (through its empty line),
// or none while it is incomplete.
std::optional<std::size_t> proxy_head_length(std::string_view received);

// Accepts a 2xx status line; 407 is an authentication error, any other
// status or a head that is not HTTP a proxy error. `proxy` and `target`
// (host:port) name the ends in the texts.
TransportResult<void> check_proxy_answer(std::string_view head, std::string_view proxy, std::string_view target,
                                         bool sent_credentials);

}  // namespace qf::mqtt
