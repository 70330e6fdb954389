#pragma once
// The optional `mqtt_server` section: the embedded MQTT broker.

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct MqttServerConfig {
  bool operator==(const MqttServerConfig&) const = default;
  static const serde::Record<MqttServerConfig>& record();
};

}  // namespace qf::config
