#pragma once
// The `mqtt` sink kind: events published to an MQTT broker.

#include "config/common/proxy_connect.hpp"
#include "config/common/rate_limit.hpp"
#include "config/shipper_type.hpp"
#include "config/sinks/mqtt_connection.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct MqttSinkConfig {
  static constexpr std::string_view kind_tag = "mqtt";
  static constexpr std::string_view kind_aliases[] = {"forwarder_mqtt"};
  static constexpr ShipperType shipper_type = ShipperType::Mqtt;

  std::string identifier = "mqtt";  // read, never written
  // Required when read; kept verbatim, its query carries the client options.
  std::string url = "mqtt://localhost:1883?client_id=mevo-agent";
  std::optional<std::vector<std::string>> inputs = std::vector<std::string>{"*"};
  MqttAuth auth;  // required when read
  std::optional<ProxyConnectionConfig> proxy;
  std::optional<MqttTlsConfig> tls;
  RateLimitConfig rate_limit;  // flattened

  // The starter record: a local broker, no credentials.
  static MqttSinkConfig defaults() { return MqttSinkConfig{}; }

  bool operator==(const MqttSinkConfig&) const = default;
  static const serde::Record<MqttSinkConfig>& record();
};

}  // namespace qf::config
