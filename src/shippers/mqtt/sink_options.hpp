#pragma once
// The client settings of one MQTT sink: its url's broker and client
// options, its credentials, TLS and proxy, with the limits the shipper
// publishes under.

#include "config/sinks/mqtt_sink.hpp"
#include "mqtt/options.hpp"
#include "runtime/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qf::shippers::mqtt {

// Whatever the url says: keep-alive and the largest packet both ways.
inline constexpr uint16_t kKeepAliveSeconds = 30;
inline constexpr uint32_t kMaxPacketBytes = 100u << 20;

// The settings of the sink's connection. Reads the TLS files: call it from
// the blocking pool. Errors (kind invalid_input) name what is wrong:
// "Failed to parse MQTT URL: {}", "Failed to configure TLS: {}", a Basic
// login without a user name (it would connect anonymously), settings the
// protocol cannot carry.
Result<qf::mqtt::MqttOptions> sink_options(const config::MqttSinkConfig& sink, std::size_t request_capacity);

// For each sink (in order), the error of one that would share its broker
// and client id with an earlier one: two such connections take the broker's
// session from each other, again and again. Sinks whose url does not read,
// or with an empty client id (the broker assigns one), are never refused
// here.
std::vector<std::optional<Error>> shared_client_ids(const std::vector<config::MqttSinkConfig>& sinks);

}  // namespace qf::shippers::mqtt
