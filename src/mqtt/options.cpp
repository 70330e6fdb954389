/*
 * Checks and presents the settings of an MQTT client connection before they are used. An oversized
 * keep-alive is corrected with a warning, whereas the other limits checked here lead to a refusal
 * with a text for the user. The functions share no state and leave the options unchanged.
 */
#include "mqtt/options.hpp"

#include "http/client.hpp"
#include "mqtt/topic.hpp"
#include "runtime/log.hpp"

#include <fmt/format.h>

namespace qf::mqtt {

// The comparison is made in 64 bits, before narrowing: a plain cast would turn 70000 into 4464.
uint16_t clamp_keep_alive(uint64_t seconds, std::string_view log_target) {
  constexpr uint64_t kMax = 65'535;
  if (seconds <= kMax) return static_cast<uint16_t>(seconds);
  log::get(log_target).warn("keep_alive_seconds {} is over the MQTT limit; using {}", seconds, kMax);
  return static_cast<uint16_t>(kMax);
}

// Stops at the first broken rule, so one error is reported even if several settings are wrong.
Result<void> check_mqtt_options(const MqttOptions& o) {
  auto refuse = [](std::string text) { return Error(ErrorKind::invalid_input, std::move(text)); };
  if (o.transport.host.empty() || o.transport.port == 0) return refuse("the MQTT broker has no host or port");
  if (o.client_id.empty() && !o.clean_session)
    return refuse("an MQTT client without a client id needs a clean session (clean_session true)");
  // MQTT strings carry a two-byte length, hence the same bound for the id, credentials and will
  // payload.
  if (o.client_id.size() > kMaxFieldLength) return refuse("the MQTT client id is longer than 65535 bytes");
  if (o.inflight == 0) return refuse("the MQTT in-flight limit must be at least 1");
  if (o.credentials) {
    if (o.credentials->username.size() > kMaxFieldLength || o.credentials->password.size() > kMaxFieldLength)
      return refuse("the MQTT user name or password is longer than 65535 bytes");
  }
  if (o.will) {
    // A will is published to a topic name, so it is checked as a name, while subscriptions are
    // checked as filters, where wildcards are allowed.
    if (auto problem = topic_name_problem(o.will->topic))
      return refuse(fmt::format("the MQTT will topic {} is not valid: {}", peer_text(o.will->topic), *problem));
    if (o.will->payload.size() > kMaxFieldLength) return refuse("the MQTT will payload is longer than 65535 bytes");
  }
  for (const auto& s : o.subscriptions) {
    if (auto problem = topic_filter_problem(s.filter))
      return refuse(fmt::format("the MQTT topic filter {} is not valid: {}", peer_text(s.filter), *problem));
  }
  // Equal bounds pass and give a constant back-off; a zero or negative minimum does not.
  if (o.min_backoff.count() <= 0 || o.max_backoff < o.min_backoff)
    return refuse("the MQTT reconnection back-off range is not valid");
  return ok();
}

std::string shown_broker(const MqttOptions& o) {
  if (o.url.empty()) return host_port(o.transport.host, o.transport.port);
  return http::shown_url(o.url);
}

}  // namespace qf::mqtt
