// The throttle transformer through real channels on the manual clock.

#include "transformers/common/channel_fixture.hpp"

#include "runtime/log.hpp"
#include "runtime/runtime_support.hpp"
#include "types/extra_map.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <utility>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace qf::transformers {
namespace {

using namespace std::chrono_literals;
using config::ThrottleTransformConfig;
using types::LogEventPtr;
using Texts = std::vector<std::string>;

// Buckets by address; events marked vip pass without counting.
ThrottleTransformConfig record(std::uint64_t threshold, std::uint64_t window_ms,
                               std::optional<std::string> key = "{{ .ip }}",
                               std::optional<std::string> exclude = ".vip == true") {
  ThrottleTransformConfig r;
  r.common.identifier = "t";
  r.common.inputs = std::vector<std::string>{"in", "in2"};
  r.common.enabled = true;
  r.threshold = threshold;
  r.window_ms = window_ms;
  r.key_field = std::move(key);
  r.exclude = std::move(exclude);
  return r;
}

LogEventPtr ev(const std::string& raw, const std::string& ip = "10.0.0.1", bool vip = false) {
  auto b = types::LogEventBuilder().raw(types::SharedBytes(raw)).ip(ip);
  if (vip) b = std::move(b).insert_extra("vip", boost::json::value(true));
  return std::move(b).build_shared().value();
}

std::vector<LogEventPtr> burst(int n, const std::string& ip = "10.0.0.1") {
  std::vector<LogEventPtr> out;
  for (int i = 0; i < n; ++i) out.push_back(ev(ip + "#" + std::to_string(i), ip));
  return out;
}

// The (since the last line, in all) counts of each cache-full warning.
std::vector<std::pair<int, int>> full_counts(const std::vector<std::string>& lines) {
  static const std::regex re(R"(dropped (\d+) [a-z ]+ since the last warning \((\d+) in all\))");
  std::vector<std::pair<int, int>> out;
  std::smatch m;
  for (const auto& l : lines)
    if (std::regex_search(l, m, re)) out.emplace_back(std::stoi(m[1]), std::stoi(m[2]));
  return out;
}

// Each line counts what built up since the one before; the totals run on.
// What came after the last line written (a batch of its own within the
// interval) waits for the next one: the last total lies in [least, most].
void expect_running_totals(const std::vector<std::pair<int, int>>& counts, std::size_t lines, int least, int most) {
  ASSERT_EQ(counts.size(), lines);
  int sum = 0;
  for (const auto& [since, all] : counts) {
    sum += since;
    EXPECT_GT(since, 0);
    EXPECT_EQ(all, sum);
  }
  EXPECT_GE(sum, least);
  EXPECT_LE(sum, most);
}

class ThrottleTransformerTest : public testing::ChannelFixture {
 protected:
  // Excluded, so it passes whatever the buckets say.
  LogEventPtr marker() { return ev("marker", "marker", true); }
  Texts step(const std::vector<LogEventPtr>& events, types::EventSender* input = nullptr) {
    return ChannelFixture::step(events, marker(), input);
  }
  std::size_t passed(const std::vector<LogEventPtr>& events, types::EventSender* input = nullptr) {
    return step(events, input).size();
  }
};

TEST_F(ThrottleTransformerTest, EachBucketGetsItsBurstThenOnePerWindow) {
  make(record(5, 1000));
  start();
  EXPECT_EQ(step(burst(10)), (Texts{"10.0.0.1#0", "10.0.0.1#1", "10.0.0.1#2", "10.0.0.1#3", "10.0.0.1#4"}));
  EXPECT_EQ(passed(burst(10, "10.0.0.2")), 5u);
  advance(200ms);
  EXPECT_EQ(passed(burst(3)), 0u);
  advance(800ms);
  EXPECT_EQ(passed(burst(3)), 1u);
  // The allowance is shared by the inputs.
  advance(1000ms);
  EXPECT_EQ(passed(burst(1), &in2_), 1u);
  EXPECT_EQ(passed(burst(1)), 0u);
}

TEST_F(ThrottleTransformerTest, ThresholdZeroActsAsOne) {
  make(record(0, 1000));
  start();
  EXPECT_EQ(passed(burst(3)), 1u);
  advance(1000ms);
  EXPECT_EQ(passed(burst(3)), 1u);
}

TEST_F(ThrottleTransformerTest, ExcludedEventsPassAndUseNoAllowance) {
  make(record(1, 1000));
  start();
  EXPECT_EQ(passed(burst(1)), 1u);
  EXPECT_EQ(step({ev("vip1", "10.0.0.1", true), ev("vip2", "10.0.0.1", true), ev("plain")}), (Texts{"vip1", "vip2"}));
  // A bucket that only excluded events touched is still full.
  EXPECT_EQ(step({ev("v", "10.9.9.9", true), ev("first", "10.9.9.9")}), (Texts{"v", "first"}));
}

TEST_F(ThrottleTransformerTest, UpdatesRefillEveryBucketAndStopStartKeepsThem) {
  make(record(2, 60'000));
  start();
  EXPECT_EQ(passed(burst(5)), 2u);
  stop();
  start();
  // Across a restart an exhausted bucket stays exhausted.
  EXPECT_EQ(passed(burst(5)), 0u);
  // Any update, even of nothing, refills; a new threshold applies at once.
  update(record(2, 60'000));
  EXPECT_EQ(passed(burst(5)), 2u);
  update(record(3, 60'000));
  EXPECT_EQ(t_->config(), config::TransformType(record(3, 60'000)));
  EXPECT_EQ(passed(burst(5)), 3u);
  // Disabled: everything passes and no bucket is touched.
  auto off = record(3, 60'000);
  off.common.enabled = false;
  update(off);
  EXPECT_EQ(passed(burst(5, "10.0.0.7")), 5u);
  auto on = off;
  on.common.enabled = true;
  update(on);
  EXPECT_EQ(passed(burst(5, "10.0.0.7")), 3u);
}

TEST_F(ThrottleTransformerTest, ZeroWindowWarnsOnceAndPassesEverything) {
  runtime::testing::LogCapture logs;
  make(record(1, 0));
  start();
  EXPECT_EQ(passed(burst(50)), 50u);
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Invalid window_ms") != std::string::npos; }),
            1);
}

TEST_F(ThrottleTransformerTest, KeyAndExcludeFailuresAreWarnedAtMostOncePerInterval) {
  runtime::testing::LogCapture logs;
  make(record(1000, 1000, "parse_json!(.raw)", "parse_json!(.raw) == true"));
  start();
  // Neither program runs: every event (the marker too) goes to "default"
  // and is not excluded.
  EXPECT_EQ(passed(burst(150)), 150u);
  auto count = [&](const std::string& text) {
    const auto lines = logs.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("ThrottleTransformer:t Exclude VRL execution error:"), 1);
  EXPECT_EQ(count("ThrottleTransformer:t Key field VRL execution error:"), 1);
  advance(services_.warn_interval);
  step(burst(1));
  EXPECT_EQ(count("ThrottleTransformer:t Key field VRL execution error:"), 2);
}

TEST_F(ThrottleTransformerTest, CompileProblemsAreWarnedAndLeaveOneBucket) {
  runtime::testing::LogCapture logs;
  make(record(1, 1000, "{{ }}", "this is not ("));
  EXPECT_TRUE(logs.contains("ThrottleTransformer: Invalid key_field template format: {{ }}"));
  EXPECT_TRUE(logs.contains("ThrottleTransformer: Failed to compile exclude VRL:"));
  start();
  // One bucket for all addresses; the marker is not excluded either now, so
  // count what passes after the stop drained everything.
  ASSERT_TRUE(rt_.block_on(in_.send(ev("a", "1.1.1.1"))));
  ASSERT_TRUE(rt_.block_on(in_.send(ev("b", "2.2.2.2"))));
  stop();
  Texts got;
  std::vector<LogEventPtr> batch;
  while (out_->try_recv_many(batch, 16) == runtime::RecvStatus::ok)
    for (auto& e : batch) got.emplace_back(e->raw().view());
  EXPECT_EQ(got, Texts{"a"});
}

TEST_F(ThrottleTransformerTest, BucketsBeyondTheCapGoRefilledFirst) {
  services_.limits.max_keys = 3;
  runtime::testing::LogCapture logs;
  make(record(1, 1000));
  start();
  // "marker" takes a bucket only when not excluded: it is excluded, so three
  // addresses fill the table.
  EXPECT_EQ(passed({ev("a", "1"), ev("b", "2"), ev("c", "3")}), 3u);
  advance(1000ms);
  // All three have refilled: a fourth takes a place without loss.
  EXPECT_EQ(passed({ev("d", "4")}), 1u);
  EXPECT_FALSE(logs.contains("Bucket table full"));
  // Refilled "3" makes room for "5"; then "4", "5", "6" are all still
  // refilling and "7" pushes the least recently used out.
  EXPECT_EQ(passed({ev("e", "5"), ev("f", "6")}), 2u);
  EXPECT_FALSE(logs.contains("Bucket table full"));
  EXPECT_EQ(passed({ev("g", "7")}), 1u);
  EXPECT_TRUE(logs.contains("ThrottleTransformer:t Bucket table full at 3 buckets"));
}

TEST_F(ThrottleTransformerTest, TableFullWarningsCountTheBucketsSinceTheLastOneAndInAll) {
  services_.limits.max_keys = 3;
  runtime::testing::LogCapture logs;
  make(record(1, 60'000));
  start();
  auto one_each = [](int from, int to) {
    std::vector<LogEventPtr> out;
    for (int i = from; i < to; ++i) out.push_back(ev("e", "10.1.0." + std::to_string(i)));
    return out;
  };
  // Each address spends its bucket; markers are excluded and take none.
  EXPECT_EQ(passed(one_each(0, 10)), 10u);  // 7 dropped
  EXPECT_EQ(passed(one_each(10, 13)), 3u);  // 3 more, not written
  expect_running_totals(full_counts(logs.lines()), 1, 1, 7);
  // The status has what the log has not written yet.
  EXPECT_EQ(t_->status().counts.at("evicted_buckets"), 10u);
  advance(services_.warn_interval);
  EXPECT_EQ(passed(one_each(13, 14)), 1u);
  // The markers take no bucket: every loss is in by the last line.
  expect_running_totals(full_counts(logs.lines()), 2, 11, 11);
  EXPECT_EQ(t_->status().counts.at("evicted_buckets"), 11u);
  EXPECT_TRUE(logs.contains("ThrottleTransformer:t Bucket table full at 3 buckets: dropped "));
}

}  // namespace
}  // namespace qf::transformers
