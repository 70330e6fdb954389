// Alert buckets and the per-bucket alert throttle, decided at given instants.

#include "transformers/ingestion_rule/alert_throttle.hpp"

#include "vrl/render.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qf::transformers::ingestion_rule {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0{std::chrono::hours(1000)};

TEST(AlertBucket, FollowsTheGroupByPath) {
  auto v = vrl::parse_json_text(
      R"({"hostname":"h1","n":42,"f":2.5,"b":true,"z":null,"o":{"k":{"deep":"x"}},"s":"t","a":[1,"x"]})");
  ASSERT_TRUE(v.ok());
  struct Row {
    std::optional<std::string> group_by;
    std::string bucket;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "null"}, {"hostname", "h1"}, {"n", "42"},     {"f", "2.5"},
      {"b", "true"},          {"z", "null"},      {"missing", "null"}, {"o.k.deep", "x"},
      {"o.k.none", "null"},   {"s.x", "null"},    {"o.", "null"},  {"a", vrl::display(*v->as_object().find("a"))},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.group_by.value_or("(none)"));
    EXPECT_EQ(alert_bucket(*v, r.group_by), r.bucket);
  }
}

TEST(AlertThrottle, OneAlertPerBucketAndWindow) {
  AlertThrottle t(100);
  EXPECT_TRUE(t.admit("h1", t0, 1min));
  EXPECT_FALSE(t.admit("h1", t0 + 30s, 1min));
  EXPECT_TRUE(t.admit("h2", t0 + 30s, 1min));  // another bucket has its own window
  // A suppressed match does not move the window.
  EXPECT_FALSE(t.admit("h1", t0 + 59s, 1min));
  EXPECT_TRUE(t.admit("h1", t0 + 60s, 1min));
  EXPECT_FALSE(t.admit("h1", t0 + 119s, 1min));
  EXPECT_TRUE(t.admit("h1", t0 + 120s, 1min));
  t.clear();
  EXPECT_EQ(t.size(), 0U);
  EXPECT_TRUE(t.admit("h1", t0 + 121s, 1min));
}

TEST(AlertThrottle, FullMapDropsDecidedEntriesBeforeLiveOnes) {
  AlertThrottle t(2);
  EXPECT_TRUE(t.admit("old", t0, 1min));
  EXPECT_TRUE(t.admit("live", t0 + 50s, 1min));
  // At t0+70s "old" is past its window: it makes room, "live" stays.
  EXPECT_TRUE(t.admit("new", t0 + 70s, 1min));
  EXPECT_EQ(t.size(), 2U);
  EXPECT_EQ(t.evicted_live(), 0U);
  EXPECT_FALSE(t.admit("live", t0 + 71s, 1min));
  EXPECT_FALSE(t.admit("new", t0 + 72s, 1min));
}

TEST(AlertThrottle, FullMapOfLiveEntriesDropsTheLeastRecentlyUsed) {
  AlertThrottle t(2);
  EXPECT_TRUE(t.admit("a", t0, 1min));
  EXPECT_TRUE(t.admit("b", t0 + 1s, 1min));
  EXPECT_FALSE(t.admit("a", t0 + 2s, 1min));  // "a" used last, "b" is now the oldest
  EXPECT_TRUE(t.admit("c", t0 + 3s, 1min));
  EXPECT_EQ(t.evicted_live(), 1U);
  EXPECT_EQ(t.size(), 2U);
  EXPECT_FALSE(t.admit("a", t0 + 4s, 1min));
  EXPECT_TRUE(t.admit("b", t0 + 5s, 1min));  // forgotten: alerts again
}

TEST(AlertThrottle, ManyBucketsStayWithinTheCap) {
  AlertThrottle t(1000);
  for (int i = 0; i < 50'000; ++i) {
    EXPECT_TRUE(t.admit("k" + std::to_string(i), t0 + i * 1ms, 10s));
  }
  EXPECT_LE(t.size(), 1000U);
  // Every window was 10 s and the last 1000 buckets came within 1 s: all live.
  EXPECT_FALSE(t.admit("k49999", t0 + 50s, 10s));
}

}  // namespace
}  // namespace qf::transformers::ingestion_rule
