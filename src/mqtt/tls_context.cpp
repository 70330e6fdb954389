/*
 * Prepares OpenSSL to check who the peer is, and puts failures into words. make_tls_context builds
 * the settings, which hold no peer name; expect_peer_name adds the name to one connection's SSL
 * object and has to run before the handshake; handshake_error_text reads that object after a
 * handshake failed. Setup failures come back as errors of kind tls. In them peer is only text,
 * while host is what the certificate is checked against.
 */
#include "mqtt/tls_context.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include <fmt/format.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

namespace qf::mqtt::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace {

TransportError tls_error(std::string message) { return TransportError{TransportErrorKind::tls, std::move(message)}; }

// An IPv6 literal loses its brackets, [::1] becoming ::1, the form the address parser accepts. The
// size test also keeps front and back off an empty string.
std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

TransportResult<std::unique_ptr<ssl::context>> make_tls_context(const TlsOptions& options, std::string_view peer) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    return tls_error(fmt::format("cannot require TLS 1.2 for {}", peer));
  boost::system::error_code ec;
  ctx->set_verify_mode(ssl::verify_peer, ec);
  // Given CAs take the place of the platform's roots; the two are not combined.
  if (options.ca_pem) {
    ctx->add_certificate_authority(asio::buffer(*options.ca_pem), ec);
    if (ec) return tls_error(fmt::format("the CA certificates for {} do not load: {}", peer, ec.message()));
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return tls_error(fmt::format("the platform's root certificates for {} do not load: {}", peer, ec.message()));
  }
  if (options.client) {
    ctx->use_certificate_chain(asio::buffer(options.client->cert_pem), ec);
    if (ec) return tls_error(fmt::format("the client certificate for {} does not load: {}", peer, ec.message()));
    ctx->use_private_key(asio::buffer(options.client->key_pem), ssl::context::pem, ec);
    if (ec) return tls_error(fmt::format("the client key for {} does not load: {}", peer, ec.message()));
    // Finds a mismatched pair now instead of during a handshake. The error queue is emptied
    // because OpenSSL keeps it per thread, where a leftover entry could confuse a later call.
    if (SSL_CTX_check_private_key(native) != 1) {
      ERR_clear_error();
      return tls_error(fmt::format("the client key for {} does not match its certificate", peer));
    }
  }
  return ctx;
}

TransportResult<void> expect_peer_name(void* handle, std::string_view host, std::string_view peer) {
  SSL* ssl = static_cast<SSL*>(handle);
  const std::string name = bare_host(host);
  boost::system::error_code ec;
  // Parsing only sorts the host, and the parsed address is dropped: a name sets ec, an address
  // literal does not.
  asio::ip::make_address(name, ec);
  if (ec) {
    // A name: SNI, and the certificate must carry it (no partial wildcards).
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
      ERR_clear_error();
      return tls_error(fmt::format("cannot check the TLS name of {}", peer));
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
    ERR_clear_error();
    return tls_error(fmt::format("cannot check the TLS address of {}", peer));
  }
  return {};
}

std::string handshake_error_text(void* handle, const boost::system::error_code& ec) {
  SSL* ssl = static_cast<SSL*>(handle);
  // Asked first, because ec alone says little about why a certificate was refused.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return fmt::format("certificate refused: {}", X509_verify_cert_error_string(verify));
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof) return "the peer closed the connection";
  return ec.message();
}

}  // namespace qf::mqtt::detail
