#pragma once
// Byte-level helpers for building packets by hand.

#include "mqtt/codec.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qf::mqtt::test {

inline std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// A two-byte length and the text.
inline std::string field(std::string_view text) {
  std::string out;
  out.push_back(static_cast<char>(text.size() >> 8));
  out.push_back(static_cast<char>(text.size() & 0xFF));
  out.append(text);
  return out;
}

// The first byte, the remaining length of `body`, then `body`.
inline std::string packet(int first, std::string_view body) {
  std::string out(1, static_cast<char>(first));
  append_remaining_length(out, static_cast<uint32_t>(body.size()));
  out.append(body);
  return out;
}

// The variable header of a CONNECT with the given flags, keep-alive 60.
inline std::string connect_head(int flags, std::string_view protocol = "MQTT", int level = 4) {
  return field(protocol) + bytes({level, flags, 0, 60});
}

inline std::string encoded(const Packet& p) {
  std::string out;
  auto r = encode(out, p);
  if (!r.ok()) return "refused: " + r.error().message();
  return out;
}

}  // namespace qf::mqtt::test
