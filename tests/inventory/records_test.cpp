/*
 * Pins the byte form of queue records and keys, then checks that decoding gives the same values
 * back and refuses malformed data. Expected bytes are written out by hand, so a change that
 * encodes and decodes consistently but differently still fails, as it would make records already
 * on disk unreadable.
 */
#include "inventory/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf::inventory {
namespace {

using config::ShipperType;

std::string bytes(std::initializer_list<int> v) {
  std::string out;
  for (int b : v) out.push_back(static_cast<char>(b));
  return out;
}

QueueMessageMeta worked_example() {
  QueueMessageMeta m;
  m.id = 5;
  m.created_at = 300;
  m.targets = {ShipperType::Kafka};
  m.statuses = {{ShipperType::Kafka, ShipperAttemptStatus{}}};
  return m;
}

TEST(Records, WorkedExampleEncodesByteForByte) {
  const auto meta = worked_example();
  // In order: id 5; 300 as marker FB and then the low byte first, 2C 01; one target, Kafka (2);
  // one status, again for Kafka, with 0 attempts, time 0 and state 0, Pending.
  const std::string expected = bytes({0x05, 0xFB, 0x2C, 0x01, 0x01, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00});
  EXPECT_EQ(encode(meta), expected);
  // Keys use a fixed width with the high byte first, unlike the integers inside records, so that
  // byte order equals numeric order.
  EXPECT_EQ(id_key(5), bytes({0, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(index_key(ShipperType::Kafka, 5), bytes({2, 0, 0, 0, 0, 0, 0, 0, 5}));

  auto decoded = decode_meta(expected);
  ASSERT_TRUE(decoded.ok()) << decoded.error().full();
  EXPECT_EQ(*decoded, meta);
  EXPECT_EQ(encode(*decoded), expected);

  QueueMessage msg{meta, "{\"raw\":\"x\"}"};
  // A message is its meta, then the payload length, 11 here, then the payload itself.
  EXPECT_EQ(encode(msg), expected + bytes({11}) + msg.payload);
  auto back = decode_message(encode(msg));
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(*back, msg);
  EXPECT_EQ(*payload_length(encode(msg)), 11u);
}

TEST(Records, IntegersTakeTheShortestForm) {
  struct Case {
    std::uint64_t value;
    std::string form;
  };
  // Values up to 250 fit one byte; FB, FC and FD announce 2, 4 and 8 bytes, low byte first. 251 is
  // itself the value of the first marker, so it already needs the longer form. The pairs sit on
  // both sides of each limit.
  const std::vector<Case> cases = {
      {0, bytes({0x00})},
      {250, bytes({0xFA})},
      {251, bytes({0xFB, 0xFB, 0x00})},
      {65535, bytes({0xFB, 0xFF, 0xFF})},
      {65536, bytes({0xFC, 0x00, 0x00, 0x01, 0x00})},
      {0xFFFFFFFFULL, bytes({0xFC, 0xFF, 0xFF, 0xFF, 0xFF})},
      {0x100000000ULL, bytes({0xFD, 0, 0, 0, 0, 1, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    QueueMessageMeta m;
    m.id = c.value;
    // id, created_at 0, no targets, no statuses
    EXPECT_EQ(encode(m), c.form + bytes({0, 0, 0})) << c.value;
    auto back = decode_meta(encode(m));
    ASSERT_TRUE(back.ok()) << c.value;
    EXPECT_EQ(back->id, c.value);
  }
}

TEST(Records, StatesAndKindsRoundTrip) {
  QueueMessageMeta m;
  m.id = 70000;
  m.created_at = 1'767'225'600;
  m.targets = {ShipperType::Mqtt, ShipperType::QuorLen, ShipperType::Alert};
  m.statuses = {{ShipperType::Mqtt, {3, 1'767'225'700, AttemptState::Pending}},
                {ShipperType::QuorLen, {0, 0, AttemptState::Delivered}},
                {ShipperType::Alert, {20, 5, AttemptState::Expired}}};
  auto back = decode_meta(encode(m));
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(back->has_pending());
  // Mqtt was the one Pending target; Failed counts as finished, as Delivered and Expired do.
  back->status_of(ShipperType::Mqtt)->state = AttemptState::Failed;
  EXPECT_FALSE(back->has_pending());
}

TEST(Records, UndecodableDataIsRefused) {
  const std::string good = encode(worked_example());
  struct Case {
    const char* what;
    std::string data;
  };
  // The oversized count claims 0x7FFFFFFF targets with no bytes after it, and the attempts value
  // is 2^32, one more than 32 bits can hold.
  const std::vector<Case> cases = {
      {"kind byte 6 in targets", bytes({0x05, 0x00, 0x01, 0x06, 0x00})},
      {"kind byte 6 in statuses", bytes({0x05, 0x00, 0x00, 0x01, 0x06, 0x00, 0x00, 0x00})},
      {"state 4", bytes({0x05, 0x00, 0x01, 0x02, 0x01, 0x02, 0x00, 0x00, 0x04})},
      {"truncated", good.substr(0, good.size() - 1)},
      {"truncated integer", bytes({0xFB, 0x01})},
      {"trailing byte", good + bytes({0})},
      {"marker 254", bytes({0xFE})},
      {"count beyond the data", bytes({0x05, 0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0x7F})},
      {"attempts over 32 bits", bytes({0x05, 0x00, 0x01, 0x02, 0x01, 0x02, 0xFD, 0, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x00})},
      {"empty", std::string()},
  };
  for (const auto& c : cases) {
    auto r = decode_meta(c.data);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input) << c.what;
  }
  // A payload length beyond the data, without reserving for it.
  auto r = decode_message(good + bytes({0xFD, 0, 0, 0, 0, 0, 0, 0, 0x10}));
  // 0x10 in the highest of the eight length bytes claims 2^60 bytes.
  EXPECT_FALSE(r.ok());
}

// The sink a message is owed to follows the payload; a record written
// without one reads as none.
TEST(Records, TheOwedSinkFollowsThePayloadAndMayBeAbsent) {
  auto msg = QueueMessage::make(7, 100, "{\"raw\":\"x\"}", {ShipperType::QuorLen});
  const std::string without = encode(msg);
  msg.sink = "tenant-a";
  const std::string with = encode(msg);
  EXPECT_EQ(with, without + bytes({8}) + "tenant-a");
  auto back = decode_message(with);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, msg);
  EXPECT_EQ(*payload_length(with), msg.payload.size());
  auto old = decode_message(without);
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(old->sink.has_value());
  // Once the sink is read the data must end. A sink length of 9 with 5 bytes left is likewise
  // refused, not cut short.
  EXPECT_FALSE(decode_message(with + bytes({0})).ok());
  EXPECT_FALSE(decode_message(without + bytes({9}) + "short").ok());
}

TEST(Records, FreshMessageIsPendingForEveryTarget) {
  auto m = QueueMessage::make(9, 42, "p", {ShipperType::Kafka, ShipperType::Mqtt});
  EXPECT_EQ(m.meta.id, 9u);
  EXPECT_EQ(m.meta.created_at, 42u);
  ASSERT_EQ(m.meta.statuses.size(), 2u);
  EXPECT_EQ(m.meta.statuses[0].first, ShipperType::Kafka);
  EXPECT_EQ(m.meta.statuses[1].first, ShipperType::Mqtt);
  for (const auto& [k, s] : m.meta.statuses) EXPECT_EQ(s, ShipperAttemptStatus{});
}

}  // namespace
}  // namespace qf::inventory
