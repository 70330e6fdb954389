// What one bulk request costs the HTTP client: a 500-document NDJSON body
// (about 160 KB) sent to the emulator in its answer-at-once mode, one
// request after another. "client_cpu_ns_per_doc" is the process's CPU time
// less the emulator thread's, per document: the client's share of the
// shipper's budget per event.

#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "support/opensearch_emulator/opensearch_emulator.hpp"

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace {

using namespace qf;

constexpr int kDocs = 500;

std::string bulk_body() {
  const std::string doc =
      R"({"id":"0f8e2c1a-6b1d-4f5e-9a7c-3d2b1e0f9a8b","raw":"<134>1 2024-05-14T10:22:31.123Z fw-edge-01 kernel 2231 - - [UFW BLOCK] IN=eth0 OUT= SRC=203.0.113.45 DST=192.0.2.10 LEN=60 TTL=52 PROTO=TCP SPT=443","published_at":1715682151123,"ip":"192.0.2.10","hostname":"fw-edge-01","tenant":"acme","index":"logs"})";
  std::string body;
  for (int i = 0; i < kDocs; ++i) {
    body += "{\"index\":{}}\n";
    body += doc;
    body += '\n';
  }
  return body;
}

std::chrono::nanoseconds process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void BM_BulkRequest(benchmark::State& state) {
  testing_support::OpenSearchEmulator::Options o;
  o.fast = true;
  testing_support::OpenSearchEmulator os(o);
  runtime::Runtime rt(runtime::Runtime::Options{2, 2});
  http::ClientSettings settings;
  settings.name = "bench";
  auto client = http::Client::create(settings);
  if (!client.ok()) throw std::runtime_error(client.error().full());
  const std::string body = bulk_body();
  const std::string url = os.url("/logs/_bulk");

  const auto cpu0 = process_cpu();
  const auto peer0 = os.cpu_time();
  for (auto _ : state) {
    http::Request req{"POST", url, {{"Content-Type", "application/json"}}, body, std::nullopt};
    auto a = rt.block_on(http::Client::perform(*client, std::move(req)));
    if (!a.ok() || a->status != 200) {
      state.SkipWithError("bulk request failed");
      break;
    }
    benchmark::DoNotOptimize(a->body.data());
  }
  const auto client_cpu = (process_cpu() - cpu0) - (os.cpu_time() - peer0);
  const double docs = static_cast<double>(state.iterations()) * kDocs;
  state.SetItemsProcessed(static_cast<int64_t>(docs));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["client_cpu_ns_per_doc"] = static_cast<double>(client_cpu.count()) / docs;
}
BENCHMARK(BM_BulkRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
