#pragma once
// The byte stream under an MQTT connection: plain TCP or TLS to the broker,
// directly or through an HTTP CONNECT tunnel (itself plain or TLS). Asio and
// OpenSSL stay behind this header.

#include "config/common/proxy_connect.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qf::mqtt {

// What went wrong, so that the session decides by kind (re-authenticate,
// back off, report) rather than by text.
enum class TransportErrorKind {
  network,     // resolving, connecting, reading or writing failed
  tls,         // a TLS handshake or the TLS material failed (also towards the proxy)
  proxy_auth,  // the proxy asked for (other) credentials: 407
  proxy,       // the proxy refused the tunnel or answered something unusable
  timeout,     // the connect did not finish within its timeout
  closed,      // the peer ended the stream, or close() was called
};

std::string_view kind_name(TransportErrorKind kind);

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::network;
  // Names the peer as host:port; never holds a credential.
  std::string message;

  // The same as a qf::Error, for context chains and logs: network, proxy and
  // closed read as unavailable, timeout as timed_out, tls and proxy_auth as
  // invalid_input (retrying without a change of settings will not help).
  Error to_error() const;
  bool operator==(const TransportError&) const = default;
};

template <typename T>
class [[nodiscard]] TransportResult {
 public:
  TransportResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  TransportResult(TransportError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const TransportError& error() const& { return std::get<1>(v_); }
  TransportError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, TransportError> v_;
};

template <>
class [[nodiscard]] TransportResult<void> {
 public:
  TransportResult() = default;
  TransportResult(TransportError error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const TransportError& error() const& { return *error_; }
  TransportError&& error() && { return std::move(*error_); }

 private:
  std::optional<TransportError> error_;
};

// TLS material as the configuration gives it: PEM bytes, parsed at connect.
struct TlsIdentity {
  std::string cert_pem;  // the certificate, possibly followed by its chain
  std::string key_pem;
};

struct TlsOptions {
  // Trusted CAs (PEM, possibly a bundle) for the peer's certificate; none:
  // the platform's default roots.
  std::optional<std::string> ca_pem;
  std::optional<TlsIdentity> client;  // mutual TLS
};

struct TransportOptions {
  std::string host;  // DNS name, IPv4 or IPv6 literal (with or without brackets)
  uint16_t port = 0;
  std::optional<TlsOptions> tls;  // none: plain TCP to the broker
  // An HTTP CONNECT proxy (credentials as written in its URL, percent
  // escapes kept); an "https" one is reached over TLS.
  std::optional<config::ResolvedProxy> proxy;
  TlsOptions proxy_tls;  // trust for an "https" proxy; default: the platform's roots
  // Bounds the whole connect: resolving, TCP, the proxy exchange and the
  // TLS handshakes.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
};

// One open byte stream. At most one read_some and one write_all may be
// pending at a time, both started from the executor the connect ran on (the
// opening task's strand, or coroutines spawned on it). close() may be called
// from anywhere.
class Transport {
 public:
  virtual ~Transport() = default;

  // Some bytes (at least one) into `buffer`; `closed` when the peer ended
  // the stream or close() was called.
  virtual runtime::Task<TransportResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Every byte of `data`.
  virtual runtime::Task<TransportResult<void>> write_all(std::span<const std::uint8_t> data) = 0;
  // Every byte of the pieces, in order, as one write where the stream can
  // (no copy into one buffer). The pieces must outlive the task. Default:
  // one write_all per piece.
  virtual runtime::Task<TransportResult<void>> write_gathered(std::span<const std::span<const std::uint8_t>> pieces);
  // Closes the socket without a TLS close notification; pending operations
  // end with `closed`. Idempotent.
  virtual void close() = 0;

  // "host:port" of the broker, for log lines.
  virtual const std::string& peer() const = 0;
  // True when the broker is spoken to over TLS.
  virtual bool is_tls() const = 0;
};

// Opens a transport on the calling coroutine's executor.
runtime::Task<TransportResult<std::unique_ptr<Transport>>> connect_transport(TransportOptions options);

// "host:port", with brackets around an IPv6 literal.
std::string host_port(std::string_view host, uint16_t port);

}  // namespace qf::mqtt
