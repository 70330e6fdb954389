#pragma once
// The optional `grpc_server` section: the embedded gRPC ingest server, with
// its TLS, API-key and reflection settings.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

std::string default_grpc_listen_addr();  // "0.0.0.0:50051"
std::string default_api_key_header();    // "x-api-key"

struct GrpcServerTlsConfig {
  std::optional<std::string> ca_cert_path;  // PEM bundle for client certificates
  std::optional<std::string> cert_path;     // server certificate (PEM)
  std::optional<std::string> key_path;      // server private key (PEM)
  bool require_client_cert = false;
  bool insecure_skip_verify = false;

  bool operator==(const GrpcServerTlsConfig&) const = default;
  static const serde::Record<GrpcServerTlsConfig>& record();
};

struct GrpcServerAuthConfig {
  std::string header_name = default_api_key_header();
  std::vector<std::string> api_keys;  // secrets: masked in the debug text

  // Whether a presented key is one of `api_keys`. Compared in constant time
  // per key, so that response times do not tell how much of a key matched.
  // An empty list accepts nothing: a configured `auth` section never leaves
  // the server open because its key list is missing.
  bool accepts(std::string_view presented) const;

  bool operator==(const GrpcServerAuthConfig&) const = default;
  static const serde::Record<GrpcServerAuthConfig>& record();
};

// Inside a `reflection` mapping a missing flag is false; a missing
// `reflection` key gives both flags true (GrpcServerConfig::reflection).
struct GrpcServerReflectionConfig {
  bool enabled = false;
  bool include_health_service = false;

  bool operator==(const GrpcServerReflectionConfig&) const = default;
  static const serde::Record<GrpcServerReflectionConfig>& record();
};

struct GrpcServerConfig {
  std::string listen_addr = default_grpc_listen_addr();  // any text is kept as read
  std::optional<GrpcServerTlsConfig> tls;
  std::optional<GrpcServerAuthConfig> auth;  // absent: no API-key check
  // Transport tuning; absent leaves the choice to the server.
  std::optional<bool> tcp_nodelay;
  std::optional<uint64_t> tcp_keepalive_seconds;
  std::optional<uint64_t> http2_keep_alive_interval_secs;
  std::optional<uint64_t> http2_keep_alive_timeout_secs;
  std::optional<bool> http2_keep_alive_while_idle;
  std::optional<uint32_t> initial_stream_window_size;      // bytes
  std::optional<uint32_t> initial_connection_window_size;  // bytes
  std::optional<uint32_t> max_concurrent_streams;
  std::optional<uint32_t> max_frame_size;  // bytes
  std::optional<bool> http2_adaptive_window;
  std::optional<uint32_t> concurrency_limit_per_connection;
  std::optional<uint64_t> max_connection_age_secs;
  std::optional<uint64_t> max_connection_age_grace_secs;
  std::optional<uint64_t> max_decoding_message_size;  // bytes (usize)
  std::optional<uint64_t> max_encoding_message_size;  // bytes (usize)
  std::optional<uint64_t> timeout_secs;
  std::map<std::string, std::string> extra;  // ordered by key
  GrpcServerReflectionConfig reflection{true, true};

  // The section of the starter configuration; equal to what a reader gives
  // an empty mapping.
  static GrpcServerConfig defaults() { return GrpcServerConfig{}; }

  // The values to hand to timers and limits. A file may say 0, which would
  // make a ping or keep-alive timer spin, close every connection at once,
  // time out every request or admit no stream at all: these raise 0 to 1 and
  // keep absent values absent. Use them, never the raw fields, when the
  // server is built. The grace period may be 0 (close without grace).
  std::optional<uint64_t> effective_tcp_keepalive_seconds() const;
  std::optional<uint64_t> effective_http2_keep_alive_interval_secs() const;
  std::optional<uint64_t> effective_http2_keep_alive_timeout_secs() const;
  std::optional<uint64_t> effective_max_connection_age_secs() const;
  std::optional<uint64_t> effective_timeout_secs() const;
  std::optional<uint32_t> effective_max_concurrent_streams() const;
  std::optional<uint32_t> effective_concurrency_limit_per_connection() const;

  bool operator==(const GrpcServerConfig&) const = default;
  static const serde::Record<GrpcServerConfig>& record();
};

}  // namespace qf::config
