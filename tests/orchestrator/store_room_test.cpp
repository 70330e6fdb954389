#include "orchestrator/store_room.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace qf::orchestrator {
namespace {

using runtime::AdmissionGauge;

TEST(StoreRoom, TheRoomIsSharedByTheCopiesOfAnEvent) {
  struct Case {
    std::uint64_t free, per_message;
    std::size_t copies, events, bytes;
  };
  const Case cases[] = {
      {1000000, 1000, 1, 1000, 250000},
      {1000000, 1000, 4, 250, 62500},
      {1000000, 1000, 0, 1000, 250000},  // no sink counts as one
      {999, 1000, 1, 0, 249},
      {0, 1000, 3, 0, 0},
  };
  for (const auto& c : cases) {
    const auto b = StoreRoomGate::bound_for({c.free, c.per_message}, c.copies);
    EXPECT_EQ(b.events, c.events) << c.free << " / " << c.copies;
    EXPECT_EQ(b.bytes, c.bytes) << c.free << " / " << c.copies;
  }
}

// The gauge follows the room both ways; the log tells the start of a short
// episode once and its end once there is ample room, not each measure.
TEST(StoreRoom, TheGaugeFollowsTheRoomAndTheLogTellsEachEpisodeOnce) {
  testing_support::LogCapture logs;
  auto gauge = std::make_shared<AdmissionGauge>(AdmissionGauge::Bound{1000, 1000000});
  StoreRoomGate gate(gauge);
  gate.set_sinks(2);
  gate.tell({std::uint64_t{1} << 40, 1000});
  EXPECT_EQ(gauge->bound().events, 1000u);
  EXPECT_FALSE(logs.contains("nearly full"));

  for (std::uint64_t free : {1000000u, 500000u, 0u}) gate.tell({free, 1000});
  EXPECT_EQ(gauge->bound().events, 0u);
  EXPECT_TRUE(gauge->over());
  EXPECT_EQ(logs.count("The delivery queue's disk is nearly full"), 1u);

  gate.tell({2000000, 1000});  // room for the bound, not for twice it
  EXPECT_EQ(gauge->bound().events, 1000u);
  EXPECT_FALSE(logs.contains("has room again"));
  gate.tell({std::uint64_t{1} << 40, 1000});
  EXPECT_EQ(logs.count("The delivery queue's disk has room again"), 1u);
}

}  // namespace
}  // namespace qf::orchestrator
