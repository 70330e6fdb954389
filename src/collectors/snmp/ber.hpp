#pragma once
// The subset of BER that SNMP uses, read strictly enough for hostile input:
// single-octet tags, definite lengths of at most four octets, bounded
// nesting, integers bounded by the type they are read as, at most
// kMaxOidArcs arcs of 32 bits. Readers return nullopt and keep a short
// reason (never a byte of the input).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "collectors/snmp/message.hpp"

namespace qf::collectors::snmp::ber {

inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kObjectId = 0x06;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;
inline constexpr std::uint8_t kIpAddress = 0x40;
inline constexpr std::uint8_t kCounter32 = 0x41;
inline constexpr std::uint8_t kGauge32 = 0x42;
inline constexpr std::uint8_t kTimeTicks = 0x43;
inline constexpr std::uint8_t kOpaque = 0x44;
inline constexpr std::uint8_t kCounter64 = 0x46;
inline constexpr std::uint8_t kNoSuchObject = 0x80;
inline constexpr std::uint8_t kNoSuchInstance = 0x81;
inline constexpr std::uint8_t kEndOfMibView = 0x82;
inline constexpr std::uint8_t kConstructedBit = 0x20;

inline constexpr int kMaxDepth = 16;

// One tag-length-value; `offset` is where the content starts in the
// outermost buffer (for the v3 digest, computed over the whole datagram).
struct Tlv {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> content;
  std::size_t offset = 0;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes, std::size_t base_offset = 0, int depth = 0)
      : bytes_(bytes), base_(base_offset), depth_(depth) {}

  bool at_end() const { return pos_ == bytes_.size(); }
  // The reason of the last failure ("length past the end").
  const char* error() const { return error_; }

  // The next TLV, whatever its tag.
  std::optional<Tlv> next();
  // The next TLV, which must carry `tag`.
  std::optional<Tlv> expect(std::uint8_t tag);
  // A reader over a TLV's content, one level deeper (fails past kMaxDepth).
  std::optional<Reader> enter(const Tlv& tlv);

  // INTEGER within [min, max].
  std::optional<std::int64_t> integer(std::int64_t min, std::int64_t max);
  std::optional<std::span<const std::uint8_t>> octets();
  std::optional<Oid> oid();

  void fail(const char* reason) { error_ = reason; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t base_ = 0;
  int depth_ = 0;
  std::size_t pos_ = 0;
  const char* error_ = "";
};

// Content decoders; nullopt and `error` set on failure.
std::optional<std::int64_t> decode_integer(std::span<const std::uint8_t> content, const char*& error);
// Unsigned big-endian of at most max_bits (a leading zero octet allowed).
std::optional<std::uint64_t> decode_unsigned(std::span<const std::uint8_t> content, unsigned max_bits,
                                             const char*& error);
std::optional<Oid> decode_oid(std::span<const std::uint8_t> content, const char*& error);
// A varbind value of any tag.
std::optional<Value> decode_value(const Tlv& tlv, const char*& error);

// Writers append one whole TLV to `out`.
void put_length(std::string& out, std::size_t length);
void put_tlv(std::string& out, std::uint8_t tag, std::string_view content);
void put_integer(std::string& out, std::int64_t v, std::uint8_t tag = kInteger);
void put_unsigned(std::string& out, std::uint8_t tag, std::uint64_t v);
void put_octets(std::string& out, std::string_view bytes, std::uint8_t tag = kOctetString);
void put_oid(std::string& out, const Oid& oid);
void put_null(std::string& out, std::uint8_t tag = kNull);
void put_value(std::string& out, const Value& value);

}  // namespace qf::collectors::snmp::ber
