/*
 * Tests the BER reader and writer that the SNMP code uses, from tag and length framing up to
 * integers, object identifiers and typed values. Most valid inputs make a round trip: a put
 * function encodes into a string, a Reader takes it apart again and the result is compared with
 * the start. Malformed inputs are written out octet by octet and must be refused, not read past
 * their end. A few fixed encodings are compared literally, since a round trip alone would miss an
 * error made the same way on both sides.
 */
#include "collectors/snmp/ber.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qf::collectors::snmp::ber {
namespace {

// The span only points into the string, so the string must outlive every Reader and TLV made from
// it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Inputs holding zero octets are built with an explicit size, because a plain literal would end at
// the first one. In the long form the low bits of the first length octet count the octets that
// follow: 0x85 announces five, which is refused even though the length they spell is small.
TEST(SnmpBer, FramingRefusesWhatIsNotDefiniteAndInBounds) {
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"tag only", std::string("\x30", 1)},
      {"indefinite length", std::string("\x30\x80\x00\x00", 4)},
      {"five length octets", std::string("\x04\x85\x00\x00\x00\x00\x01\x00", 8)},
      {"length past the end", std::string("\x04\x05\x01\x02", 4)},
      {"long length past the end", std::string("\x04\x84\xff\xff\xff\xff\x00", 7)},
      {"truncated long length", std::string("\x04\x82\x01", 3)},
      {"multi-octet tag", std::string("\x1f\x81\x01\x00", 4)},
  };
  for (const auto& c : cases) {
    Reader r(bytes(c.input));
    EXPECT_FALSE(r.next()) << c.name;
    EXPECT_STRNE(r.error(), "") << c.name;
  }
  // The literal is split because a, b and c are hex digits and would be taken into the escape. The
  // length 3 is given in the long form, which is accepted though one octet would do; the header is
  // therefore three octets, and so is the offset.
  const std::string ok("\x04\x81\x03" "abc", 6);
  Reader r(bytes(ok));
  auto tlv = r.next();
  ASSERT_TRUE(tlv);
  EXPECT_EQ(tlv->offset, 3u);
  EXPECT_EQ(tlv->content.size(), 3u);
  EXPECT_TRUE(r.at_end());
}

TEST(SnmpBer, NestingIsBounded) {
  // kMaxDepth + 1 nested sequences: entering the last one fails.
  std::string inner;
  for (int i = 0; i <= kMaxDepth + 1; ++i) {
    std::string outer;
    put_tlv(outer, kSequence, inner);
    // Wraps from the inside out, each round putting one more sequence around the last. The string
    // must be complete before a Reader looks at it.
    inner = outer;
  }
  Reader r(bytes(inner));
  std::optional<Reader> cur = r;
  int depth = 0;
  while (true) {
    auto tlv = cur->next();
    ASSERT_TRUE(tlv);
    auto next = cur->enter(*tlv);
    // A refused enter is the only regular way out. If the data ran out first, the assertion on
    // next would fail the test.
    if (!next) break;
    cur = next;
    ++depth;
  }
  EXPECT_EQ(depth, kMaxDepth);
}

// The values sit where the encoded size changes: 127 and -128 fit one octet, while 128 and -129
// need two.
TEST(SnmpBer, IntegersRoundTripAndAreBounded) {
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{127}, std::int64_t{128}, std::int64_t{-1}, std::int64_t{-128},
                         std::int64_t{-129}, std::int64_t{2147483647}, std::int64_t{-2147483648LL},
                         std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    std::string out;
    put_integer(out, v);
    Reader r(bytes(out));
    auto got = r.integer(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(got) << v;
    EXPECT_EQ(*got, v);
  }
  std::string minimal;
  put_integer(minimal, 128);
  // 128 needs the leading zero octet, as 0x80 alone would read as -128.
  EXPECT_EQ(minimal, std::string("\x02\x02\x00\x80", 4));

  const char* err = "";
  // Empty content has no value, and nine octets do not fit a signed 64-bit integer.
  EXPECT_FALSE(decode_integer({}, err));
  const std::string nine(9, '\x01');
  EXPECT_FALSE(decode_integer(bytes(nine), err));
  const std::string five("\x02\x01\x05", 3);
  Reader range(bytes(five));
  // The encoded value is 5, one above the upper bound passed in.
  EXPECT_FALSE(range.integer(0, 4));

  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{255}, std::uint64_t{4294967295u},
                          std::uint64_t{9223372036854775808ull}, ~std::uint64_t{0}}) {
    std::string out;
    put_unsigned(out, kCounter64, v);
    Reader r(bytes(out));
    auto tlv = r.next();
    ASSERT_TRUE(tlv);
    auto got = decode_unsigned(tlv->content, 64, err);
    ASSERT_TRUE(got) << v;
    EXPECT_EQ(*got, v);
  }
  // 32-bit types: five octets only with a leading zero.
  EXPECT_EQ(decode_unsigned(bytes(std::string("\x00\xff\xff\xff\xff", 5)), 32, err), 4294967295u);
  // These octets spell 4294967296, one more than 32 bits hold.
  EXPECT_FALSE(decode_unsigned(bytes(std::string("\x01\x00\x00\x00\x00", 5)), 32, err));
  // Written without the zero octet (as some agents do), still unsigned.
  EXPECT_EQ(decode_unsigned(bytes(std::string("\xff\xff\xff\xff", 4)), 32, err), 4294967295u);
}

TEST(SnmpBer, ObjectIdentifiers) {
  // The first two arcs share one number, 40 times the first plus the second. So 2.999 is stored as
  // 1079 and takes two octets, and 2.4294967215 gives 80 + 4294967215 = 4294967295, the largest
  // 32-bit value.
  for (const char* text : {"1.3.6.1.2.1.1.3.0", "0.0", "2.999.3", "1.3.6.1.4.1.4294967295", "2.4294967215"}) {
    auto oid = parse_oid(text);
    ASSERT_TRUE(oid) << text;
    std::string out;
    put_oid(out, *oid);
    Reader r(bytes(out));
    auto got = r.oid();
    ASSERT_TRUE(got) << text << ": " << r.error();
    EXPECT_EQ(got->text(), text);
  }
  std::string known;
  put_oid(known, *parse_oid("1.3.6.1.2.1"));
  EXPECT_EQ(known, std::string("\x06\x05\x2b\x06\x01\x02\x01", 7));

  // Each octet carries seven bits, with the top bit set when more follow. 0x86 at the end
  // therefore promises an octet that is not there, and 90 80 80 80 00 comes to 16 shifted left by
  // 28, which is 4294967296.
  struct Case {
    const char* name;
    std::string content;
  } bad[] = {
      {"empty", ""},
      {"ends inside an arc", std::string("\x2b\x86", 2)},
      {"leading zero octet", std::string("\x2b\x80\x01", 3)},
      {"arc over 32 bits", std::string("\x2b\x90\x80\x80\x80\x00", 6)},
  };
  for (const auto& c : bad) {
    const char* err = "";
    EXPECT_FALSE(decode_oid(bytes(c.content), err)) << c.name;
  }
  // 128 arcs pass, 129 do not.
  std::string arcs128(127, '\x01');
  // 0x2b is 43 and yields the two arcs 1 and 3; the other 126 octets give one arc each, 128
  // together.
  arcs128[0] = '\x2b';
  const char* err = "";
  auto max = decode_oid(bytes(arcs128), err);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->arcs.size(), kMaxOidArcs);
  EXPECT_FALSE(decode_oid(bytes(arcs128 + '\x01'), err));
}

TEST(SnmpBer, ParseOidErrors) {
  // The first arc goes up to 2, and under 0 or 1 the second stays below 40, so 3.1 and 1.40 fail.
  // A lone arc fails too, because the encoding needs a pair.
  for (const char* text : {"", ".", "1", "1..3", "1.3.x", "3.1", "1.40", "1.3.4294967296", "1.3.-1", "1.3."}) {
    EXPECT_FALSE(parse_oid(text)) << text;
  }
  EXPECT_EQ(parse_oid(".1.3.6")->text(), "1.3.6");
  std::string long_text = "1.3";
  for (int i = 0; i < 126; ++i) long_text += ".1";
  EXPECT_TRUE(parse_oid(long_text));
  EXPECT_FALSE(parse_oid(long_text + ".1"));
}

TEST(SnmpBer, ValuesRoundTripByKind) {
  // The octets c3 28 are not valid UTF-8, so this also shows that strings pass through as raw
  // bytes.
  const Value values[] = {
      Value::null(),
      Value::integer_value(-42),
      Value::octets(std::string("\xc3\x28", 2)),
      Value::object_id(*parse_oid("1.3.6.1.6.3.1.1.5.1")),
      Value::ip_address({10, 0, 0, 5}),
      Value::unsigned_of(ValueKind::Counter32, 4294967295u),
      Value::unsigned_of(ValueKind::Unsigned32, 7),
      Value::unsigned_of(ValueKind::TimeTicks, 123456),
      Value::unsigned_of(ValueKind::Counter64, 18446744073709551615ull),
      Value::exception(ValueKind::NoSuchObject),
      Value::exception(ValueKind::NoSuchInstance),
      Value::exception(ValueKind::EndOfMibView),
  };
  for (const auto& v : values) {
    std::string out;
    put_value(out, v);
    Reader r(bytes(out));
    auto tlv = r.next();
    ASSERT_TRUE(tlv);
    const char* err = "";
    auto got = decode_value(*tlv, err);
    ASSERT_TRUE(got) << err;
    EXPECT_EQ(*got, v) << static_cast<int>(v.kind);
  }
  // These are only decoded. Tag 0x31, a set, counts as a sequence, and the unassigned tag 0x47
  // becomes Other and is not refused.
  struct Kind {
    std::string tlv;
    ValueKind kind;
  } kinds[] = {
      {std::string("\x01\x01\xff", 3), ValueKind::Boolean},
      {std::string("\x30\x00", 2), ValueKind::Sequence},
      {std::string("\x31\x00", 2), ValueKind::Sequence},
      {std::string("\xa9\x00", 2), ValueKind::Constructed},
      {std::string("\x47\x01\x00", 3), ValueKind::Other},
      {std::string("\x44\x02hi", 4), ValueKind::Opaque},
  };
  for (const auto& k : kinds) {
    Reader r(bytes(k.tlv));
    auto tlv = r.next();
    ASSERT_TRUE(tlv);
    const char* err = "";
    auto got = decode_value(*tlv, err);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, k.kind);
  }
  // The framing of each is sound, so next succeeds and the refusal has to come from decode_value,
  // which checks the content size for the type: an address of three octets, or a null that has
  // content.
  for (const std::string& bad : {std::string("\x40\x03\x01\x02\x03", 5), std::string("\x05\x01\x00", 3),
                                 std::string("\x80\x01\x00", 3), std::string("\x01\x02\x00\x00", 4),
                                 std::string("\x41\x06\x00\x00\x00\x00\x00\x01", 8)}) {
    Reader r(bytes(bad));
    auto tlv = r.next();
    ASSERT_TRUE(tlv);
    const char* err = "";
    EXPECT_FALSE(decode_value(*tlv, err));
  }
}

}  // namespace
}  // namespace qf::collectors::snmp::ber
