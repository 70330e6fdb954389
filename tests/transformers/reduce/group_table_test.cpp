#include "transformers/reduce/group_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qf::transformers::reduce {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;

types::LogEventPtr event(std::string raw) {
  auto built = types::LogEventBuilder().raw(types::SharedBytes(raw)).build_shared();
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}

std::vector<std::string> raws(const Group& g) {
  std::vector<std::string> out;
  for (const auto& e : g.events) out.push_back(e->raw().str());
  return out;
}

std::vector<std::string> keys(const std::vector<ClosedGroup>& closed) {
  std::vector<std::string> out;
  for (const auto& c : closed) out.push_back(c.key);
  return out;
}

constexpr Clock::time_point kT0{std::chrono::hours(1000)};

TEST(GroupTable, AppendsInArrivalOrderAndTakesOnce) {
  GroupTable t(10, 100, std::nullopt);
  std::vector<ClosedGroup> closed;
  EXPECT_EQ(t.append("a", event("1"), kT0, closed), 1u);
  EXPECT_EQ(t.append("b", event("x"), kT0, closed), 1u);
  EXPECT_EQ(t.append("a", event("2"), kT0 + 1s, closed), 2u);
  EXPECT_TRUE(closed.empty());

  auto a = t.take("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(raws(*a), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(a->created, kT0);
  EXPECT_FALSE(t.take("a").has_value());
  EXPECT_EQ(t.size(), 1u);
}

TEST(GroupTable, AGroupAtTheEventCapLeavesTheTable) {
  GroupTable t(10, 3, std::nullopt);
  std::vector<ClosedGroup> closed;
  t.append("k", event("1"), kT0, closed);
  t.append("k", event("2"), kT0, closed);
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(t.append("k", event("3"), kT0, closed), 3u);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, CloseReason::full);
  EXPECT_EQ(raws(closed[0].group), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(t.size(), 0u);
  // The next event opens a new group.
  EXPECT_EQ(t.append("k", event("4"), kT0, closed), 1u);
}

TEST(GroupTable, AFullTableClosesItsOldestGroupAlthoughLaterOnesGrew) {
  GroupTable t(2, 100, std::nullopt);
  std::vector<ClosedGroup> closed;
  t.append("old", event("1"), kT0, closed);
  t.append("young", event("2"), kT0 + 1s, closed);
  // Appending to the old group does not make it young again.
  t.append("old", event("3"), kT0 + 2s, closed);
  t.append("new", event("4"), kT0 + 3s, closed);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].key, "old");
  EXPECT_EQ(closed[0].reason, CloseReason::evicted);
  EXPECT_EQ(raws(closed[0].group), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(t.size(), 2u);
}

TEST(GroupTable, ExpiryTakesOnlyGroupsPastTheirAgeInSlices) {
  GroupTable t(100, 100, 10s);
  std::vector<ClosedGroup> closed;
  for (int i = 0; i < 5; ++i) t.append("g" + std::to_string(i), event("e"), kT0 + std::chrono::seconds(i), closed);
  // At T0+12s the groups opened at 0, 1 and 2 s are 10 s old or more.
  std::vector<ClosedGroup> out;
  EXPECT_EQ(t.take_expired(kT0 + 12s, 2, out), 2u);
  EXPECT_EQ(t.take_expired(kT0 + 12s, 2, out), 1u);
  EXPECT_EQ(keys(out), (std::vector<std::string>{"g0", "g1", "g2"}));
  for (const auto& c : out) EXPECT_EQ(c.reason, CloseReason::expired);
  EXPECT_EQ(t.size(), 2u);

  // A group that expired is the first to go when a new key needs room.
  GroupTable small(2, 100, 10s);
  small.append("a", event("1"), kT0, closed);
  small.append("b", event("2"), kT0 + 5s, closed);
  closed.clear();
  small.append("c", event("3"), kT0 + 11s, closed);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].key, "a");
  EXPECT_EQ(closed[0].reason, CloseReason::expired);
}

TEST(GroupTable, TakeAllEmptiesTheTableOldestFirst) {
  GroupTable t(10, 100, std::nullopt);
  std::vector<ClosedGroup> closed;
  t.append("b", event("1"), kT0, closed);
  t.append("a", event("2"), kT0 + 1s, closed);
  t.append("b", event("3"), kT0 + 2s, closed);
  std::vector<ClosedGroup> out;
  t.take_all(out);
  EXPECT_EQ(keys(out), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(out[0].reason, CloseReason::stop);
  EXPECT_EQ(t.size(), 0u);
}

TEST(GroupTable, AFloodOfGroupsThatNeverEndStaysWithinTheBudgetFlushingTheOldest) {
  const std::size_t per_event = GroupTable::weight(*event("0123456789"));
  // Events or bytes bind, whichever is reached first.
  struct Case {
    std::size_t max_events;
    std::size_t max_bytes;
  };
  for (const Case c : {Case{50, std::size_t{1} << 30}, Case{1'000'000, 20 * per_event}}) {
    GroupTable t(1'000'000, 1'000'000, std::nullopt);
    t.set_budget(c.max_events, c.max_bytes);
    std::vector<ClosedGroup> closed;
    std::size_t out_events = 0;
    for (int i = 0; i < 5000; ++i) {
      // Each key gets two events, the second a little later, so that an
      // early flush must keep the events of a group together.
      const std::string key = "g" + std::to_string(i / 2);
      t.append(key, event("0123456789"), kT0 + std::chrono::milliseconds(i), closed);
      ASSERT_LE(t.held_events(), c.max_events) << i;
      ASSERT_LE(t.held_bytes(), c.max_bytes) << i;
    }
    ASSERT_FALSE(closed.empty());
    for (const auto& g : closed) {
      EXPECT_EQ(g.reason, CloseReason::budget);
      out_events += g.group.events.size();
    }
    // Nothing is lost: what went out and what is held are all that came in.
    EXPECT_EQ(out_events + t.held_events(), 5000u);
    // Oldest first: the closed keys come in the order the groups opened.
    for (std::size_t i = 1; i < closed.size(); ++i)
      EXPECT_LE(std::stoi(closed[i - 1].key.substr(1)), std::stoi(closed[i].key.substr(1))) << i;
    EXPECT_EQ(closed.front().key, "g0");
    // Taking and flushing give the budget back.
    std::vector<ClosedGroup> rest;
    t.take_all(rest);
    EXPECT_EQ(t.held_events(), 0u);
    EXPECT_EQ(t.held_bytes(), 0u);
  }
}

}  // namespace
}  // namespace qf::transformers::reduce
