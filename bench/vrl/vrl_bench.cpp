// Programs per event: a filter condition, a five-condition ingestion rule
// and a remap that parses a firewall line (syslog, then key=value). Each
// case runs on the event's value as the transformers build it; the remap
// also turns its result back into an event.

#include "../syslog_line.hpp"
#include "vrl/event.hpp"
#include "vrl/program.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using namespace qf;

// 300 bytes, as a firewall sends them.
constexpr std::string_view kFirewallLine =
    "<134>Jan 15 10:22:01 fw01 kernel: action=drop proto=tcp src=10.20.30.40 dst=192.168.1.10 "
    "spt=51234 dpt=443 len=60 ttl=63 iface=eth0 rule=\"block inbound https\" zone=wan "
    "policy=default-deny bytes=0 packets=1 flags=SYN user=unknown app=https severity=high count=1 "
    "reason=policy";

types::LogEvent make_event() {
  bench::SourceTexts src;
  return std::move(bench::syslog_builder(src, kFirewallLine, "10.20.30.40").build()).value();
}

std::shared_ptr<const vrl::Program> compile_or_die(std::string_view text) {
  auto c = vrl::compile(text);
  if (!c) std::abort();
  return c->program;
}

void BM_Filter(benchmark::State& state) {
  const auto program = compile_or_die(R"(.sourcetype == "rsyslog" && .index == "security-events")");
  const types::LogEvent ev = make_event();
  std::int64_t held = 0;
  for (auto _ : state) {
    vrl::Value target = vrl::to_remap_value(ev);
    held += program->run(target).holds();
  }
  if (held != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("condition did not hold");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Filter);

// The filter as a transformer runs it: the value holds only the fields the
// condition can reach.
void BM_FilterOnItsFields(benchmark::State& state) {
  const auto program = compile_or_die(R"(.sourcetype == "rsyslog" && .index == "security-events")");
  const types::LogEvent ev = make_event();
  std::int64_t held = 0;
  for (auto _ : state) {
    vrl::Value target = vrl::to_remap_value(ev, program->fields());
    held += program->run(target).holds();
  }
  if (held != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("condition did not hold");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterOnItsFields);

// The condition alone, on a value made once (what route pays per route).
void BM_FilterOnValue(benchmark::State& state) {
  const auto program = compile_or_die(R"(.sourcetype == "rsyslog" && .index == "security-events")");
  const vrl::Value value = vrl::to_remap_value(make_event());
  for (auto _ : state) {
    vrl::Value target = value;
    benchmark::DoNotOptimize(program->run(target).holds());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterOnValue);

void BM_IngestionRule5(benchmark::State& state) {
  const auto program = compile_or_die(
      R"(!is_null(parse_regex(to_string(.sourcetype) ?? "", r'^rsyslog$') ?? null) && )"
      R"(contains(to_string(.raw) ?? "", "action=drop") && )"
      R"(!is_null(parse_regex(to_string(.raw) ?? "", r'dpt=(443|8443)') ?? null) && )"
      R"(is_null(parse_regex(to_string(.ip) ?? "", r'^10\.0\.0\.1$') ?? null) && )"
      R"((to_float(.count) ?? 0.0) < 5)");
  const types::LogEvent ev = make_event();
  std::int64_t held = 0;
  for (auto _ : state) {
    vrl::Value target = vrl::to_remap_value(ev);
    held += program->run(target).holds();
  }
  if (held != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("rule did not hold");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IngestionRule5);

constexpr std::string_view kRemap = R"(
p = parse_syslog!(.raw)
.appname = p.appname
.fw = parse_key_value!(p.message)
.severity = .fw.severity
)";

void BM_RemapSyslogKeyValue(benchmark::State& state) {
  const auto program = compile_or_die(kRemap);
  const types::LogEvent ev = make_event();
  for (auto _ : state) {
    vrl::Value target = vrl::to_remap_target(ev, program->fields());
    if (!program->run(target).ok()) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(target);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemapSyslogKeyValue);

// The same with the result turned back into an event, as the remap
// transformer publishes it.
void BM_RemapToEvent(benchmark::State& state) {
  const auto program = compile_or_die(kRemap);
  const types::LogEvent ev = make_event();
  for (auto _ : state) {
    vrl::Value target = vrl::to_remap_target(ev, program->fields());
    if (!program->run(target).ok()) state.SkipWithError("run failed");
    auto out = vrl::remap_value_to_shared_event(target, &ev);
    if (!out) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemapToEvent);

// Text functions on the firewall line; the first program, which only reads
// the field, is the reference.
constexpr std::string_view kTextPrograms[] = {
    "string!(.raw)",
    "upcase(string!(.raw))",
    "downcase(string!(.raw))",
    "strip_whitespace(string!(.raw))",
    "slice!(string!(.raw), 0, 10)",
    "slice!(string!(.raw), -10)",
    "strlen(string!(.raw))",
};

void BM_TextFunction(benchmark::State& state) {
  const auto text = kTextPrograms[state.range(0)];
  state.SetLabel(std::string(text));
  const auto program = compile_or_die(text);
  const vrl::Value value = vrl::to_remap_value(make_event());
  for (auto _ : state) {
    vrl::Value target = value;
    if (!program->run(target).ok()) state.SkipWithError("run failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextFunction)->DenseRange(0, std::size(kTextPrograms) - 1);

void BM_ToRemapValue(benchmark::State& state) {
  const types::LogEvent ev = make_event();
  for (auto _ : state) benchmark::DoNotOptimize(vrl::to_remap_value(ev));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToRemapValue);

}  // namespace
