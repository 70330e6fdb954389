#pragma once
// The `grpc` sink kind: delivers events to a peer's gRPC ingest service.
// Most keys tune the client channel and stay absent (the client's own
// defaults) when left out.

#include "config/common/proxy_connect.hpp"
#include "config/common/rate_limit.hpp"
#include "config/shipper_type.hpp"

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

struct GrpcClientTlsConfig {
  std::optional<std::string> ca_cert_path;      // PEM bundle that validates the server
  std::optional<std::string> client_cert_path;  // PEM, for mutual TLS
  std::optional<std::string> client_key_path;   // PEM, with client_cert_path
  std::optional<std::string> domain_name;       // SNI and host-name check; absent: the url's host
  bool insecure_skip_verify = false;

  bool operator==(const GrpcClientTlsConfig&) const = default;
  static const serde::Record<GrpcClientTlsConfig>& record();
};

struct GrpcMessageLimits {
  std::optional<uint64_t> max_decoding_message_size;  // bytes
  std::optional<uint64_t> max_encoding_message_size;  // bytes

  // A limit of 0 would refuse every message: 0 and absent both leave the
  // client's default (nullopt).
  std::optional<uint64_t> effective_max_decoding_message_size() const;
  std::optional<uint64_t> effective_max_encoding_message_size() const;

  bool operator==(const GrpcMessageLimits&) const = default;
  static const serde::Record<GrpcMessageLimits>& record();
};

struct GrpcClientReflectionConfig {
  bool enabled = false;
  std::optional<uint64_t> timeout_secs;

  // Absent stays absent; 0 is raised to 1 second so a reflection call is
  // not cut off before it starts.
  std::optional<uint64_t> effective_timeout_secs() const;

  bool operator==(const GrpcClientReflectionConfig&) const = default;
  static const serde::Record<GrpcClientReflectionConfig>& record();
};

struct GrpcProtoConfig {
  std::string path;  // required when read
  std::vector<std::string> include_paths;
  std::optional<std::string> service;
  std::optional<std::string> method;

  bool operator==(const GrpcProtoConfig&) const = default;
  static const serde::Record<GrpcProtoConfig>& record();
};

struct GrpcSinkConfig {
  static constexpr std::string_view kind_tag = "grpc";
  static constexpr std::string_view kind_aliases[] = {"forwarder_grpc"};
  static constexpr ShipperType shipper_type = ShipperType::Grpc;

  std::string identifier = "grpc";  // read, never written
  std::optional<std::vector<std::string>> inputs = std::vector<std::string>{"*"};
  std::string url = "http://localhost:50051";  // required when read
  std::optional<GrpcClientTlsConfig> tls;
  std::optional<uint64_t> connect_timeout_secs;
  std::optional<uint64_t> request_timeout_secs;
  std::optional<uint64_t> tcp_keepalive_secs;
  std::optional<bool> tcp_nodelay;
  std::optional<uint64_t> http2_keep_alive_interval_secs;
  std::optional<uint64_t> http2_keep_alive_timeout_secs;
  std::optional<bool> http2_keep_alive_while_idle;
  std::optional<uint32_t> initial_stream_window_size;      // bytes
  std::optional<uint32_t> initial_connection_window_size;  // bytes
  std::optional<bool> http2_adaptive_window;
  std::optional<uint32_t> concurrency_limit;
  std::optional<uint32_t> max_concurrent_requests;  // absent: one call at a time
  std::optional<uint64_t> buffer_size;
  std::optional<std::string> user_agent;
  std::optional<GrpcMessageLimits> message_limits;
  std::optional<bool> use_streaming = true;  // no value is kept (and written as null)
  std::optional<ProxyConnectionConfig> proxy;
  std::map<std::string, std::string> headers;  // values masked in debug text
  RateLimitConfig rate_limit;                  // flattened: its keys stand among this record's
  std::optional<GrpcClientReflectionConfig> reflection;
  std::optional<GrpcProtoConfig> proto;  // a hook the shipper may ignore

  // The record's default (also the starter configuration's gRPC sink).
  static GrpcSinkConfig defaults() { return GrpcSinkConfig{}; }

  // The values to hand to the client channel and the call deadlines. A file
  // may say 0, which no timer, keep-alive, window or limit can work with.
  // Absent stays absent (the client's default). Durations of 0 seconds are
  // raised to kMinTimeoutSecs; a count or buffer size of 0 to 1; a window
  // of 0 stays the client's default (nullopt).
  static constexpr uint64_t kMinTimeoutSecs = 1;
  std::optional<uint64_t> effective_connect_timeout_secs() const;
  std::optional<uint64_t> effective_request_timeout_secs() const;
  std::optional<uint64_t> effective_tcp_keepalive_secs() const;
  std::optional<uint64_t> effective_http2_keep_alive_interval_secs() const;
  std::optional<uint64_t> effective_http2_keep_alive_timeout_secs() const;
  std::optional<uint32_t> effective_initial_stream_window_size() const;
  std::optional<uint32_t> effective_initial_connection_window_size() const;
  std::optional<uint32_t> effective_concurrency_limit() const;
  std::optional<uint64_t> effective_buffer_size() const;
  // Calls in flight per batch: absent or 0 gives 1.
  uint32_t effective_max_concurrent_requests() const;
  // Absent (no value) streams, like a missing key.
  bool streaming() const { return use_streaming.value_or(true); }

  bool operator==(const GrpcSinkConfig&) const = default;
  static const serde::Record<GrpcSinkConfig>& record();
};

}  // namespace qf::config
