#pragma once
// The `mqtt` source kind: subscribes to topic filters on an MQTT broker.
// Most client options are optional; the collector fills in its own values
// for those left absent (the effective_* accessors below).

#include "config/common/proxy_connect.hpp"
#include "config/sinks/mqtt_connection.hpp"
#include "config/sinks/sink_common.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::config::serde {
template <typename R>
class Record;
template <typename E>
class Enumeration;
}  // namespace qf::config::serde

namespace qf::config {

// "mqtt://localhost:1883"
std::string default_broker_url();

enum class MqttQos : uint8_t { at_most_once = 0, at_least_once = 1, exactly_once = 2 };

const serde::Enumeration<MqttQos>& serde_enumeration(MqttQos);

struct MqttLastWillConfig {
  std::string topic;    // required when read
  std::string payload;  // required when read
  MqttQos qos = MqttQos::at_most_once;
  bool retain = false;

  bool operator==(const MqttLastWillConfig&) const = default;
  static const serde::Record<MqttLastWillConfig>& record();
};

struct MqttNetworkConfig {
  std::optional<uint64_t> connection_timeout_seconds;
  std::optional<bool> nodelay;

  bool operator==(const MqttNetworkConfig&) const = default;
  static const serde::Record<MqttNetworkConfig>& record();
};

struct MqttSourceBrokerConfig {
  std::string url = default_broker_url();  // may carry credentials: masked in debug text
  MqttAuth auth;                           // None
  std::optional<ProxyConnectionConfig> proxy;
  std::optional<MqttLastWillConfig> lwt;
  std::optional<MqttTlsConfig> tls;

  static MqttSourceBrokerConfig defaults() { return MqttSourceBrokerConfig{}; }

  bool operator==(const MqttSourceBrokerConfig&) const = default;
  static const serde::Record<MqttSourceBrokerConfig>& record();
};

struct MqttSourceConfig {
  static constexpr std::string_view kind_tag = "mqtt";

  std::vector<std::string> topics;  // topic filters; also read as `includes`
  std::optional<std::string> index;
  std::optional<std::string> sourcetype;
  std::string identifier = default_mqtt_identifier();  // read, never written; the map key wins
  std::optional<MqttSourceBrokerConfig> broker;        // absent when read without one
  bool source_override = false;
  std::optional<uint64_t> request_queue_capacity;    // client requests (usize)
  std::optional<uint64_t> keep_alive_seconds;        //
  std::optional<uint64_t> max_incoming_packet_size;  // bytes (usize)
  std::optional<uint64_t> max_outgoing_packet_size;  // bytes (usize)
  MqttQos subscription_qos = MqttQos::at_most_once;
  std::optional<MqttNetworkConfig> network;
  std::optional<bool> clean_session;
  std::optional<uint16_t> inflight;
  std::optional<uint64_t> pending_throttle_micros;
  std::optional<bool> manual_acks;

  // The entry of the starter configuration: unlike a read entry it has a
  // broker block (the local broker, no credentials).
  static MqttSourceConfig defaults();

  // The collector's values for absent options.
  static constexpr uint64_t kDefaultRequestQueueCapacity = 100;
  static constexpr uint64_t kDefaultKeepAliveSeconds = 10;
  static constexpr uint64_t kDefaultMaxPacketSize = 100000;
  static constexpr uint64_t kDefaultConnectionTimeoutSeconds = 10;

  // The values to build the client with. A file may say 0 where the client
  // would get a request queue that holds nothing, a connect timeout that
  // fails every attempt at once, or an in-flight window the client refuses:
  // those are raised to 1. A keep-alive of 0 is kept: MQTT reads it as
  // "keep-alive off", and the client then arms no ping timer at all.
  uint64_t effective_request_queue_capacity() const;
  uint64_t effective_keep_alive_seconds() const;
  uint64_t effective_max_incoming_packet_size() const;
  uint64_t effective_max_outgoing_packet_size() const;
  // From `network`; kDefaultConnectionTimeoutSeconds without one.
  uint64_t effective_connection_timeout_seconds() const;
  std::optional<uint16_t> effective_inflight() const;

  bool operator==(const MqttSourceConfig&) const = default;
  static const serde::Record<MqttSourceConfig>& record();
};

}  // namespace qf::config
