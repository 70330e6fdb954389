// Dedupe and throttle: events per second through one started transformer
// with one input, with 1 and with 1,000,000 distinct keys. Most events are
// dropped (repeats, exhausted buckets), so each round ends with a marker
// event the kind lets through, and the round is over when it comes out.

#include "through_transformer.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace qf;
using transformers::bench::feed;

constexpr std::size_t kRound = 1'000'000;

std::vector<types::LogEventPtr> events(std::size_t distinct) {
  std::vector<types::LogEventPtr> out;
  out.reserve(kRound);
  for (std::size_t i = 0; i < kRound; ++i) {
    const std::size_t k = i % distinct;
    auto built = types::LogEventBuilder()
                     .raw(types::SharedBytes("<134>May 14 10:22:31 fw-edge-01 kernel: [UFW BLOCK] IN=eth0 SRC=203.0." +
                                             std::to_string(k)))
                     .ip(types::SharedText("10." + std::to_string(k >> 16) + "." + std::to_string((k >> 8) & 255) +
                                           "." + std::to_string(k & 255)))
                     .build_shared();
    out.push_back(std::move(built).value());
  }
  return out;
}

runtime::Task<bool> drain_until(types::EventReceiver* out, types::LogEventPtr marker, std::size_t* forwarded) {
  std::vector<types::LogEventPtr> got;
  for (;;) {
    got.clear();
    if (co_await out->recv_many(got, 4096) == 0) co_return false;
    for (const auto& e : got) {
      if (e == marker) co_return true;
      ++*forwarded;
    }
  }
}

// `marker(round)`: an event the kind lets through in that round.
template <typename Marker>
void through_with_marker(benchmark::State& state, const config::TransformType& entry,
                         const std::vector<types::LogEventPtr>& evs, Marker marker) {
  runtime::Runtime rt(runtime::Runtime::Options{1, 1});
  auto registry = types::ChannelRegistry::create();
  constexpr std::size_t kCapacity = 100'000;
  auto in = rt.block_on(registry->get_or_create_sender("in", kCapacity));
  // Room for every key of a round and the markers of all rounds, so that
  // after the first round the repeats are caught rather than thrashing the
  // cache; the "forwarded" counter shows it.
  transformers::TransformerServices services;
  services.limits.max_keys = 2 * kRound;
  auto made = transformers::create_transformer("t", entry, services);
  if (!made || !rt.block_on((*made)->start(registry, kCapacity))) {
    state.SkipWithError("start failed");
    return;
  }
  auto t = std::move(*made);
  auto out = rt.block_on(registry->subscribe("t"));
  std::size_t round = 0;
  std::vector<types::LogEventPtr> with_marker(evs);
  with_marker.push_back(nullptr);
  std::size_t forwarded = 0;
  std::size_t last_round = 0;
  // A first round outside the timing: every measured round then sees each
  // key again, so what it lets through is what the transformer failed to catch.
  with_marker.back() = marker(round++);
  boost::asio::co_spawn(rt.executor(), feed(in, &with_marker), boost::asio::detached);
  if (!rt.block_on(drain_until(&*out, with_marker.back(), &forwarded))) state.SkipWithError("marker lost");
  forwarded = 0;
  for (auto _ : state) {
    with_marker.back() = marker(round++);
    boost::asio::co_spawn(rt.executor(), feed(in, &with_marker), boost::asio::detached);
    const std::size_t before = forwarded;
    if (!rt.block_on(drain_until(&*out, with_marker.back(), &forwarded))) state.SkipWithError("marker lost");
    last_round = forwarded - before;
  }
  (void)rt.block_on(t->stop());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(evs.size()));
  // Events of the last round let through, the marker aside.
  state.counters["forwarded_last_round"] = static_cast<double>(last_round);
}

types::LogEventPtr unique_event(std::size_t round) {
  return types::LogEventBuilder()
      .raw(types::SharedBytes("marker " + std::to_string(round)))
      .ip(types::SharedText("marker " + std::to_string(round)))
      .build_shared()
      .value();
}

// Default key (the payload), a 60 s window: after the first round every
// event is a repeat.
void BM_Dedupe(benchmark::State& state) {
  const auto evs = events(static_cast<std::size_t>(state.range(0)));
  config::DedupeTransformConfig d;
  d.common.inputs = std::vector<std::string>{"in"};
  d.common.enabled = true;
  through_with_marker(state, d, evs, unique_event);
}
BENCHMARK(BM_Dedupe)->Arg(1)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A bucket per address, 100 events per second each.
void BM_Throttle(benchmark::State& state) {
  const auto evs = events(static_cast<std::size_t>(state.range(0)));
  config::ThrottleTransformConfig t;
  t.common.inputs = std::vector<std::string>{"in"};
  t.common.enabled = true;
  t.threshold = 100;
  t.window_ms = 10;
  t.key_field = "{{ .ip }}";
  through_with_marker(state, t, evs, unique_event);
}
BENCHMARK(BM_Throttle)->Arg(1)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
