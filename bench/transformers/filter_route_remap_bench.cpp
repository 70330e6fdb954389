// Filter, route and remap: events/s through the transformer with one input.

#include "through_transformer.hpp"

#include "runtime/log.hpp"
#include "types/extra_map.hpp"
#include "vrl/event.hpp"
#include "vrl/program.hpp"

#include <fmt/format.h>

namespace {

using namespace qf;
using qf::transformers::bench::through_transformer;

// Times filter, route and remap on the same 30,000 generated syslog lines, and the remap program
// once more by itself. Each transformer case builds its config and events first, then hands both
// to the shared through_transformer(), which starts the transformer, feeds one round per iteration
// and waits for a stated number of events on one named output. That number follows from the mix
// made here: severity is warn when i is divisible by 3 and info otherwise, so a change to the mix
// has to be carried into the expected counts.
std::vector<types::LogEventPtr> syslog_events(std::size_t n) {
  std::vector<types::LogEventPtr> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto built = types::LogEventBuilder()
                     .raw(types::SharedBytes(fmt::format(
                         "<13>May  1 10:00:00 host{} sshd[42]: user=u{} action={} src=10.0.0.{} status=ok", i % 7,
                         i % 100, i % 2 ? "login" : "logout", i % 250)))
                     .sourcetype(types::SharedText("rsyslog"))
                     .source_identifier("syslog_in")
                     .insert_extra("severity", boost::json::value(i % 3 ? "info" : "warn"))
                     .build_shared();
    out.push_back(std::move(built).value());
  }
  return out;
}

// The name must be the one through_transformer() sends on, or the events do not reach the
// transformer.
config::CommonTransformConfig inputs() {
  config::CommonTransformConfig c;
  c.inputs = std::vector<std::string>{"in"};
  return c;
}

// Keep this a multiple of 3: kRound / 3 is then exactly the number of warn events, 10,000 of
// 30,000.
constexpr std::size_t kRound = 30'000;

void BM_Filter(benchmark::State& state) {
  log::set_filter("error");
  config::FilterTransformConfig f;
  f.common = inputs();
  f.condition = ".severity == \"warn\" || .sourcetype == \"other\"";
  const auto events = syslog_events(kRound);
  // No event has sourcetype "other", so both comparisons run for the info events and only the
  // 10,000 warn events pass.
  through_transformer(state, "f", f, events, "f", kRound / 3);
}
BENCHMARK(BM_Filter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Route(benchmark::State& state) {
  log::set_filter("error");
  config::RouteTransformConfig r;
  r.common = inputs();
  r.routes = {{"warn", ".severity == \"warn\""}, {"info", ".severity == \"info\""}};
  const auto events = syslog_events(kRound);
  // Only the warn output is read and counted, but the reported rates are over all 30,000 events
  // sent.
  through_transformer(state, "r", r, events, "warn", kRound / 3);
}
BENCHMARK(BM_Route)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::string_view kRemapSource =
    "syslog = parse_syslog!(.raw)\n.appname = syslog.appname\n.fields = parse_key_value!(syslog.message)";

void BM_RemapSyslogKeyValue(benchmark::State& state) {
  log::set_filter("error");
  config::RemapTransformConfig m;
  m.common = inputs();
  m.source = std::string(kRemapSource);
  const auto events = syslog_events(kRound);
  through_transformer(state, "m", m, events, "m", kRound);
}
BENCHMARK(BM_RemapSyslogKeyValue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same program on the same events without the transformer: value in,
// run, event out. The reference for the figure above.
void BM_RemapSyslogKeyValueAlone(benchmark::State& state) {
  auto compiled = vrl::compile(kRemapSource);
  if (!compiled) {
    state.SkipWithError(compiled.error().message().c_str());
    return;
  }
  const auto program = compiled->program;
  const auto events = syslog_events(kRound);
  // Read after compiling and building the events, so that per_core covers the loop alone.
  const double cpu_start = qf::transformers::bench::process_cpu_seconds();
  for (auto _ : state) {
    for (const auto& event : events) {
      // Built anew for each event because the program writes .appname and .fields into it.
      vrl::Value target = vrl::to_remap_target(*event, program->fields());
      if (!program->run(target).ok()) state.SkipWithError("run failed");
      auto made = vrl::remap_value_to_shared_event(target, event.get());
      if (!made) state.SkipWithError("conversion failed");
      benchmark::DoNotOptimize(made);
    }
  }
  qf::transformers::bench::set_per_core(state, cpu_start, events.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_RemapSyslogKeyValueAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
