/*
 * Ties the gRPC server settings to their configuration keys, supplies two built-in defaults and
 * derives the values that are fit for use. Each record() builds a static table on first use,
 * joining key names, struct members and documentation text; the tables for TLS, API keys and
 * reflection describe the nested members of GrpcServerConfig. The structs keep a 0 as it was read,
 * and code that builds the server is meant to take timers and limits through the effective_
 * accessors, which turn 0 into 1. Request checks go through accepts(), which reads the key list
 * and changes nothing.
 */
#include "config/servers/grpc_server.hpp"

#include "config/serde/record.hpp"
#include "runtime/constant_time.hpp"

#include <algorithm>

namespace qf::config {

// Port 50051 on all IPv4 interfaces. The header uses this as the initializer of listen_addr, so a
// new value here moves servers whose configuration leaves that key out.
std::string default_grpc_listen_addr() { return "0.0.0.0:50051"; }
// Lower case, as HTTP/2 field names and so gRPC metadata keys are on the wire. The record text for
// header_name repeats the value by hand, so the two have to change together.
std::string default_api_key_header() { return "x-api-key"; }

namespace {

using OptText = std::optional<std::string>;
using OptU64 = std::optional<uint64_t>;
using OptU32 = std::optional<uint32_t>;
using OptBool = std::optional<bool>;
using OptUsize = serde::OptionalCodec<uint64_t, serde::UsizeCodec>;

// Raises 0 to 1 and passes other values through: absent stays absent, 0 gives 1, 30 gives 30.
// Absent must not turn into 1, because it leaves the choice to the server, while 1 would be an
// explicit and very tight setting.
template <typename T>
std::optional<T> at_least_one(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  // The explicit T converts the int literal 1 to the value's own type; with deduction the two
  // arguments would differ in type and std::max would not compile. The callers use unsigned types,
  // so 0 is the one value that changes. std::max may return a reference to the temporary 1, which
  // is copied into the optional before that temporary ends.
  return std::max<T>(*v, 1);
}

// Every key of these records has a default; the optional ones are absent.
template <typename T>
auto none() {
  return [] { return std::optional<T>{}; };
}

// Joins a summary and a longer remark with one blank line between them, the layout the
// hand-written doc texts use. The summary is taken by value so that it can grow in place and be
// moved out on return; the remark is only read during the call, so a view is enough.
std::string tuning_doc(std::string first, std::string_view rest) {
  first += "\n\n";
  first += rest;
  return first;
}

}  // namespace

// Reports whether some non-empty entry of the list equals the presented text. A match does not end
// the loop, so the number of comparisons depends on the length of the list and not on where the
// match sits. With no entries the loop body never runs and the result is false.
bool GrpcServerAuthConfig::accepts(std::string_view presented) const {
  bool found = false;
  // Every key is looked at, whatever matched before.
  for (const auto& key : api_keys) {
    // The comparison stands left of && so that it also runs for an empty entry; swapped, the short
    // circuit would skip it. The empty() test keeps a blank list entry from matching a request
    // that presents an empty key. The flag is only ever set here, so a later mismatch cannot undo
    // an earlier match.
    if (runtime::constant_time_equal(key, presented) && !key.empty()) found = true;
  }
  return found;
}

// A configured 0 comes out as 1 second and 7200 stays 7200. Unset stays unset, which leaves the
// system's own keepalive setting in place.
std::optional<uint64_t> GrpcServerConfig::effective_tcp_keepalive_seconds() const {
  return at_least_one(tcp_keepalive_seconds);
}
std::optional<uint64_t> GrpcServerConfig::effective_http2_keep_alive_interval_secs() const {
  return at_least_one(http2_keep_alive_interval_secs);
}
// Raised on its own, without regard to the interval: 0 for both gives 1 and 1, while an interval
// of 10 with a timeout of 20 passes through unchanged.
std::optional<uint64_t> GrpcServerConfig::effective_http2_keep_alive_timeout_secs() const {
  return at_least_one(http2_keep_alive_timeout_secs);
}
// Only the age is raised, since a grace period of 0 has a meaning of its own. An age of 0 with a
// grace of 0 is therefore to be used as 1 and 0.
std::optional<uint64_t> GrpcServerConfig::effective_max_connection_age_secs() const {
  return at_least_one(max_connection_age_secs);
}
std::optional<uint64_t> GrpcServerConfig::effective_timeout_secs() const { return at_least_one(timeout_secs); }
// Uses the helper with uint32_t, so the field keeps its full upper range: 4294967295 comes back
// unchanged.
std::optional<uint32_t> GrpcServerConfig::effective_max_concurrent_streams() const {
  return at_least_one(max_concurrent_streams);
}
// A 0 would admit no request at all; raised to 1 it lets a connection work on one request at a
// time.
std::optional<uint32_t> GrpcServerConfig::effective_concurrency_limit_per_connection() const {
  return at_least_one(concurrency_limit_per_connection);
}

// Key strings and member pointers are independent of each other. Renaming a member leaves existing
// configuration files readable, while changing a key string breaks the files that use the old
// spelling.
const serde::Record<GrpcServerTlsConfig>& GrpcServerTlsConfig::record() {
  using R = GrpcServerTlsConfig;
  // A function-local static is initialized once even when several threads arrive together, and it
  // does not depend on the initialization order of other source files. Plain auto makes r an
  // object of its own, not a reference into the call chain, so the returned reference stays valid
  // until static destruction.
  static const auto r =
      serde::Record<R>("GrpcServerTlsConfig",
                       "TLS configuration for gRPC servers.\n\n"
                       "Designed to map cleanly onto the inputs needed to build the gRPC\n"
                       "server with TLS enabled.")
          .field("ca_cert_path", &R::ca_cert_path,
                 {.doc = "Path to CA certificate bundle file (PEM format) used to validate client certificates.\n\n"
                         "When not set, the system certificate roots are used.\n\n"
                         "Example: \"/etc/ssl/certs/ca-bundle.pem\""})
          .field("cert_path", &R::cert_path,
                 {.doc = "Path to server certificate file (PEM format).\n\n"
                         "Example: \"/etc/ssl/certs/server-cert.pem\""})
          .field("key_path", &R::key_path,
                 {.doc = "Path to server private key file (PEM format).\n\n"
                         "Example: \"/etc/ssl/private/server-key.pem\""})
          .field("require_client_cert", &R::require_client_cert,
                 {.doc = "Whether to require and validate client certificates (mTLS).\n\n"
                         "When true, the collector should configure the TLS stack to request\n"
                         "client certificates and verify them against the configured CA."})
          .field("insecure_skip_verify", &R::insecure_skip_verify,
                 {.doc = "Accept invalid certificates (NOT recommended in production).\n\n"
                         "This is primarily intended for development and testing."});
  return r;
}

// The key list is marked secret and brings its own debug writer; the header name needs neither.
// The options are designated initializers, which C++ accepts only in declaration order, so doc,
// secret and debug cannot be rearranged at will.
const serde::Record<GrpcServerAuthConfig>& GrpcServerAuthConfig::record() {
  using R = GrpcServerAuthConfig;
  static const auto r =
      serde::Record<R>("GrpcServerAuthConfig",
                       "Authentication configuration for gRPC servers.\n\n"
                       "Kept simple and transport-agnostic, so that the embedded gRPC server can\n"
                       "enforce a basic API-key based security model without leaking secrets\n"
                       "into logs or metrics.")
          .field("header_name", &R::header_name,
                 {.doc = "HTTP/metadata header name used to carry the API key.\n\n"
                         "Defaults to \"x-api-key\", which is commonly used for simple\n"
                         "API-key authentication schemes."})
          .field("api_keys", &R::api_keys,
                 {.doc = "Static list of API keys accepted by the server.\n\n"
                         "When empty, no API key is accepted: every request is refused\n"
                         "while this config is present.",
                  .secret = true,
                  .debug =
                      [](const std::vector<std::string>& keys, std::string& out) {
                        // Writes one quoted mask per key, separated by commas; an empty list gives
                        // a bare pair of brackets. The output tells how many keys are configured,
                        // but neither their text nor their length, as the mask is the same for
                        // each.
                        out += "[";
                        for (size_t i = 0; i < keys.size(); ++i) {
                          if (i) out += ", ";
                          out += "\"";
                          out += serde::kSecretMask;
                          out += "\"";
                        }
                        out += "]";
                      }});
  return r;
}

// Both flags start as false inside a given mapping. A file that sets only `enabled: true`
// therefore gets no health service, although leaving out the whole `reflection` key turns both on.
const serde::Record<GrpcServerReflectionConfig>& GrpcServerReflectionConfig::record() {
  using R = GrpcServerReflectionConfig;
  static const auto r =
      serde::Record<R>("GrpcServerReflectionConfig", "Configuration for server-side gRPC reflection.")
          .field("enabled", &R::enabled,
                 {.doc = "Enable server-side reflection.\n\n"
                         "When true, the embedded gRPC server should register the reflection\n"
                         "service so tools and clients can discover services and methods."})
          .field("include_health_service", &R::include_health_service,
                 {.doc = "Whether to expose a gRPC health checking service alongside reflection.\n\n"
                         "This can be used by load balancers or monitoring systems."});
  return r;
}

const serde::Record<GrpcServerConfig>& GrpcServerConfig::record() {
  using R = GrpcServerConfig;
  static constexpr const char* maps_to = "Maps to the matching setting of the gRPC server builder.";
  static constexpr const char* maps_to_when_set = "When set, maps to the matching setting of the gRPC server builder.";
  static constexpr const char* keep_alive =
      "When set, maps to the matching keep-alive setting of the gRPC server\nwhere the framework supports it.";
  // No lower bound is set for the timers and limits, so a 0 from the file stays in the member. The
  // defaulted comparison sees these raw values: a timeout of 0 and one of 1 make two
  // configurations unequal although both have an effective timeout of 1. The two message sizes
  // name OptUsize explicitly because their uint64_t members alone do not tell that they are usize
  // values.
  static const auto r =
      serde::Record<R>("GrpcServerConfig",
                       "gRPC server configuration for accepting incoming gRPC requests\n"
                       "with the embedded gRPC++ server.\n\n"
                       "This is the transport-focused configuration: its keys map one to one\n"
                       "onto the server builder's methods. Application-level service definitions\n"
                       "and routing are handled by the collector layer.")
          .field("listen_addr", &R::listen_addr,
                 {.doc = "Socket address to bind the gRPC server to.\n\n"
                         "Typical values:\n"
                         "- \"0.0.0.0:50051\" (all interfaces, IPv4)\n"
                         "- \"[::]:50051\" (all interfaces, IPv6)\n\n"
                         "Maps to the address the server is served on."})
          .field("tls", &R::tls,
                 {.doc = "TLS configuration for secure gRPC server connections.\n\n"
                         "When set, the server is built with TLS enabled."})
          .field("auth", &R::auth,
                 {.doc = "Optional authentication configuration for incoming gRPC requests.\n\n"
                         "Supports simple API-key authentication via a configured metadata/HTTP\n"
                         "header. When not set, the server does not enforce API-key authentication\n"
                         "and relies solely on TLS or network-layer controls."})
          .field("tcp_nodelay", &R::tcp_nodelay,
                 {.doc = "Whether to enable TCP_NODELAY on the listening socket.\n\n"
                         "When set, it is passed through to the underlying listener, matching\n"
                         "the behaviour of the other servers."})
          .field("tcp_keepalive_seconds", &R::tcp_keepalive_seconds,
                 {.doc = "TCP keepalive time in seconds.\n\n"
                         "Maps conceptually to the keepalive configuration on the underlying\n"
                         "TCP listener. When unset, system defaults are used."})
          .field("http2_keep_alive_interval_secs", &R::http2_keep_alive_interval_secs,
                 {.doc = tuning_doc("HTTP/2 keep-alive interval in seconds.", keep_alive)})
          .field("http2_keep_alive_timeout_secs", &R::http2_keep_alive_timeout_secs,
                 {.doc = tuning_doc("HTTP/2 keep-alive timeout in seconds.", keep_alive)})
          .field("http2_keep_alive_while_idle", &R::http2_keep_alive_while_idle,
                 {.doc = tuning_doc("Whether to send HTTP/2 keep-alives even when there are no active streams.",
                                    maps_to)})
          .field("initial_stream_window_size", &R::initial_stream_window_size,
                 {.doc = tuning_doc("Initial HTTP/2 stream window size in bytes.", maps_to)})
          .field("initial_connection_window_size", &R::initial_connection_window_size,
                 {.doc = tuning_doc("Initial HTTP/2 connection window size in bytes.", maps_to)})
          .field("max_concurrent_streams", &R::max_concurrent_streams,
                 {.doc = tuning_doc("Maximum number of concurrent HTTP/2 streams per connection.", maps_to)})
          .field("max_frame_size", &R::max_frame_size,
                 {.doc = tuning_doc("Maximum HTTP/2 frame size in bytes.", maps_to)})
          .field("http2_adaptive_window", &R::http2_adaptive_window,
                 {.doc = tuning_doc("Whether to enable HTTP/2 adaptive flow control.", maps_to)})
          .field("concurrency_limit_per_connection", &R::concurrency_limit_per_connection,
                 {.doc = tuning_doc("Maximum number of concurrent requests per connection.", maps_to)})
          .field("max_connection_age_secs", &R::max_connection_age_secs,
                 {.doc = tuning_doc(
                      "Maximum connection age in seconds (connection will be closed after this duration).",
                      maps_to_when_set)})
          .field("max_connection_age_grace_secs", &R::max_connection_age_grace_secs,
                 {.doc = tuning_doc("Grace period in seconds for closing connections after max_connection_age.",
                                    maps_to_when_set)})
          .field<OptUsize>("max_decoding_message_size", &R::max_decoding_message_size,
                           {.doc = tuning_doc("Maximum size in bytes for decoding incoming gRPC messages.",
                                              "Applied to the gRPC service's setting of the same name.")})
          .field<OptUsize>("max_encoding_message_size", &R::max_encoding_message_size,
                           {.doc = tuning_doc("Maximum size in bytes for encoding outgoing gRPC messages.",
                                              "Applied to the gRPC service's setting of the same name.")})
          .field("timeout_secs", &R::timeout_secs,
                 {.doc = tuning_doc("Soft per-request timeout in seconds applied by the collector layer.",
                                    "Typically implemented by a timeout layer wrapping the gRPC services,\n"
                                    "not directly on the server builder.")})
          .field("extra", &R::extra,
                 {.doc = "Additional transport-level options for advanced tuning.\n\n"
                         "Keys and values can be interpreted by the collector implementation\n"
                         "to enable features not explicitly modeled above."})
          .field("reflection", &R::reflection,
                 {.doc = "Server-side reflection configuration.\n\n"
                         "When enabled, the embedded gRPC server should expose a reflection\n"
                         "service (and optionally a health service) for tooling and clients."});
  return r;
}

}  // namespace qf::config
