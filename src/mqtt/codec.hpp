#pragma once
// MQTT 3.1.1 encoding and incremental decoding, without I/O.
//
// Decoding works on the caller's buffer of received bytes: Decoder::next
// looks at its front and says how many bytes it used up and whether it
// found a packet, needs more bytes, met a packet over the size limit or met
// a protocol error. Nothing is copied: a decoded packet views the bytes, so
// the caller handles it before dropping `consumed` bytes. Nothing is
// allocated from a length read off the wire before it was checked against
// the limit, and nothing throws.
//
//   for (;;) {
//     auto d = decoder.next(buffered);
//     ... use d (views into buffered) ...
//     buffered.erase(0, d.consumed);
//     if (d.status == DecodeStatus::need_more) break;  // read, then again
//     if (d.status == DecodeStatus::error) { log d.error.text; close; }
//   }
//
// Encoding appends one packet to the caller's buffer. A packet that breaks
// a rule the decoder checks (a topic with a wildcard, QoS 1 without a
// packet id, a field over 65,535 bytes) is refused and the buffer is left
// as it was, so what we send is always what a strict peer accepts.

#include "mqtt/packet.hpp"
#include "runtime/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qf::mqtt {

// Which end of the connection decodes: a broker reads what clients send
// (CONNECT, SUBSCRIBE, ...), a client what brokers send (CONNACK, SUBACK,
// ...). PUBLISH and its acknowledgements travel both ways. A packet that
// has no business in that direction is a protocol error.
enum class Side : uint8_t { broker, client };

struct DecoderOptions {
  Side side = Side::broker;
  // The incoming limit: the largest remaining length (the bytes after the
  // fixed header) buffered as a packet; a longer one is reported as
  // oversized and skipped. At most kMaxRemainingLength.
  uint32_t max_payload_size = kMaxRemainingLength;
};

enum class DecodeStatus : uint8_t {
  need_more,  // the front of the buffer is not a whole packet yet
  packet,     // `packet` holds one
  oversized,  // `oversized` holds its head; the rest of it is skipped
  error,      // `error` says why; the stream cannot be read on
};

enum class DecodeErrorCode : uint8_t {
  malformed,  // any protocol violation: the connection is closed
  // A CONNECT of another protocol level (or "MQIsdp", MQTT 3.1): a broker
  // answers CONNACK 0x01 before it closes.
  unacceptable_protocol_version,
  // A CONNECT with an empty client id and no clean session: a broker
  // answers CONNACK 0x02 before it closes.
  identifier_rejected,
};

struct DecodeError {
  DecodeErrorCode code = DecodeErrorCode::malformed;
  std::string text;  // short, for a log line; peer texts through peer_text

  Error to_error() const { return Error(ErrorKind::invalid_input, text); }
};

// A packet whose remaining length is over the limit. For a PUBLISH the
// topic, QoS and packet id are read first (at most 65,539 bytes of its body
// are waited for), so that a client can log it and acknowledge it before
// the rest of it streams past. Any other type is skipped the same way if
// the caller reads on; a broker would rather close the connection.
struct OversizedPacket {
  PacketType type = PacketType::publish;
  uint32_t remaining_length = 0;
  // PUBLISH only:
  std::string_view topic;
  Qos qos = Qos::at_most_once;
  bool retain = false;
  bool dup = false;
  uint16_t packet_id = 0;
};

struct Decoded {
  DecodeStatus status = DecodeStatus::need_more;
  // Bytes to drop from the front of the buffer (also with need_more: the
  // skipped part of an oversized packet, once the packet is over).
  std::size_t consumed = 0;
  // With need_more: how many more bytes (after dropping `consumed`) are
  // needed at least before next() can say more. Bounded by the limit, so
  // it is safe to reserve.
  std::size_t wanted = 0;
  Packet packet;
  OversizedPacket oversized;
  DecodeError error;
};

class Decoder {
 public:
  explicit Decoder(DecoderOptions options = {}) : options_(options) {}

  // Reads the front of `input`, the bytes received and not yet consumed.
  // Returns the same error again once the stream has failed.
  Decoded next(std::string_view input);

  // While an oversized packet is being skipped: its bytes still to come.
  std::size_t skipping() const { return skip_left_; }
  bool failed() const { return failed_; }
  const DecoderOptions& options() const { return options_; }

 private:
  DecoderOptions options_;
  std::size_t skip_left_ = 0;
  bool failed_ = false;
  DecodeError last_error_;
};

// The fixed header alone: type, flag bits, remaining length and its own
// size (2 to 5 bytes).
struct FixedHeader {
  PacketType type = PacketType::connect;
  uint8_t flags = 0;
  uint32_t remaining_length = 0;
  uint8_t size = 0;
};

enum class VarintStatus : uint8_t { ok, need_more, malformed };

// Reads a remaining length (1 to 4 bytes; a fifth continuation is
// malformed). On ok sets `value` and `size`.
VarintStatus read_remaining_length(std::string_view in, uint32_t& value, uint8_t& size);
// Appends the 1 to 4 byte form of `value` (at most kMaxRemainingLength).
void append_remaining_length(std::string& out, uint32_t value);

// Decodes the body of one packet whose fixed header was read, checking
// every rule of its type; `body` is exactly remaining_length bytes.
Result<Packet> decode_body(const FixedHeader& header, std::string_view body, Side side);
// As above, with the error's code kept.
bool decode_body(const FixedHeader& header, std::string_view body, Side side, Packet& out, DecodeError& error);

// Appends the packet. On refusal `out` is unchanged and the error says why.
Result<void> encode(std::string& out, const Packet& packet);
Result<void> encode(std::string& out, const Connect& p);
Result<void> encode(std::string& out, const Connack& p);
Result<void> encode(std::string& out, const Publish& p);
Result<void> encode(std::string& out, const Puback& p);
Result<void> encode(std::string& out, const Pubrec& p);
Result<void> encode(std::string& out, const Pubrel& p);
Result<void> encode(std::string& out, const Pubcomp& p);
Result<void> encode(std::string& out, const Subscribe& p);
Result<void> encode(std::string& out, const Suback& p);
Result<void> encode(std::string& out, const Unsubscribe& p);
Result<void> encode(std::string& out, const Unsuback& p);
Result<void> encode(std::string& out, const Pingreq& p);
Result<void> encode(std::string& out, const Pingresp& p);
Result<void> encode(std::string& out, const Disconnect& p);

// A PUBLISH without its payload, which the caller writes right after it
// (a gathered write needs no copy of a large payload).
Result<void> encode_publish_head(std::string& out, const Publish& p);

// Bytes the PUBLISH takes on the wire (fixed header included), for a
// caller checking an outgoing limit before it encodes. 0 when it cannot be
// encoded at all (too long).
std::size_t publish_wire_size(const Publish& p);

}  // namespace qf::mqtt
