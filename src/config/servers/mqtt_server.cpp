#include "config/servers/mqtt_server.hpp"

#include "config/serde/record.hpp"

namespace qf::config {

const serde::Record<MqttServerConfig>& MqttServerConfig::record() {
  static const auto r = serde::Record<MqttServerConfig>("MqttServerConfig", "");
  return r;
}

}  // namespace qf::config
