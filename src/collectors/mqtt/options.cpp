/*
 * Turns one MQTT source record into checked client settings. build_mqtt_options reads the broker
 * URL first and then lays the record over it: auth, proxy, last will, TLS and session options, so
 * a later assignment wins over an earlier one. mqtt_tls_options supplies the TLS part by reading
 * the PEM files, and the first failure ends the build with an error. Nothing is kept between calls
 * except the logger.
 */
#include "collectors/mqtt/options.hpp"

#include "config/file_io.hpp"
#include "mqtt/packet.hpp"
#include "mqtt/url.hpp"
#include "runtime/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace qf::collectors::mqtt {

namespace mq = ::qf::mqtt;

namespace {

constexpr std::string_view kTarget = "collectors::mqtt::collector";

log::Logger& tls_logger() {
  static log::Logger& l = log::get("collectors::mqtt::tls");
  return l;
}

// The read is bounded by kMaxTextFileBytes, and a failure gains the role and path of the file, so
// the error tells which of the configured files it concerns.
Result<std::string> read_pem(const std::string& path, std::string_view what) {
  auto bytes = config::read_file_bytes(path, config::kMaxTextFileBytes);
  if (!bytes) return std::move(bytes).error().context(fmt::format("Failed to read {} file: {}", what, path));
  return bytes;
}

// Casts by number, so the two enums must keep the same values for the same level.
mq::Qos qos_of(config::MqttQos q) { return static_cast<mq::Qos>(static_cast<uint8_t>(q)); }

// Bounded before the narrowing, not after: 4294967306 cast straight to 32 bits would come out as
// 10, a tiny limit instead of a huge one.
uint32_t packet_limit(uint64_t bytes) {
  return static_cast<uint32_t>(std::min<uint64_t>(bytes, mq::kMaxRemainingLength));
}

}  // namespace

Result<mq::TlsOptions> mqtt_tls_options(const config::MqttTlsConfig& tls) {
  if (tls.insecure)
    tls_logger().warn(
        "TLS insecure mode enabled - certificate verification is disabled. This is not recommended for production!");
  if (!tls.ca_cert_path)
    return Error(ErrorKind::invalid_input,
                 "CA certificate path is required. For self-signed certificates, provide the CA certificate that "
                 "signed the server certificate.");
  mq::TlsOptions out;
  auto ca = read_pem(*tls.ca_cert_path, "CA certificate");
  if (!ca)
    return std::move(ca).error().context(fmt::format("Failed to load CA certificate from: {}", *tls.ca_cert_path));
  out.ca_pem = std::move(*ca);
  // True when exactly one of the two paths is set. With neither, out.client stays as it was built
  // and no key is read.
  if (tls.client_cert_path.has_value() != tls.client_key_path.has_value())
    return Error(ErrorKind::invalid_input,
                 "Both client_cert_path and client_key_path must be provided for client authentication");
  if (tls.client_cert_path) {
    const auto& cert_path = *tls.client_cert_path;
    const auto& key_path = *tls.client_key_path;
    const std::string outer = fmt::format("Failed to load client certificate/key from: {} / {}", cert_path, key_path);
    auto cert = read_pem(cert_path, "client certificate");
    if (!cert) return std::move(cert).error().context(outer);
    auto key = read_pem(key_path, "client key");
    if (!key) return std::move(key).error().context(outer);
    out.client = mq::TlsIdentity{std::move(*cert), std::move(*key)};
  }
  return out;
}

Result<mq::MqttOptions> build_mqtt_options(const config::MqttSourceConfig& source, std::string_view device_id) {
  if (!source.broker) return Error(ErrorKind::invalid_input, "No broker URL found");
  const auto& broker = *source.broker;
  const std::string_view candidate = source.identifier.empty() ? device_id : std::string_view(source.identifier);
  auto read = mq::read_client_url(mq::ensure_client_id(broker.url, candidate), mq::UnknownOptions::ignore);
  if (!read) return std::move(read).error();
  // b refers into read, which must therefore stay alive to the end; its url is moved out below and
  // not used again.
  mq::ClientUrl& b = *read;

  mq::MqttOptions o;
  o.url = std::move(b.url);
  o.transport.host = b.host;
  o.transport.port = b.port;
  if (b.tls) o.transport.tls = mq::TlsOptions{};  // the platform's roots
  o.client_id = b.client_id;
  if (b.username) o.credentials = mq::MqttCredentials{*b.username, b.password};
  // Basic auth replaces the URL's user name and password as a pair; another kind of auth leaves
  // the URL's in place.
  if (const auto* basic = std::get_if<config::MqttAuth::Basic>(&broker.auth))
    o.credentials = mq::MqttCredentials{basic->username, basic->password};
  // The `http` URL of the proxy section; an "https" one is reached over TLS.
  if (broker.proxy) o.transport.proxy = broker.proxy->resolve(false);
  if (broker.lwt) o.will = mq::MqttWill{broker.lwt->topic, broker.lwt->payload, qos_of(broker.lwt->qos), broker.lwt->retain};
  if (broker.tls) {
    auto tls = mqtt_tls_options(*broker.tls);
    if (!tls) return std::move(tls).error();
    // Replaces the whole TLS value, so a tls block switches TLS on even when the URL did not ask
    // for it.
    o.transport.tls = std::move(*tls);
  }

  // The record's keep-alive and packet sizes win over the URL's, defaults
  // included; the other options only when the record sets them.
  o.keep_alive_seconds = mq::clamp_keep_alive(source.effective_keep_alive_seconds(), kTarget);
  o.max_incoming_packet_size = packet_limit(source.effective_max_incoming_packet_size());
  o.max_outgoing_packet_size = packet_limit(source.effective_max_outgoing_packet_size());
  o.clean_session = source.clean_session.value_or(b.clean_session.value_or(true));
  if (auto inflight = source.effective_inflight()) o.inflight = *inflight;
  else if (b.inflight) o.inflight = *b.inflight;
  // The record's throttle is preferred to the URL's. The bound keeps the signed cast from turning
  // a value above INT64_MAX into a negative wait.
  if (auto us = source.pending_throttle_micros ? source.pending_throttle_micros : b.pending_throttle_usecs)
    o.pending_throttle = std::chrono::microseconds(static_cast<int64_t>(std::min<uint64_t>(*us, INT64_MAX)));
  // `manual_acks` needs nothing: the source acknowledges every message
  // itself, once its events are in the channel.
  o.max_queued = source.effective_request_queue_capacity();
  // Capped at one day: 100000 seconds becomes 86400.
  o.transport.connect_timeout = std::chrono::seconds(
      static_cast<int64_t>(std::min<uint64_t>(source.effective_connection_timeout_seconds(), 24 * 3600)));
  for (const auto& t : source.topics) o.subscriptions.push_back(mq::TopicSubscription{t, qos_of(source.subscription_qos)});

  // Last, because the check has to see the URL's and the record's values already merged.
  if (auto checked = mq::check_mqtt_options(o); !checked) return std::move(checked).error();
  return o;
}

}  // namespace qf::collectors::mqtt
