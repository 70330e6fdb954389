/*
 * Renders MQTT packets as single-line text for logs. debug_text dispatches on the packet's type to
 * the matching overload of DebugText, which writes the fields as key=value pairs or short lists.
 * Strings that may come from the peer pass through peer_text, which bounds and quotes them, while
 * payloads appear only as a byte count and a password only as a mask.
 */
#include "mqtt/packet.hpp"

#include "runtime/debug_text.hpp"
#include "runtime/utf8.hpp"

#include <fmt/format.h>

namespace qf::mqtt {

// With no default case, compilers can warn when an enumerator is missing. The final return covers
// values outside the enumeration, which a cast from a raw number can produce.
std::string_view packet_type_name(PacketType type) {
  switch (type) {
    case PacketType::connect: return "CONNECT";
    case PacketType::connack: return "CONNACK";
    case PacketType::publish: return "PUBLISH";
    case PacketType::puback: return "PUBACK";
    case PacketType::pubrec: return "PUBREC";
    case PacketType::pubrel: return "PUBREL";
    case PacketType::pubcomp: return "PUBCOMP";
    case PacketType::subscribe: return "SUBSCRIBE";
    case PacketType::suback: return "SUBACK";
    case PacketType::unsubscribe: return "UNSUBSCRIBE";
    case PacketType::unsuback: return "UNSUBACK";
    case PacketType::pingreq: return "PINGREQ";
    case PacketType::pingresp: return "PINGRESP";
    case PacketType::disconnect: return "DISCONNECT";
  }
  return "UNKNOWN";
}

// Cuts first, then repairs invalid UTF-8, then quotes. The limit therefore counts input bytes, and
// the result can be longer once replacements, quotes and the size note are added.
std::string peer_text(std::string_view text, std::size_t max_bytes) {
  std::string_view shown = text;
  // Since the text is longer than the limit, text[cut] is in range. With the bytes 61 C3 A9 and a
  // limit of 2, the cut would fall before A9, a continuation byte, so it moves back to 1 and keeps
  // only 61.
  if (shown.size() > max_bytes) {
    // Back up to a character boundary so that the cut adds no U+FFFD.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    shown = text.substr(0, cut);
  }
  std::string out;
  append_debug_quoted(out, utf8::is_valid(shown) ? std::string(shown) : utf8::to_valid(shown));
  // Differing sizes mean the text was cut; the note gives the full length, outside the quotes, so
  // it cannot be taken for content.
  if (shown.size() != text.size()) out += fmt::format("... ({} bytes)", text.size());
  return out;
}

namespace {

// A scoped enum does not convert to a number by itself, and fmt needs one to print.
int qos_number(Qos q) { return static_cast<int>(q); }

// std::visit needs an overload for every alternative of Packet, so a packet type added without one
// fails to compile.
struct DebugText {
  std::string operator()(const Connect& c) const {
    std::string s = fmt::format("CONNECT client_id={} clean_session={} keep_alive={}", peer_text(c.client_id),
                                c.clean_session, c.keep_alive);
    // The will, user name and password are optional and are left out when absent, which keeps
    // "absent" distinct from "empty".
    if (c.will)
      s += fmt::format(" will_topic={} will_qos={} will_retain={} will_payload={} bytes", peer_text(c.will->topic),
                       qos_number(c.will->qos), c.will->retain, c.will->payload.size());
    if (c.username) s += fmt::format(" username={}", peer_text(*c.username));
    // Shows that a password is present without giving away its length.
    if (c.password) s += " password=***";
    return s;
  }
  std::string operator()(const Connack& c) const {
    return fmt::format("CONNACK session_present={} return_code={}", c.session_present,
                       static_cast<int>(c.return_code));
  }
  std::string operator()(const Publish& p) const {
    return fmt::format("PUBLISH topic={} qos={} retain={} dup={} pkid={} payload={} bytes", peer_text(p.topic),
                       qos_number(p.qos), p.retain, p.dup, p.packet_id, p.payload.size());
  }
  std::string operator()(const Puback& a) const { return fmt::format("PUBACK pkid={}", a.packet_id); }
  std::string operator()(const Pubrec& a) const { return fmt::format("PUBREC pkid={}", a.packet_id); }
  std::string operator()(const Pubrel& a) const { return fmt::format("PUBREL pkid={}", a.packet_id); }
  std::string operator()(const Pubcomp& a) const { return fmt::format("PUBCOMP pkid={}", a.packet_id); }
  std::string operator()(const Subscribe& s) const {
    std::string out = fmt::format("SUBSCRIBE pkid={}", s.packet_id);
    // Each filter is followed by its requested QoS after an '@', in packet order.
    for (const Subscription& sub : s.subscriptions)
      out += fmt::format(" {}@{}", peer_text(sub.filter), qos_number(sub.qos));
    return out;
  }
  std::string operator()(const Suback& s) const {
    std::string out = fmt::format("SUBACK pkid={}", s.packet_id);
    // Printed in hex because MQTT 3.1.1 marks a refused subscription with 0x80, while 0x00 to 0x02
    // are granted QoS levels. The codes follow the order of the filters in the SUBSCRIBE.
    for (SubackCode c : s.return_codes) out += fmt::format(" 0x{:02x}", static_cast<int>(c));
    return out;
  }
  std::string operator()(const Unsubscribe& u) const {
    std::string out = fmt::format("UNSUBSCRIBE pkid={}", u.packet_id);
    for (std::string_view f : u.filters) out += " " + peer_text(f);
    return out;
  }
  std::string operator()(const Unsuback& a) const { return fmt::format("UNSUBACK pkid={}", a.packet_id); }
  std::string operator()(const Pingreq&) const { return "PINGREQ"; }
  std::string operator()(const Pingresp&) const { return "PINGRESP"; }
  std::string operator()(const Disconnect&) const { return "DISCONNECT"; }
};

}  // namespace

std::string debug_text(const Packet& p) { return std::visit(DebugText{}, p); }

}  // namespace qf::mqtt
