// Reduce: the merge of one group, and events through the grouping core.

#include "through_transformer.hpp"

#include "runtime/runtime.hpp"
#include "transformers/reduce/reduce.hpp"
#include "transformers/reduce/reducer.hpp"
#include "types/channel_registry.hpp"
#include "types/extra_map.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace qf;
using namespace qf::transformers::reduce;
using config::MergeStrategy;

// Measures reduce at three levels: merge_events() on a ready-made group, the Reducer with its
// group table, and the started transformer between two channels. The first two share the events
// made here, whose count is the index and whose tag is the index modulo 50, so the field chosen as
// key decides how many groups open. The transformer case makes its own events, because each group
// there needs an event that ends it.
std::vector<types::LogEventPtr> group_of(std::size_t n) {
  std::vector<types::LogEventPtr> events;
  events.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto built = types::LogEventBuilder()
                     .raw(types::SharedBytes("<13>May  1 10:00:00 host app[42]: line " + std::to_string(i)))
                     .source_identifier("syslog")
                     .insert_extra("count", boost::json::value(i))
                     .insert_extra("tag", boost::json::value(std::to_string(i % 50)))
                     .build_shared();
    events.push_back(std::move(built).value());
  }
  return events;
}

// Per merged event, over groups of range(0) events.
void BM_MergeGroup(benchmark::State& state) {
  const auto events = group_of(static_cast<std::size_t>(state.range(0)));
  // One strategy per field. For 10 events count sums to 45 and the tags are 10 distinct values;
  // for 10,000 events the sum is 49,995,000 and only 50 distinct tags remain.
  const MergeStrategies strategies{{"raw", MergeStrategy::concat_newline},
                                   {"extra.count", MergeStrategy::sum},
                                   {"extra.tag", MergeStrategy::flat_unique}};
  for (auto _ : state) {
    auto merged = merge_events(events, strategies);
    benchmark::DoNotOptimize(merged);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MergeGroup)->Arg(10)->Arg(10'000);

// Events through the core: 1,000 keys, a condition that closes every
// hundredth event's group.
void BM_ReducerAdd(benchmark::State& state) {
  const auto events = group_of(100'000);
  // Holds for events 100, 200 and so on; event 0 ends in a single zero and does not match. Grouped
  // by .tag there are 50 keys, and the matching events all have tag 0.
  auto condition = vrl::compile(R"(ends_with(string!(.raw), "00"))");
  auto key = vrl::compile(R"(.tag)");
  const auto programs = ReducePrograms::make(condition.value().program, key.value().program, {});
  Reducer reducer("bench", GroupTable(1'000'000, 10'000, std::nullopt), [](ReduceWarning, std::string) {});
  std::vector<types::LogEventPtr> out;
  // Read once, so the loop does not pay for the clock and all events arrive at the same instant.
  const auto now = runtime::Clock::now();
  std::size_t i = 0;
  for (auto _ : state) {
    reducer.add(events[i], programs, now, out);
    if (++i == events.size()) i = 0;
    // Merged events pile up in `out`; clearing it now and then bounds the memory and keeps the
    // vector's capacity.
    if (out.size() > 1024) out.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReducerAdd);

// One time-flush check over range(0) open groups of which none is due: it
// looks at the oldest group only, however many are open.
void BM_TimeCheckManyOpenGroups(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // Each count is different, so n events open n groups of one event each.
  auto key = vrl::compile(R"(.count)");
  const auto programs = ReducePrograms::make(nullptr, key.value().program, {});
  Reducer reducer("bench", GroupTable(n, 10'000, std::chrono::minutes(1)), [](ReduceWarning, std::string) {});
  // The same instant serves for adding and for checking, so every group has age zero against the
  // one-minute limit and none can fall due.
  const auto now = runtime::Clock::now();
  std::vector<types::LogEventPtr> out;
  for (const auto& e : group_of(n)) reducer.add(e, programs, now, out);
  for (auto _ : state) benchmark::DoNotOptimize(reducer.flush_expired(now, programs.strategies, out));
  // The timing only means something if all n groups stayed open throughout, so a flushed event or
  // a smaller table voids the result.
  if (!out.empty() || reducer.open_groups() != n) state.SkipWithError("groups left the table");
}
BENCHMARK(BM_TimeCheckManyOpenGroups)->Arg(1'000)->Arg(1'000'000);

// Events/s through the whole transformer with one input: ten groups open at
// a time, each ended by its condition after ten events.
void BM_ReduceTransformer(benchmark::State& state) {
  runtime::Runtime rt(runtime::Runtime::Options{2, 1});
  auto registry = types::ChannelRegistry::create();
  auto in = rt.block_on(registry->get_or_create_sender("in", 4096));
  config::ReduceTransformConfig r;
  r.common.inputs = std::vector<std::string>{"in"};
  r.condition = ".end == true";
  r.group_by = ".g";
  r.merge_strategies = {{"raw", MergeStrategy::concat_newline}, {"extra.n", MergeStrategy::sum}};
  auto t = transformers::make_reduce_transformer("reduce", r, transformers::TransformerServices{});
  if (!rt.block_on(t->start(registry, 4096)).ok()) {
    state.SkipWithError("start failed");
    return;
  }
  auto out = rt.block_on(registry->subscribe("reduce"));
  constexpr std::size_t kEvents = 100'000;
  std::vector<types::LogEventPtr> evs;
  evs.reserve(kEvents);
  // Each block of 100 events holds ten groups of ten. In the first block, group 0 gets events 0,
  // 10, up to 90, and event 90 ends it because 90 / 10 is 9; its n then sums to 450. As kEvents is
  // a multiple of 100, no group is left open for the next round.
  for (std::size_t i = 0; i < kEvents; ++i) {
    auto built = types::LogEventBuilder()
                     .raw(types::SharedBytes("<13>May  1 10:00:00 host app[42]: line " + std::to_string(i)))
                     .insert_extra("g", boost::json::value(i % 10))
                     .insert_extra("n", boost::json::value(i))
                     .insert_extra("end", boost::json::value((i / 10) % 10 == 9))
                     .build_shared();
    evs.push_back(std::move(built).value());
  }
  // Ten events in make one out, so a round waits for 10,000 merged events, while the rate below
  // counts the 100,000 sent.
  for (auto _ : state) rt.block_on(transformers::bench::pump(in, *out, evs, kEvents / 10));
  (void)rt.block_on(t->stop());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEvents));
}
BENCHMARK(BM_ReduceTransformer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
