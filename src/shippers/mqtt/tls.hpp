#pragma once
// The TLS material of an MQTT sink, read from the files its `tls` block
// names. Reads files: call it from the blocking pool.

#include "config/sinks/mqtt_connection.hpp"
#include "mqtt/transport.hpp"
#include "runtime/error.hpp"

namespace qf::shippers::mqtt {

// The CA (required) and, when both paths are given, the client certificate
// and key, as PEM bytes for the transport. The broker is verified in every
// case: `insecure` is only warned about.
Result<qf::mqtt::TlsOptions> load_tls(const config::MqttTlsConfig& tls);

}  // namespace qf::shippers::mqtt
