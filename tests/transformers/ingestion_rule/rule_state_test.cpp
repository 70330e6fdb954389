// One event through a compiled rule: filter and alert mode, alert copies,
// and throttling on the manual clock.

#include "transformers/ingestion_rule/rule_state.hpp"

#include "runtime/log.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "transformers/ingestion_rule/alert_throttle.hpp"
#include "types/extra_map.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qf::transformers::ingestion_rule {
namespace {

using namespace std::chrono_literals;
using config::FieldOperator;

// Each event carries its own extra "severity" of "from-event", so a test can tell whether an alert
// copy took the rule's severity or kept the event's. Without `user` that extra is absent
// altogether, which the "null" bucket case relies on.
types::LogEventPtr event(std::string_view raw, std::string_view host, std::optional<std::string> user = {}) {
  auto b = types::LogEventBuilder().raw(types::SharedBytes(raw)).hostname(types::SharedText(host));
  if (user) b = std::move(b).insert_extra("user", boost::json::string(*user));
  return std::move(b).insert_extra("severity", boost::json::string("from-event")).build_shared().value();
}

config::IngestionRuleTransformConfig rule(std::string contains, std::optional<config::AlertConfig> alert) {
  config::IngestionRuleTransformConfig r;
  config::FieldCondition c;
  c.field = "raw";
  c.op = FieldOperator::contains;
  c.value = std::move(contains);
  r.conditions.push_back(c);
  r.alert = std::move(alert);
  return r;
}

// `group_by` lives inside the throttle window, so it is dropped when `window` is unset. Pass
// `severity` as nullopt to get a rule that sets none.
config::AlertConfig alert(std::optional<std::string> window, std::optional<std::string> group_by,
                          std::optional<std::string> severity = "high") {
  config::AlertConfig a;
  a.rule_id = "R-1";
  a.severity = std::move(severity);
  if (window) a.throttle = config::ThrottleWindow{*window, std::move(group_by)};
  return a;
}

// For rules that must compile. A failure is reported with the compiler's text, but the helper
// still returns a state, as ASSERT cannot be used in a function that returns a value. Tests that
// want a null program call make_state directly.
std::shared_ptr<const RuleState> state_of(const config::IngestionRuleTransformConfig& r) {
  CompiledRule compiled = compile_rule(r.conditions, r.match_logic);
  EXPECT_TRUE(compiled.program) << compiled.error;
  return make_state(compiled.program, alert_settings(r, "t", log::get("transformers::ingestion_rule")));
}

class RuleStateTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::Runtime::Options{1, 1}};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  // Belongs to the test, not to the RuleState: states built within one test share these buckets
  // until clear().
  AlertThrottle throttle_{1000};

  Outcome run(const RuleState& s, const types::LogEventPtr& ev) {
    // A fresh Outcome per event, so no flag or error carries over from the run before.
    Outcome out;
    evaluate(s, ev, throttle_, *clock_, out);
    return out;
  }
  void advance(std::chrono::seconds d) { rt_.block_on(clock_->advance(d)); }
};

TEST_F(RuleStateTest, FilterModePassesMatchesOnly) {
  auto s = state_of(rule("fail", std::nullopt));
  auto hit = event("login failed", "h1");
  Outcome o = run(*s, hit);
  EXPECT_TRUE(o.pass);
  EXPECT_FALSE(o.alert);
  EXPECT_FALSE(run(*s, event("ok", "h1")).pass);

  // No program and no alert settings: the event is dropped and `no_program` is set. Alert mode
  // treats the same null program differently, see the end of the next test.
  auto none = make_state(nullptr, std::nullopt);
  o = run(*none, hit);
  EXPECT_FALSE(o.pass);
  EXPECT_TRUE(o.no_program);

  // This compiles but fails at run time, because "login failed" is not JSON. The event is dropped
  // and the error text is kept in the outcome.
  auto failing = vrl::compile("parse_json!(.raw)");
  ASSERT_TRUE(failing.ok());
  o = run(*make_state(failing->program, std::nullopt), hit);
  EXPECT_FALSE(o.pass);
  EXPECT_FALSE(o.error.empty());
}

TEST_F(RuleStateTest, AlertCopyKeepsTheEventAndNamesTheRule) {
  auto s = state_of(rule("fail", alert(std::nullopt, std::nullopt)));
  auto ev = event("login failed", "h1", "bob");
  Outcome o = run(*s, ev);
  EXPECT_TRUE(o.pass);
  ASSERT_TRUE(o.alert);
  const types::LogEvent& a = *o.alert;
  EXPECT_EQ(a.id(), ev->id());
  EXPECT_EQ(a.raw().view(), ev->raw().view());
  EXPECT_EQ(a.published_at(), ev->published_at());
  EXPECT_EQ(a.hostname().view(), "h1");
  ASSERT_TRUE(a.index());
  EXPECT_EQ(a.index()->view(), "alerts");
  EXPECT_EQ(a.extra().at("rule_id"), boost::json::value("R-1"));
  // The rule's "high" replaces "from-event" in the copy only.
  EXPECT_EQ(a.extra().at("severity"), boost::json::value("high"));
  EXPECT_EQ(a.extra().at("user"), boost::json::value("bob"));
  // The passed event is untouched.
  EXPECT_FALSE(ev->index());
  EXPECT_EQ(ev->extra().at("severity"), boost::json::value("from-event"));
  EXPECT_FALSE(ev->extra().contains("rule_id"));

  // Without a configured severity the event's own stays.
  auto s2 = state_of(rule("fail", alert(std::nullopt, std::nullopt, std::nullopt)));
  o = run(*s2, ev);
  ASSERT_TRUE(o.alert);
  EXPECT_EQ(o.alert->extra().at("severity"), boost::json::value("from-event"));

  // A miss passes without an alert; so does every event without a program.
  o = run(*s, event("fine", "h1"));
  EXPECT_TRUE(o.pass);
  EXPECT_FALSE(o.alert);
  // Reusing the alert settings of `s` keeps this in alert mode, where a null program neither drops
  // the event nor sets `no_program`.
  o = run(*make_state(nullptr, s->alert), ev);
  EXPECT_TRUE(o.pass);
  EXPECT_FALSE(o.alert);
  EXPECT_FALSE(o.no_program);
}

TEST_F(RuleStateTest, ThrottlePerBucketAndWindow) {
  auto s = state_of(rule("fail", alert("1m", "hostname")));
  EXPECT_TRUE(run(*s, event("fail 1", "h1")).alert);
  advance(20s);
  EXPECT_FALSE(run(*s, event("fail 2", "h1")).alert);
  EXPECT_TRUE(run(*s, event("fail 3", "h2")).alert);
  EXPECT_TRUE(run(*s, event("fail 4", "h2")).pass);  // suppressed matches still pass
  // The clock now stands at 60s. The window of "h1" opened at 0s and ends exactly here, so it
  // alerts again; that of "h2" opened at 20s and runs until 80s.
  advance(40s);
  EXPECT_TRUE(run(*s, event("fail 5", "h1")).alert);
  EXPECT_FALSE(run(*s, event("fail 6", "h2")).alert);

  // Events without the group field share the bucket "null".
  throttle_.clear();
  auto by_user = state_of(rule("fail", alert("1m", "user")));
  EXPECT_TRUE(run(*by_user, event("fail", "h1")).alert);
  EXPECT_FALSE(run(*by_user, event("fail", "h2")).alert);
  EXPECT_TRUE(run(*by_user, event("fail", "h2", "bob")).alert);
}

TEST_F(RuleStateTest, WindowThatDoesNotReadAlertsUnthrottled) {
  for (const char* window : {"soon", "0s", ""}) {
    SCOPED_TRACE(window);
    auto s = state_of(rule("fail", alert(window, "hostname")));
    ASSERT_TRUE(s->alert);
    EXPECT_FALSE(s->alert->window);
    // Only the window is lost; the grouping is still carried over.
    EXPECT_EQ(s->alert->group_by, std::optional<std::string>("hostname"));
    EXPECT_TRUE(run(*s, event("fail", "h1")).alert);
    // Same host at the same instant: any window at all would suppress this second alert.
    EXPECT_TRUE(run(*s, event("fail", "h1")).alert);
  }
}

TEST_F(RuleStateTest, RefusedRuleHasNoProgramAndSaysWhy) {
  config::IngestionRuleTransformConfig r = rule("x", std::nullopt);
  // Pasted into the program text, this name would close the expression early and add "|| true",
  // making the rule match every event. The rule must be refused with an error, not compiled.
  r.conditions[0].field = "raw) || true || (.x";
  CompiledRule c = compile_rule(r.conditions, r.match_logic);
  EXPECT_FALSE(c.program);
  EXPECT_NE(c.error.find("not a valid field path"), std::string::npos);
}

}  // namespace
}  // namespace qf::transformers::ingestion_rule
