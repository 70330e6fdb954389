/*
 * Checks the MQTT 3.1.1 codec from both ends: bytes into packets through Decoder, packets into
 * bytes through encode, and the length prefix they share on its own. Most tests are tables whose
 * rows run through one loop, with the row name printed on failure. The refusal tables pair broken
 * input with a fragment of the expected error text, while the acceptance table holds inputs just
 * inside the same rules. Round trips feed the encoder's output to the decoder, and hand-written
 * byte strings pin the layout independently of both. Side is the receiving end, so Side::broker
 * decodes what clients send.
 */
#include "mqtt/codec.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qf::mqtt {
namespace {

using test::bytes;
using test::connect_head;
using test::field;
using test::packet;

// The table holds the smallest and largest value of each encoded size. Each byte carries seven
// bits, lowest group first, and its top bit says another byte follows: 128 is 0x80 (low group 0,
// more to come), then 0x01 for 1 * 128.
TEST(RemainingLength, OneToFourBytesAndNoFifth) {
  struct Case {
    uint32_t value;
    std::string wire;
  };
  const Case cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {16'383, bytes({0xFF, 0x7F})},
      {16'384, bytes({0x80, 0x80, 0x01})},
      {2'097'151, bytes({0xFF, 0xFF, 0x7F})},
      {2'097'152, bytes({0x80, 0x80, 0x80, 0x01})},
      {268'435'455, bytes({0xFF, 0xFF, 0xFF, 0x7F})},
  };
  for (const Case& c : cases) {
    std::string out;
    append_remaining_length(out, c.value);
    EXPECT_EQ(out, c.wire) << c.value;
    // Starts at a value other than 0 so that the first case, which expects 0, fails if the reader
    // leaves v untouched.
    uint32_t v = 1;
    uint8_t size = 0;
    // Stops on failure because v and size are meaningful only after ok.
    ASSERT_EQ(read_remaining_length(c.wire, v, size), VarintStatus::ok) << c.value;
    EXPECT_EQ(v, c.value);
    // size counts the bytes the length field itself occupies, which a caller needs to find where
    // the body starts.
    EXPECT_EQ(size, c.wire.size());
    // Every proper prefix asks for more.
    for (std::size_t n = 0; n < c.wire.size(); ++n)
      EXPECT_EQ(read_remaining_length(std::string_view(c.wire).substr(0, n), v, size), VarintStatus::need_more);
  }
  uint32_t v = 0;
  uint8_t size = 0;
  // The fourth byte still has its top bit set, so the field is refused even though a fifth byte
  // would end it.
  EXPECT_EQ(read_remaining_length(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), v, size), VarintStatus::malformed);
  // With four bytes present and the top bit set on the last, the answer is malformed and not
  // need_more: no further byte could make this valid, and waiting for one would stall the
  // connection.
  EXPECT_EQ(read_remaining_length(bytes({0x80, 0x80, 0x80, 0x80}), v, size), VarintStatus::malformed);
  // A longer form than needed is still the value (3.1.1 does not forbid it).
  ASSERT_EQ(read_remaining_length(bytes({0x80, 0x00}), v, size), VarintStatus::ok);
  // 0x80 gives 0 and asks for more, and 0x00 adds 0 * 128, so the value is 0 while size is still
  // 2.
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(size, 2);
}

// One whole packet at the front of the buffer, decoded on the given side.
Decoded decode_one(std::string_view wire, Side side, uint32_t max = kMaxRemainingLength) {
  // A new Decoder for each call keeps one broken packet from affecting the next case. The callers
  // here leave max at its default, so no row is refused for a lowered size limit.
  Decoder d({side, max});
  return d.next(wire);
}

// Each row is one complete packet, fixed header included, that must end in an error with the given
// code and text. In the first byte the high four bits are the packet type and the low four the
// flags: 0x60 is PUBREL (6) with flags 0, where 2 is required.
TEST(Decoder, RefusesEveryBrokenRule) {
  struct Case {
    const char* name;
    // The receiving side, which decides the allowed types: a CONNACK is an error at a broker, and
    // a SUBSCRIBE is one at a client.
    Side side;
    std::string wire;
    // Mostly malformed. An unsupported protocol level and an empty client id without clean session
    // have codes of their own, because a broker can answer those with a matching CONNACK return
    // code.
    DecodeErrorCode code;
    // Matched as a substring. Since many rows share the code malformed, this is what shows that
    // the intended rule refused the packet and not an earlier one.
    const char* text;  // part of the error text
  };
  // Topic "a/b" and a one-byte payload. It is valid for QoS 0, so in the row that uses it only the
  // first byte is at fault: 0x38 sets DUP (0x08) with both QoS bits clear.
  const std::string pub_body = field("a/b") + "x";
  // The argument of connect_head is the CONNECT flags byte: 0x02 clean session, 0x04 will, 0x18
  // will QoS, 0x20 will retain, 0x40 password, 0x80 user name. So 0x0A is clean session plus will
  // QoS 1 with no will, and 0x1E is a will with QoS 3. A PUBLISH first byte of 0x36 has both QoS
  // bits (0x06) set, which gives QoS 3. Keep the rest of a new row valid, or another rule may
  // answer first.
  const Case cases[] = {
      {"type 0", Side::broker, bytes({0x00, 0x00}), DecodeErrorCode::malformed, "reserved packet type 0"},
      {"type 15", Side::broker, bytes({0xF0, 0x00}), DecodeErrorCode::malformed, "reserved packet type 15"},
      {"five-byte length", Side::broker, bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), DecodeErrorCode::malformed,
       "more than four bytes"},
      // Fixed-header flags.
      {"PUBREL flags 0", Side::broker, bytes({0x60, 0x02, 0x00, 0x01}), DecodeErrorCode::malformed, "flags 0x0"},
      {"SUBSCRIBE flags 0", Side::broker, packet(0x80, bytes({0, 1}) + field("a") + bytes({0})),
       DecodeErrorCode::malformed, "SUBSCRIBE: fixed header flags"},
      {"UNSUBSCRIBE flags 3", Side::broker, packet(0xA3, bytes({0, 1}) + field("a")), DecodeErrorCode::malformed,
       "flags 0x3"},
      {"PUBACK flags 2", Side::broker, bytes({0x42, 0x02, 0x00, 0x01}), DecodeErrorCode::malformed, "flags"},
      {"PINGREQ flags 1", Side::broker, bytes({0xC1, 0x00}), DecodeErrorCode::malformed, "flags"},
      {"CONNECT flags 1", Side::broker, packet(0x11, connect_head(0x02) + field("c")), DecodeErrorCode::malformed,
       "flags"},
      // Direction.
      {"CONNACK to a broker", Side::broker, bytes({0x20, 0x02, 0x00, 0x00}), DecodeErrorCode::malformed,
       "only a broker sends it"},
      {"SUBSCRIBE to a client", Side::client, packet(0x82, bytes({0, 1}) + field("a") + bytes({0})),
       DecodeErrorCode::malformed, "only a client sends it"},
      {"PINGREQ to a client", Side::client, bytes({0xC0, 0x00}), DecodeErrorCode::malformed, "only a client"},
      // PUBLISH.
      {"QoS 3", Side::broker, packet(0x36, field("a") + bytes({0, 1})), DecodeErrorCode::malformed, "QoS 3"},
      {"DUP with QoS 0", Side::broker, packet(0x38, pub_body), DecodeErrorCode::malformed, "DUP set with QoS 0"},
      {"wildcard +", Side::broker, packet(0x30, field("a/+")), DecodeErrorCode::malformed, "wildcard"},
      {"wildcard #", Side::client, packet(0x30, field("#")), DecodeErrorCode::malformed, "wildcard"},
      {"empty topic", Side::broker, packet(0x30, field("") + "x"), DecodeErrorCode::malformed, "empty"},
      {"topic with U+0000", Side::broker, packet(0x30, field(std::string("a\0b", 3))), DecodeErrorCode::malformed,
       "U+0000"},
      {"topic overlong NUL", Side::broker, packet(0x30, field("\xC0\x80")), DecodeErrorCode::malformed, "UTF-8"},
      {"topic surrogate", Side::broker, packet(0x30, field("\xED\xA0\x80")), DecodeErrorCode::malformed, "UTF-8"},
      {"topic past the end", Side::broker, packet(0x30, bytes({0, 5}) + "ab"), DecodeErrorCode::malformed,
       "past the end"},
      {"QoS 1 packet id 0", Side::broker, packet(0x32, field("a") + bytes({0, 0})), DecodeErrorCode::malformed,
       "packet id 0"},
      {"QoS 2 no packet id", Side::broker, packet(0x34, field("a")), DecodeErrorCode::malformed, "packet id missing"},
      // Acknowledgements.
      {"PUBACK id 0", Side::broker, bytes({0x40, 0x02, 0x00, 0x00}), DecodeErrorCode::malformed, "packet id 0"},
      {"PUBREC length 3", Side::client, bytes({0x50, 0x03, 0x00, 0x01, 0x00}), DecodeErrorCode::malformed,
       "not 2"},
      {"PUBCOMP length 1", Side::client, bytes({0x70, 0x01, 0x01}), DecodeErrorCode::malformed, "not 2"},
      {"UNSUBACK id 0", Side::client, bytes({0xB0, 0x02, 0x00, 0x00}), DecodeErrorCode::malformed, "packet id 0"},
      {"PINGREQ length 1", Side::broker, bytes({0xC0, 0x01, 0x00}), DecodeErrorCode::malformed, "not 0"},
      {"PINGRESP length 1", Side::client, bytes({0xD0, 0x01, 0x00}), DecodeErrorCode::malformed, "not 0"},
      {"DISCONNECT length 1", Side::broker, bytes({0xE0, 0x01, 0x00}), DecodeErrorCode::malformed, "not 0"},
      // SUBSCRIBE and UNSUBSCRIBE.
      {"SUBSCRIBE no filter", Side::broker, packet(0x82, bytes({0, 1})), DecodeErrorCode::malformed,
       "no topic filter"},
      {"SUBSCRIBE id 0", Side::broker, packet(0x82, bytes({0, 0}) + field("a") + bytes({0})),
       DecodeErrorCode::malformed, "packet id 0"},
      {"SUBSCRIBE QoS 3", Side::broker, packet(0x82, bytes({0, 1}) + field("a") + bytes({3})),
       DecodeErrorCode::malformed, "requested QoS 3"},
      {"SUBSCRIBE reserved QoS bits", Side::broker, packet(0x82, bytes({0, 1}) + field("a") + bytes({0x04})),
       DecodeErrorCode::malformed, "reserved bits"},
      {"SUBSCRIBE QoS missing", Side::broker, packet(0x82, bytes({0, 1}) + field("a")), DecodeErrorCode::malformed,
       "requested QoS missing"},
      {"SUBSCRIBE a/#/b", Side::broker, packet(0x82, bytes({0, 1}) + field("a/#/b") + bytes({0})),
       DecodeErrorCode::malformed, "'#' is not the last level"},
      {"SUBSCRIBE x+", Side::broker, packet(0x82, bytes({0, 1}) + field("x+") + bytes({0})),
       DecodeErrorCode::malformed, "'+' is not alone"},
      {"SUBSCRIBE empty filter", Side::broker, packet(0x82, bytes({0, 1}) + field("") + bytes({0})),
       DecodeErrorCode::malformed, "empty"},
      {"SUBSCRIBE second filter bad", Side::broker,
       packet(0x82, bytes({0, 1}) + field("a") + bytes({0}) + field("b#") + bytes({1})), DecodeErrorCode::malformed,
       "'#' is not alone"},
      {"UNSUBSCRIBE no filter", Side::broker, packet(0xA2, bytes({0, 1})), DecodeErrorCode::malformed,
       "no topic filter"},
      {"UNSUBSCRIBE filter cut", Side::broker, packet(0xA2, bytes({0, 1, 0, 4}) + "ab"), DecodeErrorCode::malformed,
       "past the end"},
      // CONNACK and SUBACK.
      {"CONNACK length 3", Side::client, bytes({0x20, 0x03, 0x00, 0x00, 0x00}), DecodeErrorCode::malformed, "not 2"},
      {"CONNACK reserved flags", Side::client, bytes({0x20, 0x02, 0x02, 0x00}), DecodeErrorCode::malformed,
       "reserved"},
      {"CONNACK code 6", Side::client, bytes({0x20, 0x02, 0x00, 0x06}), DecodeErrorCode::malformed, "return code 6"},
      {"CONNACK session on refusal", Side::client, bytes({0x20, 0x02, 0x01, 0x05}), DecodeErrorCode::malformed,
       "session present"},
      {"SUBACK no code", Side::client, packet(0x90, bytes({0, 1})), DecodeErrorCode::malformed, "no return code"},
      {"SUBACK code 3", Side::client, packet(0x90, bytes({0, 1, 0, 3})), DecodeErrorCode::malformed, "0x03"},
      // CONNECT.
      {"protocol MQTX", Side::broker, packet(0x10, connect_head(0x02, "MQTX") + field("c")),
       DecodeErrorCode::malformed, "protocol name \"MQTX\" refused"},
      {"MQIsdp level 3", Side::broker, packet(0x10, connect_head(0x02, "MQIsdp", 3) + field("c")),
       DecodeErrorCode::unacceptable_protocol_version, "MQTT 3.1"},
      {"MQTT level 5", Side::broker, packet(0x10, connect_head(0x02, "MQTT", 5) + field("c")),
       DecodeErrorCode::unacceptable_protocol_version, "level 5"},
      {"MQTT level 3", Side::broker, packet(0x10, connect_head(0x02, "MQTT", 3) + field("c")),
       DecodeErrorCode::unacceptable_protocol_version, "level 3"},
      {"reserved connect flag", Side::broker, packet(0x10, connect_head(0x03) + field("c")),
       DecodeErrorCode::malformed, "reserved flag"},
      {"will QoS without will", Side::broker, packet(0x10, connect_head(0x0A) + field("c")),
       DecodeErrorCode::malformed, "without a will"},
      {"will retain without will", Side::broker, packet(0x10, connect_head(0x22) + field("c")),
       DecodeErrorCode::malformed, "without a will"},
      {"will QoS 3", Side::broker, packet(0x10, connect_head(0x1E) + field("c") + field("w") + field("m")),
       DecodeErrorCode::malformed, "will QoS 3"},
      {"will topic wildcard", Side::broker, packet(0x10, connect_head(0x06) + field("c") + field("w/#") + field("m")),
       DecodeErrorCode::malformed, "will topic name holds a wildcard"},
      {"will message cut", Side::broker, packet(0x10, connect_head(0x06) + field("c") + field("w") + bytes({0, 9})),
       DecodeErrorCode::malformed, "will message"},
      {"password without user", Side::broker, packet(0x10, connect_head(0x42) + field("c") + field("pw")),
       DecodeErrorCode::malformed, "password without a user name"},
      {"user name cut", Side::broker, packet(0x10, connect_head(0x82) + field("c")), DecodeErrorCode::malformed,
       "user name runs past"},
      {"client id with NUL", Side::broker, packet(0x10, connect_head(0x02) + field(std::string("c\0", 2))),
       DecodeErrorCode::malformed, "client id holds U+0000"},
      {"bytes after payload", Side::broker, packet(0x10, connect_head(0x02) + field("c") + "z"),
       DecodeErrorCode::malformed, "bytes after the payload"},
      {"empty id, no clean session", Side::broker, packet(0x10, connect_head(0x00) + field("")),
       DecodeErrorCode::identifier_rejected, "empty client id"},
  };
  for (const Case& c : cases) {
    const Decoded d = decode_one(c.wire, c.side);
    // Ends the test at the first row that is not refused, since the error fields below describe
    // nothing without an error status.
    ASSERT_EQ(d.status, DecodeStatus::error) << c.name;
    EXPECT_EQ(d.error.code, c.code) << c.name;
    EXPECT_NE(d.error.text.find(c.text), std::string::npos) << c.name << ": " << d.error.text;
    // Whichever decode code was set, the conversion to the general error type gives the same kind.
    EXPECT_EQ(d.error.to_error().kind(), ErrorKind::invalid_input);
  }
}

// Counterpart of the refusal table: inputs that look much like a refused one but are legal, so
// that tightening a rule too far shows up here.
TEST(Decoder, AcceptsTheCloseCases) {
  struct Case {
    const char* name;
    Side side;
    std::string wire;
  };
  // Some rows depend on exact bits. 0x33 is QoS 1 with retain, so the two 0xFF bytes are packet id
  // 65535 and the payload is empty. 0x3A is DUP with QoS 1. The connect flags 0x36 are will retain
  // 0x20, will QoS 2 (0x10), will 0x04 and clean session 0x02, and the last empty field is a
  // zero-length will message.
  const Case cases[] = {
      {"PUBREL flags 2", Side::broker, bytes({0x62, 0x02, 0x00, 0x01})},
      {"PUBLISH QoS 0 without packet id", Side::broker, packet(0x30, field("a"))},
      {"PUBLISH empty payload", Side::client, packet(0x33, field("a") + bytes({0xFF, 0xFF}))},
      {"PUBLISH empty levels", Side::broker, packet(0x30, field("/a//"))},
      {"PUBLISH $SYS topic", Side::client, packet(0x30, field("$SYS/x"))},
      {"PUBLISH DUP with QoS 1", Side::broker, packet(0x3A, field("a") + bytes({0, 1}))},
      {"CONNECT empty id with clean session", Side::broker, packet(0x10, connect_head(0x02) + field(""))},
      {"CONNECT user without password", Side::broker, packet(0x10, connect_head(0x82) + field("c") + field("u"))},
      {"CONNECT will QoS 2 retained", Side::broker,
       packet(0x10, connect_head(0x36) + field("c") + field("w") + field(""))},
      {"SUBSCRIBE #", Side::broker, packet(0x82, bytes({0, 1}) + field("#") + bytes({2}))},
      {"SUBSCRIBE +/+/#", Side::broker, packet(0x82, bytes({0, 1}) + field("+/+/#") + bytes({1}))},
      {"SUBACK failure code", Side::client, packet(0x90, bytes({0, 1, 0x80, 0x02}))},
      {"CONNACK not authorized", Side::client, bytes({0x20, 0x02, 0x00, 0x05})},
  };
  for (const Case& c : cases) {
    const Decoded d = decode_one(c.wire, c.side);
    EXPECT_EQ(d.status, DecodeStatus::packet) << c.name << ": " << d.error.text;
    // The packet must account for the whole input. A smaller count would make a stream reader take
    // leftover bytes for the next header.
    EXPECT_EQ(d.consumed, c.wire.size()) << c.name;
  }
}

// A sample of every type, each on the side that receives it.
struct Sample {
  // A variant over the packet types; the tests pick out a PUBLISH with std::get_if and std::get.
  Packet packet;
  Side side;
};

// Each sample must satisfy the encoder's rules and compare equal after decoding. A QoS 0 PUBLISH
// therefore has packet id 0, as the wire carries no id for it to come back from.
std::vector<Sample> samples() {
  // Static, so a payload that merely refers to this text stays valid after the function returns.
  // With the 9-byte topic the remaining length is 2 + 9 + 300 = 311, which takes two length bytes.
  static const std::string big(300, 'p');
  // The password with a NUL inside is built with an explicit length, because a plain literal would
  // be cut at the NUL. It shows that passwords are binary data, unlike topics and client ids.
  return {
      {Connect{"agent-1", true, 30, std::nullopt, std::nullopt, std::nullopt}, Side::broker},
      {Connect{"", true, 0, Will{"dev/1/status", "gone", Qos::at_least_once, true}, "user", std::string_view("pa\0ss", 5)}, Side::broker},
      {Connect{"keep", false, 65535, std::nullopt, "u", std::nullopt}, Side::broker},
      {Connack{true, ConnectReturnCode::accepted}, Side::client},
      {Connack{false, ConnectReturnCode::bad_user_name_or_password}, Side::client},
      {Publish{false, Qos::at_most_once, false, "logs/fw01", 0, big}, Side::broker},
      {Publish{true, Qos::at_least_once, true, "a/b", 1, ""}, Side::client},
      {Publish{false, Qos::exactly_once, false, "\xC3\xA9t\xC3\xA9/\xE2\x82\xAC", 65535, "x"}, Side::broker},
      {Puback{7}, Side::broker},
      {Pubrec{8}, Side::client},
      {Pubrel{9}, Side::broker},
      {Pubcomp{10}, Side::client},
      {Subscribe{11, {{"sensors/+/temperature", Qos::at_most_once}, {"#", Qos::exactly_once}}}, Side::broker},
      {Suback{11, {SubackCode::granted_qos0, SubackCode::failure, SubackCode::granted_qos2}}, Side::client},
      {Unsubscribe{12, {"a/#", "+"}}, Side::broker},
      {Unsuback{12}, Side::client},
      {Pingreq{}, Side::broker},
      {Pingresp{}, Side::client},
      {Disconnect{}, Side::broker},
  };
}

// Encodes each sample after existing text, decodes the appended part on the receiving side and
// compares the packets. A new packet type is covered only once it is added to samples().
TEST(Codec, EveryTypeRoundTrips) {
  for (const Sample& s : samples()) {
    std::string wire = "prefix";
    ASSERT_TRUE(encode(wire, s.packet).ok()) << debug_text(s.packet);
    ASSERT_EQ(wire.substr(0, 6), "prefix");  // appended, nothing else touched
    // A view into wire, so wire must not be changed while this or the decoded packet is in use.
    const std::string_view packet_bytes = std::string_view(wire).substr(6);
    const Decoded d = decode_one(packet_bytes, s.side);
    ASSERT_EQ(d.status, DecodeStatus::packet) << debug_text(s.packet) << ": " << d.error.text;
    EXPECT_EQ(d.consumed, packet_bytes.size());
    EXPECT_EQ(d.packet, s.packet) << debug_text(s.packet) << " came back as " << debug_text(d.packet);
    if (const auto* p = std::get_if<Publish>(&s.packet)) {
      // The predicted size includes the fixed header as well as the body, since it is compared
      // with the whole packet.
      EXPECT_EQ(publish_wire_size(*p), packet_bytes.size());
    }
  }
}

// A round trip cannot notice a mistake that encoder and decoder share, but fixed bytes can. In the
// PUBLISH, 0x33 is QoS 1 with retain and the length 9 is 2 + 3 for the topic, 2 for the packet id
// and 2 for the payload.
TEST(Codec, KnownWireForms) {
  // Written out by hand from the standard's layouts.
  EXPECT_EQ(test::encoded(Publish{false, Qos::at_least_once, true, "a/b", 0x0102, "hi"}),
            bytes({0x33, 0x09, 0x00, 0x03, 'a', '/', 'b', 0x01, 0x02, 'h', 'i'}));
  // Length 0x13 is 19: 10 bytes of variable header and three 3-byte fields. Flags 0xC2 are user
  // name 0x80, password 0x40 and clean session 0x02, and the fields must follow in the order
  // client id, user name, password.
  EXPECT_EQ(test::encoded(Connect{"c", true, 60, std::nullopt, "u", "p"}),
            bytes({0x10, 0x13, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xC2, 0, 60, 0, 1, 'c', 0, 1, 'u', 0, 1, 'p'}));
  // The low four bits of 0x62 are the fixed flags 2, and the packet id goes high byte first.
  EXPECT_EQ(test::encoded(Pubrel{0x1234}), bytes({0x62, 0x02, 0x12, 0x34}));
  // Length 6 is 2 for the packet id, 2 + 1 for the filter and 1 for its requested QoS.
  EXPECT_EQ(test::encoded(Subscribe{1, {{"a", Qos::at_least_once}}}), bytes({0x82, 0x06, 0, 1, 0, 1, 'a', 1}));
  // One byte shorter than the SUBSCRIBE above, as a filter here has no QoS byte after it.
  EXPECT_EQ(test::encoded(Unsubscribe{2, {"a"}}), bytes({0xA2, 0x05, 0, 2, 0, 1, 'a'}));
  // The session present bit comes first, then the return code.
  EXPECT_EQ(test::encoded(Connack{true, ConnectReturnCode::accepted}), bytes({0x20, 0x02, 0x01, 0x00}));
  EXPECT_EQ(test::encoded(Pingreq{}), bytes({0xC0, 0x00}));
  EXPECT_EQ(test::encoded(Disconnect{}), bytes({0xE0, 0x00}));
}

TEST(Codec, RemainingLengthBoundariesThroughPublish) {
  // Payload sizes that put the remaining length on each side of the
  // one-, two- and three-byte forms.
  for (uint32_t remaining : {127u, 128u, 16'383u, 16'384u, 2'097'151u, 2'097'152u}) {
    const std::string payload(remaining - 3, 'x');  // topic "a": 2 + 1 bytes
    // QoS 0 puts no packet id on the wire, so topic and payload alone make up the remaining
    // length: 127 needs a payload of 124 bytes.
    const Publish p{false, Qos::at_most_once, false, "a", 0, payload};
    std::string wire;
    ASSERT_TRUE(encode(wire, p).ok());
    uint32_t v = 0;
    uint8_t size = 0;
    // Skips the type and flags byte; the length field starts at the second byte.
    ASSERT_EQ(read_remaining_length(std::string_view(wire).substr(1), v, size), VarintStatus::ok);
    EXPECT_EQ(v, remaining);
    const Decoded d = decode_one(wire, Side::broker);
    // Must hold before std::get below, which throws if the variant holds another type.
    ASSERT_EQ(d.status, DecodeStatus::packet);
    EXPECT_EQ(std::get<Publish>(d.packet).payload.size(), payload.size());
  }
}

// The encoder applies the rules to outgoing packets too and reports an error instead of writing
// bytes that a peer would answer by closing the connection.
TEST(Codec, RefusesWhatAStrictPeerWould) {
  // One byte more than the two-byte length prefix of a string can express (65535).
  const std::string long_text(65'536, 'a');
  struct Case {
    const char* name;
    Packet packet;
    const char* text;
  };
  // The casts build enum values that have no enumerator, so the encoder has to check the number
  // itself. The QoS 3 row has packet id 1, so that a missing id cannot be the reason for the
  // refusal.
  const Case cases[] = {
      {"topic with +", Publish{false, Qos::at_most_once, false, "a/+", 0, "x"}, "wildcard"},
      {"topic with #", Publish{false, Qos::at_most_once, false, "#", 0, "x"}, "wildcard"},
      {"empty topic", Publish{false, Qos::at_most_once, false, "", 0, "x"}, "empty"},
      {"long topic", Publish{false, Qos::at_most_once, false, long_text, 0, "x"}, "longer than 65535"},
      {"QoS 1 id 0", Publish{false, Qos::at_least_once, false, "a", 0, "x"}, "packet id 0"},
      {"QoS 3", Publish{false, static_cast<Qos>(3), false, "a", 1, "x"}, "QoS 3"},
      {"DUP QoS 0", Publish{true, Qos::at_most_once, false, "a", 0, "x"}, "DUP"},
      {"PUBACK id 0", Puback{0}, "packet id 0"},
      {"password alone", Connect{"c", true, 0, std::nullopt, std::nullopt, "pw"}, "password without"},
      {"empty id kept session", Connect{"", false, 0, std::nullopt, std::nullopt, std::nullopt}, "empty client id"},
      {"will wildcard", Connect{"c", true, 0, Will{"a/#", "", Qos::at_most_once, false}, {}, {}}, "wildcard"},
      {"long password", Connect{"c", true, 0, std::nullopt, "u", long_text}, "password is longer"},
      {"subscribe none", Subscribe{1, {}}, "no topic filter"},
      {"subscribe a/#/b", Subscribe{1, {{"a/#/b", Qos::at_most_once}}}, "'#' is not the last"},
      {"unsubscribe none", Unsubscribe{1, {}}, "no topic filter"},
      {"suback none", Suback{1, {}}, "no return code"},
      {"suback code 3", Suback{1, {static_cast<SubackCode>(3)}}, "unknown return code"},
      {"connack session on refusal", Connack{true, ConnectReturnCode::not_authorized}, "session present"},
  };
  for (const Case& c : cases) {
    // Existing content makes a partial write visible: on failure the output must be exactly as it
    // was, so a caller can go on using a buffer that already holds earlier packets.
    std::string out = "kept";
    auto r = encode(out, c.packet);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(out, "kept") << c.name;
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << c.name << ": " << r.error().message();
  }
}

// Text from the peer is quoted, escaped and cut to a byte limit before it is shown. In the last
// case the limit 3 falls inside the three-byte character after "ab", so only 2 bytes are kept,
// while the count still gives the full 5.
TEST(PeerText, EscapesAndCuts) {
  EXPECT_EQ(peer_text("a/b"), "\"a/b\"");
  EXPECT_EQ(peer_text("a\nb\"c"), "\"a\\nb\\\"c\"");
  // 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD. The literals are
  // split because the hex escape would otherwise take the following 'a' as another digit.
  EXPECT_EQ(peer_text("\xFF" "a"), "\"\xEF\xBF\xBD" "a\"");
  EXPECT_EQ(peer_text(std::string(100, 'x'), 4), "\"xxxx\"... (100 bytes)");
  // The cut does not split a character.
  EXPECT_EQ(peer_text("ab\xE2\x82\xAC", 3), "\"ab\"... (5 bytes)");
}

// Debug text may end up in logs, so a password shows only as present, and a payload only by its
// size.
TEST(DebugText, ShowsNoPasswordAndNoPayload) {
  const std::string s = debug_text(Connect{"c", true, 5, std::nullopt, "u", "secret"});
  EXPECT_EQ(s.find("secret"), std::string::npos);
  EXPECT_NE(s.find("password=***"), std::string::npos);
  EXPECT_EQ(debug_text(Publish{false, Qos::at_least_once, true, "a/b", 7, "body"}),
            "PUBLISH topic=\"a/b\" qos=1 retain=true dup=false pkid=7 payload=4 bytes");
}

}  // namespace
}  // namespace qf::mqtt
