/*
 * Describes the gRPC sink's configuration structs to the record framework and turns the numbers a
 * file may hold into values a client channel can work with. Each record() builds its table of
 * keys, member pointers and options on the first call and hands out the same object afterwards.
 * The structs keep what was read, zeros included; the effective_ methods compute the corrected
 * value on each call and change nothing. Code that sets up a channel therefore has to go through
 * those methods, while comparing and writing a configuration work on the raw members.
 */
#include "config/sinks/grpc_sink.hpp"

#include "config/serde/record.hpp"

#include <algorithm>

namespace qf::config {

namespace {

template <typename T>
std::optional<T> none() {
  return std::nullopt;
}
const auto no_text = none<std::string>;
const auto no_u64 = none<uint64_t>;
const auto no_u32 = none<uint32_t>;
const auto no_bool = none<bool>;

// Header values often carry credentials (API keys, bearer tokens).
void debug_headers(const std::map<std::string, std::string>& headers, std::string& out) {
  // Appends to out without clearing it, so the text can be built up inside a larger record. Two
  // headers a and b come out as a braced list in name order, the order of std::map, each name
  // followed by the mask; an empty map gives just the two braces.
  out += "{";
  bool first = true;
  // The binding has to name both halves of the pair, though only the name is printed; the cast to
  // void keeps the compiler from warning about the other one.
  for (const auto& [name, value] : headers) {
    (void)value;
    // The separator goes in front of each entry but the first, so no comma is left dangling before
    // the closing brace.
    if (!first) out += ", ";
    first = false;
    serde::debug_string(name, out);
    out += ": \"";
    // One constant stands in for each value, so the text gives away neither its content nor its
    // length, nor whether it was empty.
    out += serde::kSecretMask;
    out += "\"";
  }
  out += "}";
}

// A URL may carry a password in its user part.
void debug_url(const std::string& url, std::string& out) { serde::debug_string(mask_url_password(url), out); }

// Raises a present value to the floor and leaves an absent one absent, so that the client's own
// default still applies. With a floor of 1, 0 becomes 1, 30 stays 30 and nullopt stays nullopt.
// Both parameters take part in deducing T, so a caller that passes a plain literal such as 1 has
// to name T, or uint32_t and int would clash.
template <typename T>
std::optional<T> at_least(const std::optional<T>& v, T floor) {
  // Must come before the next line: reading through an empty optional is undefined.
  if (!v) return std::nullopt;
  return std::max(*v, floor);
}

// For settings where 0 has no useful neighbour to be raised to: 0 and absent both become nullopt,
// which tells the caller to leave the setting alone. Any other number passes unchanged, so 65535
// stays 65535 and even 1 is kept.
template <typename T>
std::optional<T> zero_as_unset(const std::optional<T>& v) {
  // The emptiness test stands first, and the short circuit keeps *v from being read when there is
  // no value.
  if (!v || *v == 0) return std::nullopt;
  return v;
}

}  // namespace

// No key here is marked no_default, so an empty `tls` block is a valid one and leaves the struct's
// own defaults in force, with certificate checking on.
const serde::Record<GrpcClientTlsConfig>& GrpcClientTlsConfig::record() {
  using R = GrpcClientTlsConfig;
  // Initialised once, on the first call, even if several threads arrive together; later calls
  // reuse it, and the returned reference stays good until static objects are destroyed at exit.
  // Plain auto makes r an object of its own. A reference in its place could be left pointing into
  // the temporary that starts the chain.
  static const auto r =
      serde::Record<R>("GrpcClientTlsConfig", "TLS settings for gRPC clients.")
          .field("ca_cert_path", &R::ca_cert_path,
                 {.doc = "CA certificate bundle (PEM) used to validate the server certificate.\n"
                         "Example: \"/etc/ssl/certs/ca.pem\""})
          .field("client_cert_path", &R::client_cert_path,
                 {.doc = "Client certificate (PEM) for mutual TLS; only needed when the server requires "
                         "client certificates.\n"
                         "Example: \"/etc/ssl/certs/client.pem\""})
          .field("client_key_path", &R::client_key_path,
                 {.doc = "Client private key (PEM) for mutual TLS; give it together with `client_cert_path`.\n"
                         "Example: \"/etc/ssl/private/client.key\""})
          .field("domain_name", &R::domain_name,
                 {.doc = "Domain name for TLS server name indication and certificate host name verification.\n"
                         "When not set, the host of `url` is used."})
          .field("insecure_skip_verify", &R::insecure_skip_verify,
                 {.doc = "Accept invalid server certificates. For development and testing only, never in "
                         "production."});
  return r;
}

// A configured 4194304 comes back as it is, while 0 comes back as nullopt. A caller should set the
// channel's limit only when there is a value.
std::optional<uint64_t> GrpcMessageLimits::effective_max_decoding_message_size() const {
  return zero_as_unset(max_decoding_message_size);
}
std::optional<uint64_t> GrpcMessageLimits::effective_max_encoding_message_size() const {
  return zero_as_unset(max_encoding_message_size);
}

// The fields are bound to the raw members, so a 0 from a file is stored and compared as 0; it
// turns into "no limit given" only in the two effective_ methods.
const serde::Record<GrpcMessageLimits>& GrpcMessageLimits::record() {
  using R = GrpcMessageLimits;
  static const auto r =
      serde::Record<R>("GrpcMessageLimits",
                       "Message size limits for gRPC client (decoding responses and encoding requests).")
          .field("max_decoding_message_size", &R::max_decoding_message_size,
                 {.doc = "Maximum size in bytes for decoding response messages."})
          .field("max_encoding_message_size", &R::max_encoding_message_size,
                 {.doc = "Maximum size in bytes for encoding request messages."});
  return r;
}

// Borrows the floor of GrpcSinkConfig, so raising kMinTimeoutSecs there moves the reflection
// timeout along with the channel's timeouts. With the floor at 1, 0 gives 1 and 5 gives 5. The
// `enabled` flag is not looked at here: a caller has to test it separately.
std::optional<uint64_t> GrpcClientReflectionConfig::effective_timeout_secs() const {
  return at_least<uint64_t>(timeout_secs, GrpcSinkConfig::kMinTimeoutSecs);
}

const serde::Record<GrpcClientReflectionConfig>& GrpcClientReflectionConfig::record() {
  using R = GrpcClientReflectionConfig;
  static const auto r =
      serde::Record<R>("GrpcClientReflectionConfig", "Configuration for client-side gRPC reflection.")
          .field("enabled", &R::enabled,
                 {.doc = "Enable client-side reflection for this sink."})
          .field("timeout_secs", &R::timeout_secs,
                 {.doc = "Optional timeout (seconds) for reflection RPCs."});
  return r;
}

// `path` is the one key without a default. The `proto` block as a whole may be left out of the
// sink, but once it is written it has to name a path.
const serde::Record<GrpcProtoConfig>& GrpcProtoConfig::record() {
  using R = GrpcProtoConfig;
  static const auto r =
      serde::Record<R>("GrpcProtoConfig",
                       "Protobuf description of the target: the sink may point at a `.proto` file or a "
                       "pre-generated descriptor set that describes the target service.")
          .field("path", &R::path, {.no_default = true, .doc = "Path to the root `.proto` file or encoded descriptor set."})
          .field("include_paths", &R::include_paths,
                 {.doc = "Additional include paths to resolve imports."})
          .field("service", &R::service,
                 {.doc = "Optional fully-qualified service name (e.g. \"mypkg.LogService\")."})
          .field("method", &R::method,
                 {.doc = "Optional method name on the service (e.g. \"SendLog\")."});
  return r;
}

// The five durations from here on share one rule and one floor, and differ only in the member they
// read. Each result is in whole seconds; the caller does the conversion to the channel's own
// duration type.
std::optional<uint64_t> GrpcSinkConfig::effective_connect_timeout_secs() const {
  return at_least(connect_timeout_secs, kMinTimeoutSecs);
}
std::optional<uint64_t> GrpcSinkConfig::effective_request_timeout_secs() const {
  return at_least(request_timeout_secs, kMinTimeoutSecs);
}
std::optional<uint64_t> GrpcSinkConfig::effective_tcp_keepalive_secs() const {
  return at_least(tcp_keepalive_secs, kMinTimeoutSecs);
}
std::optional<uint64_t> GrpcSinkConfig::effective_http2_keep_alive_interval_secs() const {
  return at_least(http2_keep_alive_interval_secs, kMinTimeoutSecs);
}
std::optional<uint64_t> GrpcSinkConfig::effective_http2_keep_alive_timeout_secs() const {
  return at_least(http2_keep_alive_timeout_secs, kMinTimeoutSecs);
}
// Windows use the other rule: raising 0 to 1 would give a peer one byte of credit at a time and
// all but stall the stream, so 0 falls back to the client's default instead.
std::optional<uint32_t> GrpcSinkConfig::effective_initial_stream_window_size() const {
  return zero_as_unset(initial_stream_window_size);
}
std::optional<uint32_t> GrpcSinkConfig::effective_initial_connection_window_size() const {
  return zero_as_unset(initial_connection_window_size);
}
// A limit of 0 would let no call through, so the smallest useful value is one call at a time. The
// literal 1 is why T is spelled out here and for the buffer size.
std::optional<uint32_t> GrpcSinkConfig::effective_concurrency_limit() const {
  return at_least<uint32_t>(concurrency_limit, 1);
}
std::optional<uint64_t> GrpcSinkConfig::effective_buffer_size() const { return at_least<uint64_t>(buffer_size, 1); }
// Gives a plain number, not an optional, because the sender needs a count in any case. value_or
// covers the absent value and max covers a stored 0: nullopt gives 1, 0 gives 1, 8 gives 8. It
// does not look at concurrency_limit, so 16 here beside a limit of 4 still returns 16.
uint32_t GrpcSinkConfig::effective_max_concurrent_requests() const {
  return std::max<uint32_t>(max_concurrent_requests.value_or(1), 1);
}

// The quoted keys are what configuration files depend on, not the member names. A member can be
// renamed freely, but a renamed key needs its old spelling among the aliases, as `endpoint` is
// kept for `url` and `timeout_secs` for `request_timeout_secs`.
const serde::Record<GrpcSinkConfig>& GrpcSinkConfig::record() {
  using R = GrpcSinkConfig;
  // `url` is the only key of this table marked no_default; its starting value in the struct serves
  // configurations built in code. `url` and `headers` carry debug functions because both may hold
  // credentials, and a new field that can hold one needs the same care. The rate limit's keys are
  // flattened among these, so a key added here must not share a name with one of them.
  static const auto r =
      serde::Record<R>("GrpcSinkConfig",
                       "gRPC sink configuration for calling outbound gRPC services.\n\n"
                       "Focuses on the connection, TLS and HTTP/2 tuning of the client channel.")
          .field("identifier", &R::identifier,
                 {.doc = "Unique identifier for this gRPC sink instance, used for internal routing and "
                         "management.",
                  .skip_write = true})
          .field("inputs", &R::inputs,
                 {.aliases = {"includes"},
                  .doc = "Identifiers of the sources and transforms whose events this sink consumes; \"*\" "
                         "means all sources."})
          .field("url", &R::url,
                 {.aliases = {"endpoint"},
                  .no_default = true, .doc = "Target endpoint URL: a full URL with scheme, host and port, such as "
                         "\"http://localhost:50051\".",
                  .debug = debug_url})
          .field("tls", &R::tls,
                 {.doc = "Client TLS settings, attached to the endpoint when given."})
          .field("connect_timeout_secs", &R::connect_timeout_secs,
                 {.doc = "TCP connect timeout in seconds (endpoint connect_timeout)."})
          .field("request_timeout_secs", &R::request_timeout_secs,
                 {.aliases = {"timeout_secs"},
                  .doc = "Timeout of each gRPC call in seconds (endpoint timeout); distinct from the connect "
                         "timeout and from the HTTP/2 keep-alive timeout."})
          .field("tcp_keepalive_secs", &R::tcp_keepalive_secs,
                 {.doc = "TCP keep-alive time in seconds (endpoint tcp_keepalive)."})
          .field("tcp_nodelay", &R::tcp_nodelay,
                 {.doc = "Whether TCP_NODELAY is set on the connection (endpoint tcp_nodelay)."})
          .field("http2_keep_alive_interval_secs", &R::http2_keep_alive_interval_secs,
                 {.doc = "HTTP/2 keep-alive interval in seconds (endpoint http2_keep_alive_interval)."})
          .field("http2_keep_alive_timeout_secs", &R::http2_keep_alive_timeout_secs,
                 {.doc = "HTTP/2 keep-alive timeout in seconds (endpoint keep_alive_timeout)."})
          .field("http2_keep_alive_while_idle", &R::http2_keep_alive_while_idle,
                 {.doc = "Whether HTTP/2 keep-alives are sent while the connection is idle (endpoint "
                         "keep_alive_while_idle)."})
          .field("initial_stream_window_size", &R::initial_stream_window_size,
                 {.doc = "Initial HTTP/2 stream window in bytes (endpoint initial_stream_window_size)."})
          .field("initial_connection_window_size", &R::initial_connection_window_size,
                 {.doc = "Initial HTTP/2 connection window in bytes (endpoint initial_connection_window_size)."})
          .field("http2_adaptive_window", &R::http2_adaptive_window,
                 {.doc = "Whether adaptive HTTP/2 flow control is on (endpoint http2_adaptive_window)."})
          .field("concurrency_limit", &R::concurrency_limit,
                 {.doc = "Concurrency limit of the client channel (endpoint concurrency_limit)."})
          .field("max_concurrent_requests", &R::max_concurrent_requests,
                 {.doc = "How many Publish or PublishStream calls may be in flight per batch; when not set, one "
                         "at a time. Keep it at most `concurrency_limit` when that is set."})
          .field("buffer_size", &R::buffer_size,
                 {.doc = "Size of the client channel's internal request buffer (endpoint buffer_size)."})
          .field("user_agent", &R::user_agent,
                 {.doc = "User-Agent header of outbound requests (endpoint user_agent)."})
          .field("message_limits", &R::message_limits,
                 {.doc = "Message size limits; when not set, the client's defaults."})
          .field("use_streaming", &R::use_streaming,
                 {.doc = "true (also when omitted): batches go out through the client-streaming call "
                         "PublishStream.\nfalse: each event is sent through the unary call Publish."})
          .field("proxy", &R::proxy,
                 {.doc = "HTTP proxy for reaching the endpoint; when not set, connections are direct."})
          .field("headers", &R::headers,
                 {.doc = "Headers added to every outbound call as gRPC metadata.",
                  .secret = true,
                  .debug = debug_headers})
          .flatten("rate_limit", &R::rate_limit)
          .field("reflection", &R::reflection,
                 {.doc = "Client-side reflection; when enabled the shipper may discover the services and methods "
                         "of the endpoint."})
          .field("proto", &R::proto,
                 {.doc = "Protobuf description of the target. The runtime may ignore this field."});
  return r;
}

}  // namespace qf::config
