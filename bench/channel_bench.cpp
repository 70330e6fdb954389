// Channel registry hop: one producer sends pre-built events through the
// registry's sender for an identifier; the fan-out task hands them to one or
// four subscribers, each draining in batches. A bare runtime channel hop is
// measured beside it, as the floor the registry adds its fan-out to.

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"

#include <boost/asio/this_coro.hpp>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = qf::runtime;
using qf::types::ChannelRegistry;
using qf::types::EventReceiver;
using qf::types::EventSender;
using qf::types::LogEventBuilder;
using qf::types::LogEventPtr;

constexpr size_t kEventsPerRun = size_t{1} << 20;

rt::Runtime& runtime() {
  static rt::Runtime* r = new rt::Runtime(rt::Runtime::Options{4, 1});
  return *r;
}

// One distinct event per send, as a collector makes them; built once, kept
// by this table, so a run measures the hop and not the builder or the heap.
const std::vector<LogEventPtr>& events() {
  static const std::vector<LogEventPtr> table = [] {
    const qf::types::SharedBytes payload(std::string_view(
        "<134>1 2024-05-14T10:22:31.123Z fw-edge-01 kernel 2231 - - [UFW BLOCK] IN=eth0 OUT= "
        "SRC=203.0.113.45 DST=192.0.2.10 LEN=60 TOS=0x00 PREC=0x00 TTL=52 ID=54321 DF PROTO=TCP"));
    std::vector<LogEventPtr> out;
    out.reserve(kEventsPerRun);
    for (size_t i = 0; i < kEventsPerRun; ++i) {
      out.push_back(LogEventBuilder().raw(payload).source_identifier("bench").sourcetype("rsyslog").build_shared().value());
    }
    return out;
  }();
  return table;
}

// The collector's way of sending: never suspend while there is room.
template <typename Tx>
rt::Task<void> produce(const Tx& tx, size_t n) {
  const auto& evs = events();
  for (size_t i = 0; i < n; ++i) {
    const auto& ev = evs[i];
    if (tx.try_send(ev) != rt::SendStatus::ok) {
      if (!co_await tx.send(ev)) co_return;
    }
  }
}

rt::Task<void> drain(EventReceiver rx, size_t n) {
  std::vector<LogEventPtr> batch;
  size_t got = 0;
  while (got < n) {
    batch.clear();
    size_t k = co_await rx.recv_many(batch);
    if (k == 0) break;
    got += k;
  }
  benchmark::DoNotOptimize(got);
}

rt::Task<void> registry_hop(size_t subscribers, size_t capacity) {
  auto registry = ChannelRegistry::create();
  EventSender tx = co_await registry->get_or_create_sender("bench", capacity);
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<rt::TaskHandle> consumers;
  for (size_t i = 0; i < subscribers; ++i) {
    auto rx = co_await registry->subscribe("bench");
    consumers.push_back(rt::spawn(ex, drain(std::move(*rx), kEventsPerRun)));
  }
  co_await produce(tx, kEventsPerRun);
  for (auto& c : consumers) co_await c.join();
}

rt::Task<void> channel_hop(size_t capacity) {
  auto [tx, rx] = rt::channel<LogEventPtr>(capacity);
  auto consumer = rt::spawn(co_await boost::asio::this_coro::executor, drain(std::move(rx), kEventsPerRun));
  co_await produce(tx, kEventsPerRun);
  co_await consumer.join();
}

void BM_RegistryHop(benchmark::State& state) {
  const auto subscribers = static_cast<size_t>(state.range(0));
  const auto capacity = static_cast<size_t>(state.range(1));
  (void)events();
  for (auto _ : state) runtime().block_on(registry_hop(subscribers, capacity));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEventsPerRun));
  state.counters["nproc"] = static_cast<double>(std::thread::hardware_concurrency());
}

void BM_ChannelHop(benchmark::State& state) {
  const auto capacity = static_cast<size_t>(state.range(0));
  (void)events();
  for (auto _ : state) runtime().block_on(channel_hop(capacity));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEventsPerRun));
}

// Capacities: the default orchestrator capacity, and a small one that keeps
// the producer waiting on a full channel much of the time.
BENCHMARK(BM_RegistryHop)
    ->ArgNames({"subscribers", "capacity"})
    ->Args({1, 100000})
    ->Args({4, 100000})
    ->Args({1, 1024})
    ->Args({4, 1024})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_ChannelHop)->ArgName("capacity")->Arg(100000)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
