/*
 * Turns MQTT 3.1.1 bytes into packet structs and back. Decoder::next works on a byte stream: it
 * checks the first byte, reads the remaining length, waits until the whole body is there and hands
 * it to decode_checked_body, which picks a reader per packet type. decode_body enters the same
 * checks for a packet that is already split off. Decoded text such as topics and client ids points
 * into the input, so that buffer must outlive the packet. The encoders finish their checks before
 * the first byte is appended, so a refused packet leaves the content of `out` as it was.
 */
#include "mqtt/codec.hpp"

#include "mqtt/topic.hpp"
#include "runtime/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qf::mqtt {

namespace {

// ---- rules shared by decoding and encoding ----

// What is wrong with a text field (UTF-8 string of the protocol), if
// anything.
std::optional<std::string_view> text_problem(std::string_view s) {
  if (s.size() > kMaxFieldLength) return std::string_view("is longer than 65535 bytes");
  // U+0000 is well-formed UTF-8, so the check below would let it through, but the protocol forbids
  // it in text.
  if (std::memchr(s.data(), 0, s.size()) != nullptr) return std::string_view("holds U+0000");
  if (!utf8::is_valid(s)) return std::string_view("is not well-formed UTF-8");
  return std::nullopt;
}

// Flag bits of the fixed header: PUBLISH carries its own, PUBREL,
// SUBSCRIBE and UNSUBSCRIBE must have 0b0010, every other type 0.
bool flags_ok(PacketType type, uint8_t flags) {
  switch (type) {
    // Its bits hold DUP, QoS and retain; decode_publish_head judges them.
    case PacketType::publish: return true;
    case PacketType::pubrel:
    case PacketType::subscribe:
    case PacketType::unsubscribe: return flags == 0b0010;
    default: return flags == 0;
  }
}

// `side` is the receiving end. PINGREQ is accepted with Side::broker and refused with
// Side::client; the publish family goes both ways.
bool travels_to(PacketType type, Side side) {
  switch (type) {
    case PacketType::publish:
    case PacketType::puback:
    case PacketType::pubrec:
    case PacketType::pubrel:
    case PacketType::pubcomp: return true;
    case PacketType::connect:
    case PacketType::subscribe:
    case PacketType::unsubscribe:
    case PacketType::pingreq:
    case PacketType::disconnect: return side == Side::broker;
    case PacketType::connack:
    case PacketType::suback:
    case PacketType::unsuback:
    case PacketType::pingresp: return side == Side::client;
  }
  return false;
}

// A Qos can hold a 3 through a cast, the one two-bit value the protocol reserves.
bool valid_qos(Qos q) { return static_cast<uint8_t>(q) <= 2; }

// 0 to 2 are the granted QoS, 0x80 is a refused subscription.
bool valid_suback_code(uint8_t c) { return c <= 2 || c == 0x80; }

// ---- decoding ----

struct Fail {
  // A Fail has meaning only after a decode function returned false; malformed is the usual case,
  // and the few other codes are set by name.
  DecodeErrorCode code = DecodeErrorCode::malformed;
  std::string text;
};

// A cursor over one packet body whose reads are checked against the end. u8 and u16 leave the
// position alone when they fail, but field() may already have taken its length bytes, so decoding
// ends at the first false. The views it gives out point into the body.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body)
      : p_(reinterpret_cast<const unsigned char*>(body.data())), end_(p_ + body.size()) {}

  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = *p_++;
    return true;
  }
  bool u16(uint16_t& v) {
    if (left() < 2) return false;
    // High byte first: 0x01 0x2C is 300.
    v = static_cast<uint16_t>((p_[0] << 8) | p_[1]);
    p_ += 2;
    return true;
  }
  // A two-byte length, then that many bytes.
  bool field(std::string_view& v) {
    uint16_t n = 0;
    // Compared after the two length bytes are taken, so left() counts only what can belong to the
    // field. A length of 0 gives an empty view and succeeds.
    if (!u16(n) || left() < n) return false;
    v = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  // For fields with no length of their own, which run to the end of the packet; the result may be
  // empty.
  std::string_view rest() {
    std::string_view v(reinterpret_cast<const char*>(p_), left());
    p_ = end_;
    return v;
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

std::string name_of(PacketType t) { return std::string(packet_type_name(t)); }

Fail malformed(PacketType t, std::string_view what) { return Fail{DecodeErrorCode::malformed, name_of(t) + ": " + std::string(what)}; }

// A text field read and checked; `what` names it in the error.
bool read_text(BodyReader& r, PacketType t, std::string_view what, std::string_view& v, Fail& fail) {
  if (!r.field(v)) {
    fail = malformed(t, fmt::format("{} runs past the end of the packet", what));
    return false;
  }
  if (auto p = text_problem(v)) {
    fail = malformed(t, fmt::format("{} {}", what, *p));
    return false;
  }
  return true;
}

// Zero is refused because the protocol reserves it: a packet that carries an id needs a non-zero
// one.
bool read_packet_id(BodyReader& r, PacketType t, uint16_t& id, Fail& fail) {
  if (!r.u16(id)) {
    fail = malformed(t, "packet id missing");
    return false;
  }
  if (id == 0) {
    fail = malformed(t, "packet id 0");
    return false;
  }
  return true;
}

// Reads the fields in wire order. `c` may be half filled when this returns false, so the caller
// must drop it.
bool decode_connect(BodyReader& r, Connect& c, Fail& fail) {
  constexpr PacketType t = PacketType::connect;
  std::string_view protocol;
  if (!r.field(protocol)) {
    fail = malformed(t, "protocol name missing");
    return false;
  }
  // Read before the name is judged, so a packet that ends after the name is malformed whatever the
  // name says.
  uint8_t level = 0;
  if (!r.u8(level)) {
    fail = malformed(t, "protocol level missing");
    return false;
  }
  if (protocol == "MQIsdp") {
    // MQTT 3.1: refused with a return code its clients understand.
    fail = Fail{DecodeErrorCode::unacceptable_protocol_version, "CONNECT: MQTT 3.1 (\"MQIsdp\") is not supported"};
    return false;
  }
  if (protocol != "MQTT") {
    fail = malformed(t, "protocol name " + peer_text(protocol, 16) + " refused");
    return false;
  }
  // 4 stands for MQTT 3.1.1. An MQTT 5 client sends 5 and gets the version error instead of a
  // malformed one, so the two cases can be answered differently.
  if (level != 4) {
    fail = Fail{DecodeErrorCode::unacceptable_protocol_version,
                fmt::format("CONNECT: protocol level {} is not supported (4 is)", level)};
    return false;
  }
  uint8_t flags = 0;
  if (!r.u8(flags) || !r.u16(c.keep_alive)) {
    fail = malformed(t, "variable header cut short");
    return false;
  }
  if (flags & 0x01) {
    fail = malformed(t, "reserved flag set");
    return false;
  }
  // Example: 0xCE is 1100 1110 in binary, which means user name, password, will and clean session,
  // with will QoS (0xCE >> 3) & 3 = 1 and no will retain.
  c.clean_session = (flags & 0x02) != 0;
  const bool will = (flags & 0x04) != 0;
  const uint8_t will_qos = (flags >> 3) & 0x03;
  const bool will_retain = (flags & 0x20) != 0;
  const bool has_password = (flags & 0x40) != 0;
  const bool has_username = (flags & 0x80) != 0;
  if (!will && (will_qos != 0 || will_retain)) {
    fail = malformed(t, "will QoS or retain set without a will");
    return false;
  }
  if (will_qos == 3) {
    fail = malformed(t, "will QoS 3");
    return false;
  }
  // MQTT 3.1.1 allows a user name alone, but not a password alone.
  if (has_password && !has_username) {
    fail = malformed(t, "password without a user name");
    return false;
  }
  // The payload fields carry no tags. Only the flags say which are present, and the order is
  // fixed: client id, will topic, will message, user name, password. Reading them in another order
  // would mix them up.
  if (!read_text(r, t, "client id", c.client_id, fail)) return false;
  if (will) {
    Will w;
    w.qos = static_cast<Qos>(will_qos);
    w.retain = will_retain;
    if (!read_text(r, t, "will topic", w.topic, fail)) return false;
    if (auto p = topic_name_problem(w.topic)) {
      fail = malformed(t, fmt::format("will {}", *p));
      return false;
    }
    // Binary data, so neither UTF-8 nor U+0000 is checked; the same holds for the password below.
    if (!r.field(w.payload)) {
      fail = malformed(t, "will message runs past the end of the packet");
      return false;
    }
    c.will = w;
  }
  if (has_username) {
    std::string_view u;
    if (!read_text(r, t, "user name", u, fail)) return false;
    c.username = u;
  }
  if (has_password) {
    std::string_view p;
    if (!r.field(p)) {
      fail = malformed(t, "password runs past the end of the packet");
      return false;
    }
    c.password = p;
  }
  // Left-over bytes mean that the flags and the payload disagree.
  if (r.left() != 0) {
    fail = malformed(t, "bytes after the payload");
    return false;
  }
  // Tested last, so identifier_rejected is reported only for a CONNECT that is well formed
  // otherwise. A broker cannot keep a session for a client that gives no name.
  if (c.client_id.empty() && !c.clean_session) {
    fail = Fail{DecodeErrorCode::identifier_rejected, "CONNECT: empty client id without a clean session"};
    return false;
  }
  return true;
}

bool decode_connack(BodyReader& r, Connack& c, Fail& fail) {
  constexpr PacketType t = PacketType::connack;
  uint8_t flags = 0, code = 0;
  // The exact size is tested first, so the two reads after it cannot fail.
  if (r.left() != 2 || !r.u8(flags) || !r.u8(code)) {
    fail = malformed(t, "remaining length is not 2");
    return false;
  }
  // Bit 0 is session present; the other seven are reserved.
  if (flags & 0xFE) {
    fail = malformed(t, "reserved acknowledge flags set");
    return false;
  }
  if (code > 5) {
    fail = malformed(t, fmt::format("return code {} unknown", code));
    return false;
  }
  c.session_present = (flags & 0x01) != 0;
  c.return_code = static_cast<ConnectReturnCode>(code);
  // A refused connection has no session, so the flag may go only with code 0.
  if (c.session_present && code != 0) {
    fail = malformed(t, "session present on a refusal");
    return false;
  }
  return true;
}

// The variable header of a PUBLISH: topic and (QoS 1 and 2) packet id.
bool decode_publish_head(BodyReader& r, uint8_t flags, Publish& p, Fail& fail) {
  // Shared by whole packets and by the head of oversized ones. On success the reader stands at the
  // first payload byte.
  constexpr PacketType t = PacketType::publish;
  // Example: flags 0x0B are DUP, QoS (0x0B >> 1) & 3 = 1 and retain.
  const uint8_t qos = (flags >> 1) & 0x03;
  if (qos == 3) {
    fail = malformed(t, "QoS 3");
    return false;
  }
  p.qos = static_cast<Qos>(qos);
  p.dup = (flags & 0x08) != 0;
  p.retain = (flags & 0x01) != 0;
  // DUP marks a repeated delivery, and QoS 0 messages are not repeated.
  if (p.dup && qos == 0) {
    fail = malformed(t, "DUP set with QoS 0");
    return false;
  }
  if (!r.field(p.topic)) {
    fail = malformed(t, "topic name runs past the end of the packet");
    return false;
  }
  if (auto problem = topic_name_problem(p.topic)) {
    fail = malformed(t, *problem);
    return false;
  }
  // QoS 0 carries no id; reading one would take the first two bytes of the payload.
  if (qos != 0 && !read_packet_id(r, t, p.packet_id, fail)) return false;
  return true;
}

// For packets whose body is just a packet id: the four publish acknowledgements and UNSUBACK. Ack
// needs a packet_id member.
template <typename Ack>
bool decode_ack(BodyReader& r, PacketType t, Ack& a, Fail& fail) {
  if (r.left() != 2) {
    fail = malformed(t, "remaining length is not 2");
    return false;
  }
  return read_packet_id(r, t, a.packet_id, fail);
}

bool decode_subscribe(BodyReader& r, Subscribe& s, Fail& fail) {
  constexpr PacketType t = PacketType::subscribe;
  if (!read_packet_id(r, t, s.packet_id, fail)) return false;
  // The protocol requires at least one filter, and the loop below would accept none.
  if (r.left() == 0) {
    fail = malformed(t, "no topic filter");
    return false;
  }
  // The packet holds no count, so the entries run to the end of the body. Each successful turn
  // takes at least three bytes, two of length and one of QoS, so the loop ends.
  while (r.left() != 0) {
    Subscription sub;
    if (!read_text(r, t, "topic filter", sub.filter, fail)) return false;
    if (auto p = topic_filter_problem(sub.filter)) {
      fail = malformed(t, fmt::format("{} ({})", *p, peer_text(sub.filter, 32)));
      return false;
    }
    uint8_t q = 0;
    if (!r.u8(q)) {
      fail = malformed(t, "requested QoS missing");
      return false;
    }
    if (q > 2) {
      // Tells two mistakes apart: 3 has no bit of 0xFC set and is the invalid QoS, while 4 and
      // above use reserved bits.
      fail = malformed(t, q & 0xFC ? "reserved bits of the requested QoS set" : "requested QoS 3");
      return false;
    }
    sub.qos = static_cast<Qos>(q);
    s.subscriptions.push_back(sub);
  }
  return true;
}

bool decode_suback(BodyReader& r, Suback& s, Fail& fail) {
  constexpr PacketType t = PacketType::suback;
  if (!read_packet_id(r, t, s.packet_id, fail)) return false;
  if (r.left() == 0) {
    fail = malformed(t, "no return code");
    return false;
  }
  // One byte per code to the end of the packet. The order is kept because codes are matched to the
  // filters of the SUBSCRIBE by position.
  std::string_view codes = r.rest();
  s.return_codes.reserve(codes.size());  // bounded by the checked limit
  for (char ch : codes) {
    const auto c = static_cast<uint8_t>(ch);
    if (!valid_suback_code(c)) {
      fail = malformed(t, fmt::format("return code 0x{:02x} unknown", c));
      return false;
    }
    s.return_codes.push_back(static_cast<SubackCode>(c));
  }
  return true;
}

bool decode_unsubscribe(BodyReader& r, Unsubscribe& u, Fail& fail) {
  constexpr PacketType t = PacketType::unsubscribe;
  if (!read_packet_id(r, t, u.packet_id, fail)) return false;
  if (r.left() == 0) {
    fail = malformed(t, "no topic filter");
    return false;
  }
  // Like the SUBSCRIBE loop, but without a QoS byte, so each successful turn takes at least two
  // bytes.
  while (r.left() != 0) {
    std::string_view f;
    if (!read_text(r, t, "topic filter", f, fail)) return false;
    if (auto p = topic_filter_problem(f)) {
      fail = malformed(t, fmt::format("{} ({})", *p, peer_text(f, 32)));
      return false;
    }
    u.filters.push_back(f);
  }
  return true;
}

// For the packets that are a fixed header and nothing else: PINGREQ, PINGRESP and DISCONNECT.
bool decode_empty(BodyReader& r, PacketType t, Fail& fail) {
  if (r.left() != 0) {
    fail = malformed(t, "remaining length is not 0");
    return false;
  }
  return true;
}

// The checks the first byte allows: a known type, its flag bits, its
// direction.
bool check_first_byte(uint8_t byte, Side side, FixedHeader& h, Fail& fail) {
  // Example: 0x32 is type 3, PUBLISH, with flags 2, which is QoS 1.
  const uint8_t type = byte >> 4;
  // Refused before the cast, so the type is one of the fourteen named ones from here on.
  if (type == 0 || type == 15) {
    fail = Fail{DecodeErrorCode::malformed, fmt::format("reserved packet type {}", type)};
    return false;
  }
  h.type = static_cast<PacketType>(type);
  h.flags = byte & 0x0F;
  if (!flags_ok(h.type, h.flags)) {
    fail = malformed(h.type, fmt::format("fixed header flags 0x{:x} refused", h.flags));
    return false;
  }
  // Needs the type only, so a packet from the wrong end is refused before its length or body is
  // looked at.
  if (!travels_to(h.type, side)) {
    fail = malformed(h.type, side == Side::broker ? "only a broker sends it" : "only a client sends it");
    return false;
  }
  return true;
}

// Expects a header that passed check_first_byte. Each case decodes into a local and assigns `out`
// only on success, so a failed decode leaves `out` as it was.
bool decode_checked_body(const FixedHeader& h, std::string_view body, Packet& out, Fail& fail) {
  BodyReader r(body);
  switch (h.type) {
    case PacketType::connect: {
      Connect c;
      if (!decode_connect(r, c, fail)) return false;
      out = c;
      return true;
    }
    case PacketType::connack: {
      Connack c;
      if (!decode_connack(r, c, fail)) return false;
      out = c;
      return true;
    }
    case PacketType::publish: {
      Publish p;
      if (!decode_publish_head(r, h.flags, p, fail)) return false;
      // The payload has no length field: it is what the head left over, and an empty one is valid.
      p.payload = r.rest();
      out = p;
      return true;
    }
    case PacketType::puback: {
      Puback a;
      if (!decode_ack(r, h.type, a, fail)) return false;
      out = a;
      return true;
    }
    case PacketType::pubrec: {
      Pubrec a;
      if (!decode_ack(r, h.type, a, fail)) return false;
      out = a;
      return true;
    }
    case PacketType::pubrel: {
      Pubrel a;
      if (!decode_ack(r, h.type, a, fail)) return false;
      out = a;
      return true;
    }
    case PacketType::pubcomp: {
      Pubcomp a;
      if (!decode_ack(r, h.type, a, fail)) return false;
      out = a;
      return true;
    }
    case PacketType::subscribe: {
      Subscribe s;
      if (!decode_subscribe(r, s, fail)) return false;
      out = std::move(s);
      return true;
    }
    case PacketType::suback: {
      Suback s;
      if (!decode_suback(r, s, fail)) return false;
      out = std::move(s);
      return true;
    }
    case PacketType::unsubscribe: {
      Unsubscribe u;
      if (!decode_unsubscribe(r, u, fail)) return false;
      out = std::move(u);
      return true;
    }
    case PacketType::unsuback: {
      Unsuback a;
      if (!decode_ack(r, h.type, a, fail)) return false;
      out = a;
      return true;
    }
    case PacketType::pingreq:
      if (!decode_empty(r, h.type, fail)) return false;
      out = Pingreq{};
      return true;
    case PacketType::pingresp:
      if (!decode_empty(r, h.type, fail)) return false;
      out = Pingresp{};
      return true;
    case PacketType::disconnect:
      if (!decode_empty(r, h.type, fail)) return false;
      out = Disconnect{};
      return true;
  }
  // Not reached for a checked header; it covers a type value that has no case above.
  fail = Fail{DecodeErrorCode::malformed, "unknown packet type"};
  return false;
}

// ---- encoding ----

void put_u16(std::string& out, uint16_t v) {
  // High byte first, the reverse of BodyReader::u16: 300 becomes 0x01 0x2C.
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}
void put_field(std::string& out, std::string_view v) {
  // `v` must be at most 65535 bytes: the cast would turn a size of 65536 into 0 while all the
  // bytes were still appended.
  put_u16(out, static_cast<uint16_t>(v.size()));
  out.append(v);
}
// `flags` must fit in four bits, or it would run into the packet type.
void put_header(std::string& out, PacketType t, uint8_t flags, uint32_t remaining) {
  out.push_back(static_cast<char>((static_cast<uint8_t>(t) << 4) | flags));
  append_remaining_length(out, remaining);
}

Error refused(PacketType t, std::string_view what) {
  return Error(ErrorKind::invalid_input, fmt::format("{} not encoded: {}", packet_type_name(t), what));
}

std::optional<Error> check_text(PacketType t, std::string_view what, std::string_view v) {
  if (auto p = text_problem(v)) return refused(t, fmt::format("{} {}", what, *p));
  return std::nullopt;
}

// For fields that may hold any bytes; only the two-byte length prefix limits them.
std::optional<Error> check_binary(PacketType t, std::string_view what, std::string_view v) {
  if (v.size() > kMaxFieldLength) return refused(t, fmt::format("{} is longer than 65535 bytes", what));
  return std::nullopt;
}

// The body is the id alone, so the packet is four bytes: a PUBACK for id 10 is 40 02 00 0A in hex.
Result<void> encode_ack(std::string& out, PacketType t, uint8_t flags, uint16_t id) {
  if (id == 0) return refused(t, "packet id 0");
  put_header(out, t, flags, 2);
  put_u16(out, id);
  return ok();
}

// The same rules as decode_publish_head, so that what is sent would also be accepted by this
// decoder.
std::optional<Error> check_publish(const Publish& p) {
  constexpr PacketType t = PacketType::publish;
  if (!valid_qos(p.qos)) return refused(t, "QoS 3");
  if (auto problem = topic_name_problem(p.topic)) return refused(t, *problem);
  if (p.qos == Qos::at_most_once && p.dup) return refused(t, "DUP set with QoS 0");
  if (p.qos != Qos::at_most_once && p.packet_id == 0) return refused(t, "packet id 0");
  return std::nullopt;
}

uint64_t publish_remaining(const Publish& p) {
  // Added up in 64 bits, so the sum can be compared with the limit before it is narrowed. A 3-byte
  // topic with QoS 1 and a 5-byte payload gives 2 + 3 + 2 + 5 = 12.
  return 2 + uint64_t{p.topic.size()} + (p.qos != Qos::at_most_once ? 2 : 0) + uint64_t{p.payload.size()};
}

// Each length byte carries seven bits, hence the steps at 2^7, 2^14 and 2^21. `v` must not exceed
// kMaxRemainingLength, since larger values would still give 4.
uint8_t remaining_length_size(uint32_t v) { return v < 128 ? 1 : v < 16'384 ? 2 : v < 2'097'152 ? 3 : 4; }

}  // namespace

// ---- public: fixed header ----

VarintStatus read_remaining_length(std::string_view in, uint32_t& value, uint8_t& size) {
  // `in` starts after the first byte of the packet. The low seven bits come first: 0xAC 0x02 is 44
  // + (2 << 7) = 300, with size 2.
  uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // `value` and `size` stay untouched; the caller tries again from the start of the length once
    // more bytes are there.
    if (i >= in.size()) return VarintStatus::need_more;
    const auto b = static_cast<uint8_t>(in[i]);
    v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      value = v;
      size = static_cast<uint8_t>(i + 1);
      return VarintStatus::ok;
    }
  }
  return VarintStatus::malformed;  // a fifth byte would be needed
}

// The top bit says that another byte follows: 300 is written as 0xAC 0x02. The loop body runs at
// least once, so 0 still takes one byte. A value above 268435455 would need a fifth byte, which
// read_remaining_length refuses, so callers keep it within that limit.
void append_remaining_length(std::string& out, uint32_t value) {
  do {
    uint8_t b = value & 0x7F;
    value >>= 7;
    if (value != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (value != 0);
}

bool decode_body(const FixedHeader& header, std::string_view body, Side side, Packet& out, DecodeError& error) {
  Fail fail;
  FixedHeader h;
  // The first byte is put together again so that a header built by the caller passes the same
  // checks as one from the stream. header.remaining_length is not consulted; the size of `body`
  // counts.
  const auto first = static_cast<uint8_t>((static_cast<uint8_t>(header.type) << 4) | (header.flags & 0x0F));
  if (!check_first_byte(first, side, h, fail) || !decode_checked_body(h, body, out, fail)) {
    error = DecodeError{fail.code, std::move(fail.text)};
    return false;
  }
  return true;
}

Result<Packet> decode_body(const FixedHeader& header, std::string_view body, Side side) {
  Packet p;
  DecodeError e;
  if (!decode_body(header, body, side, p, e)) return e.to_error();
  return p;
}

// ---- public: the stream decoder ----

Decoded Decoder::next(std::string_view input) {
  // One call gives at most one packet. The caller drops `consumed` bytes from the front of its
  // buffer and calls again; when a packet is incomplete, `wanted` says how many more bytes to get
  // first.
  Decoded d;
  // An error is final: after it the start of the next packet is unknown, so each later call
  // repeats the error and consumes nothing.
  if (failed_) {
    d.status = DecodeStatus::error;
    d.error = last_error_;
    return d;
  }
  auto fail_with = [&](Fail fail) {
    failed_ = true;
    last_error_ = DecodeError{fail.code, std::move(fail.text)};
    d.status = DecodeStatus::error;
    d.error = last_error_;
    return d;
  };

  // The tail of an oversized packet goes by unread.
  if (skip_left_ != 0) {
    // With 1000 bytes to skip and 400 at hand, 400 are consumed, 600 remain and 602 are wanted.
    // The extra 2 is the shortest packet that can follow.
    const std::size_t n = std::min(skip_left_, input.size());
    skip_left_ -= n;
    d.consumed = n;
    // From here `input` starts at the next packet while d.consumed already counts the skipped
    // bytes, so the code below adds to it and does not assign it.
    input.remove_prefix(n);
    if (skip_left_ != 0) {
      d.wanted = skip_left_ + 2;
      return d;
    }
  }

  if (input.empty()) {
    d.wanted = 2;
    return d;
  }
  FixedHeader h;
  Fail fail;
  // Judged as soon as one byte is there, so a peer that does not speak the protocol is refused
  // without waiting for a length.
  if (!check_first_byte(static_cast<uint8_t>(input[0]), options_.side, h, fail)) return fail_with(std::move(fail));
  switch (read_remaining_length(input.substr(1), h.remaining_length, h.size)) {
    case VarintStatus::need_more:
      // A length byte shows only whether one more follows, so no larger number can be asked for.
      d.wanted = 1;
      return d;
    case VarintStatus::malformed:
      return fail_with(Fail{DecodeErrorCode::malformed,
                            name_of(h.type) + ": remaining length takes more than four bytes"});
    case VarintStatus::ok:
      break;
  }
  h.size = static_cast<uint8_t>(h.size + 1);  // the first byte

  // Decided from the header, before the body is waited for, so an oversized packet need not be
  // buffered. The limit is compared with the whole remaining length, so topic and packet id count
  // towards it.
  if (h.remaining_length > options_.max_payload_size) {
    OversizedPacket& o = d.oversized;
    o.type = h.type;
    o.remaining_length = h.remaining_length;
    std::size_t head = 0;
    if (h.type == PacketType::publish) {
      // Wait for the topic and packet id, never for more than they take.
      if (h.remaining_length < 2)
        return fail_with(malformed(PacketType::publish, "topic name runs past the end of the packet"));
      const std::string_view after = input.substr(h.size);
      if (after.size() < 2) {
        d.wanted = 2 - after.size();
        return d;
      }
      // The casts matter where char is signed: a byte of 0x80 or more would otherwise become
      // negative.
      const std::size_t topic_len = (static_cast<uint8_t>(after[0]) << 8) | static_cast<uint8_t>(after[1]);
      const uint8_t qos = (h.flags >> 1) & 0x03;
      // A 5-byte topic with QoS 1 gives 2 + 5 + 2 = 9. QoS 3 counts no id because
      // decode_publish_head refuses it anyway.
      head = 2 + topic_len + (qos != 0 && qos != 3 ? 2 : 0);
      // Tested before waiting, as those bytes would belong to the next packet.
      if (head > h.remaining_length)
        return fail_with(malformed(PacketType::publish, "topic name runs past the end of the packet"));
      if (after.size() < head) {
        d.wanted = head - after.size();
        return d;
      }
      BodyReader r(after.substr(0, head));
      Publish p;
      if (!decode_publish_head(r, h.flags, p, fail)) return fail_with(std::move(fail));
      o.topic = p.topic;
      o.qos = p.qos;
      o.retain = p.retain;
      o.dup = p.dup;
      o.packet_id = p.packet_id;
    }
    d.status = DecodeStatus::oversized;
    d.consumed += h.size + head;
    // Example: remaining length 1000, a 3-byte fixed header and a head of 9 consume 12 bytes and
    // leave 991 for later calls to skip. For other packet types the head is 0 and the whole body
    // is skipped.
    skip_left_ = h.remaining_length - head;
    return d;
  }

  const std::size_t total = std::size_t{h.size} + h.remaining_length;
  if (input.size() < total) {
    // Nothing of this packet is consumed yet, so the next call reads its header again from the
    // first byte.
    d.wanted = total - input.size();
    return d;
  }
  if (!decode_checked_body(h, input.substr(h.size, h.remaining_length), d.packet, fail)) return fail_with(std::move(fail));
  d.status = DecodeStatus::packet;
  d.consumed += total;
  return d;
}

// ---- public: encoding ----

Result<void> encode(std::string& out, const Connect& c) {
  constexpr PacketType t = PacketType::connect;
  if (auto e = check_text(t, "client id", c.client_id)) return std::move(*e);
  if (c.client_id.empty() && !c.clean_session) return refused(t, "empty client id without a clean session");
  if (c.password && !c.username) return refused(t, "password without a user name");
  // 10 is the fixed part: the 6-byte field "MQTT", the level, the flags and two bytes of
  // keep-alive. The 2 is the length prefix of the client id.
  uint64_t body = 10 + 2 + uint64_t{c.client_id.size()};
  uint8_t flags = c.clean_session ? 0x02 : 0x00;
  if (c.will) {
    if (!valid_qos(c.will->qos)) return refused(t, "will QoS 3");
    if (auto p = topic_name_problem(c.will->topic)) return refused(t, fmt::format("will {}", *p));
    if (auto e = check_binary(t, "will message", c.will->payload)) return std::move(*e);
    // A retained will with QoS 1 adds 0x04 | 0x08 | 0x20 = 0x2C.
    flags |= 0x04 | static_cast<uint8_t>(static_cast<uint8_t>(c.will->qos) << 3) | (c.will->retain ? 0x20 : 0);
    // 4 is the two length prefixes of topic and message.
    body += 4 + uint64_t{c.will->topic.size()} + c.will->payload.size();
  }
  if (c.username) {
    if (auto e = check_text(t, "user name", *c.username)) return std::move(*e);
    flags |= 0x80;
    body += 2 + uint64_t{c.username->size()};
  }
  if (c.password) {
    if (auto e = check_binary(t, "password", *c.password)) return std::move(*e);
    flags |= 0x40;
    body += 2 + uint64_t{c.password->size()};
  }
  // At most five fields of 64 KiB: always within the remaining length.
  out.reserve(out.size() + 5 + body);
  put_header(out, t, 0, static_cast<uint32_t>(body));
  put_field(out, "MQTT");
  out.push_back(4);
  out.push_back(static_cast<char>(flags));
  put_u16(out, c.keep_alive);
  // From here the order must be the one decode_connect reads, as the fields are not tagged.
  put_field(out, c.client_id);
  if (c.will) {
    put_field(out, c.will->topic);
    put_field(out, c.will->payload);
  }
  // Tests for presence, not for content: an empty user name has its flag set and must still be
  // written as a field of length 0.
  if (c.username) put_field(out, *c.username);
  if (c.password) put_field(out, *c.password);
  return ok();
}

Result<void> encode(std::string& out, const Connack& c) {
  constexpr PacketType t = PacketType::connack;
  const auto code = static_cast<uint8_t>(c.return_code);
  // Same limits as decode_connack; the enum could hold another value through a cast.
  if (code > 5) return refused(t, "unknown return code");
  if (c.session_present && code != 0) return refused(t, "session present on a refusal");
  put_header(out, t, 0, 2);
  out.push_back(c.session_present ? 1 : 0);
  out.push_back(static_cast<char>(code));
  return ok();
}

// Counts the fixed header too: a remaining length of 12 gives 1 + 1 + 12 = 14. 0 means that the
// packet is too long to be sent. The other rules of check_publish are not tested here.
std::size_t publish_wire_size(const Publish& p) {
  const uint64_t remaining = publish_remaining(p);
  if (remaining > kMaxRemainingLength) return 0;
  return 1 + remaining_length_size(static_cast<uint32_t>(remaining)) + remaining;
}

namespace {

// Without the payload the remaining length still counts it, so exactly p.payload must follow on
// the wire, or the receiver loses the packet boundaries.
Result<void> encode_publish(std::string& out, const Publish& p, bool with_payload) {
  constexpr PacketType t = PacketType::publish;
  if (auto e = check_publish(p)) return std::move(*e);
  const uint64_t remaining = publish_remaining(p);
  if (remaining > kMaxRemainingLength) return refused(t, "packet longer than 268435455 bytes");
  // The reverse of the split in decode_publish_head: DUP, QoS 1 and retain give 0x0B.
  const uint8_t flags = static_cast<uint8_t>((p.dup ? 0x08 : 0) | (static_cast<uint8_t>(p.qos) << 1) | (p.retain ? 1 : 0));
  // 5 is the longest fixed header: one type byte and four length bytes.
  out.reserve(out.size() + 5 + remaining - (with_payload ? 0 : p.payload.size()));
  put_header(out, t, flags, static_cast<uint32_t>(remaining));
  put_field(out, p.topic);
  if (p.qos != Qos::at_most_once) put_u16(out, p.packet_id);
  if (with_payload) out.append(p.payload);
  return ok();
}

}  // namespace

Result<void> encode(std::string& out, const Publish& p) { return encode_publish(out, p, true); }

// Lets the payload be written from its own buffer instead of being copied into `out`.
Result<void> encode_publish_head(std::string& out, const Publish& p) { return encode_publish(out, p, false); }

Result<void> encode(std::string& out, const Puback& p) { return encode_ack(out, PacketType::puback, 0, p.packet_id); }
Result<void> encode(std::string& out, const Pubrec& p) { return encode_ack(out, PacketType::pubrec, 0, p.packet_id); }
// Unlike the other acknowledgements, PUBREL must carry 0b0010; flags_ok refuses it otherwise.
Result<void> encode(std::string& out, const Pubrel& p) { return encode_ack(out, PacketType::pubrel, 0b0010, p.packet_id); }
Result<void> encode(std::string& out, const Pubcomp& p) { return encode_ack(out, PacketType::pubcomp, 0, p.packet_id); }
Result<void> encode(std::string& out, const Unsuback& p) { return encode_ack(out, PacketType::unsuback, 0, p.packet_id); }

Result<void> encode(std::string& out, const Subscribe& s) {
  constexpr PacketType t = PacketType::subscribe;
  if (s.packet_id == 0) return refused(t, "packet id 0");
  if (s.subscriptions.empty()) return refused(t, "no topic filter");
  // The packet id. The first loop checks and sums, the second writes, so a bad filter late in the
  // list cannot leave half a packet in `out`.
  uint64_t body = 2;
  for (const Subscription& sub : s.subscriptions) {
    if (auto e = check_text(t, "topic filter", sub.filter)) return std::move(*e);
    if (auto p = topic_filter_problem(sub.filter)) return refused(t, *p);
    if (!valid_qos(sub.qos)) return refused(t, "requested QoS 3");
    // A two-byte length and the QoS byte: filters of 3 and 1 bytes give 2 + 6 + 4 = 12.
    body += 3 + sub.filter.size();
  }
  // The number of filters has no limit of its own, so unlike in CONNECT the sum can exceed what
  // the length field holds.
  if (body > kMaxRemainingLength) return refused(t, "packet longer than 268435455 bytes");
  out.reserve(out.size() + 5 + body);
  put_header(out, t, 0b0010, static_cast<uint32_t>(body));
  put_u16(out, s.packet_id);
  for (const Subscription& sub : s.subscriptions) {
    put_field(out, sub.filter);
    out.push_back(static_cast<char>(sub.qos));
  }
  return ok();
}

Result<void> encode(std::string& out, const Suback& s) {
  constexpr PacketType t = PacketType::suback;
  if (s.packet_id == 0) return refused(t, "packet id 0");
  if (s.return_codes.empty()) return refused(t, "no return code");
  for (SubackCode c : s.return_codes)
    if (!valid_suback_code(static_cast<uint8_t>(c))) return refused(t, "unknown return code");
  const uint64_t body = 2 + uint64_t{s.return_codes.size()};
  if (body > kMaxRemainingLength) return refused(t, "packet longer than 268435455 bytes");
  out.reserve(out.size() + 5 + body);
  put_header(out, t, 0, static_cast<uint32_t>(body));
  put_u16(out, s.packet_id);
  // Written in the order given, which has to be that of the filters in the SUBSCRIBE being
  // answered.
  for (SubackCode c : s.return_codes) out.push_back(static_cast<char>(c));
  return ok();
}

Result<void> encode(std::string& out, const Unsubscribe& u) {
  constexpr PacketType t = PacketType::unsubscribe;
  if (u.packet_id == 0) return refused(t, "packet id 0");
  if (u.filters.empty()) return refused(t, "no topic filter");
  uint64_t body = 2;
  for (std::string_view f : u.filters) {
    if (auto e = check_text(t, "topic filter", f)) return std::move(*e);
    if (auto p = topic_filter_problem(f)) return refused(t, *p);
    // Only the length prefix is added; an UNSUBSCRIBE entry has no QoS byte.
    body += 2 + f.size();
  }
  if (body > kMaxRemainingLength) return refused(t, "packet longer than 268435455 bytes");
  out.reserve(out.size() + 5 + body);
  put_header(out, t, 0b0010, static_cast<uint32_t>(body));
  put_u16(out, u.packet_id);
  for (std::string_view f : u.filters) put_field(out, f);
  return ok();
}

// No body, so the whole packet is the two bytes C0 00 in hex.
Result<void> encode(std::string& out, const Pingreq&) {
  put_header(out, PacketType::pingreq, 0, 0);
  return ok();
}
Result<void> encode(std::string& out, const Pingresp&) {
  put_header(out, PacketType::pingresp, 0, 0);
  return ok();
}
Result<void> encode(std::string& out, const Disconnect&) {
  put_header(out, PacketType::disconnect, 0, 0);
  return ok();
}

Result<void> encode(std::string& out, const Packet& packet) {
  // Overload resolution picks the encoder for the type the variant holds, so each alternative of
  // Packet needs its own encode; without one this line does not compile.
  return std::visit([&](const auto& p) { return encode(out, p); }, packet);
}

}  // namespace qf::mqtt
