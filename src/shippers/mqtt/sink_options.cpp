/*
 * Lays one MQTT sink's settings over what its url says and returns the options its client connects
 * with. The url is parsed first because the rest builds on it: basic auth in the configuration
 * wins over a login in the url, and a `tls` block wins over the url's scheme. The finished set
 * passes check_mqtt_options before it is returned, so a caller gets checked settings or an error.
 * A separate pass over the whole sink list finds those that would compete for one broker session.
 */
#include "shippers/mqtt/sink_options.hpp"

#include "http/client.hpp"
#include "mqtt/url.hpp"
#include "runtime/log.hpp"
#include "shippers/back_off.hpp"
#include "shippers/mqtt/tls.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <utility>

namespace qf::shippers::mqtt {

namespace {

constexpr std::string_view kTarget = "shippers::mqtt::shipper";

// Host and port only: urls that differ just in login or query options count as the same broker.
std::string broker_key(const qf::mqtt::ClientUrl& u) { return qf::mqtt::host_port(u.host, u.port); }

}  // namespace

Result<qf::mqtt::MqttOptions> sink_options(const config::MqttSinkConfig& sink, std::size_t request_capacity) {
  auto url = qf::mqtt::read_client_url(sink.url, qf::mqtt::UnknownOptions::refuse);
  if (!url) return Error::format(ErrorKind::invalid_input, "Failed to parse MQTT URL: {}", url.error().message());

  qf::mqtt::MqttOptions o;
  o.url = sink.url;
  o.transport.host = url->host;
  o.transport.port = url->port;
  o.client_id = url->client_id;
  // An option the url leaves out keeps the default of MqttOptions; absent is not the same as false
  // or zero.
  if (url->clean_session) o.clean_session = *url->clean_session;
  if (url->inflight) o.inflight = *url->inflight;
  if (url->pending_throttle_usecs) o.pending_throttle = std::chrono::microseconds(*url->pending_throttle_usecs);

  if (const auto* basic = std::get_if<config::MqttAuthBasic>(&sink.auth)) {
    // Sent without a user name, the login would go out anonymous.
    if (basic->username.empty())
      return Error(ErrorKind::invalid_input, "the MQTT sink's basic auth has an empty username");
    o.credentials = qf::mqtt::MqttCredentials{basic->username, basic->password};
  } else if (url->username) {
    o.credentials = qf::mqtt::MqttCredentials{*url->username, url->password};
  }

  o.keep_alive_seconds = kKeepAliveSeconds;
  o.max_incoming_packet_size = kMaxPacketBytes;
  o.max_outgoing_packet_size = kMaxPacketBytes;

  // The block turns TLS on even when the url's scheme is a plain one.
  if (sink.tls) {
    auto tls = load_tls(*sink.tls);
    if (!tls) return Error::format(ErrorKind::invalid_input, "Failed to configure TLS: {}", tls.error().full());
    o.transport.tls = std::move(*tls);
  } else if (url->tls) {
    o.transport.tls = qf::mqtt::TlsOptions{};  // the platform's roots
  }

  if (sink.proxy) {
    auto proxy = sink.proxy->resolve(false);
    // The first resolve that yields a proxy wins; when neither does, the connection goes without
    // one and that is not an error.
    if (!proxy) proxy = sink.proxy->resolve(true);
    if (proxy) {
      log::get(kTarget).info("Setting MQTT proxy for {}: {}:{}", sink.identifier, proxy->host, proxy->port);
      o.transport.proxy = std::move(*proxy);
    }
  }

  // Reconnection at the pace of the sink's own back-off, so a broker that
  // is back is found within seconds.
  o.min_backoff = BackOff::kFirstDelay;
  o.max_backoff = BackOff::kMostDelay;
  o.max_queued = request_capacity;
  // A broker that lost our session gets the unacknowledged again: at least
  // once, never lost.
  o.unacked_on_new_session = qf::mqtt::UnackedOnNewSession::resend;
  QF_TRY_VOID(qf::mqtt::check_mqtt_options(o));
  return o;
}

// emplace leaves an existing entry alone, so duplicates are reported against the first sink of
// their pair. With sinks 0, 1 and 2 on one broker and client id, out[1] and out[2] both name sink
// 0 and out[0] stays empty.
std::vector<std::optional<Error>> shared_client_ids(const std::vector<config::MqttSinkConfig>& sinks) {
  std::vector<std::optional<Error>> out(sinks.size());
  std::map<std::pair<std::string, std::string>, size_t> first;
  for (size_t i = 0; i < sinks.size(); ++i) {
    auto url = qf::mqtt::read_client_url(sinks[i].url, qf::mqtt::UnknownOptions::refuse);
    if (!url || url->client_id.empty()) continue;
    auto [it, fresh] = first.emplace(std::make_pair(broker_key(*url), url->client_id), i);
    if (fresh) continue;
    out[i] = Error::format(ErrorKind::invalid_input,
                           "the MQTT sinks {} and {} use the same broker {} and client id; each would take the "
                           "connection from the other",
                           sinks[it->second].identifier, sinks[i].identifier, broker_key(*url));
  }
  return out;
}

}  // namespace qf::shippers::mqtt
