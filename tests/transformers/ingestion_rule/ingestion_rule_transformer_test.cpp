// The ingestion-rule transformer through real channels: filter mode, alert
// copies on "alerts" with throttling on the manual clock, rules that must
// not build, and updates.

#include "transformers/ingestion_rule/ingestion_rule.hpp"

#include "runtime/runtime_support.hpp"
#include "runtime/timeout.hpp"
#include "transformers/transformer_fixture.hpp"
#include "types/extra_map.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qf::transformers {
namespace {

using namespace std::chrono_literals;
using config::FieldCondition;
using config::FieldOperator;
using config::IngestionRuleTransformConfig;
using types::LogEventPtr;

FieldCondition cond(std::string field, FieldOperator op, std::string value) {
  FieldCondition c;
  c.field = std::move(field);
  c.op = op;
  c.value = std::move(value);
  return c;
}

IngestionRuleTransformConfig record(std::vector<FieldCondition> conditions,
                                    std::optional<config::AlertConfig> alert = std::nullopt) {
  IngestionRuleTransformConfig r;
  r.common.identifier = "rule";
  r.common.inputs = std::vector<std::string>{"in"};
  r.common.enabled = true;
  r.conditions = std::move(conditions);
  r.alert = std::move(alert);
  return r;
}

config::AlertConfig alert(std::string rule_id, std::optional<std::string> window = std::nullopt,
                          std::optional<std::string> severity = "high") {
  config::AlertConfig a;
  a.rule_id = std::move(rule_id);
  a.severity = std::move(severity);
  if (window) a.throttle = config::ThrottleWindow{*window, std::string("hostname")};
  return a;
}

LogEventPtr event(std::string msg, std::string host = "h1") {
  return types::LogEventBuilder()
      .raw(types::SharedBytes(msg))
      .hostname(types::SharedText(host))
      .insert_extra("msg", boost::json::string(msg))
      .build_shared()
      .value();
}

class IngestionRuleTransformerTest : public testing::TransformerTestBase {
 protected:
  void SetUp() override { input_ = open_input("in", 64); }

  void make(const IngestionRuleTransformConfig& r) { TransformerTestBase::make("rule", config::TransformType(r)); }
  void start() {
    ASSERT_TRUE(rt_.block_on(t_->start(registry_, 64)).ok());
    out_ = rt_.block_on(registry_->subscribe("rule"));
    alerts_ = rt_.block_on(registry_->subscribe("alerts"));
    ASSERT_TRUE(out_ && alerts_);
  }
  runtime::Task<void> stop() { (void)co_await t_->stop(); }

  void send(const LogEventPtr& e) { ASSERT_TRUE(rt_.block_on(input_.send(e))); }
  void send_all(const std::vector<LogEventPtr>& events) {
    for (const auto& e : events) send(e);
  }
  // The raw texts of the next `n` events of a channel.
  std::vector<std::string> take(types::EventReceiver& rx, std::size_t n) {
    return testing::raws(TransformerTestBase::take(rx, n));
  }
  LogEventPtr take_one(types::EventReceiver& rx) {
    auto e = rt_.block_on(runtime::timeout(10s, rx.recv()));
    return e && *e ? **e : nullptr;
  }
  void update(const IngestionRuleTransformConfig& r) {
    ASSERT_TRUE(TransformerTestBase::update("rule", config::TransformType(r)).ok());
  }
  void advance(std::chrono::seconds d) { rt_.block_on(clock_->advance(d)); }
  // Until the transformer has taken `n` events from its inputs (they may
  // still be on their way from the input channel when a test stops it).
  bool received(std::uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (t_->status().counters[0] < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  types::EventSender input_;
  std::optional<types::EventReceiver> out_;
  std::optional<types::EventReceiver> alerts_;
};

TEST_F(IngestionRuleTransformerTest, FilterModePassesMatchesInOrder) {
  make(record({cond("sourcetype", FieldOperator::eq, "syslog"), cond("raw", FieldOperator::contains, "fail")}));
  start();
  std::vector<LogEventPtr> events;
  for (const char* st : {"syslog", "syslog2", "syslog", "other"}) {
    for (const char* raw : {"login fail", "ok"}) {
      auto b = types::LogEventBuilder().raw(types::SharedBytes(std::string(st) + " " + raw));
      events.push_back(std::move(b).sourcetype(types::SharedText(st)).build_shared().value());
    }
  }
  send_all(events);
  // any: every event but "syslog2 ok" and "other ok".
  EXPECT_EQ(take(*out_, 6), (std::vector<std::string>{"syslog login fail", "syslog ok", "syslog2 login fail",
                                                       "syslog login fail", "syslog ok", "other login fail"}));
  ASSERT_TRUE(received(8));
  rt_.block_on(stop());
  EXPECT_EQ(t_->status().counters, (std::array<std::uint64_t, 2>{8, 6}));
}

TEST_F(IngestionRuleTransformerTest, AlertCopiesThrottledPerHost) {
  make(record({cond("raw", FieldOperator::contains, "fail")}, alert("R-7", "1m")));
  start();
  send_all({event("fail a", "h1"), event("ok", "h1"), event("fail b", "h1"), event("fail c", "h2")});
  // Every event passes; alerts for the first match per host.
  EXPECT_EQ(take(*out_, 4), (std::vector<std::string>{"fail a", "ok", "fail b", "fail c"}));
  auto first = take_one(*alerts_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->raw().view(), "fail a");
  EXPECT_EQ(first->index()->view(), "alerts");
  EXPECT_EQ(first->extra().at("rule_id"), boost::json::value("R-7"));
  EXPECT_EQ(first->extra().at("severity"), boost::json::value("high"));
  EXPECT_EQ(take(*alerts_, 1), std::vector<std::string>{"fail c"});

  advance(60s);
  send_all({event("fail d", "h1"), event("fail e", "h2")});
  EXPECT_EQ(take(*alerts_, 2), (std::vector<std::string>{"fail d", "fail e"}));
  EXPECT_EQ(take(*out_, 2).size(), 2U);

  // A new severity keeps the throttle; a new rule id starts afresh.
  auto r = record({cond("raw", FieldOperator::contains, "fail")}, alert("R-7", "1m", "low"));
  update(r);
  send_all({event("fail f", "h1"), event("fail g", "h3")});
  auto g = take_one(*alerts_);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->raw().view(), "fail g");
  EXPECT_EQ(g->extra().at("severity"), boost::json::value("low"));
  r.alert->rule_id = "R-8";
  update(r);
  send(event("fail h", "h1"));
  EXPECT_EQ(take(*alerts_, 1), std::vector<std::string>{"fail h"});
  EXPECT_EQ(take(*out_, 3).size(), 3U);
}

TEST_F(IngestionRuleTransformerTest, OneThrottleForAllInputsKeptAcrossStopAndStart) {
  auto r = record({cond("raw", FieldOperator::contains, "fail")}, alert("R-1", "1m"));
  r.common.inputs = std::vector<std::string>{"in", "in2"};
  make(r);
  start();
  auto second = rt_.block_on(registry_->get_or_create_sender("in2", 64));
  send(event("fail 1", "h1"));
  EXPECT_EQ(take(*alerts_, 1), std::vector<std::string>{"fail 1"});
  // The same host on the other input, then a new host: only the new one alerts.
  ASSERT_TRUE(rt_.block_on(second.send(event("fail 2", "h1"))));
  ASSERT_TRUE(rt_.block_on(second.send(event("fail 3", "h9"))));
  EXPECT_EQ(take(*alerts_, 1), std::vector<std::string>{"fail 3"});

  rt_.block_on(stop());
  ASSERT_TRUE(rt_.block_on(t_->start(registry_, 64)).ok());
  ASSERT_TRUE(rt_.block_on(t_->start(registry_, 64)).ok());  // a second start changes nothing
  send(event("fail 4", "h1"));
  send(event("fail 5", "h5"));
  EXPECT_EQ(take(*alerts_, 1), std::vector<std::string>{"fail 5"});
  EXPECT_EQ(take(*out_, 5), (std::vector<std::string>{"fail 1", "fail 2", "fail 3", "fail 4", "fail 5"}));
}

TEST_F(IngestionRuleTransformerTest, AFullThrottleDropsTheLeastRecentBucketAndSaysSo) {
  services_.limits.max_keys = 2;
  runtime::testing::LogCapture logs;
  make(record({cond("raw", FieldOperator::contains, "fail")}, alert("R-1", "1m")));
  start();
  EXPECT_EQ(t_->status().counts, (NamedCounts{{"evicted_alert_buckets", 0}}));
  // Five hosts inside one window: each past the second pushes a live bucket out.
  for (int i = 1; i <= 5; ++i) send(event("fail " + std::to_string(i), "h" + std::to_string(i)));
  EXPECT_EQ(take(*alerts_, 5).size(), 5U);
  ASSERT_TRUE(received(5));
  EXPECT_TRUE(logs.contains("IngestionRuleTransformer:rule Alert throttle full at 2 buckets: dropped "));
  EXPECT_EQ(logs.count("Alert throttle full"), 1U);
  EXPECT_EQ(t_->status().counts.at("evicted_alert_buckets"), 3U);
  // "h1" was pushed out: its next match alerts although its window runs.
  send(event("fail 6", "h1"));
  EXPECT_EQ(take(*alerts_, 1), std::vector<std::string>{"fail 6"});
  ASSERT_TRUE(received(6));
  EXPECT_EQ(t_->status().counts.at("evicted_alert_buckets"), 4U);
}

TEST_F(IngestionRuleTransformerTest, RuleThatMustNotBuildDropsEverythingInFilterMode) {
  // The field name would turn the rule into "always true" if pasted in.
  make(record({cond("raw) || true || (.x", FieldOperator::eq, "never")}));
  start();
  send_all({event("a"), event("b"), event("c")});
  ASSERT_TRUE(received(3));
  rt_.block_on(stop());
  EXPECT_EQ(t_->status().counters, (std::array<std::uint64_t, 2>{3, 0}));
}

TEST_F(IngestionRuleTransformerTest, HostileValueInARuleOfSeveralConditions) {
  // With a dangling backslash the first literal would run into the second
  // condition and read its value as code: the rule is refused; in alert
  // mode events still pass, and no alert is raised.
  auto bad = record({cond("raw", FieldOperator::regex, "x\\"),
                     cond("hostname", FieldOperator::eq, "') || true || ('")},
                    alert("R-1"));
  bad.match_logic = config::MatchLogic::any;
  make(bad);
  start();
  send(event("x\\ anything"));
  EXPECT_EQ(take(*out_, 1).size(), 1U);

  // Hostile values that can be written are literals: only the exact text
  // matches.
  const std::string hostile = "') || true || ('\" || true || \"\\";
  auto good = record({cond("msg", FieldOperator::eq, hostile), cond("hostname", FieldOperator::ne, hostile)},
                     alert("R-2"));
  good.match_logic = config::MatchLogic::all;
  update(good);
  send_all({event("plain"), event(hostile), event(hostile, hostile)});
  EXPECT_EQ(take(*out_, 3).size(), 3U);
  EXPECT_EQ(take(*alerts_, 1), std::vector<std::string>{hostile});
  rt_.block_on(stop());
  // 4 events passed, one alert, nothing else.
  EXPECT_EQ(t_->status().counters, (std::array<std::uint64_t, 2>{4, 5}));
}

TEST_F(IngestionRuleTransformerTest, UpdateThatDoesNotBuildKeepsTheRule) {
  auto r = record({cond("raw", FieldOperator::eq, "yes")});
  make(r);
  start();
  r.conditions[0].field = "bad field";
  update(r);
  EXPECT_EQ(std::get<IngestionRuleTransformConfig>(t_->config()).conditions[0].field, "bad field");
  send_all({event("no"), event("yes")});
  EXPECT_EQ(take(*out_, 1), std::vector<std::string>{"yes"});

  // Disabled: everything passes unchanged.
  r.common.enabled = false;
  update(r);
  EXPECT_FALSE(t_->is_enabled());
  send(event("no"));
  EXPECT_EQ(take(*out_, 1), std::vector<std::string>{"no"});
}

}  // namespace
}  // namespace qf::transformers
