#pragma once
// A 128-bit UUID value and the random version-4 generator used for event ids.

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace qf::types {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;
  static constexpr std::size_t kTextLength = 36;

  // The nil UUID (all zero).
  constexpr Uuid() noexcept = default;
  // Bytes in network order: bytes[0] is the most significant.
  constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

  // A random version-4 UUID from a per-thread generator seeded from the OS.
  static Uuid random_v4() noexcept;

  const Bytes& bytes() const noexcept { return bytes_; }
  // The version field (the high nibble of byte 6).
  int version() const noexcept { return bytes_[6] >> 4; }
  // True for the RFC 4122 variant (the top two bits of byte 8 are 10).
  bool is_rfc4122_variant() const noexcept { return (bytes_[8] & 0xC0) == 0x80; }
  bool is_nil() const noexcept { return *this == Uuid(); }

  // Lower-case hyphenated 8-4-4-4-12 form into exactly kTextLength bytes.
  void write_text(char* out) const noexcept;
  std::string to_string() const;

  friend constexpr bool operator==(const Uuid&, const Uuid&) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const Uuid&, const Uuid&) noexcept = default;

 private:
  Bytes bytes_{};
};

}  // namespace qf::types
