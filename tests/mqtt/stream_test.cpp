// The decoder over a stream as a connection delivers it: in pieces, with
// packets over the limit in between.

#include "mqtt/codec.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf::mqtt {
namespace {

using test::bytes;
using test::field;
using test::packet;

// What a stream yielded, re-encoded so that it outlives the buffer.
struct Seen {
  std::vector<std::string> packets;  // re-encoded
  std::vector<std::string> oversized;  // "TYPE topic pkid remaining"
  // Empty as long as the stream is valid; feed() stops at the first error and keeps its text.
  std::string error;
  // Peak buffer size, taken after a piece is added and before anything is consumed.
  std::size_t most_buffered = 0;
};

// Feeds `wire` in pieces of `step` bytes into a buffer the way a session
// would, decoding after each piece.
Seen feed(std::string_view wire, std::size_t step, DecoderOptions options) {
  // One decoder serves the whole stream, as it remembers between calls how much of an oversized
  // packet is left to skip and whether it has failed.
  Decoder decoder(options);
  Seen seen;
  std::string buffer;
  for (std::size_t at = 0; at < wire.size() && seen.error.empty(); at += step) {
    buffer.append(wire.substr(at, step));
    seen.most_buffered = std::max(seen.most_buffered, buffer.size());
    // One piece can complete several packets, so decoding repeats until the decoder wants more
    // bytes or reports an error.
    for (;;) {
      const Decoded d = decoder.next(buffer);
      if (d.status == DecodeStatus::packet) {
        // The decoded packet may refer to bytes in `buffer`, so it is encoded into a string of its
        // own before the erase below.
        seen.packets.push_back(test::encoded(d.packet));
      } else if (d.status == DecodeStatus::oversized) {
        seen.oversized.push_back(fmt::format("{} {} {} {}", packet_type_name(d.oversized.type), d.oversized.topic,
                                             d.oversized.packet_id, d.oversized.remaining_length));
      } else if (d.status == DecodeStatus::error) {
        seen.error = d.error.text;
      }
      EXPECT_LE(d.consumed, buffer.size());
      // Erases on need_more as well: while skipping an oversized body, the decoder consumes bytes
      // and still asks for more.
      buffer.erase(0, d.consumed);
      if (d.status == DecodeStatus::need_more || d.status == DecodeStatus::error) break;
    }
  }
  // Without an error, bytes may be left over only if the stream ended in the middle of a skipped
  // packet.
  EXPECT_TRUE(!seen.error.empty() || decoder.skipping() != 0 || buffer.empty()) << "bytes left over";
  return seen;
}

std::string stream_of(const std::vector<Packet>& packets) {
  std::string wire;
  for (const Packet& p : packets) EXPECT_TRUE(encode(wire, p).ok()) << debug_text(p);
  return wire;
}

TEST(DecoderStream, OneByteAtATimeGivesEveryPacketOnce) {
  const std::string payload(300, 'e');
  const std::vector<Packet> to_broker = {
      Connect{"c1", true, 10, Will{"w", "bye", Qos::exactly_once, false}, "u", "p"},
      Subscribe{1, {{"a/#", Qos::at_least_once}, {"+/b", Qos::at_most_once}}},
      Publish{false, Qos::at_most_once, false, "a/b", 0, payload},
      Publish{false, Qos::at_least_once, true, "a/c", 2, ""},
      Publish{true, Qos::exactly_once, false, "a/d", 3, payload},
      Puback{4}, Pubrec{5}, Pubrel{6}, Pubcomp{7},
      Unsubscribe{8, {"a/#"}},
      Pingreq{}, Disconnect{},
  };
  const std::vector<Packet> to_client = {
      Connack{false, ConnectReturnCode::accepted},
      Suback{1, {SubackCode::granted_qos1, SubackCode::failure}},
      Publish{false, Qos::at_least_once, false, "x", 9, payload},
      Puback{4}, Pubrec{5}, Pubrel{6}, Pubcomp{7},
      Unsuback{8}, Pingresp{},
  };
  // The side selects which packets are legal, so each direction has its own list. Steps from one
  // byte up to the whole stream move the cuts across every part of a packet.
  for (const auto& [side, packets] : {std::pair{Side::broker, to_broker}, std::pair{Side::client, to_client}}) {
    const std::string wire = stream_of(packets);
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, wire.size()}) {
      const Seen seen = feed(wire, step, {side, 1000});
      EXPECT_EQ(seen.error, "") << step;
      ASSERT_EQ(seen.packets.size(), packets.size()) << step;
      std::string again;
      for (const std::string& p : seen.packets) again += p;
      // Comparing the joined re-encoding with the input catches lost, repeated, reordered and
      // altered packets at once.
      EXPECT_EQ(again, wire) << step;
    }
  }
}

// The remaining length is 2 + 1 + 200 = 203, which takes two length bytes, so the packet is 1 + 2
// + 203 = 206 bytes long.
TEST(DecoderStream, NeedMoreSaysHowMuchIsMissing) {
  std::string wire;
  ASSERT_TRUE(encode(wire, Publish{false, Qos::at_most_once, false, "t", 0, std::string(200, 'x')}).ok());
  Decoder d({Side::broker, 1000});
  // The shortest packet has two bytes, a type and a length, so that is what an empty buffer asks
  // for.
  EXPECT_EQ(d.next("").wanted, 2u);
  EXPECT_EQ(d.next(wire.substr(0, 2)).wanted, 1u);  // the length's second byte
  const Decoded part = d.next(wire.substr(0, 10));
  EXPECT_EQ(part.status, DecodeStatus::need_more);
  // Nothing is consumed from a partial packet; the caller has to keep the ten bytes and offer them
  // again with more, here 196.
  EXPECT_EQ(part.consumed, 0u);
  EXPECT_EQ(part.wanted, wire.size() - 10);
}

TEST(DecoderStream, OversizedPublishIsReadUpToItsPacketIdThenSkipped) {
  const std::string big(5000, 'b');
  const std::string wire = stream_of({
      Publish{false, Qos::at_least_once, false, "dev/7/log", 42, big},
      Pingreq{},
      Publish{false, Qos::at_most_once, true, "small", 0, "ok"},
      Subscribe{3, {{std::string(3000, 's'), Qos::at_most_once}}},
      Publish{false, Qos::exactly_once, false, "q2", 43, big},
      Disconnect{},
  });
  for (std::size_t step : {std::size_t{1}, std::size_t{100}, wire.size()}) {
    const Seen seen = feed(wire, step, {Side::broker, 1000});
    EXPECT_EQ(seen.error, "");
    // The sizes are remaining lengths: topic prefix, topic, packet id and payload give 2 + 9 + 2 +
    // 5000 = 5013. For the SUBSCRIBE it is 2 + 2 + 3000 + 1 = 3005, with an empty topic and id 0,
    // as only a PUBLISH has its head read.
    const std::vector<std::string> want_over = {"PUBLISH dev/7/log 42 " + std::to_string(2 + 9 + 2 + big.size()),
                                                "SUBSCRIBE  0 3005", "PUBLISH q2 43 " + std::to_string(2 + 2 + 2 + big.size())};
    EXPECT_EQ(seen.oversized, want_over) << step;
    ASSERT_EQ(seen.packets.size(), 3u) << step;
    EXPECT_EQ(seen.packets[0], test::encoded(Pingreq{}));
    EXPECT_EQ(seen.packets[2], test::encoded(Disconnect{}));
    // Fed in small pieces, nothing near the oversized body is ever held.
    if (step == 1) {
      // The longest stretch needed at once is the first head, up to its packet id: 1 + 2 + 2 + 9 +
      // 2 = 16 bytes.
      EXPECT_LE(seen.most_buffered, 20u);
    }
  }
}

TEST(DecoderStream, OversizedPublishWithABadHeadIsAnError) {
  // Topic with a wildcard, and a topic longer than the packet.
  const std::string bad_topic = packet(0x32, field("a/+") + bytes({0, 1}) + std::string(2000, 'x'));
  EXPECT_NE(feed(bad_topic, 1, {Side::broker, 100}).error.find("wildcard"), std::string::npos);
  // The topic claims 0x1000 = 4096 bytes, but only 502 remain in the packet.
  const std::string cut = packet(0x30, bytes({0x10, 0x00}) + std::string(500, 'x'));
  EXPECT_NE(feed(cut, 1, {Side::broker, 100}).error.find("past the end"), std::string::npos);
  // One remaining byte cannot hold a topic length; the next packet's
  // bytes are not taken for it.
  EXPECT_NE(feed(bytes({0x30, 0x01, 0x00, 0xC0, 0x00}), 1, {Side::broker, 0}).error.find("past the end"),
            std::string::npos);
}

TEST(DecoderStream, TheLargestLengthIsOnlyEverSkipped) {
  // 268,435,455 announced: never waited for, never buffered.
  Decoder d({Side::broker, 100});
  const std::string head = bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F}) + field("t");  // PUBLISH QoS 0
  const Decoded o = d.next(head);
  ASSERT_EQ(o.status, DecodeStatus::oversized) << o.error.text;
  EXPECT_EQ(o.oversized.remaining_length, kMaxRemainingLength);
  EXPECT_EQ(o.oversized.topic, "t");
  EXPECT_EQ(o.consumed, head.size());
  // The topic field, two length bytes and "t", is already consumed, hence the 3. The 1000 bytes
  // fed next are consumed too, which gives 1003 below.
  EXPECT_EQ(d.skipping(), kMaxRemainingLength - 3u);
  const Decoded more = d.next(std::string(1000, 'x'));
  EXPECT_EQ(more.status, DecodeStatus::need_more);
  EXPECT_EQ(more.consumed, 1000u);
  EXPECT_EQ(d.skipping(), kMaxRemainingLength - 1003u);
}

// After an error the packet boundaries are lost, so the decoder refuses even a valid PINGREQ with
// the same text and consumes nothing. Reading on takes a new decoder.
TEST(DecoderStream, AnErrorStaysAnError) {
  Decoder d({Side::broker, 1000});
  const Decoded bad = d.next(bytes({0x00, 0x00}));
  ASSERT_EQ(bad.status, DecodeStatus::error);
  EXPECT_TRUE(d.failed());
  const Decoded after = d.next(test::encoded(Pingreq{}));
  EXPECT_EQ(after.status, DecodeStatus::error);
  EXPECT_EQ(after.error.text, bad.error.text);
  EXPECT_EQ(after.consumed, 0u);
}

TEST(DecoderStream, FlagsAndDirectionAreRefusedBeforeTheBody) {
  // The first byte alone decides: no waiting for a body that may never come.
  Decoder d({Side::broker, 1000});
  // 0x80 is a SUBSCRIBE with flag bits 0, where the protocol demands 2.
  EXPECT_EQ(d.next(bytes({0x80})).status, DecodeStatus::error);
  // A second decoder is needed, as the first one stays failed. Here 0x10 is a CONNECT, which a
  // client must never receive.
  Decoder c({Side::client, 1000});
  EXPECT_EQ(c.next(bytes({0x10})).status, DecodeStatus::error);
}

}  // namespace
}  // namespace qf::mqtt
