// Event hot path: building a LogEvent from a syslog line the way the syslog
// collector does, and writing it as JSON text into a reused buffer.

#include "types/log_event.hpp"
#include "syslog_line.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

namespace {

using qf::types::LogEvent;
using qf::types::LogEventBuilder;
using qf::bench::SourceTexts;
using qf::bench::syslog_builder;

// 200 bytes, as a firewall would send it.
constexpr std::string_view kLine =
    "<134>1 2024-05-14T10:22:31.123Z fw-edge-01 kernel 2231 - - [UFW BLOCK] IN=eth0 OUT= "
    "SRC=203.0.113.45 DST=192.0.2.10 LEN=60 TOS=0x00 PREC=0x00 TTL=52 ID=54321 DF PROTO=TCP "
    "SPT=51514 DPT=22 WINDOW=64240";
static_assert(kLine.size() == 200);

constexpr std::string_view kPeer = "203.0.113.45";

LogEvent build(const SourceTexts& src) { return syslog_builder(src, kLine, kPeer).build().value(); }

// The benchmark the target is set on: build + serialize, per event.
void BM_BuildAndSerialize(benchmark::State& state) {
  const SourceTexts src;
  std::string buf;
  buf.reserve(1024);
  for (auto _ : state) {
    LogEvent ev = build(src);
    buf.clear();
    ev.serialize(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLine.size()));
}
BENCHMARK(BM_BuildAndSerialize)->Threads(1)->Threads(4);

// Same, making the shared handle that goes into a channel.
void BM_BuildSharedAndSerialize(benchmark::State& state) {
  const SourceTexts src;
  std::string buf;
  buf.reserve(1024);
  for (auto _ : state) {
    auto ev = syslog_builder(src, kLine, kPeer).build_shared().value();
    buf.clear();
    ev->serialize(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildSharedAndSerialize);

// Every text given as a view (each set field makes its own text).
void BM_BuildFromViewsAndSerialize(benchmark::State& state) {
  std::string buf;
  buf.reserve(1024);
  for (auto _ : state) {
    LogEvent ev = LogEventBuilder()
                      .raw(kLine)
                      .ip(kPeer)
                      .sourcetype("rsyslog")
                      .source_identifier("syslog_udp_in")
                      .log_source("Rsyslog:0.0.0.0:514")
                      .index("security-events")
                      .build()
                      .value();
    buf.clear();
    ev.serialize(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildFromViewsAndSerialize);

// The two halves alone.
void BM_Build(benchmark::State& state) {
  const SourceTexts src;
  for (auto _ : state) {
    LogEvent ev = build(src);
    benchmark::DoNotOptimize(&ev);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Build);

void BM_Serialize(benchmark::State& state) {
  const SourceTexts src;
  const LogEvent ev = build(src);
  std::string buf;
  buf.reserve(1024);
  for (auto _ : state) {
    buf.clear();
    ev.serialize(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Serialize);

void BM_JsonLen(benchmark::State& state) {
  const SourceTexts src;
  const LogEvent ev = build(src);
  for (auto _ : state) benchmark::DoNotOptimize(ev.json_len());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonLen);

// A holder's copy: handles only.
void BM_CopyEvent(benchmark::State& state) {
  const SourceTexts src;
  const LogEvent ev = build(src);
  for (auto _ : state) {
    LogEvent copy = ev;
    benchmark::DoNotOptimize(&copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyEvent);

}  // namespace
