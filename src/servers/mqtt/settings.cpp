/*
 * Turns the parsed MQTT section of the configuration into the broker's settings, derives byte and
 * connection bounds from them, and decides who may log in. build_broker_config runs first: it
 * copies and clamps the numbers, hashes the passwords and picks the anonymous mode that admit
 * later switches on. The bounds are computed on demand, a nonzero limit replacing the derived
 * default. Apart from one constant hash, nothing here keeps state between calls.
 */
#include "servers/mqtt/settings.hpp"

#include "mqtt/packet.hpp"
#include "net/listen_socket.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <limits>

namespace qf::servers::mqtt {

namespace mq = qf::mqtt;

namespace {

std::array<uint8_t, 32> sha256(std::string_view text) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// Saturates instead of wrapping where size_t is narrower than 64 bits, so a huge configured limit
// stays huge.
std::size_t to_size(uint64_t v) {
  return static_cast<std::size_t>(std::min<uint64_t>(v, std::numeric_limits<std::size_t>::max()));
}

}  // namespace

std::size_t BrokerSettings::stored_bytes_budget() const {
  // The zero test guards the division. A product that would overflow becomes the largest size, and
  // a zero count or size gives a budget of 0.
  if (max_segment_count != 0 && max_segment_size > std::numeric_limits<std::size_t>::max() / max_segment_count)
    return std::numeric_limits<std::size_t>::max();
  return max_segment_size * max_segment_count;
}

std::size_t connections_per_address(const BrokerSettings& s, const BrokerLimits& l) {
  if (l.max_connections_per_address) return l.max_connections_per_address;
  // A tenth of all connections, but at least 16 unless the total is lower: 1000 gives 100, 100
  // gives 16, 5 gives 5.
  return std::max(s.max_connections / 10, std::min<std::size_t>(s.max_connections, 16));
}

std::size_t queued_bytes_total(const BrokerSettings& s, const BrokerLimits& l) {
  if (l.max_queued_bytes_total) return l.max_queued_bytes_total;
  const std::size_t four = s.max_outgoing_bytes > std::numeric_limits<std::size_t>::max() / 4
                               ? std::numeric_limits<std::size_t>::max()
                               : s.max_outgoing_bytes * 4;
  // Four times max_outgoing_bytes with a floor of 512 MiB: 1 MiB gives 512 MiB, 200 MiB gives 800
  // MiB.
  return std::max<std::size_t>(512u << 20, four);
}

std::size_t unfinished_bytes_budget(const BrokerSettings& s, const BrokerLimits& l) {
  const std::size_t wanted = l.max_unfinished_bytes ? l.max_unfinished_bytes : std::size_t{256} << 20;
  // One largest packet (and its fixed header) always fits.
  const std::size_t largest = std::min<std::size_t>(s.max_payload_size, mq::kMaxRemainingLength) + 5;
  // May exceed the configured limit, since a smaller budget could never hold the largest packet.
  return std::max(wanted, largest);
}

BrokerSettings build_broker_config(const config::MqttServerConfig& section) {
  BrokerSettings s;
  const auto& r = section.router;
  s.max_connections = to_size(r.effective_max_connections());
  s.max_outgoing_packet_count = to_size(r.effective_max_outgoing_packet_count());
  s.max_outgoing_bytes = to_size(r.max_outgoing_bytes);
  s.max_segment_size = to_size(r.effective_max_segment_size());
  s.max_segment_count = to_size(r.effective_max_segment_count());
  s.initialized_filters = r.initialized_filters;
  const auto& l = section.server;
  s.name = l.name;
  s.listen = l.listen;
  s.next_connection_delay = std::chrono::milliseconds(std::min<uint64_t>(l.next_connection_delay_ms, 60'000));
  s.tls = l.tls;
  s.connection_timeout = std::chrono::milliseconds(l.connections.effective_connection_timeout_ms());
  s.max_payload_size = to_size(l.connections.max_payload_size);
  s.max_inflight_count = to_size(l.connections.effective_max_inflight_count());
  s.dynamic_filters = l.connections.dynamic_filters;
  bool any_entry = false;
  for (const auto& entry : section.auth) {
    any_entry = true;
    if (const auto* basic = std::get_if<config::MqttAuth::Basic>(&entry))
      s.auth.logins[basic->username] = sha256(basic->password);  // a later duplicate wins
  }
  // One basic login is enough to refuse anonymous clients, whatever other entries exist. Entries
  // without a basic login admit everyone, and no entries at all admit loopback peers only.
  if (!s.auth.logins.empty()) s.auth.anonymous = AuthSettings::Anonymous::refused;
  else if (any_entry) s.auth.anonymous = AuthSettings::Anonymous::anywhere;
  else s.auth.anonymous = AuthSettings::Anonymous::loopback_only;
  return s;
}

// IPv4 counts as loopback across 127.x.x.x, IPv6 only as ::1.
bool is_loopback(const net::IpAddress& peer) {
  const auto& b = peer.bytes();
  if (!peer.is_v6()) return b[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 1;
}

bool listens_on_loopback(std::string_view listen) {
  auto target = net::parse_listen_address(listen);
  if (!target) return false;
  // Names are not resolved: besides this exact one, only a literal loopback address counts.
  if (target->host == "localhost") return true;
  auto addr = net::IpAddress::parse(target->host);
  return addr && is_loopback(*addr);
}

// Credentials matter only in the refused mode; the other two decide without reading them.
Admission admit(const AuthSettings& auth, const net::IpAddress& peer, std::optional<std::string_view> username,
                std::optional<std::string_view> password) {
  switch (auth.anonymous) {
    case AuthSettings::Anonymous::anywhere:
      return Admission::accepted;
    case AuthSettings::Anonymous::loopback_only:
      return is_loopback(peer) ? Admission::accepted : Admission::not_authorized;
    case AuthSettings::Anonymous::refused:
      break;
  }
  if (!username) return Admission::not_authorized;
  // Both sides hashed, so the compare takes the same time whatever the
  // lengths; an unknown user is compared against a dummy all the same.
  static const std::array<uint8_t, 32> dummy = sha256("\x01unknown user\x01");
  const auto it = auth.logins.find(*username);
  const auto& expected = it != auth.logins.end() ? it->second : dummy;
  const auto given = sha256(password.value_or(std::string_view()));
  const bool same = CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
  // The lookup is tested again because a password equal to the dummy's text would match its hash
  // for an unknown user.
  return same && it != auth.logins.end() ? Admission::accepted : Admission::bad_login;
}

}  // namespace qf::servers::mqtt
