/*
 * Supplies the MQTT source settings with their serialization tables, their starter entry and the
 * numbers a client is built with. The record() tables bind each key to a struct member, with its
 * options and, where needed, a codec; the source table covers the broker and network blocks as
 * members, and the broker table covers the last will in the same way. An option missing from the
 * input stays an empty optional, and the effective_* accessors compute a usable value on each call
 * without storing it, so a configuration that is written back or compared still holds what was
 * read.
 */
#include "config/sources/mqtt_source.hpp"

#include "config/serde/enumeration.hpp"
#include "config/serde/family.hpp"
#include "config/serde/record.hpp"

#include <algorithm>

namespace qf::config {

// Initial value of MqttSourceBrokerConfig::url, so a default-built broker block points at an
// unencrypted broker on this host.
std::string default_broker_url() { return "mqtt://localhost:1883"; }

namespace {

using OptText = std::optional<std::string>;
using OptUsize = serde::OptionalCodec<uint64_t, serde::UsizeCodec>;

template <typename T>
auto none() {
  return [] { return std::optional<T>{}; };
}

constexpr const char* kSourceOverrideDoc =
    "Whether to replace existing index and sourcetype with values from the source\n\n"
    "When true, the index and sourcetype set downstream are overridden with this source's values.\n\n"
    "When false, this source's values are used only where the downstream values are not set.\n\n"
    "Example: true (override), false (preserve downstream settings)";

}  // namespace

// The argument only selects the overload by its type; its value is ignored, so any MqttQos will
// do. The texts listed here are what configuration files depend on, so renaming one breaks files
// that already use it.
const serde::Enumeration<MqttQos>& serde_enumeration(MqttQos) {
  static const auto e = serde::Enumeration<MqttQos>("MqttQos", "QoS options for MQTT subscriptions")
                            .value(MqttQos::at_most_once, "at_most_once", {}, "AtMostOnce")
                            .value(MqttQos::at_least_once, "at_least_once", {}, "AtLeastOnce")
                            .value(MqttQos::exactly_once, "exactly_once", {}, "ExactlyOnce");
  return e;
}

// Differs from MqttSourceConfig{} in one member: the broker is engaged here and empty there. The
// two therefore compare unequal, and code that looks for an untouched starter entry has to compare
// with this result.
MqttSourceConfig MqttSourceConfig::defaults() {
  MqttSourceConfig c;
  // Without this assignment the starter entry would have no broker block for a user to edit.
  c.broker = MqttSourceBrokerConfig::defaults();
  return c;
}

// Absent gives 100, a configured 0 gives 1, and 5000 stays 5000. The floor is applied after the
// default, so it covers both paths.
uint64_t MqttSourceConfig::effective_request_queue_capacity() const {
  // The template argument is spelled out because the literal 1 is an int and std::max could not
  // deduce one common type.
  return std::max<uint64_t>(request_queue_capacity.value_or(kDefaultRequestQueueCapacity), 1);
}
// Absent gives 10, but a configured 0 comes back as 0. Adding the floor of 1 used by the
// neighbouring accessors would turn "keep-alive off" into a ping every second.
uint64_t MqttSourceConfig::effective_keep_alive_seconds() const {
  return keep_alive_seconds.value_or(kDefaultKeepAliveSeconds);
}
// Absent gives 100000 bytes. No lower bound is applied, so a configured 0 is returned as it is.
uint64_t MqttSourceConfig::effective_max_incoming_packet_size() const {
  return max_incoming_packet_size.value_or(kDefaultMaxPacketSize);
}
// Shares its default with the incoming limit, so changing kDefaultMaxPacketSize moves both; a
// configured value affects one direction only.
uint64_t MqttSourceConfig::effective_max_outgoing_packet_size() const {
  return max_outgoing_packet_size.value_or(kDefaultMaxPacketSize);
}
// Two levels can be absent: the network block and the timeout inside it. Both lead to 10 seconds,
// so a block that sets just nodelay still gets the default, while an explicit 0 becomes 1.
uint64_t MqttSourceConfig::effective_connection_timeout_seconds() const {
  // The block is tested before it is dereferenced, since reading through an empty optional is
  // undefined behaviour.
  std::optional<uint64_t> t = network ? network->connection_timeout_seconds : std::nullopt;
  return std::max<uint64_t>(t.value_or(kDefaultConnectionTimeoutSeconds), 1);
}
// The one accessor here that can return nothing: absent stays absent, so the caller must handle
// that case and leave the window unset. A configured 0 becomes 1, and 20 stays 20.
std::optional<uint16_t> MqttSourceConfig::effective_inflight() const {
  if (!inflight) return std::nullopt;
  return std::max<uint16_t>(*inflight, 1);
}

// Topic and payload are marked no_default, so a last will lacking either is rejected on reading
// instead of being registered with empty text. The qos and retain keys may be left out and then
// keep the member initializers, at_most_once and false.
const serde::Record<MqttLastWillConfig>& MqttLastWillConfig::record() {
  using R = MqttLastWillConfig;
  static const auto r = serde::Record<R>("MqttLastWillConfig", "Last Will and Testament configuration")
                            .field("topic", &R::topic, {.no_default = true, .doc = "Topic to publish the LWT message to"})
                            .field("payload", &R::payload, {.no_default = true, .doc = "Payload to send as LWT"})
                            .field("qos", &R::qos,
                                   {.doc = "QoS for the LWT message"})
                            .field("retain", &R::retain,
                                   {.doc = "Retain flag for the LWT message"});
  return r;
}

// Both members are optionals without a default of their own in this table; the 10-second timeout
// comes from effective_connection_timeout_seconds(), so a changed default belongs there.
const serde::Record<MqttNetworkConfig>& MqttNetworkConfig::record() {
  using R = MqttNetworkConfig;
  static const auto r =
      serde::Record<R>("MqttNetworkConfig", "Network options applied to the MQTT client's network settings")
          .field("connection_timeout_seconds", &R::connection_timeout_seconds,
                 {.doc = "TCP connect timeout in seconds (applies to initial connects and reconnects)"})
          .field("nodelay", &R::nodelay, {.doc = "TCP_NODELAY option"});
  return r;
}

// The url has its own debug function because a broker URL can embed a user name and password. The
// masking concerns debug text; it does not alter the stored member that the client connects with.
const serde::Record<MqttSourceBrokerConfig>& MqttSourceBrokerConfig::record() {
  using R = MqttSourceBrokerConfig;
  static const auto r =
      serde::Record<R>("MqttSourceBrokerConfig",
                       "MQTT broker configuration for source connections\n"
                       "Defines connection parameters for subscribing to MQTT topics")
          .field("url", &R::url,
                 {.doc = "MQTT broker URL for subscribing to topics\n\n"
                         "Both unencrypted (mqtt://) and encrypted (mqtts://) connections are supported.\n\n"
                         "Example: \"mqtt://localhost:1883\", \"mqtts://broker.example.com:8883\"",
                  .debug = debug_masked_url})
          .field("auth", &R::auth,
                 {.doc = "Authentication method for connecting to the MQTT broker\n\n"
                         "Supports no authentication, basic username/password, and mutual TLS (planned).\n\n"
                         "Example: {\"type\": \"none\"}, {\"type\": \"basic\", \"username\": \"user\", "
                         "\"password\": \"your-password\"}"})
          .field("proxy", &R::proxy,
                 {.doc = "Proxy configuration for connecting to the MQTT broker through a proxy\n\n"
                         "Optional: without it the connection is direct.\n\n"
                         "Example: {\"enable\": true, \"http\": \"http://proxy.example.com:8080\"}"})
          .field("lwt", &R::lwt,
                 {.doc = "Last Will and Testament (LWT) configuration\n\n"
                         "When set, broker will publish this message if the client disconnects unexpectedly"})
          .field("tls", &R::tls,
                 {.doc = "TLS/SSL configuration for secure MQTT connections\n\n"
                         "Required when mqtts:// URLs are used with self-signed certificates, or when\n"
                         "client certificates are needed.\n\n"
                         "Example: {\"ca_cert_path\": \"/etc/ssl/mqtt/ca-cert.pem\"}"});
  return r;
}

// The order of the field calls matters as well as the keys: an entry can also be given as a
// sequence, whose values are matched by position, so inserting a field in the middle shifts the
// ones after it. The identifier is accepted on reading but skipped on writing, because the map key
// replaces it.
const serde::Record<MqttSourceConfig>& MqttSourceConfig::record() {
  using R = MqttSourceConfig;
  // Three members use OptUsize, which reads them as optional usize values, while
  // keep_alive_seconds, also a uint64_t, uses the codec chosen from its type. Picking the codec is
  // a per-field decision that the member type alone does not show.
  static const auto r =
      serde::Record<R>("MqttSourceConfig",
                       "MQTT source configuration for subscribing to MQTT topics and collecting messages\n"
                       "Connects to MQTT brokers and subscribes to specified topics for data collection")
          .field("topics", &R::topics,
                 {.aliases = {"includes"},
                  .doc = "MQTT topics to subscribe to for data collection\n\n"
                         "Supports MQTT topic wildcards: + (single level), # (multi-level)\n\n"
                         "Example: [\"sensors/+/temperature\", \"devices/#\", \"alerts/critical\"]"})
          .field("index", &R::index,
                 {.doc = "Optional index name for categorizing collected MQTT data\n\n"
                         "Used by downstream systems for data organization and routing\n\n"
                         "Example: \"mqtt_data\", \"iot_sensors\""})
          .field("sourcetype", &R::sourcetype,
                 {.doc = "Optional sourcetype for MQTT data parsing and processing\n\n"
                         "Helps downstream systems understand the message format and structure\n\n"
                         "Example: \"mqtt_json\", \"iot_telemetry\""})
          .field("identifier", &R::identifier,
                 {.doc = "Unique identifier for this MQTT source instance\n\n"
                         "Used for internal routing and management",
                  .skip_write = true})
          // No default: a sequence must hold the broker (null for none).
          .field("broker", &R::broker,
                 {.no_default = true,
                  .doc = "MQTT broker configuration for connecting to the broker\n\n"
                         "If not provided, attempts to connect to a local broker\n\n"
                         "Example:\n"
                         "broker:\n"
                         "  url: \"mqtt://localhost:1883\"\n"
                         "  auth:\n"
                         "    type: none\n"
                         "  proxy: null"})
          .field("source_override", &R::source_override, {.doc = kSourceOverrideDoc})
          .field<OptUsize>("request_queue_capacity", &R::request_queue_capacity,
                           {.doc = "Optional request queue capacity for the MQTT client\n\n"
                                   "Controls the size of the MQTT client's internal message queue.\n"
                                   "Higher values improve throughput but use more memory.\n\n"
                                   "Example: 1000, 5000, or null for the client's default"})
          .field("keep_alive_seconds", &R::keep_alive_seconds,
                 {.doc = "Keep-alive interval (seconds) for the MQTT connection"})
          .field<OptUsize>("max_incoming_packet_size", &R::max_incoming_packet_size,
                           {.doc = "Maximum incoming MQTT packet size (bytes)"})
          .field<OptUsize>("max_outgoing_packet_size", &R::max_outgoing_packet_size,
                           {.doc = "Maximum outgoing MQTT packet size (bytes)"})
          .field("subscription_qos", &R::subscription_qos,
                 {.doc = "Subscription QoS level for topics"})
          .field("network", &R::network,
                 {.doc = "Network-level options for the MQTT connection"})
          .field("clean_session", &R::clean_session,
                 {.doc = "Clean session toggle (default true)"})
          .field("inflight", &R::inflight, {.doc = "Max number of in-flight QoS>0 messages"})
          .field("pending_throttle_micros", &R::pending_throttle_micros,
                 {.doc = "Throttle delay between consecutive outgoing packets in microseconds"})
          .field("manual_acks", &R::manual_acks,
                 {.doc = "Enable manual acknowledgements for incoming publishes"});
  return r;
}

}  // namespace qf::config
