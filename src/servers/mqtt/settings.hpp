#pragma once
// What the embedded broker runs with: the `mqtt_server` section turned into
// its settings, and the bounds that keep one peer (or many) from growing
// the broker's memory without end. The bounds are the component's own, not
// configuration keys; tests inject smaller ones.

#include "config/servers/mqtt_server.hpp"
#include "net/ip_address.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::servers::mqtt {

struct BrokerLimits {
  // Before CONNECT: the only packet a peer may send, and how large it may be.
  std::size_t max_connect_packet = 64 * 1024;
  // The TLS handshake and CONNECT together must be done within this (or the
  // connection timeout, if shorter); a peer that says nothing is closed.
  std::chrono::milliseconds connect_window{5000};
  // Connections one address may hold (an IPv6 address counts by its /64),
  // whether it has logged in or not. 0: a tenth of max_connections, at
  // least 16 (or max_connections, if smaller).
  std::size_t max_connections_per_address = 0;
  // Subscriptions one client may hold; beyond, SUBACK 0x80.
  std::size_t max_subscriptions = 1000;
  // Bytes queued towards all subscribers together, beside each one's own
  // max_outgoing_bytes. 0: 512 MiB, or four queues' worth if more.
  std::size_t max_queued_bytes_total = 0;
  // Bytes of acknowledgements queued for a peer that does not read; its
  // reads pause beyond.
  std::size_t max_control_bytes = 256 * 1024;
  // A subscriber with a full queue that took nothing for this long has
  // stopped reading: a publisher waiting for it goes on, its QoS 0 copies
  // are dropped from then on (counted), and one owed a QoS 1 or 2 copy is
  // closed (at most the connection timeout).
  std::chrono::milliseconds stall_wait{3000};
  // A subscriber that stopped reading with its queue full is closed after
  // this long without taking anything (at least stall_wait); 0: the
  // connection timeout.
  std::chrono::milliseconds stuck_close{0};
  // A listen address that cannot be bound (taken, or not on this host yet)
  // is tried again after this, the wait doubling up to bind_retry_max.
  std::chrono::milliseconds bind_retry_initial{1000};
  std::chrono::milliseconds bind_retry_max{60000};
  // How long a refused login waits before CONNACK 4.
  std::chrono::milliseconds login_failure_delay{1000};
  // A refusal of the same peer (or client id) is logged once per interval.
  std::chrono::seconds log_interval{60};
  // Listener accept backlog is the shared helper's; this bounds reads.
  std::size_t read_chunk = 64 * 1024;
  // A packet larger than this is only read on once its whole size is
  // reserved from one budget that every connection shares: unfinished
  // packets cannot add up past it, however many connections send them.
  std::size_t unreserved_packet = 4 * 1024;
  // That budget. 0: 256 MiB, or one largest packet if more.
  std::size_t max_unfinished_bytes = 0;
  // A packet waits this long for room in the budget, then its connection is
  // closed; and one holding room must bring bytes within this.
  std::chrono::milliseconds unfinished_wait{5000};
};

// The user names and passwords of the Basic entries, and what anonymous
// clients may do.
struct AuthSettings {
  enum class Anonymous : uint8_t {
    loopback_only,  // no entry at all: only local clients without a login
    anywhere,       // only None entries: the operator opted in
    refused,        // Basic entries: a login is needed
  };
  Anonymous anonymous = Anonymous::loopback_only;
  // User name -> SHA-256 of the password: the clear text is not kept.
  std::map<std::string, std::array<uint8_t, 32>, std::less<>> logins;
};

struct BrokerSettings {
  // router
  std::size_t max_connections = 10000;
  // Packets a connection's writer takes from its queue for one write.
  std::size_t max_outgoing_packet_count = 200;
  // Bytes queued towards one subscriber (its packets' cost).
  std::size_t max_outgoing_bytes = 8 * 1024 * 1024;
  std::size_t max_segment_size = 104857600;
  std::size_t max_segment_count = 10;
  // Filters a client may subscribe to when dynamic filters are off.
  std::vector<std::string> initialized_filters;
  // listener
  std::string name = "v4-1";
  std::string listen = "0.0.0.0:1883";
  std::chrono::milliseconds next_connection_delay{1};
  std::optional<config::MqttServerTlsConfig> tls;
  std::chrono::milliseconds connection_timeout{60000};
  std::size_t max_payload_size = 104857600;
  std::size_t max_inflight_count = 100;
  bool dynamic_filters = true;
  AuthSettings auth;

  // Retained messages and offline queues share this many bytes.
  std::size_t stored_bytes_budget() const;
};

// The bounds above with their defaults resolved against the settings.
std::size_t connections_per_address(const BrokerSettings& s, const BrokerLimits& l);
std::size_t queued_bytes_total(const BrokerSettings& s, const BrokerLimits& l);
std::size_t unfinished_bytes_budget(const BrokerSettings& s, const BrokerLimits& l);

BrokerSettings build_broker_config(const config::MqttServerConfig& section);

// The client id the agent's own MQTT source and sink use by default.
inline constexpr std::string_view kAgentClientId = "mevo-agent";

enum class Admission : uint8_t {
  accepted,
  bad_login,       // CONNACK 4, after the delay
  not_authorized,  // CONNACK 5
};

// Whether a CONNECT from `peer` with these credentials is let in. The
// password check takes the same time for a known and an unknown user name.
Admission admit(const AuthSettings& auth, const net::IpAddress& peer, std::optional<std::string_view> username,
                std::optional<std::string_view> password);

// Loopback: 127.0.0.0/8 and ::1 (an IPv4-mapped address reads as IPv4).
bool is_loopback(const net::IpAddress& peer);

// Whether the listen host is a loopback address (then logins in the clear
// stay on the host).
bool listens_on_loopback(std::string_view listen);

}  // namespace qf::servers::mqtt
