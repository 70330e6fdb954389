#pragma once
// The client settings of one MQTT source, from its record: the broker URL
// with the client id carried in it, session and flow-control options, last
// will, credentials, proxy and TLS material. The protocol itself is the
// reconnecting client's (mqtt/client.hpp).

#include "config/sinks/mqtt_connection.hpp"
#include "config/sources/mqtt_source.hpp"
#include "mqtt/options.hpp"
#include "mqtt/transport.hpp"
#include "runtime/error.hpp"

#include <string_view>

namespace qf::collectors::mqtt {

// The TLS material of a `tls` block: the CA file (required) and the client
// pair, read as bytes and parsed at the handshake. Blocks on the file
// system: call it on the blocking pool.
Result<::qf::mqtt::TlsOptions> mqtt_tls_options(const config::MqttTlsConfig& tls);

// The settings of the source's connection, checked (an invalid topic filter,
// no clean session without a client id, ... are errors here, not at
// connect). `device_id` names the client when the source's identifier is
// empty. Reads the TLS files of the broker block: call it on the blocking
// pool.
Result<::qf::mqtt::MqttOptions> build_mqtt_options(const config::MqttSourceConfig& source, std::string_view device_id);

}  // namespace qf::collectors::mqtt
