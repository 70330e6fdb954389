#pragma once
// SNMP messages as they arrive on the wire (v1, v2c, v3) and the few that the
// agent sends itself: the answer to a v2c inform and the v3 engine discovery
// request. No I/O here; v3 security goes through a `Usm` (usm.hpp).
//
// Every malformed input is an error value naming a reason, so a listener can
// count drops per reason without writing message bytes (a community, a user
// name) into the log.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/error.hpp"

namespace qf::collectors::snmp {

class Usm;

// At most this many arcs in an object identifier, on the wire and in text.
inline constexpr std::size_t kMaxOidArcs = 128;

struct Oid {
  std::vector<std::uint32_t> arcs;

  // Dotted decimal ("1.3.6.1.2.1.1.3.0"); empty text for no arcs.
  std::string text() const;
  bool starts_with(const Oid& prefix) const;

  bool operator==(const Oid&) const = default;
  auto operator<=>(const Oid&) const = default;
};

// Dotted decimal, an optional leading '.', at least two arcs, the first 0..2
// (and the second below 40 unless the first is 2), each arc 32-bit, at most
// kMaxOidArcs arcs.
Result<Oid> parse_oid(std::string_view text);

enum class ValueKind : std::uint8_t {
  Boolean,
  Null,
  Integer,
  OctetString,
  ObjectIdentifier,
  Sequence,     // SEQUENCE or SET
  Constructed,  // any other constructed value
  IpAddress,
  Counter32,
  Unsigned32,  // Gauge32
  TimeTicks,
  Opaque,
  Counter64,
  EndOfMibView,
  NoSuchObject,
  NoSuchInstance,
  Other,  // a tag no SNMP version defines
};

struct Value {
  ValueKind kind = ValueKind::Null;
  bool boolean = false;      // Boolean
  std::int64_t integer = 0;  // Integer
  // Counter32, Unsigned32, TimeTicks, Counter64
  std::uint64_t unsigned_value = 0;
  // OctetString, Opaque, IpAddress (4 bytes); the raw content of Sequence,
  // Constructed and Other
  std::string bytes;
  Oid oid;                // ObjectIdentifier
  std::uint8_t tag = 0x05;  // the identifier octet as received

  static Value null() { return {}; }
  static Value integer_value(std::int64_t v);
  static Value octets(std::string v);
  static Value object_id(Oid v);
  static Value ip_address(std::array<std::uint8_t, 4> v);
  // Counter32, Unsigned32, TimeTicks or Counter64.
  static Value unsigned_of(ValueKind kind, std::uint64_t v);
  static Value exception(ValueKind kind);  // EndOfMibView, NoSuchObject, NoSuchInstance

  bool operator==(const Value&) const = default;
};

struct Varbind {
  Oid oid;
  Value value;
  bool operator==(const Varbind&) const = default;
};

enum class PduType : std::uint8_t {
  GetRequest,
  GetNextRequest,
  GetBulkRequest,
  Response,
  SetRequest,
  InformRequest,
  Trap,    // SNMPv2-Trap-PDU
  TrapV1,  // SNMPv1 Trap-PDU
  Report,
};

// "GetRequest", ..., "Trap", "TrapV1", "Report": the names events carry.
std::string_view pdu_type_name(PduType type);

// error-status values the agent acts on.
inline constexpr std::int32_t kErrorNoError = 0;
inline constexpr std::int32_t kErrorTooBig = 1;
inline constexpr std::int32_t kErrorNoSuchName = 2;

// The fields of an SNMPv1 Trap-PDU.
struct TrapV1Fields {
  Oid enterprise;
  std::array<std::uint8_t, 4> agent_address{};
  std::int32_t generic = 0;
  std::int32_t specific = 0;
  std::uint32_t timestamp = 0;  // TimeTicks

  std::string agent_text() const;  // "a.b.c.d"
  bool operator==(const TrapV1Fields&) const = default;
};

struct Pdu {
  PduType type = PduType::GetRequest;
  std::int32_t request_id = 0;
  // For GetBulkRequest these two hold non-repeaters and max-repetitions.
  std::int32_t error_status = 0;
  std::int32_t error_index = 0;
  std::vector<Varbind> varbinds;
  std::optional<TrapV1Fields> trap;  // TrapV1 only (it has no request id)

  bool operator==(const Pdu&) const = default;
};

enum class MessageVersion : std::uint8_t { V1, V2C, V3 };

// "V1", "V2C", "V3".
std::string_view message_version_name(MessageVersion version);

enum class SecurityLevel : std::uint8_t { NoAuthNoPriv, AuthNoPriv, AuthPriv };

std::string_view security_level_name(SecurityLevel level);

inline constexpr std::uint8_t kFlagAuth = 0x01;
inline constexpr std::uint8_t kFlagPriv = 0x02;
inline constexpr std::uint8_t kFlagReportable = 0x04;
inline constexpr std::int32_t kSecurityModelUsm = 3;

// The v3 header and USM security parameters of a message.
struct V3Header {
  std::int32_t msg_id = 0;
  std::int32_t max_size = 0;
  std::uint8_t flags = 0;
  std::int32_t security_model = kSecurityModelUsm;
  std::string engine_id;  // msgAuthoritativeEngineID
  std::uint32_t engine_boots = 0;
  std::uint32_t engine_time = 0;
  std::string user_name;
  std::string context_engine_id;
  std::string context_name;

  SecurityLevel level() const;
  bool reportable() const { return (flags & kFlagReportable) != 0; }
  bool operator==(const V3Header&) const = default;
};

// A decoded message. Holds the community in the clear: never log it (there
// is on purpose no debug text for it).
struct Message {
  MessageVersion version = MessageVersion::V2C;
  std::string community;       // v1 and v2c
  std::optional<V3Header> v3;  // v3
  Pdu pdu;
  // v3: true when the digest was checked against a configured user.
  bool authenticated = false;
};

// Why a datagram was not accepted. The names are short texts for counters and
// summary lines.
enum class DecodeFailure : std::uint8_t {
  malformed,                   // not BER as SNMP wants it, or past a bound
  unsupported_version,         // a version other than 1, 2c, 3
  unsupported_security_model,  // v3 with a model other than USM
  unknown_user,                // v3 with auth or priv from a user not configured
  unsupported_level,           // v3 asking more security than the user has keys for
  level_below_user,            // v3 with less security than the user is configured with
  wrong_digest,                // authentication failed
  not_in_time_window,          // engine boots/time outside the 150 s window (a replay)
  undecryptable,               // decryption failed or gave no scoped PDU
  no_security,                 // v3 with auth or priv and no USM given to decode with
  discovery,                   // v3 engine discovery probe (no engine id, no security): never an event
  wrong_community,             // v1/v2c with a community its source does not name
  not_v3,                      // v1/v2c to an SNMPv3 source
};

inline constexpr std::size_t kDecodeFailureCount = 13;

std::string_view decode_failure_name(DecodeFailure reason);

struct DecodeError {
  DecodeFailure reason = DecodeFailure::malformed;
  // What is wrong, without any byte of the message ("length past the end").
  std::string detail;

  // An invalid-input qf::Error reading "<reason>: <detail>".
  Error to_error() const;
};

// A value or the reason it could not be decoded.
template <typename T>
class [[nodiscard]] Decoded {
 public:
  Decoded(T value) : v_(std::in_place_index<0>, std::move(value)) {}        // NOLINT
  Decoded(DecodeError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const DecodeError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, DecodeError> v_;
};

// Decodes one datagram. v3 messages are checked (and decrypted) through
// `usm` (see Usm::process: users it does not know are refused at every
// level, discovery probes are refused); without one, auth or priv fail with
// no_security and noAuthNoPriv is taken unchecked. v1 and v2c need no USM.
Decoded<Message> decode_message(std::span<const std::uint8_t> bytes, Usm* usm);
Decoded<Message> decode_message(std::string_view bytes, Usm* usm);

// A plaintext ScopedPDU (what a v3 message carries, or what decrypting gives):
// sets context engine id, context name and the PDU.
Decoded<Pdu> decode_scoped_pdu(std::span<const std::uint8_t> bytes, V3Header& header);

// The Response a v2c inform is answered with: same community, request-id and
// varbinds, error-status 0.
std::string encode_v2c_response(std::string_view community, std::int32_t request_id,
                                std::span<const Varbind> varbinds);

// Any v1/v2c message (tests and tools: v2c traps, v1 traps, requests).
std::string encode_community_message(MessageVersion version, std::string_view community, const Pdu& pdu);

// The v3 engine discovery probe: noAuthNoPriv, reportable, empty engine id
// and user, a GetRequest without varbinds.
std::string encode_discovery_request(std::int32_t msg_id, std::int32_t request_id,
                                     std::int32_t max_size = 65507);

struct DiscoveryReport {
  std::string engine_id;
  std::uint32_t engine_boots = 0;
  std::uint32_t engine_time = 0;
};

// The Report answering encode_discovery_request(msg_id, ...): v3, a Report
// PDU, the same msgID and a non-empty engine id of 5..32 bytes.
Decoded<DiscoveryReport> decode_discovery_report(std::span<const std::uint8_t> bytes, std::int32_t msg_id);

}  // namespace qf::collectors::snmp
