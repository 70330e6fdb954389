#pragma once
// Events per second through one started transformer with one input, on one
// worker thread: each round a task sends the events on "in" while the
// benchmark takes what comes out of `output`. pump() is one such round for
// the benchmarks that make and start the transformer themselves.

#include "transformers/transformer.hpp"

#include "runtime/runtime.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>
#include <vector>

#include <time.h>

namespace qf::transformers::bench {

inline runtime::Task<void> feed(types::EventSender in, const std::vector<types::LogEventPtr>* events) {
  constexpr std::size_t kChunk = 1024;
  for (std::size_t at = 0; at < events->size(); at += kChunk) {
    const auto end = std::min(events->size(), at + kChunk);
    std::vector<types::LogEventPtr> chunk(events->begin() + static_cast<std::ptrdiff_t>(at),
                                          events->begin() + static_cast<std::ptrdiff_t>(end));
    (void)co_await in.send_batch(std::move(chunk));
  }
}

inline runtime::Task<std::size_t> drain(types::EventReceiver* out, std::size_t expected) {
  std::vector<types::LogEventPtr> got;
  std::size_t n = 0;
  while (n < expected) {
    got.clear();
    const auto taken = co_await out->recv_many(got, 4096);
    if (taken == 0) break;
    n += taken;
  }
  co_return n;
}

inline runtime::Task<void> send_all(types::EventSender tx, std::vector<types::LogEventPtr> batch) {
  co_await tx.send_batch(std::move(batch));
}

// Sends the events in one batch and takes `expected` events from `out`.
inline runtime::Task<void> pump(types::EventSender in, types::EventReceiver& out, std::vector<types::LogEventPtr> events,
                                std::size_t expected) {
  auto sender = runtime::spawn(send_all(std::move(in), std::move(events)));
  (void)co_await drain(&out, expected);
  co_await sender.join();
}

// CPU seconds of the whole process (all its threads). The machine is shared:
// a rate over this is the rate per core, which wall time under load is not.
inline double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sets the counter "per_core": events per CPU second of the process since
// `cpu_start`.
inline void set_per_core(benchmark::State& state, double cpu_start, std::size_t events_per_round) {
  const double cpu = process_cpu_seconds() - cpu_start;
  const double events = static_cast<double>(state.iterations()) * static_cast<double>(events_per_round);
  if (cpu > 0) state.counters["per_core"] = benchmark::Counter(events / cpu);
}

// `expected`: events out per round (the events that pass).
inline void through_transformer(benchmark::State& state, const std::string& id, const config::TransformType& entry,
                                const std::vector<types::LogEventPtr>& events, const std::string& output,
                                std::size_t expected) {
  runtime::Runtime rt(runtime::Runtime::Options{1, 1});
  auto registry = types::ChannelRegistry::create();
  constexpr std::size_t kCapacity = 100'000;
  auto in = rt.block_on(registry->get_or_create_sender("in", kCapacity));
  auto made = create_transformer(id, entry);
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  auto t = std::move(*made);
  if (!rt.block_on(t->start(registry, kCapacity))) {
    state.SkipWithError("start failed");
    return;
  }
  auto out = rt.block_on(registry->subscribe(output));
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    boost::asio::co_spawn(rt.executor(), feed(in, &events), boost::asio::detached);
    auto n = rt.block_on(drain(&*out, expected));
    if (n != expected) state.SkipWithError("events lost");
  }
  set_per_core(state, cpu_start, events.size());
  (void)rt.block_on(t->stop());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}

}  // namespace qf::transformers::bench
