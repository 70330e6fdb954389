// The alert shipper posting 300-byte alerts to the fake registry, answering
// at once or after 50 ms (8 posts in flight per sink), and with the
// registry down (nothing listens on its port), queueing them unsent into a
// real delivery queue on a store in a temporary directory. The registry runs
// in a child process, so the CPU time counted is the shipper's own.
// Reported: alerts/s and CPU seconds per thousand alerts; beside them, as
// the reference of the same run, the raw rate of the same requests sent one
// at a time and eight at once through the HTTP client alone.

#include "config/channel_buffers.hpp"
#include "config/inventory.hpp"
#include "config/registry.hpp"
#include "config/sinks/alert_sink.hpp"
#include "http/client.hpp"
#include "inventory/manager.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "shippers/alert/alert_shipper.hpp"
#include "storage/store.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace rt = qf::runtime;
using qf::types::LogEventBuilder;
using qf::types::LogEventPtr;

constexpr size_t kAlertBytes = 300;

std::vector<LogEventPtr> alerts(size_t n) {
  const size_t base = LogEventBuilder().raw(std::string_view("")).index("alerts").build().value().json_len();
  const std::string raw(kAlertBytes - base, 'x');
  std::vector<LogEventPtr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out.push_back(LogEventBuilder().raw(std::string_view(raw)).index("alerts").build_shared().value());
  return out;
}

// A fake registry in a child process (forked before any thread of ours
// starts) answering every alert 200 after `delay`; it ends when this
// process does. Returns its port.
uint16_t registry_process(std::chrono::milliseconds delay) {
  int ports[2], alive[2];
  if (::pipe(ports) != 0 || ::pipe(alive) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(ports[0]);
    ::close(alive[1]);
    {
      qf::testing_support::FakeRegistry reg;
      reg.on("POST", "/client/alerts", {qf::testing_support::Answer::json(200, "{}").after(delay)});
      const uint16_t port = reg.port();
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

// A loopback port nothing listens on: bound, then closed.
uint16_t dead_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(a.sin_port);
}

uint16_t port_for(int delay_ms) {
  static const uint16_t fast = registry_process(std::chrono::milliseconds(0));
  static const uint16_t slow = registry_process(std::chrono::milliseconds(50));
  if (delay_ms < 0) return dead_port();
  return delay_ms == 0 ? fast : slow;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double seconds = -1;
  size_t queued = 0;
};

// Alerts sent into the shipper's own channel until a graceful stop has
// delivered (or queued) every one.
rt::Task<Run> run_once(qf::shippers::alert::AlertShipper* shipper, std::shared_ptr<qf::types::ChannelRegistry> registry,
                       const std::vector<LogEventPtr>* evs, std::shared_ptr<qf::inventory::InventoryManager> manager) {
  Run out;
  auto started = co_await shipper->start(registry);
  if (!started.ok()) co_return out;
  auto tx = std::move(*started);
  const auto begin = std::chrono::steady_clock::now();
  constexpr size_t kChunk = 1024;
  for (size_t i = 0; i < evs->size(); i += kChunk) {
    std::vector<qf::inventory::ShipperEvent> chunk;
    for (size_t j = i; j < std::min(i + kChunk, evs->size()); ++j) chunk.push_back({(*evs)[j], std::nullopt});
    co_await tx.send_batch(std::move(chunk));
  }
  (void)co_await shipper->stop();
  if (manager) {
    // Queued means stored: wait for the queue's manager to have written them.
    while (manager->stats().count < evs->size()) co_await rt::sleep_for(std::chrono::milliseconds(1));
    out.queued = manager->stats().count;
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  co_return out;
}

// Arg: the registry's delay in ms; -1: the registry is down.
void BM_AlertShipper(benchmark::State& state) {
  const int delay_ms = static_cast<int>(state.range(0));
  const size_t n = delay_ms < 0 ? 200'000 : delay_ms == 0 ? 20'000 : 960;
  const uint16_t port = port_for(delay_ms);
  const auto evs = alerts(n);
  rt::Runtime runtime(rt::Runtime::Options{2, 2});
  double cpu = 0;
  size_t run = 0;
  for (auto _ : state) {
    qf::config::SinkAlertConfig sink;
    sink.max_retry = 0;
    qf::config::RegistryConfig reg;
    reg.api_url = "http://127.0.0.1:" + std::to_string(port);
    qf::shippers::alert::AlertShipper shipper({{"alert-sink", sink}}, qf::config::ChannelBufferConfig{}, reg,
                                              qf::config::DeliveryPolicy{3600, 10, 10});
    std::shared_ptr<qf::inventory::InventoryManager> manager;
    std::filesystem::path dir;
    if (delay_ms < 0) {
      dir = std::filesystem::temp_directory_path() / ("qf-alert-bench-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(run++));
      auto store = qf::storage::Store::open(dir);
      if (!store.ok()) {
        state.SkipWithError("store");
        break;
      }
      qf::inventory::InventoryBridge bridge = [](qf::config::ShipperType, qf::inventory::MessageId,
                                                 std::string) -> rt::Task<qf::Result<void>> {
        co_return qf::Error(qf::ErrorKind::not_found, "No active sender for shipper");
      };
      qf::config::InventoryConfig limits;
      limits.max_messages.reset();
      limits.max_bytes.reset();
      auto m = runtime.block_on(qf::inventory::InventoryManager::start(std::move(store).value(), limits, bridge));
      if (!m.ok()) {
        state.SkipWithError("queue");
        break;
      }
      manager = std::move(m).value();
      shipper.set_inventory(manager->handle());
    }
    auto registry = qf::types::ChannelRegistry::create();
    const double cpu_before = cpu_seconds();
    Run r = runtime.block_on(run_once(&shipper, registry, &evs, manager));
    cpu += cpu_seconds() - cpu_before;
    if (manager) {
      runtime.block_on(manager->stop());
      manager.reset();
      std::filesystem::remove_all(dir);
    }
    if (r.seconds < 0) {
      state.SkipWithError("start failed");
      break;
    }
    state.SetIterationTime(r.seconds);
  }
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(n);
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["cpu_s_per_k"] = cpu / total * 1e3;
}
BENCHMARK(BM_AlertShipper)->Arg(0)->Arg(50)->Arg(-1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The reference: the same posts through the HTTP client alone, `in_flight`
// at once, to the registry answering at once.
void BM_HttpClientReference(benchmark::State& state) {
  const size_t in_flight = static_cast<size_t>(state.range(0));
  const uint16_t port = port_for(0);
  const std::string body = alerts(1).front()->to_json_string();
  rt::Runtime runtime(rt::Runtime::Options{2, 2});
  auto client = qf::http::Client::create(qf::http::ClientSettings{}).value();
  constexpr size_t kPosts = 4000;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    runtime.block_on([](std::shared_ptr<qf::http::Client> c, std::string url, std::string body,
                        size_t in_flight) -> rt::Task<void> {
      std::atomic<size_t> next{0};
      rt::TaskSet set;
      for (size_t w = 0; w < in_flight; ++w) {
        set.spawn([](std::shared_ptr<qf::http::Client> c, std::string url, std::string body,
                     std::atomic<size_t>* next) -> rt::Task<void> {
          while (next->fetch_add(1) < kPosts) {
            qf::http::Request req;
            req.method = "POST";
            req.url = url;
            req.body = body;
            (void)co_await qf::http::Client::perform(c, std::move(req));
          }
        }(c, url, body, &next));
      }
      co_await set.join_all();
    }(client, "http://127.0.0.1:" + std::to_string(port) + "/client/alerts", body, in_flight));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPosts));
}
BENCHMARK(BM_HttpClientReference)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
