// One pipeline hop as the agent runs it: a producer builds every event from a
// 200-byte syslog line (optionally doing ~150 ns of other work per event, as a
// collector parses and looks things up), sends it through the channel
// registry, and one or four consumers write each event as JSON text and drop
// it. Events are allocated on the producer's thread and freed on a consumer's.
// Each consumer checks that it got every event, in order; a run that loses or
// reorders one fails.
//
// "ProducerAlone" builds and works without sending: the ceiling a hop is
// measured against. With `admitted`, the producer counts what it sends
// against an admission gauge of the default bound as the TCP collector does
// (one batch per read, a look at the gauge before each read) and the
// consumers let the counted events go: the cost of the bound on what is in
// flight.

#include "runtime/admission.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"
#include "syslog_line.hpp"

#include <boost/asio/this_coro.hpp>

#include <dlfcn.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace rt = qf::runtime;
using qf::types::ChannelRegistry;
using qf::types::EventReceiver;
using qf::types::EventSender;
using qf::types::LogEvent;
using qf::types::LogEventBuilder;
using qf::types::LogEventPtr;
using qf::bench::SourceTexts;
using qf::bench::syslog_builder;

constexpr size_t kEventsPerRun = size_t{1} << 20;
// The default orchestrator capacity.
constexpr size_t kCapacity = 100000;
// What a shipper takes per batch.
constexpr size_t kConsumerBatch = 1024;

// 200 bytes; the ten digits after "ID=" carry the sequence number.
constexpr std::string_view kLine =
    "<134>1 2024-05-14T10:22:31.123Z fw-edge-01 kernel 2231 - - [UFW BLOCK] IN=eth0 OUT= "
    "SRC=203.0.113.45 DST=192.0.2.10 LEN=60 TOS=0x00 PREC=0x00 TTL=52 ID=0000000000 PROTO=TCP "
    "SPT=51514 DPT=443 WIN=64240";
static_assert(kLine.size() == 200);
constexpr size_t kSeqAt = kLine.find("ID=") + 3;
constexpr size_t kSeqDigits = 10;

void put_seq(std::array<char, kLine.size()>& line, uint64_t seq) {
  for (size_t i = kSeqDigits; i-- > 0;) {
    line[kSeqAt + i] = static_cast<char>('0' + seq % 10);
    seq /= 10;
  }
}

uint64_t seq_of(const LogEvent& ev) {
  const std::string_view raw = ev.raw().view();
  if (raw.size() < kSeqAt + kSeqDigits) return UINT64_MAX;
  uint64_t v = 0;
  for (size_t i = 0; i < kSeqDigits; ++i) v = v * 10 + static_cast<uint64_t>(raw[kSeqAt + i] - '0');
  return v;
}

LogEventPtr build(const SourceTexts& src, const std::array<char, kLine.size()>& line,
                  rt::AdmissionBatch* admitted = nullptr) {
  auto b = syslog_builder(src, std::string_view(line.data(), line.size()), "203.0.113.45");
  if (admitted) std::move(b).admission(admitted->add(line.size()));
  return std::move(b).build_shared().value();
}

// The producer's other work: a dependent chain of integer mixes, its length
// calibrated once to take about 150 ns.
uint64_t other_work(uint64_t x, unsigned rounds) {
  for (unsigned i = 0; i < rounds; ++i) {
    x ^= x >> 31;
    x *= 0x9E3779B97F4A7C15ull;
  }
  return x;
}

unsigned work_rounds() {
  static const unsigned rounds = [] {
    constexpr unsigned kProbe = 1u << 20;
    uint64_t x = 1;
    const auto t0 = std::chrono::steady_clock::now();
    x = other_work(x, kProbe);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(x);
    const double ns_per_round = std::chrono::duration<double, std::nano>(t1 - t0).count() / kProbe;
    return static_cast<unsigned>(150.0 / ns_per_round);
  }();
  return rounds;
}

// The heap this process really runs on, for the label.
const char* heap_name() {
  if (::dlsym(RTLD_DEFAULT, "mi_version")) return "mimalloc";
  if (::dlsym(RTLD_DEFAULT, "mallctl")) return "jemalloc";
  return "glibc";
}

// One worker per core the benchmark may use (taskset), as the agent sizes
// its runtime, but at least two so that the hop crosses threads.
rt::Runtime& runtime() {
  static rt::Runtime* r = new rt::Runtime(rt::Runtime::Options{std::max(2u, rt::Runtime::available_cores()), 1});
  return *r;
}

// The collector's way of sending. Per line: try without suspending, wait only
// when full. Per read (`batch` > 1): the lines cut from one receive buffer are
// built first and sent together, one lock and at most one wake-up per read.
rt::Task<void> produce(EventSender tx, size_t n, unsigned rounds, size_t batch,
                       std::shared_ptr<rt::AdmissionGauge> gauge) {
  const SourceTexts src;
  std::array<char, kLine.size()> line{};
  std::memcpy(line.data(), kLine.data(), kLine.size());
  uint64_t sink = 0;
  if (gauge) {
    std::vector<LogEventPtr> read;
    rt::AdmissionBatch admitted(gauge);
    for (size_t i = 0; i < n;) {
      if (gauge->over()) co_await gauge->wait_room();
      read.clear();
      read.reserve(batch);
      for (const size_t end = std::min(n, i + batch); i < end; ++i) {
        put_seq(line, i);
        sink = other_work(sink + i, rounds);
        read.push_back(build(src, line, &admitted));
      }
      admitted.seal();
      const size_t count = read.size();
      auto send = tx.send_batch(std::move(read));
      if (co_await std::move(send) < count) break;
    }
  } else if (batch <= 1) {
    for (size_t i = 0; i < n; ++i) {
      put_seq(line, i);
      sink = other_work(sink + i, rounds);
      LogEventPtr ev = build(src, line);
      if (tx.try_send(std::move(ev)) == rt::SendStatus::ok) continue;
      auto send = tx.send(std::move(ev));
      if (!co_await std::move(send)) break;
    }
  } else {
    std::vector<LogEventPtr> read;
    for (size_t i = 0; i < n;) {
      read.clear();
      read.reserve(batch);
      for (const size_t end = std::min(n, i + batch); i < end; ++i) {
        put_seq(line, i);
        sink = other_work(sink + i, rounds);
        read.push_back(build(src, line));
      }
      const size_t count = read.size();
      auto send = tx.send_batch(std::move(read));
      if (co_await std::move(send) < count) break;
    }
  }
  benchmark::DoNotOptimize(sink);
}

struct Outcome {
  size_t received = 0;
  bool in_order = true;
};

// A shipper's way of receiving: a batch at a time, each event written out
// and dropped.
rt::Task<void> consume(EventReceiver rx, size_t n, Outcome* out) {
  std::vector<LogEventPtr> batch;
  batch.reserve(kConsumerBatch);
  std::string buf;
  buf.reserve(1024);
  size_t got = 0;
  bool in_order = true;
  while (got < n) {
    batch.clear();
    if (co_await rx.recv_many(batch, kConsumerBatch) == 0) break;
    for (auto& ev : batch) {
      if (seq_of(*ev) != got) in_order = false;
      ++got;
      buf.clear();
      ev->serialize(buf);
      benchmark::DoNotOptimize(buf.data());
      ev.reset();
    }
  }
  out->received = got;
  out->in_order = in_order;
}

rt::Task<void> pipeline_hop(size_t subscribers, unsigned rounds, size_t batch, bool admitted,
                            std::vector<Outcome>* outcomes) {
  auto registry = ChannelRegistry::create();
  EventSender tx = co_await registry->get_or_create_sender("syslog_tcp_in", kCapacity);
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<rt::TaskHandle> consumers;
  outcomes->assign(subscribers, Outcome{});
  for (size_t i = 0; i < subscribers; ++i) {
    auto rx = co_await registry->subscribe("syslog_tcp_in");
    consumers.push_back(rt::spawn(ex, consume(std::move(*rx), kEventsPerRun, &(*outcomes)[i])));
  }
  auto gauge = admitted ? std::make_shared<rt::AdmissionGauge>() : nullptr;
  auto producer = rt::spawn(ex, produce(std::move(tx), kEventsPerRun, rounds, batch, std::move(gauge)));
  co_await producer.join();
  for (auto& c : consumers) co_await c.join();
}

void BM_PipelineHop(benchmark::State& state) {
  const auto subscribers = static_cast<size_t>(state.range(0));
  const unsigned rounds = state.range(1) != 0 ? work_rounds() : 0;
  const auto batch = static_cast<size_t>(state.range(2));
  const bool admitted = state.range(3) != 0;
  std::vector<Outcome> outcomes;
  for (auto _ : state) {
    runtime().block_on(pipeline_hop(subscribers, rounds, batch, admitted, &outcomes));
    for (const auto& o : outcomes) {
      if (o.received != kEventsPerRun || !o.in_order) {
        state.SkipWithError(o.received != kEventsPerRun ? "events lost" : "events out of order");
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEventsPerRun));
  state.SetLabel(heap_name());
}

void BM_ProducerAlone(benchmark::State& state) {
  const unsigned rounds = state.range(0) != 0 ? work_rounds() : 0;
  const SourceTexts src;
  std::array<char, kLine.size()> line{};
  std::memcpy(line.data(), kLine.data(), kLine.size());
  uint64_t sink = 0;
  uint64_t i = 0;
  for (auto _ : state) {
    put_seq(line, i);
    sink = other_work(sink + i, rounds);
    LogEventPtr ev = build(src, line);
    benchmark::DoNotOptimize(ev.get());
    ++i;
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(heap_name());
}

// Building, writing out and dropping on one thread: less ProducerAlone/work:0,
// what a consumer spends per event.
void BM_BuildAndConsume(benchmark::State& state) {
  const SourceTexts src;
  std::array<char, kLine.size()> line{};
  std::memcpy(line.data(), kLine.data(), kLine.size());
  std::string buf;
  buf.reserve(1024);
  uint64_t i = 0;
  for (auto _ : state) {
    put_seq(line, i++);
    LogEventPtr ev = build(src, line);
    buf.clear();
    ev->serialize(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(heap_name());
}

// The other work alone, to check its calibration.
void BM_OtherWork(benchmark::State& state) {
  const unsigned rounds = work_rounds();
  uint64_t x = 1;
  for (auto _ : state) x = other_work(x, rounds);
  benchmark::DoNotOptimize(x);
  state.counters["rounds"] = rounds;
}

BENCHMARK(BM_OtherWork);
BENCHMARK(BM_BuildAndConsume);
BENCHMARK(BM_ProducerAlone)->ArgName("work")->Arg(0)->Arg(1);
BENCHMARK(BM_PipelineHop)
    ->ArgNames({"subscribers", "work", "read", "admitted"})
    ->ArgsProduct({{1, 4}, {0, 1}, {1, 32}, {0}})
    ->Args({1, 0, 32, 1})
    ->Args({4, 0, 32, 1})
    ->Args({1, 1, 32, 1})
    ->Args({4, 1, 32, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
