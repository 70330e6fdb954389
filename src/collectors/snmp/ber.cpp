/*
 * Reads and writes the tag-length-value encoding of SNMP messages. A Reader moves a cursor over
 * one buffer: its typed reads go through expect(), which goes through next(), and enter() opens a
 * child Reader with its own cursor and error over a TLV's content. The free decode functions turn
 * content octets into values and report through an error reference, so they also work on a Tlv
 * without a Reader. The put functions append to a string; as the length precedes the content,
 * nested structures are encoded from the inside out.
 */
#include "collectors/snmp/ber.hpp"

#include <algorithm>

namespace qf::collectors::snmp::ber {

// Checks the header and the content length before it moves pos_, so a failed call leaves the
// cursor where it was. The content returned is a view, so the input buffer must outlive the Tlv.
std::optional<Tlv> Reader::next() {
  const std::size_t n = bytes_.size();
  if (pos_ >= n) {
    error_ = "truncated: tag expected";
    return std::nullopt;
  }
  const std::uint8_t tag = bytes_[pos_];
  // Low five bits all set mean that the tag number goes on in further octets, which a one-octet
  // tag field cannot hold.
  if ((tag & 0x1f) == 0x1f) {
    error_ = "multi-octet tag";
    return std::nullopt;
  }
  std::size_t p = pos_ + 1;
  if (p >= n) {
    error_ = "truncated: length expected";
    return std::nullopt;
  }
  std::size_t length = bytes_[p++];
  if (length == 0x80) {
    error_ = "indefinite length";
    return std::nullopt;
  }
  if (length > 0x80) {
    // The low seven bits count the length octets that follow: 82 01 2c gives count 2 and length
    // 300. At most four octets keep the result within 32 bits.
    const std::size_t count = length & 0x7f;
    if (count > 4) {
      error_ = "length of more than four octets";
      return std::nullopt;
    }
    if (n - p < count) {
      error_ = "truncated length";
      return std::nullopt;
    }
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes_[p++];
  }
  // p is at most n here, so the subtraction cannot wrap, while p + length could where size_t has
  // 32 bits.
  if (length > n - p) {
    error_ = "length past the end";
    return std::nullopt;
  }
  // base_ makes the offset absolute: content at p = 2 in a child whose base is 10 gets offset 12.
  Tlv tlv{tag, bytes_.subspan(p, length), base_ + p};
  pos_ = p + length;
  return tlv;
}

// A wrong tag rewinds the cursor, so the caller can try another tag on the same TLV.
std::optional<Tlv> Reader::expect(std::uint8_t tag) {
  const std::size_t at = pos_;
  auto tlv = next();
  if (!tlv) return std::nullopt;
  if (tlv->tag != tag) {
    pos_ = at;
    error_ = "unexpected tag";
    return std::nullopt;
  }
  return tlv;
}

// A Reader at depth 16 can open no child. The parent's cursor is already past the TLV and does not
// follow the child's.
std::optional<Reader> Reader::enter(const Tlv& tlv) {
  if (depth_ + 1 > kMaxDepth) {
    error_ = "nested too deep";
    return std::nullopt;
  }
  return Reader(tlv.content, tlv.offset, depth_ + 1);
}

// Unlike a wrong tag, a malformed or out-of-range value has been consumed: the cursor stays behind
// it.
std::optional<std::int64_t> Reader::integer(std::int64_t min, std::int64_t max) {
  auto tlv = expect(kInteger);
  if (!tlv) return std::nullopt;
  auto v = decode_integer(tlv->content, error_);
  if (!v) return std::nullopt;
  if (*v < min || *v > max) {
    error_ = "integer out of range";
    return std::nullopt;
  }
  return v;
}

std::optional<std::span<const std::uint8_t>> Reader::octets() {
  auto tlv = expect(kOctetString);
  if (!tlv) return std::nullopt;
  return tlv->content;
}

std::optional<Oid> Reader::oid() {
  auto tlv = expect(kObjectId);
  if (!tlv) return std::nullopt;
  return decode_oid(tlv->content, error_);
}

std::optional<std::int64_t> decode_integer(std::span<const std::uint8_t> content, const char*& error) {
  if (content.empty()) {
    error = "empty integer";
    return std::nullopt;
  }
  if (content.size() > 8) {
    error = "integer of more than 64 bits";
    return std::nullopt;
  }
  // Sign-extend from the first octet, then shift in the rest.
  std::uint64_t v = (content[0] & 0x80) ? ~std::uint64_t{0} : 0;
  // ff 38 starts from all ones and ends as -200. Shifting an unsigned type just drops the bits
  // pushed out at the top.
  for (std::uint8_t b : content) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

std::optional<std::uint64_t> decode_unsigned(std::span<const std::uint8_t> content, unsigned max_bits,
                                             const char*& error) {
  if (content.empty()) {
    error = "empty integer";
    return std::nullopt;
  }
  std::size_t i = 0;
  // One leading zero does not count towards the width: 00 ff ff ff ff is a valid 32-bit value,
  // 4294967295, in five octets.
  if (content.size() > 1 && content[0] == 0) i = 1;
  if (content.size() - i > max_bits / 8) {
    error = "unsigned integer too long";
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (; i < content.size(); ++i) v = (v << 8) | content[i];
  return v;
}

std::optional<Oid> decode_oid(std::span<const std::uint8_t> content, const char*& error) {
  if (content.empty()) {
    error = "empty object identifier";
    return std::nullopt;
  }
  Oid oid;
  // An octet ends at most one arc and the first subidentifier yields two, hence size + 1. The cap
  // keeps long content from reserving more than an accepted result can use.
  oid.arcs.reserve(std::min<std::size_t>(content.size() + 1, kMaxOidArcs));
  std::uint64_t arc = 0;
  bool first = true;
  bool in_arc = false;
  for (std::uint8_t b : content) {
    // A first octet of 80 adds only zero bits; refusing it leaves one encoding per arc.
    if (!in_arc && b == 0x80) {
      error = "object identifier arc with a leading zero octet";
      return std::nullopt;
    }
    // Seven bits per octet, high group first: 87 67 gives 7 * 128 + 103 = 999.
    arc = (arc << 7) | (b & 0x7f);
    in_arc = true;
    // The 80 leaves room for the 2 * 40 packed into the first subidentifier. Testing at each octet
    // also stops arc long before 64 bits overflow.
    if (arc > 0xffffffffULL + 80) {
      error = "object identifier arc over 32 bits";
      return std::nullopt;
    }
    if (b & 0x80) continue;
    in_arc = false;
    if (first) {
      // The first subidentifier holds two arcs: X * 40 + Y.
      first = false;
      // X is 0 or 1 only with Y below 40, so everything from 80 up belongs to 2: 1079 becomes 2
      // and 999.
      const std::uint64_t x = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      const std::uint64_t y = arc - x * 40;
      if (y > 0xffffffffULL) {
        error = "object identifier arc over 32 bits";
        return std::nullopt;
      }
      oid.arcs.push_back(static_cast<std::uint32_t>(x));
      oid.arcs.push_back(static_cast<std::uint32_t>(y));
    } else {
      if (arc > 0xffffffffULL) {
        error = "object identifier arc over 32 bits";
        return std::nullopt;
      }
      if (oid.arcs.size() >= kMaxOidArcs) {
        error = "object identifier of more than 128 arcs";
        return std::nullopt;
      }
      oid.arcs.push_back(static_cast<std::uint32_t>(arc));
    }
    arc = 0;
  }
  // The last octet still had its continuation bit set.
  if (in_arc) {
    error = "object identifier ends inside an arc";
    return std::nullopt;
  }
  return oid;
}

namespace {

std::string as_string(std::span<const std::uint8_t> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

}  // namespace

// Keeps the tag beside the kind, so that put_value() can write back a value whose kind does not
// determine its tag.
std::optional<Value> decode_value(const Tlv& tlv, const char*& error) {
  Value v;
  v.tag = tlv.tag;
  const auto& c = tlv.content;
  switch (tlv.tag) {
    case kBoolean:
      if (c.size() != 1) {
        error = "boolean of other than one octet";
        return std::nullopt;
      }
      v.kind = ValueKind::Boolean;
      // Any nonzero octet reads as true; put_value() writes true as ff, so 01 does not come back
      // unchanged.
      v.boolean = c[0] != 0;
      return v;
    case kNull:
      if (!c.empty()) {
        error = "null with content";
        return std::nullopt;
      }
      v.kind = ValueKind::Null;
      return v;
    case kInteger: {
      auto i = decode_integer(c, error);
      if (!i) return std::nullopt;
      v.kind = ValueKind::Integer;
      v.integer = *i;
      return v;
    }
    case kOctetString:
    case kOpaque:
      v.kind = tlv.tag == kOpaque ? ValueKind::Opaque : ValueKind::OctetString;
      v.bytes = as_string(c);
      return v;
    case kObjectId: {
      auto o = decode_oid(c, error);
      if (!o) return std::nullopt;
      v.kind = ValueKind::ObjectIdentifier;
      v.oid = std::move(*o);
      return v;
    }
    case kIpAddress:
      if (c.size() != 4) {
        error = "IpAddress of other than four octets";
        return std::nullopt;
      }
      v.kind = ValueKind::IpAddress;
      v.bytes = as_string(c);
      return v;
    case kCounter32:
    case kGauge32:
    case kTimeTicks:
    case kCounter64: {
      auto u = decode_unsigned(c, tlv.tag == kCounter64 ? 64 : 32, error);
      if (!u) return std::nullopt;
      v.kind = tlv.tag == kCounter32   ? ValueKind::Counter32
               : tlv.tag == kGauge32   ? ValueKind::Unsigned32
               : tlv.tag == kTimeTicks ? ValueKind::TimeTicks
                                       : ValueKind::Counter64;
      v.unsigned_value = *u;
      return v;
    }
    case kNoSuchObject:
    case kNoSuchInstance:
    case kEndOfMibView:
      if (!c.empty()) {
        error = "exception value with content";
        return std::nullopt;
      }
      v.kind = tlv.tag == kNoSuchObject     ? ValueKind::NoSuchObject
               : tlv.tag == kNoSuchInstance ? ValueKind::NoSuchInstance
                                            : ValueKind::EndOfMibView;
      return v;
    // An unrecognised tag is no error: the raw content is kept, and nested TLVs inside it are not
    // checked.
    default:
      v.kind = (tlv.tag == kSequence || tlv.tag == kSet) ? ValueKind::Sequence
               : (tlv.tag & kConstructedBit)             ? ValueKind::Constructed
                                                         : ValueKind::Other;
      v.bytes = as_string(c);
      return v;
  }
}

// Below 128 the length is its own octet; above, a count comes first: 200 becomes 81 c8 and 300
// becomes 82 01 2c.
void put_length(std::string& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
    return;
  }
  int count = 0;
  for (std::size_t l = length; l != 0; l >>= 8) ++count;
  out.push_back(static_cast<char>(0x80 | count));
  for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
}

// content must not point into out, since the appends before it may reallocate that string.
void put_tlv(std::string& out, std::uint8_t tag, std::string_view content) {
  out.push_back(static_cast<char>(tag));
  put_length(out, content.size());
  out.append(content);
}

// 128 becomes 00 80, as 80 alone would read as -128; -129 becomes ff 7f. Stopping at index 7
// leaves one octet for 0 and -1.
void put_integer(std::string& out, std::int64_t v, std::uint8_t tag) {
  // Minimal two's complement: drop leading octets that only repeat the sign.
  std::uint8_t buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * (7 - i)));
  int start = 0;
  while (start < 7 && ((buf[start] == 0x00 && !(buf[start + 1] & 0x80)) ||
                       (buf[start] == 0xff && (buf[start + 1] & 0x80))))
    ++start;
  put_tlv(out, tag, {reinterpret_cast<const char*>(buf + start), static_cast<std::size_t>(8 - start)});
}

// The ninth octet is a zero in front for values with the top bit set: 255 becomes 00 ff, 127 stays
// 7f.
void put_unsigned(std::string& out, std::uint8_t tag, std::uint64_t v) {
  std::uint8_t buf[9];
  buf[0] = 0;
  for (int i = 0; i < 8; ++i) buf[i + 1] = static_cast<std::uint8_t>(v >> (8 * (7 - i)));
  int start = 0;
  while (start < 8 && buf[start] == 0 && !(buf[start + 1] & 0x80)) ++start;
  put_tlv(out, tag, {reinterpret_cast<const char*>(buf + start), static_cast<std::size_t>(9 - start)});
}

void put_octets(std::string& out, std::string_view bytes, std::uint8_t tag) { put_tlv(out, tag, bytes); }

// Missing leading arcs count as 0, so an empty Oid is written as the single octet 00, which
// decodes as 0.0.
void put_oid(std::string& out, const Oid& oid) {
  std::string content;
  auto put_arc = [&](std::uint64_t arc) {
    // Ten groups of seven bits cover all 64 bits of arc.
    char tmp[10];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>(arc & 0x7f);
      arc >>= 7;
    } while (arc != 0);
    // The groups were stored low first, so they go out backwards, with the continuation bit on all
    // but the last.
    for (int i = n - 1; i >= 0; --i) content.push_back(static_cast<char>(tmp[i] | (i ? 0x80 : 0)));
  };
  const std::uint64_t x = oid.arcs.size() > 0 ? oid.arcs[0] : 0;
  const std::uint64_t y = oid.arcs.size() > 1 ? oid.arcs[1] : 0;
  put_arc(x * 40 + y);
  for (std::size_t i = 2; i < oid.arcs.size(); ++i) put_arc(oid.arcs[i]);
  put_tlv(out, kObjectId, content);
}

void put_null(std::string& out, std::uint8_t tag) {
  out.push_back(static_cast<char>(tag));
  out.push_back(0);
}

// The tag follows from the kind; v.tag counts only for the last three kinds, whose bytes are
// already encoded content.
void put_value(std::string& out, const Value& v) {
  switch (v.kind) {
    // The explicit size matters for false: without it the view would end at the zero octet and be
    // empty.
    case ValueKind::Boolean: put_tlv(out, kBoolean, v.boolean ? std::string_view("\xff", 1) : std::string_view("\0", 1)); return;
    case ValueKind::Null: put_null(out); return;
    case ValueKind::Integer: put_integer(out, v.integer); return;
    case ValueKind::OctetString: put_octets(out, v.bytes); return;
    case ValueKind::Opaque: put_octets(out, v.bytes, kOpaque); return;
    case ValueKind::IpAddress: put_octets(out, v.bytes, kIpAddress); return;
    case ValueKind::ObjectIdentifier: put_oid(out, v.oid); return;
    case ValueKind::Counter32: put_unsigned(out, kCounter32, v.unsigned_value); return;
    case ValueKind::Unsigned32: put_unsigned(out, kGauge32, v.unsigned_value); return;
    case ValueKind::TimeTicks: put_unsigned(out, kTimeTicks, v.unsigned_value); return;
    case ValueKind::Counter64: put_unsigned(out, kCounter64, v.unsigned_value); return;
    case ValueKind::NoSuchObject: put_null(out, kNoSuchObject); return;
    case ValueKind::NoSuchInstance: put_null(out, kNoSuchInstance); return;
    case ValueKind::EndOfMibView: put_null(out, kEndOfMibView); return;
    case ValueKind::Sequence:
    case ValueKind::Constructed:
    case ValueKind::Other: put_tlv(out, v.tag, v.bytes); return;
  }
}

}  // namespace qf::collectors::snmp::ber
