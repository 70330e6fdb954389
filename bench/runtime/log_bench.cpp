// What a logging call costs the thread that makes it: laid out and queued
// for a writer thread, dropped when the queue is full, filtered out; and how
// fast a writer thread puts lines into a rotated file.

#include "runtime/log.hpp"
#include "runtime/log_line.hpp"
#include "runtime/log_sinks.hpp"
#include "runtime/log_writer.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <stdlib.h>

namespace qlog = qf::log;

namespace {

class NullOutput final : public qlog::LineOutput {
 public:
  void write(std::string_view) override {}
  void flush() override {}
};

// Holds the writer thread in its first write until released.
class StuckOutput final : public qlog::LineOutput {
 public:
  void write(std::string_view) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void flush() override {}
  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

auto far() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }

std::shared_ptr<qlog::AsyncWriter> writer_with(std::unique_ptr<qlog::LineOutput> out, qlog::WriterLimits limits = {}) {
  return *qlog::AsyncWriter::start("bench", std::move(out), limits, [](uint64_t) { return std::string("dropped\n"); });
}

void BM_LogCallQueued(benchmark::State& state) {
  static std::shared_ptr<qlog::AsyncWriter> writer;
  static std::vector<spdlog::sink_ptr> saved;
  if (state.thread_index() == 0) {
    saved = qlog::sinks();
    writer = writer_with(std::make_unique<NullOutput>());
    qlog::set_sinks({qlog::make_writer_sink(writer, qlog::LineStyle::plain, qlog::Level::trace)});
  }
  auto& l = qlog::get("bench::queued");
  int n = 0;
  for (auto _ : state) l.info("Accepted connection from {} ({} so far)", "192.0.2.17:51514", ++n);
  if (state.thread_index() == 0) {
    writer->flush(far());
    state.counters["dropped"] = static_cast<double>(writer->dropped());
    qlog::set_sinks(saved);
    writer->stop(far());
    writer.reset();
  }
}
BENCHMARK(BM_LogCallQueued)->Threads(1)->Threads(4)->UseRealTime();

void BM_LogCallDropped(benchmark::State& state) {
  auto saved = qlog::sinks();
  auto out = std::make_unique<StuckOutput>();
  StuckOutput* stuck = out.get();
  auto writer = writer_with(std::move(out), {16, 1 << 20});
  qlog::set_sinks({qlog::make_writer_sink(writer, qlog::LineStyle::plain, qlog::Level::trace)});
  auto& l = qlog::get("bench::dropped");
  for (int i = 0; i < 64; ++i) l.info("fill {}", i);
  for (auto _ : state) l.info("Accepted connection from {}", "192.0.2.17:51514");
  qlog::set_sinks(saved);
  stuck->release();
  writer->stop(far());
}
BENCHMARK(BM_LogCallDropped);

void BM_LogCallFilteredOut(benchmark::State& state) {
  auto& l = qlog::get("bench::filtered");
  for (auto _ : state) l.debug("Accepted connection from {}", "192.0.2.17:51514");
}
BENCHMARK(BM_LogCallFilteredOut);

void BM_EscapeHostileMessage(benchmark::State& state) {
  std::string text = "login failed for root\n2026-01-01T00:00:00.000000Z  INFO forged\x1b[2J \xc2\x85 tail";
  for (auto _ : state) {
    std::string out;
    qlog::append_escaped(out, text);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EscapeHostileMessage);

// Lines per second from the queue into a file rotated every 8 MiB.
void BM_WriterToRollingFile(benchmark::State& state) {
  char tmpl[] = "/tmp/qf-log-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto file = qlog::RollingFile::open(dir / "bench.log", 8 << 20, 2);
  auto writer = writer_with(std::move(*file));
  const std::string line = qlog::format_line(std::chrono::system_clock::now(), qlog::Level::info,
                                             "Accepted connection from 192.0.2.17:51514 (1234 so far)");
  constexpr int kBatch = 10000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) writer->push(line);
    writer->flush(far());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(line.size()));
  state.counters["dropped"] = static_cast<double>(writer->dropped());
  writer->stop(far());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriterToRollingFile)->UseRealTime();

}  // namespace
