#pragma once
// Which addresses the proxy connects to: none of the host's own services,
// none of the link's (metadata endpoints), no multicast or broadcast, in
// whatever IPv6 form they are written. Private ranges are the point of the
// proxy and stay allowed.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qf::servers::proxy {

// Why an address is refused as a target; none when it is allowed.
std::optional<std::string_view> refused_target(const boost::asio::ip::address& a, bool allow_loopback);

// The host's interface addresses (for the check that a target is not the
// proxy itself).
std::vector<boost::asio::ip::address> host_addresses();

}  // namespace qf::servers::proxy
