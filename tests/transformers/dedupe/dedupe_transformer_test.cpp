// The dedupe transformer through real channels on the manual clock.

#include "transformers/common/channel_fixture.hpp"

#include "runtime/log.hpp"
#include "runtime/runtime_support.hpp"
#include "types/extra_map.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <utility>

#include <chrono>
#include <string>
#include <vector>

namespace qf::transformers {
namespace {

using namespace std::chrono_literals;
using config::DedupeTransformConfig;
using types::LogEventPtr;

DedupeTransformConfig record(std::uint64_t window_ms = 60000, bool refresh = false,
                             std::vector<std::string> inputs = {"in"}) {
  DedupeTransformConfig r;
  r.common.identifier = "t";
  r.common.inputs = std::move(inputs);
  r.common.enabled = true;
  r.window.window_ms = window_ms;
  r.window.refresh_on_drop = refresh;
  return r;
}

LogEventPtr ev(const std::string& raw) { return types::LogEventBuilder().raw(types::SharedBytes(raw)).build_shared().value(); }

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

class DedupeTransformerTest : public testing::ChannelFixture {
 protected:
  // A fresh raw text each time: never a repeat.
  LogEventPtr marker() { return ev("marker " + std::to_string(markers_++)); }
  std::vector<std::string> step(const std::vector<LogEventPtr>& events, types::EventSender* input = nullptr) {
    return ChannelFixture::step(events, marker(), input);
  }
  int markers_ = 0;
};

using Texts = std::vector<std::string>;

TEST_F(DedupeTransformerTest, RepeatsInsideTheWindowAreDropped) {
  make(record());
  start();
  EXPECT_EQ(step({ev("a"), ev("b"), ev("a"), ev("b"), ev("c")}), (Texts{"a", "b", "c"}));
  advance(30s);
  EXPECT_EQ(step({ev("a")}), Texts{});
  advance(31s);
  EXPECT_EQ(step({ev("a"), ev("a")}), Texts{"a"});
  // Exactly one window after it opened, a key is new again.
  advance(60s);
  EXPECT_EQ(step({ev("a")}), Texts{"a"});
}

TEST_F(DedupeTransformerTest, RefreshOnDropKeepsARepeatingKeyOut) {
  make(record(60000, true));
  start();
  EXPECT_EQ(step({ev("a")}), Texts{"a"});
  for (int i = 0; i < 12; ++i) {
    advance(10s);
    EXPECT_EQ(step({ev("a")}), Texts{}) << i;
  }
  advance(60s);
  EXPECT_EQ(step({ev("a")}), Texts{"a"});
}

TEST_F(DedupeTransformerTest, InputsShareTheKeysAndAStartForgetsThem) {
  make(record(60000, false, {"in", "in2"}));
  start();
  EXPECT_EQ(step({ev("a")}), Texts{"a"});
  EXPECT_EQ(step({ev("a")}, &in2_), Texts{});
  stop();
  start();
  EXPECT_EQ(step({ev("a")}, &in2_), Texts{"a"});
  // A second start while running subscribes nothing twice.
  start();
  EXPECT_EQ(step({ev("b")}), Texts{"b"});
}

TEST_F(DedupeTransformerTest, UpdatesReachTheNextEventAndKeepTheKeys) {
  make(record(60000));
  start();
  EXPECT_EQ(step({ev("a")}), Texts{"a"});
  auto shorter = record(1000);
  update(shorter);
  EXPECT_EQ(t_->config(), config::TransformType(shorter));
  EXPECT_EQ(step({ev("a")}), Texts{});
  advance(1s);
  EXPECT_EQ(step({ev("a")}), Texts{"a"});
  // Disabled: everything passes and the cache is not touched.
  auto off = shorter;
  off.common.enabled = false;
  update(off);
  EXPECT_FALSE(t_->is_enabled());
  EXPECT_EQ(step({ev("a"), ev("z"), ev("z")}), (Texts{"a", "z", "z"}));
  update(shorter);
  EXPECT_EQ(step({ev("z"), ev("a")}), Texts{"z"});
  // Another kind under the identifier changes nothing.
  config::FilterTransformConfig filter;
  filter.common = shorter.common;
  filter.condition = "false";
  update(filter);
  EXPECT_EQ(t_->config(), config::TransformType(shorter));
}

TEST_F(DedupeTransformerTest, IgnoreModeCatchesEqualEventsWhateverTheirExtraOrder) {
  auto r = record();
  r.fields = config::DedupeFieldsConfig{std::nullopt, std::vector<std::string>{"published_at", "ip"}};
  make(r);
  start();
  auto with = [](const char* ip, std::int64_t at, bool swapped) {
    auto b = types::LogEventBuilder().raw(types::SharedBytes("same")).ip(ip).published_at_text(std::to_string(at));
    if (swapped)
      b = std::move(b).insert_extra("b", boost::json::value(2)).insert_extra("a", boost::json::value(1));
    else
      b = std::move(b).insert_extra("a", boost::json::value(1)).insert_extra("b", boost::json::value(2));
    return std::move(b).build_shared().value();
  };
  EXPECT_EQ(step({with("10.0.0.1", 1, false), with("10.0.0.2", 2, true)}), Texts{"same"});
}

TEST_F(DedupeTransformerTest, ExpiredKeysMakeRoomBeforeLiveOnesAndAFullCacheSaysSo) {
  services_.limits.max_keys = 4;
  runtime::testing::LogCapture logs;
  make(record(1000));
  start();
  EXPECT_EQ(step({ev("a"), ev("b")}), (Texts{"a", "b"}));
  advance(1s);
  // "a" and "b" have expired; the newcomers take their room, no live key is lost.
  EXPECT_EQ(step({ev("c"), ev("d")}), (Texts{"c", "d"}));
  EXPECT_FALSE(logs.contains("Cache full"));
  // Past the cap with live keys only: the least recently seen go, with a warning.
  EXPECT_EQ(step({ev("e"), ev("f"), ev("g")}), (Texts{"e", "f", "g"}));
  EXPECT_TRUE(logs.contains("[DedupeTransformer:t] Cache full at 4 keys"));
  EXPECT_EQ(step({ev("g")}), Texts{});
}

TEST_F(DedupeTransformerTest, StatusDoesNotWaitAndCounts) {
  make(record());
  EXPECT_FALSE(t_->status().running);
  start();
  step({ev("a"), ev("a")});
  ASSERT_TRUE(handed_on(2));
  const auto s = t_->status();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.counters[0], 3u);  // two events and the marker
  EXPECT_EQ(s.counters[1], 2u);
  EXPECT_EQ(s.counts, (NamedCounts{{"evicted_keys", 0}}));
}

TEST_F(DedupeTransformerTest, CacheFullWarningsCountTheKeysSinceTheLastOneAndInAll) {
  services_.limits.max_keys = 4;
  runtime::testing::LogCapture logs;
  make(record(600'000));
  start();
  auto keys = [](char from, char to) {
    std::vector<LogEventPtr> out;
    for (char c = from; c <= to; ++c) out.push_back(ev(std::string(1, c)));
    return out;
  };
  // Every key and marker stays live; past the first four each new one drops one.
  EXPECT_EQ(step(keys('a', 'j')).size(), 10u);  // 11 keys with the marker: 7 dropped
  EXPECT_EQ(step(keys('k', 'm')).size(), 3u);   // 4 more: within the interval, not written
  expect_running_totals(full_counts(logs.lines()), 1, 1, 7);
  // The status has what the log has not written yet.
  EXPECT_EQ(t_->status().counts.at("evicted_keys"), 11u);
  advance(services_.warn_interval);
  EXPECT_EQ(step(keys('n', 'n')).size(), 1u);  // 2 more
  // Everything up to "n" at least: 7 + 4 + 1.
  expect_running_totals(full_counts(logs.lines()), 2, 12, 13);
  // The status has every loss, the last marker's too.
  EXPECT_EQ(t_->status().counts.at("evicted_keys"), 13u);
  EXPECT_TRUE(logs.contains("[DedupeTransformer:t] Cache full at 4 keys: dropped "));
}

}  // namespace
}  // namespace qf::transformers
