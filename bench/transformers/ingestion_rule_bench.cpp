// Ingestion rule: events through one compiled rule, in filter mode and in
// alert mode with a throttle over 1 and 1,000,000 buckets; and events/s
// through the whole transformer with one input.

#include "through_transformer.hpp"

#include "runtime/log.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "transformers/ingestion_rule/ingestion_rule.hpp"
#include "types/channel_registry.hpp"
#include "transformers/ingestion_rule/alert_throttle.hpp"
#include "transformers/ingestion_rule/rule_state.hpp"
#include "types/extra_map.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace qf;
using namespace qf::transformers::ingestion_rule;
using config::FieldCondition;
using config::FieldOperator;

// Measures an ingestion rule at two depths: evaluate() called directly on one event at a time, and
// the started transformer fed through channels. Both take their rule from record() and their input
// from events(), which are written to fit each other, so that all three conditions hold for each
// event and the full cost of a match is paid. The number of users sets how many throttle buckets
// alert mode touches, since the throttle groups by the same user field the events carry.
std::vector<types::LogEventPtr> events(std::size_t n, std::size_t users) {
  std::vector<types::LogEventPtr> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto built = types::LogEventBuilder()
                     .raw(types::SharedBytes("<13>May  1 10:00:00 host sshd[42]: Failed password for user" +
                                             std::to_string(i % users) + " from 10.0.0.1"))
                     .sourcetype(types::SharedText("rsyslog"))
                     .source_identifier("syslog_in")
                     .insert_extra("user", boost::json::value("user" + std::to_string(i % users)))
                     .build_shared();
    out.push_back(std::move(built).value());
  }
  return out;
}

// Without `alert` the grouping is ignored; with `alert` but no `group_by` the rule alerts with no
// throttle at all.
config::IngestionRuleTransformConfig record(bool alert, std::optional<std::string> group_by) {
  config::IngestionRuleTransformConfig r;
  FieldCondition a;
  a.field = "sourcetype";
  a.op = FieldOperator::eq;
  a.value = "rsyslog";
  FieldCondition b;
  b.field = "raw";
  b.op = FieldOperator::contains;
  b.value = "Failed password";
  FieldCondition c;
  c.field = "raw";
  c.op = FieldOperator::regex;
  c.value = R"(from \d+\.\d+\.\d+\.\d+)";
  r.conditions = {a, b, c};
  // With `all`, a match needs every condition to hold, so the regex, listed last, is part of the
  // cost of each event.
  r.match_logic = config::MatchLogic::all;
  if (alert) {
    config::AlertConfig al;
    al.rule_id = "ssh-brute";
    al.severity = "high";
    if (group_by) al.throttle = config::ThrottleWindow{"1m", group_by};
    r.alert = al;
  }
  return r;
}

void run(benchmark::State& state, const config::IngestionRuleTransformConfig& r, std::size_t users) {
  auto& log = log::get("transformers::ingestion_rule");
  CompiledRule compiled = compile_rule(r.conditions, r.match_logic);
  auto rule = make_state(compiled.program, alert_settings(r, "bench", log));
  // One full cycle covers each user once when there are several: 1,000,000 users give 1,000,000
  // events. A single user gets 10,000 events that differ in nothing, all for one bucket.
  const auto evs = events(users > 1 ? users : 10'000, users);
  // Nothing here advances this clock, so the throttle's one-minute window does not depend on how
  // long the benchmark runs.
  runtime::ManualClock clock;
  AlertThrottle throttle(1'000'000);
  Outcome out;
  std::size_t i = 0;
  for (auto _ : state) {
    evaluate(*rule, evs[i], throttle, clock, out);
    benchmark::DoNotOptimize(out.pass);
    // Wraps by comparison, which keeps a division out of the timed loop.
    if (++i == evs.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FilterMode(benchmark::State& state) { run(state, record(false, std::nullopt), 1); }
BENCHMARK(BM_FilterMode);

void BM_AlertThrottled(benchmark::State& state) {
  run(state, record(true, "user"), static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_AlertThrottled)->Arg(1)->Arg(1'000'000);

// Every event matches; in alert mode one bucket keeps alerts to one.
void through_transformer(benchmark::State& state, const config::IngestionRuleTransformConfig& base) {
  runtime::Runtime rt(runtime::Runtime::Options{2, 1});
  auto registry = types::ChannelRegistry::create();
  auto in = rt.block_on(registry->get_or_create_sender("in", 4096));
  // A copy, because the input name and the enabled flag belong to this setup and not to the rule
  // passed in.
  auto r = base;
  r.common.inputs = std::vector<std::string>{"in"};
  r.common.enabled = true;
  auto t = transformers::make_ingestion_rule_transformer("rule", r, transformers::TransformerServices{});
  if (!rt.block_on(t->start(registry, 4096)).ok()) {
    state.SkipWithError("start failed");
    return;
  }
  // Subscribed before the first round, so the receiver is in place when events start to come out.
  auto out = rt.block_on(registry->subscribe("rule"));
  const auto evs = events(100'000, 1);
  // The events themselves pass in both modes, so a round waits for as many as it sent. At 100,000
  // events against channels created with 4,096, pump() sends from its own task while it drains.
  for (auto _ : state) rt.block_on(transformers::bench::pump(in, *out, evs, evs.size()));
  (void)rt.block_on(t->stop());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(evs.size()));
}

void BM_TransformerFilterMode(benchmark::State& state) { through_transformer(state, record(false, std::nullopt)); }
BENCHMARK(BM_TransformerFilterMode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransformerAlertMode(benchmark::State& state) { through_transformer(state, record(true, "user")); }
BENCHMARK(BM_TransformerAlertMode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
