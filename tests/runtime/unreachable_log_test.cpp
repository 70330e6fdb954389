#include "runtime/unreachable_log.hpp"

#include "runtime_support.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using qf::runtime::Clock;
using qf::runtime::UnreachableLog;

TEST(UnreachableLog, OneLinePerPeerThenCountsPerInterval) {
  qf::runtime::testing::LogCapture logs;
  auto& log = qf::log::get("runtime::unreachable_test");
  UnreachableLog peers(10s);
  const Clock::time_point t0{std::chrono::hours(1)};
  // Five clients of one broker failing every second for 25 s, and one
  // cluster failing twice.
  for (int s = 0; s < 25; ++s)
    for (int client = 0; client < 5; ++client)
      peers.failed(log, "Kafka broker localhost:9092", "Connection refused", t0 + std::chrono::seconds(s));
  peers.failed(log, "OpenSearch at http://localhost:9200", "Couldn't connect", t0);
  peers.failed(log, "OpenSearch at http://localhost:9200", "Couldn't connect", t0 + 1s);

  EXPECT_EQ(logs.count("error Kafka broker localhost:9092 cannot be reached: Connection refused"), 1u);
  EXPECT_EQ(logs.count("error OpenSearch at http://localhost:9200 cannot be reached: Couldn't connect"), 1u);
  EXPECT_EQ(logs.count(" error "), 2u);
  // At 10 s and 20 s: the attempts since the last line, the one due included.
  EXPECT_EQ(logs.count("warning Kafka broker localhost:9092 still cannot be reached: 50 failed attempts in the last "
                       "10 s; last: Connection refused"),
            2u);
  EXPECT_EQ(logs.count("still cannot be reached"), 2u);
  EXPECT_TRUE(peers.unreachable("Kafka broker localhost:9092"));
  // Quiet for longer than any back-off: the next failure is a new outage.
  peers.failed(log, "OpenSearch at http://localhost:9200", "Couldn't connect", t0 + 1s + UnreachableLog::kQuiet);
  EXPECT_EQ(logs.count("error OpenSearch at http://localhost:9200 cannot be reached"), 2u);

  // Back: told once; the next outage is a first line again.
  peers.reached(log, "Kafka broker localhost:9092");
  peers.reached(log, "Kafka broker localhost:9092");
  EXPECT_EQ(logs.count("info Kafka broker localhost:9092 can be reached again"), 1u);
  EXPECT_FALSE(peers.unreachable("Kafka broker localhost:9092"));
  peers.failed(log, "Kafka broker localhost:9092", "Connection refused", t0 + 30s);
  EXPECT_EQ(logs.count("error Kafka broker localhost:9092 cannot be reached"), 2u);
}

}  // namespace
