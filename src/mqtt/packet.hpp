#pragma once
// The fourteen MQTT 3.1.1 control packets as plain values.
//
// Texts and byte strings are views: a decoded packet points into the bytes
// the decoder was given and is valid until the caller drops them; a packet
// to encode points at whatever the caller holds. Whoever keeps a packet
// longer (a broker's retained message, a session's in-flight copy) copies
// what it needs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qf::mqtt {

enum class PacketType : uint8_t {
  connect = 1,
  connack = 2,
  publish = 3,
  puback = 4,
  pubrec = 5,
  pubrel = 6,
  pubcomp = 7,
  subscribe = 8,
  suback = 9,
  unsubscribe = 10,
  unsuback = 11,
  pingreq = 12,
  pingresp = 13,
  disconnect = 14,
};

// "CONNECT", "PUBLISH", ...
std::string_view packet_type_name(PacketType type);

enum class Qos : uint8_t { at_most_once = 0, at_least_once = 1, exactly_once = 2 };

// Largest remaining length the four-byte varint can carry.
inline constexpr uint32_t kMaxRemainingLength = 268'435'455;
// Largest text or binary field (two-byte length prefix).
inline constexpr std::size_t kMaxFieldLength = 65'535;

struct Will {
  std::string_view topic;    // a topic name
  std::string_view payload;  // bytes
  Qos qos = Qos::at_most_once;
  bool retain = false;

  bool operator==(const Will&) const = default;
};

// Always protocol "MQTT" level 4 on the wire.
struct Connect {
  std::string_view client_id;  // may be empty only with clean_session
  bool clean_session = true;
  uint16_t keep_alive = 0;  // seconds; 0 turns the keep-alive off
  std::optional<Will> will;
  std::optional<std::string_view> username;
  std::optional<std::string_view> password;  // bytes; only with a user name

  bool operator==(const Connect&) const = default;
};

enum class ConnectReturnCode : uint8_t {
  accepted = 0,
  unacceptable_protocol_version = 1,
  identifier_rejected = 2,
  server_unavailable = 3,
  bad_user_name_or_password = 4,
  not_authorized = 5,
};

struct Connack {
  bool session_present = false;  // only with `accepted`
  ConnectReturnCode return_code = ConnectReturnCode::accepted;

  bool operator==(const Connack&) const = default;
};

struct Publish {
  bool dup = false;  // only with QoS 1 and 2
  Qos qos = Qos::at_most_once;
  bool retain = false;
  std::string_view topic;  // a topic name: no wildcards, not empty
  uint16_t packet_id = 0;  // non-zero with QoS 1 and 2, absent (0) with QoS 0
  std::string_view payload;

  bool operator==(const Publish&) const = default;
};

// The four acknowledgements of the QoS 1 and 2 flows carry one packet id.
struct Puback {
  uint16_t packet_id = 0;
  bool operator==(const Puback&) const = default;
};
struct Pubrec {
  uint16_t packet_id = 0;
  bool operator==(const Pubrec&) const = default;
};
struct Pubrel {
  uint16_t packet_id = 0;
  bool operator==(const Pubrel&) const = default;
};
struct Pubcomp {
  uint16_t packet_id = 0;
  bool operator==(const Pubcomp&) const = default;
};

struct Subscription {
  std::string_view filter;  // a topic filter
  Qos qos = Qos::at_most_once;

  bool operator==(const Subscription&) const = default;
};

struct Subscribe {
  uint16_t packet_id = 0;
  std::vector<Subscription> subscriptions;  // at least one

  bool operator==(const Subscribe&) const = default;
};

// One return code per subscription of the SUBSCRIBE, in its order.
enum class SubackCode : uint8_t {
  granted_qos0 = 0x00,
  granted_qos1 = 0x01,
  granted_qos2 = 0x02,
  failure = 0x80,
};

struct Suback {
  uint16_t packet_id = 0;
  std::vector<SubackCode> return_codes;  // at least one

  bool operator==(const Suback&) const = default;
};

struct Unsubscribe {
  uint16_t packet_id = 0;
  std::vector<std::string_view> filters;  // at least one

  bool operator==(const Unsubscribe&) const = default;
};

struct Unsuback {
  uint16_t packet_id = 0;
  bool operator==(const Unsuback&) const = default;
};

struct Pingreq {
  bool operator==(const Pingreq&) const = default;
};
struct Pingresp {
  bool operator==(const Pingresp&) const = default;
};
struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};

// The alternatives are in the order of their type numbers, so the index
// is the type number less one.
using Packet = std::variant<Connect, Connack, Publish, Puback, Pubrec, Pubrel, Pubcomp, Subscribe, Suback,
                            Unsubscribe, Unsuback, Pingreq, Pingresp, Disconnect>;

inline PacketType packet_type(const Packet& p) { return static_cast<PacketType>(p.index() + 1); }

// One line for a debug log: the type and its fields, peer texts through
// peer_text, payload and password by size only ("PUBLISH topic="a/b"
// qos=1 retain=false dup=false pkid=7 payload=300 bytes").
std::string debug_text(const Packet& p);

// Text that came from a peer (a topic, a client id, a URL key), made fit
// for a log line or an error text: quoted and escaped as debug texts are,
// cut after `max_bytes` bytes (at a character boundary) with "..." and the
// full size added, and ill-formed UTF-8 shown as U+FFFD.
std::string peer_text(std::string_view text, std::size_t max_bytes = 64);

}  // namespace qf::mqtt
