// The OpenSearch shipper bulk-indexing 300-byte events in 500-document
// chunks into the shared emulator, answering at once (without parsing the
// body) or after 50 ms. The emulator runs in a child process, so the CPU
// time counted is the shipper's own (its runtime, its HTTP client thread).
// Reported: events/s, request body bytes per event, and CPU seconds per
// million events.

#include "config/channel_buffers.hpp"
#include "config/sinks/opensearch_sink.hpp"
#include "runtime/runtime.hpp"
#include "shippers/opensearch/opensearch_shipper.hpp"
#include "support/opensearch_emulator/opensearch_emulator.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace rt = qf::runtime;
using qf::types::LogEventBuilder;
using qf::types::LogEventPtr;

constexpr size_t kEventBytes = 300;  // the event's JSON text
constexpr size_t kEvents = size_t{1} << 17;

const std::vector<LogEventPtr>& events() {
  static const std::vector<LogEventPtr> table = [] {
    const size_t base = LogEventBuilder().raw(std::string_view("")).index("logs").build().value().json_len();
    const std::string raw(kEventBytes - base, 'x');
    std::vector<LogEventPtr> out;
    out.reserve(kEvents);
    for (size_t i = 0; i < kEvents; ++i)
      out.push_back(LogEventBuilder().raw(std::string_view(raw)).index("logs").build_shared().value());
    return out;
  }();
  return table;
}

// An emulator in a child process (forked before any thread of ours
// starts); it ends when this process does. Returns its port.
uint16_t emulator_process(std::chrono::milliseconds delay) {
  int ports[2], alive[2];
  if (::pipe(ports) != 0 || ::pipe(alive) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(ports[0]);
    ::close(alive[1]);
    {
      qf::testing_support::OpenSearchEmulator::Options o;
      o.fast = true;
      qf::testing_support::OpenSearchEmulator os(o);
      os.set_delay(delay);
      const uint16_t port = os.port();
      if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(1);
      char c;
      while (::read(alive[0], &c, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(ports[1]);
  ::close(alive[0]);  // alive[1] stays open until this process ends
  uint16_t port = 0;
  if (::read(ports[0], &port, sizeof port) != sizeof port) std::abort();
  ::close(ports[0]);
  return port;
}

uint16_t port_for(int delay_ms) {
  static const uint16_t fast = emulator_process(std::chrono::milliseconds(0));
  static const uint16_t slow = emulator_process(std::chrono::milliseconds(50));
  return delay_ms == 0 ? fast : slow;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Events sent until all are delivered: the time from the first send to the
// end of a graceful stop, which delivers what is left.
void BM_OpenSearchShipper(benchmark::State& state) {
  const int delay_ms = static_cast<int>(state.range(0));
  const uint16_t port = port_for(delay_ms);
  const auto& evs = events();
  rt::Runtime runtime(rt::Runtime::Options{2, 2});
  double cpu = 0;
  for (auto _ : state) {
    qf::config::OpenSearchSinkConfig sink;
    sink.identifier = "bench";
    sink.url = "http://127.0.0.1:" + std::to_string(port);
    sink.inputs = std::vector<std::string>{"in"};
    sink.rate_limit.batch_size = 500;
    sink.rate_limit.batch_interval = 5;
    qf::shippers::opensearch::OpenSearchShipper shipper({sink}, qf::config::ChannelBufferConfig{});
    auto registry = qf::types::ChannelRegistry::create();
    const double cpu_before = cpu_seconds();
    auto elapsed = runtime.block_on([](qf::shippers::opensearch::OpenSearchShipper* shipper,
                                       std::shared_ptr<qf::types::ChannelRegistry> registry,
                                       const std::vector<LogEventPtr>* evs) -> rt::Task<double> {
      auto started = co_await shipper->start(registry);
      if (!started.ok()) co_return -1.0;
      // The shipper's own channel: all it accepted is delivered by the stop
      // (events still in a registry channel at the stop are not its yet).
      auto tx = std::move(*started);
      const auto begin = std::chrono::steady_clock::now();
      constexpr size_t kChunk = 1024;
      for (size_t i = 0; i < evs->size(); i += kChunk) {
        std::vector<qf::inventory::ShipperEvent> chunk;
        for (size_t j = i; j < std::min(i + kChunk, evs->size()); ++j) chunk.push_back({(*evs)[j], std::nullopt});
        co_await tx.send_batch(std::move(chunk));
      }
      (void)co_await shipper->stop();
      co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }(&shipper, registry, &evs));
    cpu += cpu_seconds() - cpu_before;
    if (elapsed < 0) {
      state.SkipWithError("start failed");
      break;
    }
    state.SetIterationTime(elapsed);
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(evs.size());
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["cpu_s_per_M"] = cpu / n * 1e6;
  // Per event: the action line, the document and its newline.
  state.counters["body_bytes_per_event"] = static_cast<double>(sizeof("{\"index\":{}}\n") - 1 + kEventBytes + 1);
}
BENCHMARK(BM_OpenSearchShipper)->Arg(0)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
