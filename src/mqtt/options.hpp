#pragma once
// The settings of one MQTT client connection, as the source and the sink
// fill them from their broker URL and their records. A plain value; the
// session and the reconnecting client take it by value.

#include "mqtt/packet.hpp"
#include "mqtt/transport.hpp"
#include "runtime/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::mqtt {

struct MqttCredentials {
  std::string username;
  std::string password;  // bytes; never logged

  bool operator==(const MqttCredentials&) const = default;
};

struct MqttWill {
  std::string topic;
  std::string payload;
  Qos qos = Qos::at_most_once;
  bool retain = false;

  bool operator==(const MqttWill&) const = default;
};

struct TopicSubscription {
  std::string filter;
  Qos qos = Qos::at_most_once;

  bool operator==(const TopicSubscription&) const = default;
};

// What becomes of QoS 1 and 2 messages still unacknowledged when the broker
// has no session for us on a new connection (clean session, or a broker
// that lost it): send them again, or fail their completions with
// `session_lost` so that the caller keeps them elsewhere.
enum class UnackedOnNewSession : uint8_t { resend, fail };

struct MqttOptions {
  // Host, port, TLS, proxy and the connect timeout, which also bounds the
  // wait for the CONNACK.
  TransportOptions transport;
  // The broker URL as configured, for log lines only (shown without its
  // user information); host:port when empty.
  std::string url;

  std::string client_id;
  bool clean_session = true;
  std::optional<MqttCredentials> credentials;
  std::optional<MqttWill> will;
  // 0 turns the keep-alive off. See clamp_keep_alive for larger settings.
  uint16_t keep_alive_seconds = 10;
  // How long a PINGRESP may take; 0: the keep-alive interval.
  std::chrono::milliseconds ping_timeout{0};

  // QoS 1 and 2 messages sent and not yet acknowledged; more wait.
  uint16_t inflight = 100;
  // Messages waiting to be sent beyond the in-flight ones; a publish past
  // it is refused (queue_full). 0: no limit.
  std::size_t max_queued = 0;
  // Incoming packets over this (remaining length) are skipped unbuffered.
  uint32_t max_incoming_packet_size = 100'000;
  // A publish whose packet would be larger is refused.
  uint32_t max_outgoing_packet_size = 100'000;
  // A pause between consecutive outgoing packets.
  std::chrono::microseconds pending_throttle{0};
  // Messages received and not yet taken by the caller; while it is full the
  // socket is not read.
  std::size_t incoming_capacity = 64;

  // Subscribed on every connection the broker has no session for.
  std::vector<TopicSubscription> subscriptions;
  UnackedOnNewSession unacked_on_new_session = UnackedOnNewSession::resend;

  // Back-off between connection attempts of the reconnecting client.
  std::chrono::milliseconds min_backoff{std::chrono::seconds(1)};
  std::chrono::milliseconds max_backoff{std::chrono::seconds(60)};
};

// The MQTT keep-alive is a 16-bit count of seconds: a larger setting is
// clamped to 65535 with a warning under `log_target`.
uint16_t clamp_keep_alive(uint64_t seconds, std::string_view log_target);

// Refuses settings the protocol cannot carry (kind invalid_input): an empty
// client id without a clean session, an in-flight limit of 0, a will or
// subscription topic that is not valid, a credential over 65,535 bytes, no
// broker host or port, a back-off range upside down.
Result<void> check_mqtt_options(const MqttOptions& options);

// "mqtt://host:port/..." without user information, or host:port.
std::string shown_broker(const MqttOptions& options);

}  // namespace qf::mqtt
