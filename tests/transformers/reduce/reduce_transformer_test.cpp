#include "transformers/reduce/reduce.hpp"

#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "types/channel_registry.hpp"
#include "types/extra_map.hpp"
#include "types/runtime_context.hpp"

#include "runtime/runtime_support.hpp"
#include "support/co_assert.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace qf::transformers {
namespace {

using namespace std::chrono_literals;
using config::MergeStrategy;
using runtime::testing::run;

types::LogEventPtr event(std::string raw, std::string group, boost::json::value v = nullptr, bool end = false) {
  auto built = types::LogEventBuilder()
                   .raw(types::SharedBytes(raw))
                   .insert_extra("g", boost::json::value(group))
                   .insert_extra("v", std::move(v))
                   .insert_extra("end", boost::json::value(end))
                   .build_shared();
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}

config::ReduceTransformConfig record(std::string condition = ".end == true") {
  config::ReduceTransformConfig r;
  r.common.identifier = "r";
  r.common.inputs = std::vector<std::string>{"in"};
  r.condition = std::move(condition);
  r.group_by = ".g";
  return r;
}

class ReduceTransformerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_.clock = clock_;
    services_.stop_deadline = 5s;
  }

  TransformerPtr make(const config::ReduceTransformConfig& r) {
    auto made = create_transformer("r", config::TransformType(r), services_);
    EXPECT_TRUE(made.ok());
    return made.ok() ? std::move(made).value() : nullptr;
  }

  // Starts `t` and subscribes to its output.
  runtime::Task<void> start(Transformer& t) {
    auto started = co_await t.start(registry_, 64);
    EXPECT_TRUE(started.ok());
    in_ = co_await registry_->get_or_create_sender("in", 64);
    auto rx = co_await registry_->subscribe("r");
    EXPECT_TRUE(rx.has_value());
    out_ = std::move(*rx);
  }

  // The next output event, or null when none comes within a while (real time).
  runtime::Task<types::LogEventPtr> next() {
    auto r = co_await runtime::timeout(10s, out_.recv());
    if (!r || !*r) co_return nullptr;
    co_return std::move(**r);
  }

  // Sends an event that ends a group of its own and waits for it: every
  // event sent before it on the input has then been grouped.
  runtime::Task<bool> settle() {
    co_await in_.send(event("marker", "marker-" + std::to_string(++markers_), nullptr, true));
    auto e = co_await next();
    co_return e && e->raw().view() == "marker";
  }

  runtime::Task<bool> stays_quiet() {
    auto r = co_await runtime::timeout(50ms, out_.recv());
    co_return !r.has_value();
  }

  std::shared_ptr<const types::RuntimeContext> context_with(const config::ReduceTransformConfig& r) {
    types::RuntimeContext ctx;
    ctx.base_config.transforms.entries["r"] = config::TransformType(r);
    return std::make_shared<const types::RuntimeContext>(std::move(ctx));
  }

  runtime::Runtime rt_{runtime::Runtime::Options{2, 2}};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  TransformerServices services_;
  std::shared_ptr<types::ChannelRegistry> registry_ = types::ChannelRegistry::create();
  types::EventSender in_;
  types::EventReceiver out_;
  int markers_ = 0;
};

// Each strategy on the extra field "v" over the values [1, 2], 3, [3], 1.5,
// with the group ended by its condition and by its age.
struct StrategyCase {
  MergeStrategy strategy;
  const char* expected;
};

class ReduceStrategies : public ReduceTransformerTest,
                         public ::testing::WithParamInterface<std::tuple<StrategyCase, bool>> {};

TEST_P(ReduceStrategies, MergeTheGroupByConditionAndByAge) {
  const auto [c, by_age] = GetParam();
  // The condition ends the markers' groups in both cases.
  auto r = record();
  if (by_age) r.time = 10'000;
  r.merge_strategies = {{"extra.v", c.strategy}, {"raw", MergeStrategy::concat_newline}};
  auto t = make(r);
  run(rt_, [&]() -> runtime::Task<void> {
    co_await start(*t);
    const std::vector<boost::json::value> values{boost::json::parse("[1, 2]"), boost::json::value(3),
                                                 boost::json::parse("[3]"), boost::json::value(1.5)};
    for (std::size_t i = 0; i < values.size(); ++i) {
      co_await in_.send(event("e" + std::to_string(i), "A", values[i], !by_age && i + 1 == values.size()));
    }
    if (by_age) {
      CO_ASSERT_TRUE(co_await settle());
      co_await clock_->wait_for_sleepers(1);
      // Checks run every 2.5 s from the start; the group is 10 s old at the fourth.
      co_await clock_->advance(7500ms);
      CO_ASSERT_TRUE(co_await stays_quiet());
      co_await clock_->advance(2500ms);
    }
    auto merged = co_await next();
    CO_ASSERT_TRUE(merged != nullptr);
    EXPECT_EQ(merged->raw().view(), "e0\ne1\ne2\ne3");
    const auto want = boost::json::parse(c.expected);
    EXPECT_EQ(merged->extra().at("v"), want) << boost::json::serialize(merged->extra().at("v"));
    EXPECT_EQ(merged->extra().at("v").kind(), want.kind());
    EXPECT_EQ(merged->extra().at("g"), boost::json::value("A"));
    co_await t->stop();
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Reduce, ReduceStrategies,
    ::testing::Combine(::testing::Values(StrategyCase{MergeStrategy::array, "[[1, 2], 3, [3], 1.5]"},
                                         StrategyCase{MergeStrategy::concat, R"("[1,2]3[3]1.5")"},
                                         StrategyCase{MergeStrategy::concat_newline, R"("[1,2]\n3\n[3]\n1.5")"},
                                         StrategyCase{MergeStrategy::concat_raw, R"("[1,2]3[3]1.5")"},
                                         StrategyCase{MergeStrategy::discard, "null"},
                                         StrategyCase{MergeStrategy::flat_unique, "[1, 2, 3, 1.5]"},
                                         StrategyCase{MergeStrategy::longest_array, "[1, 2]"},
                                         StrategyCase{MergeStrategy::max, "3.0"},
                                         StrategyCase{MergeStrategy::min, "1.5"},
                                         StrategyCase{MergeStrategy::retain, "1.5"},
                                         StrategyCase{MergeStrategy::shortest_array, "[3]"},
                                         StrategyCase{MergeStrategy::sum, "4.5"},
                                         StrategyCase{MergeStrategy::first, "[1, 2]"},
                                         StrategyCase{MergeStrategy::last, "1.5"}),
                       ::testing::Bool()));

TEST_F(ReduceTransformerTest, StopFlushesTheOpenGroups) {
  auto r = record("false");
  r.merge_strategies = {{"raw", MergeStrategy::concat}};
  auto t = make(r);
  run(rt_, [&]() -> runtime::Task<void> {
    co_await start(*t);
    co_await in_.send(event("a1", "A"));
    co_await in_.send(event("b1", "B"));
    co_await in_.send(event("a2", "A"));
    // Not waited for: the stop works off what waits in the input first. What
    // the registry still carries towards the input is waited for, as the
    // orchestrator does before a stop.
    CO_ASSERT_TRUE(co_await registry_->wait_drained(std::chrono::milliseconds(5000)));
    co_await t->stop();
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) {
      auto e = co_await next();
      CO_ASSERT_TRUE(e != nullptr);
      got.push_back(e->raw().str());
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a1a2", "b1"}));
    EXPECT_FALSE(t->is_running());

    // A new start begins with an empty table.
    co_await start(*t);
    co_await t->stop();
    EXPECT_TRUE(co_await stays_quiet());
  }());
}

TEST_F(ReduceTransformerTest, AGroupAtTheEventCapIsFlushedAsIfItsConditionHeld) {
  services_.limits.max_group_events = 3;
  auto r = record("false");
  r.merge_strategies = {{"raw", MergeStrategy::concat}};
  auto t = make(r);
  run(rt_, [&]() -> runtime::Task<void> {
    co_await start(*t);
    for (const char* raw : {"1", "2", "3", "4", "5", "6", "7"}) co_await in_.send(event(raw, "A"));
    for (const char* want : {"123", "456"}) {
      auto e = co_await next();
      CO_ASSERT_TRUE(e != nullptr);
      EXPECT_EQ(e->raw().view(), want);
    }
    co_await t->stop();
    auto rest = co_await next();
    CO_ASSERT_TRUE(rest != nullptr);
    EXPECT_EQ(rest->raw().view(), "7");
  }());
}

TEST_F(ReduceTransformerTest, TimeChecksRunAQuarterOfTheAgeApartButAtLeastEverySecond) {
  auto r = record();
  r.time = 0;  // every open group goes at the next check
  auto t = make(r);
  run(rt_, [&]() -> runtime::Task<void> {
    co_await start(*t);
    co_await in_.send(event("x", "A"));
    CO_ASSERT_TRUE(co_await settle());
    co_await clock_->wait_for_sleepers(1);
    co_await clock_->advance(999ms);
    CO_ASSERT_TRUE(co_await stays_quiet());
    co_await clock_->advance(1ms);
    auto e = co_await next();
    CO_ASSERT_TRUE(e != nullptr);
    EXPECT_EQ(e->raw().view(), "x");
    co_await t->stop();
  }());
}

TEST_F(ReduceTransformerTest, WhileDisabledEventsPassAndOpenGroupsStillAge) {
  auto r = record();
  r.time = 4000;
  auto t = make(r);
  run(rt_, [&]() -> runtime::Task<void> {
    co_await start(*t);
    co_await in_.send(event("grouped", "A"));
    CO_ASSERT_TRUE(co_await settle());
    auto off = r;
    off.common.enabled = false;
    CO_ASSERT_TRUE((co_await t->update_config(context_with(off))).ok());
    EXPECT_FALSE(t->is_enabled());
    const auto passed = event("passed", "A");
    co_await in_.send(passed);
    auto same = co_await next();
    CO_ASSERT_TRUE(same != nullptr);
    EXPECT_EQ(same.get(), passed.get());
    co_await clock_->wait_for_sleepers(1);
    co_await clock_->advance(4s);
    auto flushed = co_await next();
    CO_ASSERT_TRUE(flushed != nullptr);
    EXPECT_EQ(flushed->raw().view(), "grouped");
    co_await t->stop();
  }());
}

TEST_F(ReduceTransformerTest, UpdatesReachTheNextEventAndAFailedCompileKeepsTheProgram) {
  auto r = record(R"(.raw == "one")");
  r.merge_strategies = {{"raw", MergeStrategy::concat}};
  auto t = make(r);
  run(rt_, [&]() -> runtime::Task<void> {
    co_await start(*t);
    auto next_cfg = r;
    next_cfg.condition = R"(.raw == "two")";
    next_cfg.merge_strategies = {{"raw", MergeStrategy::concat_newline}};
    CO_ASSERT_TRUE((co_await t->update_config(context_with(next_cfg))).ok());
    co_await in_.send(event("one", "A"));
    co_await in_.send(event("two", "A"));
    auto e = co_await next();
    CO_ASSERT_TRUE(e != nullptr);
    EXPECT_EQ(e->raw().view(), "one\ntwo");

    // A condition that does not compile: the stored text changes, the
    // program in use does not, and the same text again compiles nothing.
    auto broken = next_cfg;
    broken.condition = "this is not a program (";
    CO_ASSERT_TRUE((co_await t->update_config(context_with(broken))).ok());
    CO_ASSERT_TRUE((co_await t->update_config(context_with(broken))).ok());
    const auto stored = std::get<config::ReduceTransformConfig>(t->config());
    EXPECT_EQ(stored.condition, broken.condition);
    co_await in_.send(event("two", "B"));
    auto still = co_await next();
    CO_ASSERT_TRUE(still != nullptr);
    EXPECT_EQ(still->raw().view(), "two");

    // group_by gone: the default key (source identifier and address) groups
    // events of different "g" together.
    auto ungrouped = next_cfg;
    ungrouped.group_by.reset();
    CO_ASSERT_TRUE((co_await t->update_config(context_with(ungrouped))).ok());
    co_await in_.send(event("x", "C"));
    co_await in_.send(event("two", "D"));
    auto joined = co_await next();
    CO_ASSERT_TRUE(joined != nullptr);
    EXPECT_EQ(joined->raw().view(), "x\ntwo");
    co_await t->stop();
  }());
}

TEST_F(ReduceTransformerTest, WithoutAConditionGroupsEndByAgeAndTheWarningIsNotRepeatedPerEvent) {
  runtime::testing::LogCapture logs;
  auto r = record("this is not a program (");
  r.time = 1000;
  r.merge_strategies = {{"raw", MergeStrategy::concat}};
  auto t = make(r);
  EXPECT_TRUE(logs.contains("ReduceTransformer: Failed to compile condition VRL: line 1"));
  run(rt_, [&]() -> runtime::Task<void> {
    co_await start(*t);
    EXPECT_TRUE(logs.contains("ReduceTransformer: No valid condition VRL program, transformer will not function correctly"));
    for (const char* raw : {"a", "b", "c"}) co_await in_.send(event(raw, "A"));
    // No event can end a group to tell that the others were grouped: let
    // time pass until all three are out, however they were grouped.
    Transformer* tp = t.get();
    CO_ASSERT_TRUE(co_await runtime::testing::yield_until([tp] { return tp->status().counters[0] == 3; }));
    std::string joined;
    for (int i = 0; i < 5 && joined.size() < 3; ++i) {
      co_await clock_->wait_for_sleepers(1);
      co_await clock_->advance(1s);
      while (joined.size() < 3) {
        auto r = co_await runtime::timeout(200ms, out_.recv());
        if (!r || !*r) break;
        joined += (**r)->raw().str();
      }
    }
    EXPECT_EQ(joined, "abc");
    co_await t->stop();
  }());
  std::size_t lines = 0;
  for (const auto& l : logs.lines()) lines += l.find("ReduceTransformer:r No condition program, cannot evaluate") != std::string::npos;
  EXPECT_EQ(lines, 1u);
}

TEST_F(ReduceTransformerTest, StatusCountsAndNeverWaits) {
  auto t = make(record());
  EXPECT_FALSE(t->status().running);
  run(rt_, [&]() -> runtime::Task<void> {
    co_await start(*t);
    EXPECT_TRUE(t->status().running);
    co_await in_.send(event("a", "A"));
    co_await in_.send(event("b", "A", nullptr, true));
    CO_ASSERT_TRUE(co_await next() != nullptr);
    // Counted once its send returned, which may be just after it arrived.
    Transformer* tp = t.get();
    CO_ASSERT_TRUE(co_await runtime::testing::yield_until([tp] { return tp->status().counters[1] == 1; }));
    const auto s = t->status();
    EXPECT_EQ(s.counters[0], 2u);
    EXPECT_EQ(s.counters[1], 1u);
    co_await t->stop();
    EXPECT_FALSE(t->status().running);
  }());
}

TEST_F(ReduceTransformerTest, AFloodOfGroupsThatNeverEndIsFlushedOldestFirstWithinTheBudget) {
  runtime::testing::LogCapture logs;
  services_.limits.max_held_events = 8;
  auto r = record("false");
  r.merge_strategies = {{"raw", MergeStrategy::concat}};
  auto t = make(r);
  run(rt_, [&]() -> runtime::Task<void> {
    co_await start(*t);
    // Two events per group, each group after the last: the oldest groups
    // go out whole, merged, in the order they opened.
    std::vector<std::string> got;
    auto flood = [&](int from, int to) -> runtime::Task<void> {
      for (int i = from; i < to; ++i) {
        co_await in_.send(event("a" + std::to_string(i), "G" + std::to_string(i)));
        co_await in_.send(event("b" + std::to_string(i), "G" + std::to_string(i)));
      }
    };
    co_await flood(0, 20);
    // 40 events in, at most 8 held: at least 16 groups out by now.
    for (int i = 0; i < 16; ++i) {
      auto e = co_await next();
      CO_ASSERT_TRUE(e != nullptr);
      got.push_back(e->raw().str());
      EXPECT_EQ(got.back(), "a" + std::to_string(i) + "b" + std::to_string(i));
    }
    Transformer* tp = t.get();
    CO_ASSERT_TRUE(co_await runtime::testing::yield_until([tp] { return tp->status().counters[0] == 40; }));
    // One warning for the lot, with the running total.
    EXPECT_EQ(logs.count("ReduceTransformer:r Open groups hold more events or bytes than the budget"), 1u);
    EXPECT_TRUE(logs.contains("flushed 1 oldest groups early (1 so far)")) << logs.lines().back();
    // The next warning interval reports again, the total counting every group.
    co_await clock_->advance(services_.warn_interval);
    co_await flood(20, 21);
    for (int i = 16; i < 17; ++i) CO_ASSERT_TRUE(co_await next() != nullptr);
    CO_ASSERT_TRUE(co_await runtime::testing::yield_until([tp] { return tp->status().counters[0] == 42; }));
    std::string second;
    for (const auto& l : logs.lines())
      if (l.find("Open groups hold more") != std::string::npos) second = l;
    EXPECT_EQ(logs.count("Open groups hold more"), 2u);
    EXPECT_NE(second.find("early (17 so far)"), std::string::npos) << second;
    EXPECT_EQ(t->status().counts.at("budget_flushes"), 17u);
    co_await t->stop();
  }());
}

// A stop whose output is blocked by a full channel nobody reads: the open
// groups get their share of the deadline, and when they cannot go out
// either, the loss is counted exactly.
TEST_F(ReduceTransformerTest, AStopWithABlockedOutputFlushesOpenGroupsOrCountsThem) {
  for (const bool reader_returns : {false, true}) {
    runtime::testing::LogCapture logs;
    services_.clock = runtime::real_time();
    services_.stop_deadline = 1s;
    registry_ = types::ChannelRegistry::create();
    auto r = record();
    r.merge_strategies = {{"raw", MergeStrategy::concat}};
    auto t = make(r);
    run(rt_, [&]() -> runtime::Task<void> {
      co_await start(*t);
      co_await in_.send(event("a1", "A"));
      co_await in_.send(event("b1", "B"));
      co_await in_.send(event("a2", "A"));
      // Ended groups, more than the way out holds: the feed is left waiting
      // on a full input once the transformer is stuck on its output.
      runtime::testing::Child feed;
      co_await feed.start([](types::EventSender* in) -> runtime::Task<void> {
        for (int i = 0; i < 2000; ++i)
          if (!co_await in->send(event("e", "E" + std::to_string(i), nullptr, true))) co_return;
      }(&in_));
      types::EventReceiver* out = &out_;
      types::EventSender* in = &in_;
      CO_ASSERT_TRUE(co_await runtime::testing::yield_until(
          [out, in] { return out->size() == out->capacity() && in->size() == in->capacity(); }));
      std::vector<std::string> got;
      if (reader_returns) {
        // The reader comes back while the stop waits.
        runtime::testing::Child stopping;
        co_await stopping.start([](Transformer* tp) -> runtime::Task<void> { (void)co_await tp->stop(); }(t.get()));
        // Until both open groups came out (the ended ones still waiting in
        // the input when it closed are refused to the feed).
        int open_groups = 0;
        while (open_groups < 2) {
          auto e = co_await next();
          CO_ASSERT_TRUE(e != nullptr);
          if (e->raw().view() != "e") {
            got.push_back(e->raw().str());
            ++open_groups;
          }
        }
        CO_ASSERT_TRUE(co_await stopping.wait());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"a1a2", "b1"}));
        EXPECT_FALSE(logs.contains("not handed on"));
      } else {
        const auto began = runtime::Clock::now();
        co_await t->stop();
        EXPECT_LT(runtime::Clock::now() - began, 3s);
        // Exactly what did not go out: both merged groups, the way out being full.
        EXPECT_TRUE(logs.contains(
            "ReduceTransformer:r stop deadline passed: 2 events it held not handed on (of 2 flushed from 2 open groups)"))
            << ::testing::PrintToString(logs.lines());
      }
    }());
  }
}

}  // namespace
}  // namespace qf::transformers
