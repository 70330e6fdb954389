// The shared state helpers: keyed hash, bounded expiring map, GCRA.

#include "transformers/common/bounded_cache.hpp"
#include "transformers/common/gcra.hpp"
#include "transformers/common/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qf::transformers {
namespace {

using namespace std::chrono_literals;
using Clock = runtime::Clock;

std::uint64_t hash_of(const std::vector<std::string>& texts) {
  KeyedHasher h;
  for (const auto& t : texts) h.add(t);
  return h.digest();
}

TEST(KeyedHash, FramesEachTextSoTheSplitCounts) {
  EXPECT_EQ(hash_of({"ab", "c"}), hash_of({"ab", "c"}));
  EXPECT_NE(hash_of({"ab", "c"}), hash_of({"a", "bc"}));
  EXPECT_NE(hash_of({"abc"}), hash_of({"abc", ""}));
  EXPECT_NE(hash_of({""}), hash_of({}));
  // A text that holds what looks like a frame cannot fake a split.
  std::string forged = "a";
  const std::uint64_t one = 1;
  forged.append(reinterpret_cast<const char*>(&one), sizeof one);
  forged += "b";
  EXPECT_NE(hash_of({forged}), hash_of({"a", "b"}));
  EXPECT_NE(hash_of({"a\xff", "b"}), hash_of({"a", "\xff" "b"}));
}

TEST(KeyedHash, OneShotAndStreamingAreStableWithinTheProcess) {
  EXPECT_EQ(keyed_hash(std::string_view("event")), keyed_hash(std::string_view("event")));
  EXPECT_NE(keyed_hash(std::string_view("event")), keyed_hash(std::string_view("Event")));
  EXPECT_EQ(keyed_hash(std::uint64_t{7}), keyed_hash(std::uint64_t{7}));
  EXPECT_NE(keyed_hash(std::uint64_t{7}), keyed_hash(std::uint64_t{8}));
  KeyedHasher h;
  h.add("x");
  const auto first = h.digest();
  EXPECT_EQ(first, h.digest());
  h.add("y");
  EXPECT_NE(first, h.digest());
  EXPECT_EQ(h.digest(), hash_of({"x", "y"}));
}

TEST(KeyedHash, CombinerIgnoresOrderButNotContent) {
  auto entry = [](std::string_view k, std::string_view v) {
    KeyedHasher h;
    h.add(k);
    h.add(v);
    return h.digest();
  };
  auto set_hash = [&](const std::vector<std::pair<std::string, std::string>>& entries) {
    UnorderedCombiner c;
    for (const auto& [k, v] : entries) c.add(entry(k, v));
    KeyedHasher out;
    out.add("prefix");
    c.add_to(out);
    return out.digest();
  };
  const auto ab = set_hash({{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(ab, set_hash({{"b", "2"}, {"a", "1"}}));
  EXPECT_NE(ab, set_hash({{"a", "2"}, {"b", "1"}}));
  EXPECT_NE(ab, set_hash({{"a", "1"}}));
  EXPECT_NE(set_hash({}), set_hash({{"", ""}}));
  // Equal entries do not cancel out.
  EXPECT_NE(set_hash({{"a", "1"}, {"a", "1"}}), set_hash({}));
}

// Entries are time points at which they die.
using Cache = BoundedCache<std::string, Clock::time_point>;
constexpr Clock::time_point kT0{std::chrono::hours(1)};

struct DeadBefore {
  Clock::time_point now;
  bool operator()(const Clock::time_point& dies) const { return dies <= now; }
};

std::vector<std::string> keys_oldest_first(const Cache& c) {
  std::vector<std::string> out;
  c.for_each_oldest_first([&](const std::string& k, const Clock::time_point&) { out.push_back(k); });
  return out;
}

std::vector<std::string> keys_least_used_first(const Cache& c) {
  std::vector<std::string> out;
  c.for_each_least_used_first([&](const std::string& k, const Clock::time_point&) { out.push_back(k); });
  return out;
}

TEST(BoundedCache, FindAndInsertKeepLeastRecentlyUsedOrder) {
  Cache c(10);
  const DeadBefore never{kT0};
  for (const char* k : {"a", "b", "c"}) {
    auto slot = c.find_or_insert(k, [] { return kT0 + 1h; }, never);
    EXPECT_TRUE(slot.inserted);
  }
  // A hit is a use, not a renewal: the age order stands until renew().
  auto hit = c.find_or_insert("a", [] { return kT0; }, never);
  EXPECT_FALSE(hit.inserted);
  EXPECT_EQ(keys_least_used_first(c), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(keys_oldest_first(c), (std::vector<std::string>{"a", "b", "c"}));
  c.renew(hit);
  EXPECT_EQ(keys_oldest_first(c), (std::vector<std::string>{"b", "c", "a"}));
  ASSERT_NE(c.find("b"), nullptr);
  EXPECT_EQ(keys_least_used_first(c), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(keys_oldest_first(c), (std::vector<std::string>{"b", "c", "a"}));
  ASSERT_NE(c.peek("c"), nullptr);
  EXPECT_EQ(keys_least_used_first(c), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(c.find("zz"), nullptr);
  EXPECT_TRUE(c.erase("a"));
  EXPECT_FALSE(c.erase("a"));
  EXPECT_EQ(keys_oldest_first(c), (std::vector<std::string>{"b", "c"}));
  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.oldest_key(), nullptr);
}

TEST(BoundedCache, FullCacheDropsADeadEntryBeforeTheLeastRecentlyUsed) {
  Cache c(3);
  const DeadBefore at_t0{kT0};
  c.find_or_insert("old-live", [] { return kT0 + 1h; }, at_t0);
  c.find_or_insert("dead", [] { return kT0 - 1s; }, DeadBefore{kT0 - 1h});
  c.find_or_insert("young", [] { return kT0 + 1h; }, at_t0);
  // "dead" is second from the old end: expiry at the old end stops at the
  // live "old-live", the room-maker finds "dead" behind it.
  std::vector<std::string> dropped;
  c.find_or_insert("new", [] { return kT0 + 1h; }, at_t0,
                   [&](std::string&& k, Clock::time_point&&) { dropped.push_back(k); });
  EXPECT_EQ(dropped, std::vector<std::string>{"dead"});
  EXPECT_EQ(c.evicted_live(), 0u);
  EXPECT_EQ(c.size(), 3u);
  // Nothing dead left: the least recently used goes, and counts.
  c.find_or_insert("newer", [] { return kT0 + 1h; }, at_t0,
                   [&](std::string&& k, Clock::time_point&&) { dropped.push_back(k); });
  EXPECT_EQ(dropped, (std::vector<std::string>{"dead", "old-live"}));
  EXPECT_EQ(c.evicted_live(), 1u);
  EXPECT_EQ(keys_oldest_first(c), (std::vector<std::string>{"young", "new", "newer"}));
}

TEST(BoundedCache, ExpiryWorksFromTheOldEndInSlices) {
  Cache c(100);
  const DeadBefore never{kT0 - 10h};
  for (int i = 0; i < 10; ++i) c.find_or_insert(std::to_string(i), [&] { return kT0 + std::chrono::seconds(i); }, never);
  // Dead at kT0+4.5s: 0..4. Slices of 2, stopping at the first live one.
  const DeadBefore now{kT0 + 4500ms};
  EXPECT_EQ(c.expire(now, 2), 2u);
  EXPECT_EQ(c.expire(now, 2), 2u);
  EXPECT_EQ(c.expire(now, 2), 1u);
  EXPECT_EQ(c.expire(now, 2), 0u);
  EXPECT_EQ(c.size(), 5u);
  EXPECT_EQ(*c.oldest_key(), "5");
  // A freed slot is reused and the map still finds everything.
  c.find_or_insert("x", [] { return kT0 + 1h; }, never);
  for (const char* k : {"5", "6", "7", "8", "9", "x"}) EXPECT_NE(c.peek(k), nullptr) << k;
  EXPECT_EQ(c.peek("0"), nullptr);
}

TEST(BoundedCache, InsertsExpireOnTheWayAndCapacityHolds) {
  BoundedCache<std::uint64_t, Clock::time_point, PrehashedKey> c(1000);
  Clock::time_point now = kT0;
  // Each entry lives 100 ticks; inserts alone keep the map near that size.
  for (std::uint64_t i = 0; i < 10'000; ++i) {
    now += 1ms;
    c.find_or_insert(i, [&] { return now + 100ms; }, DeadBefore{now});
    ASSERT_LE(c.size(), 101u);
  }
  EXPECT_EQ(c.evicted_live(), 0u);
  // All live and more than fit: LRU eviction bounds it.
  for (std::uint64_t i = 0; i < 5000; ++i) c.find_or_insert(100'000 + i, [&] { return now + 1h; }, DeadBefore{now});
  EXPECT_EQ(c.size(), 1000u);
  EXPECT_GT(c.evicted_live(), 0u);
  EXPECT_NE(c.peek(100'000 + 4999), nullptr);
  EXPECT_EQ(c.peek(100'000), nullptr);
}

TEST(BoundedCache, PopOldestHandsTheEntryOver) {
  Cache c(0);  // counts as 1
  EXPECT_EQ(c.capacity(), 1u);
  c.find_or_insert("g", [] { return kT0; }, DeadBefore{kT0 - 1h});
  std::string got;
  EXPECT_TRUE(c.pop_oldest([&](std::string&& k, Clock::time_point&&) { got = k; }));
  EXPECT_EQ(got, "g");
  EXPECT_FALSE(c.pop_oldest([](std::string&&, Clock::time_point&&) {}));
}

struct GcraCase {
  std::uint64_t interval_ms;
  std::uint64_t burst;
  // (offset from start in ms, expected outcome) in order
  std::vector<std::pair<int, bool>> steps;
};

class GcraSteps : public ::testing::TestWithParam<GcraCase> {};

TEST_P(GcraSteps, FollowsBurstAndRefill) {
  const auto& tc = GetParam();
  const Gcra g = Gcra::from_millis(tc.interval_ms, tc.burst);
  Gcra::Bucket b;
  for (std::size_t i = 0; i < tc.steps.size(); ++i) {
    const auto [at, expected] = tc.steps[i];
    EXPECT_EQ(g.try_take(b, kT0 + std::chrono::milliseconds(at)), expected) << "step " << i << " at " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GcraSteps,
    ::testing::Values(
        // burst 5 per second: five at once, none 200 ms later, one a second after
        GcraCase{1000, 5, {{0, true}, {0, true}, {0, true}, {0, true}, {0, true}, {0, false}, {0, false},
                           {200, false}, {999, false}, {1000, true}, {1000, false}, {2000, true}}},
        // burst 0 counts as 1
        GcraCase{1000, 0, {{0, true}, {0, false}, {999, false}, {1000, true}, {1500, false}, {2000, true}}},
        // a refused event uses nothing; a quiet bucket refills only up to the burst
        GcraCase{100, 2, {{0, true}, {0, true}, {50, false}, {100, true}, {10'000, true}, {10'000, true},
                          {10'000, false}}},
        // the largest window does not wrap: the burst, then nothing for ages
        GcraCase{UINT64_MAX, 2, {{0, true}, {0, true}, {0, false}, {1'000'000'000, false}}}));

TEST(Gcra, ThresholdBeyond32BitsSaturates) {
  const Gcra g = Gcra::from_millis(1000, (std::uint64_t{1} << 32) + 5);
  EXPECT_EQ(g.burst(), Gcra::kMaxBurst);
  // Cut to 32 bits it would be a burst of 5.
  Gcra::Bucket b;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(g.try_take(b, kT0));
  EXPECT_EQ(Gcra::from_millis(1000, UINT64_MAX).burst(), Gcra::kMaxBurst);
}

TEST(Gcra, FullWhenRefilled) {
  const Gcra g = Gcra::from_millis(1000, 3);
  Gcra::Bucket b;
  EXPECT_TRUE(g.is_full(b, kT0));
  ASSERT_TRUE(g.try_take(b, kT0));
  ASSERT_TRUE(g.try_take(b, kT0));
  EXPECT_FALSE(g.is_full(b, kT0 + 1999ms));
  EXPECT_TRUE(g.is_full(b, kT0 + 2000ms));
}

}  // namespace
}  // namespace qf::transformers
