#pragma once
// The optional `mqtt_server` section: the embedded MQTT broker, with its
// routing limits, its one listener, an optional console and the accepted
// credentials.

#include "config/sinks/mqtt_connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

std::string default_mqtt_server_name();               // "v4-1"
std::string default_mqtt_listen();                    // "0.0.0.0:1883"
std::string default_shared_subscriptions_strategy();  // "random"

// Segment sizing of one topic filter. Every key is required.
struct CustomSegmentConfig {
  std::string filter;
  uint64_t max_segment_size = 0;   // bytes
  uint32_t max_segment_count = 0;  // narrower than RouterConfig's

  bool operator==(const CustomSegmentConfig&) const = default;
  static const serde::Record<CustomSegmentConfig>& record();
};

struct RouterConfig {
  uint64_t max_connections = 10000;
  uint64_t max_outgoing_packet_count = 200;  // queued per connection
  uint64_t max_segment_size = 104857600;     // bytes (100 MiB)
  uint64_t max_segment_count = 10;
  // Free text: kept and written back as read, never checked.
  std::string shared_subscriptions_strategy = default_shared_subscriptions_strategy();
  std::vector<std::string> initialized_filters;
  std::vector<CustomSegmentConfig> custom_segments;
  // Bytes of messages queued towards one subscriber (8 MiB). Last, so the
  // sequence form of the keys before it keeps its positions.
  uint64_t max_outgoing_bytes = 8388608;

  static RouterConfig defaults() { return RouterConfig{}; }

  // The limits to size the broker with. A file may say 0, which would give a
  // broker that admits no client, an outgoing queue that holds nothing or a
  // commit log without segments: these raise 0 to 1.
  uint64_t effective_max_connections() const;
  uint64_t effective_max_outgoing_packet_count() const;
  uint64_t effective_max_segment_size() const;
  uint64_t effective_max_segment_count() const;

  bool operator==(const RouterConfig&) const = default;
  static const serde::Record<RouterConfig>& record();
};

// The listener's TLS files. Read also under the names shown in the debug
// text (`ca_cert_path`, `cert_path`, `key_path`), always written as
// `capath`, `certpath`, `keypath`.
struct MqttServerTlsConfig {
  std::optional<std::string> capath;
  std::string certpath;  // required when read
  std::string keypath;   // required when read

  bool operator==(const MqttServerTlsConfig&) const = default;
  static const serde::Record<MqttServerTlsConfig>& record();
};

// Inside a `connections` mapping a missing `dynamic_filters` is false; a
// missing `connections` key gives the listener's defaults with true
// (ServerConfig::connections).
struct ConnectionSettings {
  uint16_t connection_timeout_ms = 60000;
  uint64_t max_payload_size = 104857600;  // bytes
  uint64_t max_inflight_count = 100;
  bool dynamic_filters = false;

  // A file may say 0: a connection timer of 0 would drop every client before
  // its CONNECT, an in-flight window of 0 would stall every QoS 1/2 publish.
  // These raise 0 to 1.
  uint16_t effective_connection_timeout_ms() const;
  uint64_t effective_max_inflight_count() const;

  bool operator==(const ConnectionSettings&) const = default;
  static const serde::Record<ConnectionSettings>& record();
};

struct ServerConfig {
  std::string name = default_mqtt_server_name();
  std::string listen = default_mqtt_listen();  // not checked here
  uint64_t next_connection_delay_ms = 1;       // 0: no pause between accepts
  std::optional<MqttServerTlsConfig> tls;
  ConnectionSettings connections{60000, 104857600, 100, true};

  static ServerConfig defaults() { return ServerConfig{}; }

  bool operator==(const ServerConfig&) const = default;
  static const serde::Record<ServerConfig>& record();
};

struct ConsoleConfig {
  std::string listen;  // required when read

  bool operator==(const ConsoleConfig&) const = default;
  static const serde::Record<ConsoleConfig>& record();
};

struct MqttServerConfig {
  RouterConfig router;
  ServerConfig server;
  std::optional<ConsoleConfig> console;
  // The logins the broker accepts: the user names and passwords of the Basic
  // entries; None entries are skipped.
  std::vector<MqttAuth> auth;

  // The section of the starter configuration; equal to what a reader gives
  // an empty mapping.
  static MqttServerConfig defaults() { return MqttServerConfig{}; }

  bool operator==(const MqttServerConfig&) const = default;
  static const serde::Record<MqttServerConfig>& record();
};

}  // namespace qf::config
