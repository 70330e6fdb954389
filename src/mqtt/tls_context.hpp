#pragma once
// The OpenSSL side of the transport: a client context from PEM material and
// the per-connection checks of the peer's name. Included only by the
// transport's sources (it pulls in Asio SSL).

#include "mqtt/transport.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string_view>

namespace boost::system {
class error_code;
}

namespace qf::mqtt::detail {

// A TLS client context: TLS 1.2 at least, the peer verified against the
// given CAs (or the platform's roots), the client identity when given.
// `peer` (host:port) names the connection in errors.
TransportResult<std::unique_ptr<boost::asio::ssl::context>> make_tls_context(const TlsOptions& options,
                                                                            std::string_view peer);

// Sends SNI for a name (not for an address literal) and makes the handshake
// check the certificate against the name or the address.
TransportResult<void> expect_peer_name(void* ssl, std::string_view host, std::string_view peer);

// What a failed handshake says: the verification result when the
// certificate was refused, else the error's own text.
std::string handshake_error_text(void* ssl, const boost::system::error_code& ec);

}  // namespace qf::mqtt::detail
