/*
 * Supplies the defaults, the usable limits and the serialization tables for the embedded MQTT
 * broker. MqttServerConfig::record() is the top table, with router, server, console and auth
 * beneath it; TLS and connection settings hang below the server endpoint, and custom segments
 * below the router. Each table is a static built on the first call of its record() and shared by
 * later callers. Limits that make no sense as 0 are read through effective_ accessors, which
 * return at least 1 and leave the stored member alone.
 */
#include "config/servers/mqtt_server.hpp"

#include "config/serde/family.hpp"
#include "config/serde/record.hpp"

#include <algorithm>

namespace qf::config {

// The `server` example in MqttServerConfig::record() shows the same name as literal text, so a
// change here does not reach the documentation by itself.
std::string default_mqtt_server_name() { return "v4-1"; }
// Port 1883 is the registered port for MQTT without TLS. An endpoint that sets `tls` does not get
// another port from this function; the address has to be configured.
std::string default_mqtt_listen() { return "0.0.0.0:1883"; }
// Has to be one of the spellings listed in the router's record text: sticky, roundrobin or random.
// That text also names "random" as the default and must follow a change made here.
std::string default_shared_subscriptions_strategy() { return "random"; }

// A configured 0 yields 1, so the broker can still take one client; 1000 stays 1000. The explicit
// uint64_t gives both arguments of std::max one type, which the int literal would otherwise
// prevent.
uint64_t RouterConfig::effective_max_connections() const { return std::max<uint64_t>(max_connections, 1); }
// Keeps room for at least one queued packet per connection. With a limit of 0 nothing could ever
// be queued for sending.
uint64_t RouterConfig::effective_max_outgoing_packet_count() const {
  return std::max<uint64_t>(max_outgoing_packet_count, 1);
}
// The two segment limits are raised separately, so 0 for both gives one segment of one byte: a
// valid bound, but far too small for real traffic.
uint64_t RouterConfig::effective_max_segment_size() const { return std::max<uint64_t>(max_segment_size, 1); }
uint64_t RouterConfig::effective_max_segment_count() const { return std::max<uint64_t>(max_segment_count, 1); }

// The uint16_t result lies between 1 and 65535, so the longest timeout this can express is about
// 65.5 seconds. A 0 becomes 1 millisecond and does not mean "no timeout".
uint16_t ConnectionSettings::effective_connection_timeout_ms() const {
  return std::max<uint16_t>(connection_timeout_ms, 1);
}
// A value of 1 still lets acknowledged messages through one after another, where 0 would leave no
// slot for the first.
uint64_t ConnectionSettings::effective_max_inflight_count() const {
  return std::max<uint64_t>(max_inflight_count, 1);
}

// Sizing for a single topic filter, used as the element of the router's `custom_segments` list.
// The example there, 209715200 bytes times 20 segments, allows 4194304000 bytes for one filter, so
// both numbers should be weighed together.
const serde::Record<CustomSegmentConfig>& CustomSegmentConfig::record() {
  using R = CustomSegmentConfig;
  // All three keys are marked no_default: an entry has to state its filter and both limits, and
  // does not inherit the router-wide sizes for a key it leaves out.
  static const auto r = serde::Record<R>("CustomSegmentConfig", "")
                            .field("filter", &R::filter, {.no_default = true, .doc = "Topic filter (e.g., \"/office/+/devices/status\")"})
                            .field("max_segment_size", &R::max_segment_size, {.no_default = true})
                            .field("max_segment_count", &R::max_segment_count, {.no_default = true});
  return r;
}

// The sizes and counts of the router itself name UsizeCodec, except max_outgoing_packet_count,
// which is left to the codec chosen for its member type. Keep that difference in mind when copying
// an entry for a new key.
const serde::Record<RouterConfig>& RouterConfig::record() {
  using R = RouterConfig;
  // Values called "default" in these texts are typed by hand and not taken from the members, so
  // they must be updated along with them. Byte figures use powers of 1024: 104857600 is 100 * 1024
  // * 1024, and 8388608 is 8 * 1024 * 1024.
  static const auto r =
      serde::Record<R>("RouterConfig",
                       "Router configuration for MQTT message routing and topic management\n"
                       "Controls how messages are distributed between connected clients and topic filters")
          .field<serde::UsizeCodec>("max_connections", &R::max_connections,
                                    {.doc = "Maximum number of concurrent MQTT client connections\n\n"
                                            "Higher values allow more clients but use more memory\n\n"
                                            "Example: 10000 (10K connections), 1000 (1K connections), "
                                            "100 (100 connections)"})
          .field("max_outgoing_packet_count", &R::max_outgoing_packet_count,
                 {.doc = "Maximum number of outgoing packets queued per connection\n\n"
                         "Controls message buffering for slow or unreliable connections\n\n"
                         "Example: 200 (default), 100 (low memory), 500 (high throughput)"})
          .field<serde::UsizeCodec>("max_segment_size", &R::max_segment_size,
                                    {.doc = "Maximum size of a single message segment in bytes\n\n"
                                            "Larger values improve throughput but use more memory\n\n"
                                            "Example: 104857600 (100MB), 52428800 (50MB), 209715200 (200MB)"})
          .field<serde::UsizeCodec>("max_segment_count", &R::max_segment_count,
                                    {.doc = "Maximum number of segments per topic filter\n\n"
                                            "Controls memory usage for topic routing\n\n"
                                            "Example: 10 (default), 5 (low memory), 20 (high throughput)"})
          .field("shared_subscriptions_strategy", &R::shared_subscriptions_strategy,
                 {.doc = "Strategy for shared subscriptions: sticky | roundrobin | random\n\n"
                         "Controls how messages are distributed among clients in shared subscription groups\n\n"
                         "Example: \"random\" (default), \"roundrobin\" (even distribution), \"sticky\" "
                         "(session affinity)"})
          .field("initialized_filters", &R::initialized_filters,
                 {.doc = "Topic filters to initialize on broker startup\n\n"
                         "Pre-creates routing structures for commonly used topics\n\n"
                         "Example: [\"sensors/+/temperature\", \"alerts/#\", \"status/+/+\"]"})
          .field("custom_segments", &R::custom_segments,
                 {.doc = "Custom segment sizing configuration per topic filter\n\n"
                         "Allows fine-tuning memory usage for specific topics\n\n"
                         "Example: [{ filter: \"sensors/#\", max_segment_size: 209715200, max_segment_count: 20 }]"})
          .field<serde::UsizeCodec>("max_outgoing_bytes", &R::max_outgoing_bytes,
                                    {.doc = "Maximum bytes of messages queued per connection\n\n"
                                            "A subscriber slower than its publishers holds them back once this "
                                            "much waits for it; one that stopped reading loses its QoS 0 "
                                            "messages beyond it\n\n"
                                            "Example: 8388608 (8 MiB, default), 1048576 (low memory), "
                                            "67108864 (long bursts)"});
  return r;
}

// The certificate and the private key are marked no_default, while the CA path may be left out. A
// `tls` mapping therefore needs at least those two entries.
const serde::Record<MqttServerTlsConfig>& MqttServerTlsConfig::record() {
  using R = MqttServerTlsConfig;
  // Each path has a short key and an alias with underscores, both leading to the same member:
  // `certpath` and `cert_path` fill certpath. The debug text uses the underscore spelling
  // whichever one the file had. Dropping an alias would break files that use it.
  static const auto r =
      serde::Record<R>("MqttServerTlsConfig", "")
          // The default (absent) lets a sequence leave the CA path out.
          .field("capath", &R::capath,
                 {.aliases = {"ca_cert_path"},
                  .doc = "CA certificate path (optional for self-signed chains)\n\n"
                         "YAML compatibility:\n"
                         "- supports `capath` (legacy/current docs)\n"
                         "- also accepts `ca_cert_path` (consistent naming with client TLS config)",
                  .debug_key = "ca_cert_path"})
          .field("certpath", &R::certpath,
                 {.aliases = {"cert_path"},
                  .no_default = true, .doc = "Server certificate (PEM)\n\n"
                         "YAML compatibility:\n"
                         "- supports `certpath` (legacy/current docs)\n"
                         "- also accepts `cert_path`",
                  .debug_key = "cert_path"})
          .field("keypath", &R::keypath,
                 {.aliases = {"key_path"},
                  .no_default = true, .doc = "Server private key (PEM)\n\n"
                         "YAML compatibility:\n"
                         "- supports `keypath` (legacy/current docs)\n"
                         "- also accepts `key_path`",
                  .debug_key = "key_path"});
  return r;
}

// None of these keys is marked no_default, so a mapping may give just some of them. Adding only
// `max_payload_size` under `connections` also switches dynamic filters off, because the flag is
// then missing from a mapping that is present.
const serde::Record<ConnectionSettings>& ConnectionSettings::record() {
  using R = ConnectionSettings;
  static const auto r = serde::Record<R>("ConnectionSettings", "")
                            .field("connection_timeout_ms", &R::connection_timeout_ms)
                            .field<serde::UsizeCodec>("max_payload_size", &R::max_payload_size)
                            .field<serde::UsizeCodec>("max_inflight_count", &R::max_inflight_count)
                            .field("dynamic_filters", &R::dynamic_filters);
  return r;
}

// Describes one endpoint. Without `tls` the endpoint has no TLS settings at all, which differs
// from an empty `tls` mapping, where the required certificate and key would be missing.
const serde::Record<ServerConfig>& ServerConfig::record() {
  using R = ServerConfig;
  static const auto r =
      serde::Record<R>("ServerConfig", "A server endpoint definition")
          .field("name", &R::name, {.doc = "Name of the server instance"})
          .field("listen", &R::listen, {.doc = "Listen address (e.g., 0.0.0.0:1883)"})
          .field("next_connection_delay_ms", &R::next_connection_delay_ms,
                 {.doc = "Delay in milliseconds between accepting connections"})
          .field("tls", &R::tls,
                 {.doc = "Optional TLS configuration"})
          // A missing `connections` key allows dynamic filters; a missing
          // flag inside a given `connections` mapping does not.
          .field("connections", &R::connections,
                 {.doc = "Connection-level settings"});
  return r;
}

// The console has no fallback address: `listen` is marked no_default, so a `console` section has
// to say where it listens. Leaving out the whole section is the way to run without a console.
const serde::Record<ConsoleConfig>& ConsoleConfig::record() {
  using R = ConsoleConfig;
  static const auto r = serde::Record<R>("ConsoleConfig", "").field("listen", &R::listen, {.no_default = true});
  return r;
}

// The nested sections keep their rules in their own tables, so a new router or endpoint key
// belongs in that struct's record() and not here.
const serde::Record<MqttServerConfig>& MqttServerConfig::record() {
  using R = MqttServerConfig;
  // The examples inside the texts are YAML held in string literals, where the leading spaces and
  // the \n marks carry the structure. Losing an indent when editing would show readers a different
  // nesting. Entries under `auth` form a list, and `type` in each one names the method, as with
  // `none` and `basic`.
  static const auto r =
      serde::Record<R>("MqttServerConfig",
                       "Configuration for the embedded MQTT broker (MQTT 3.1.1)\n"
                       "Enables the MEVO agent to act as an MQTT broker for other clients to connect to")
          .field("router", &R::router,
                 {.doc = "Router configuration for message routing and topic management\n\n"
                         "Controls how messages are distributed between connected clients\n\n"
                         "Example:\n"
                         "router:\n"
                         "  max_connections: 1000\n"
                         "  max_outgoing_packet_count: 200\n"
                         "  # ..."})
          .field("server", &R::server,
                 {.doc = "Server endpoint configuration for MQTT protocol listeners\n\n"
                         "Defines listening addresses, ports, and protocol options\n\n"
                         "Example:\n"
                         "server:\n"
                         "  name: \"v4-1\"\n"
                         "  listen: \"0.0.0.0:1883\"\n"
                         "  # ..."})
          .field("console", &R::console,
                 {.doc = "Optional debug console endpoint configuration\n\n"
                         "Provides a web-based interface for monitoring and debugging the broker\n\n"
                         "Example:\n"
                         "console:\n"
                         "  listen: \"127.0.0.1:8080\""})
          .field("auth", &R::auth,
                 {.doc = "Authentication methods for MQTT client connections\n\n"
                         "Defines which authentication methods are accepted by the broker\n\n"
                         "Example:\n"
                         "auth:\n"
                         "  - type: none\n\n"
                         "Example:\n"
                         "auth:\n"
                         "  - type: basic\n"
                         "    username: \"broker-user\"\n"
                         "    password: \"your-password\""});
  return r;
}

}  // namespace qf::config
