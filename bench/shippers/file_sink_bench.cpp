// The file sink with 200-byte event lines and rotation every MiB: the writer
// alone (serialising and appending batches on one thread), and the whole
// shipper (a registry channel, the forwarding task, the sink's lane and its
// writer on the blocking pool). Events are built once beforehand.

#include "config/channel_buffers.hpp"
#include "config/sinks/file_sink.hpp"
#include "runtime/runtime.hpp"
#include "shippers/file/file_shipper.hpp"
#include "shippers/file/rotating_file_writer.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
namespace rt = qf::runtime;
using qf::types::LogEventBuilder;
using qf::types::LogEventPtr;

constexpr size_t kLineBytes = 200;  // the JSON text with its newline
// 2^18 is 262,144 events. At 200 bytes each, one shipper pass writes 52,428,800 bytes, exactly 50
// MiB, so the 1 MiB limit is reached many times per pass.
constexpr size_t kEvents = size_t{1} << 18;

// Built on the first call and then shared by both benchmarks, which call it before their timing
// loops so that building is not measured.
const std::vector<LogEventPtr>& events() {
  static const std::vector<LogEventPtr> table = [] {
    // An event with empty raw text gives the fixed JSON overhead, and the padding fills the rest.
    // With an overhead of 60, raw gets 200 - 1 - 60 = 139 characters. An 'x' needs no JSON escape,
    // so each adds one byte. The overhead must stay below 200, or the unsigned subtraction wraps.
    const size_t base = LogEventBuilder().raw(std::string_view("")).build().value().json_len();
    const std::string raw(kLineBytes - 1 - base, 'x');
    std::vector<LogEventPtr> out;
    out.reserve(kEvents);
    for (size_t i = 0; i < kEvents; ++i) out.push_back(LogEventBuilder().raw(std::string_view(raw)).build_shared().value());
    return out;
  }();
  return table;
}

// Makes a new, uniquely named directory that the caller must remove. mkdtemp overwrites the six
// X's in place, which is why the path is built in a writable string.
fs::path scratch(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void BM_FileWriter(benchmark::State& state) {
  const auto& evs = events();
  const fs::path dir = scratch("qf-bench-writer");
  qf::shippers::file::RotatingFileWriter::Options o;
  o.directory = dir;
  o.file_name = "bench-events.ndjson";
  o.max_bytes = 1 << 20;
  o.max_files = 2;
  auto w = qf::shippers::file::RotatingFileWriter::open(o);
  if (!w.ok()) {
    state.SkipWithError(w.error().full().c_str());
    return;
  }
  const size_t batch = static_cast<size_t>(state.range(0));
  size_t at = 0;
  for (auto _ : state) {
    // Lines are serialised straight into the writer's own buffer, with no batch string in between.
    std::string& out = (*w)->pending();
    // The position carries over from one iteration to the next and wraps at the end of the table,
    // so any number of iterations can run.
    for (size_t i = 0; i < batch; ++i, at = (at + 1) % evs.size()) {
      evs[at]->serialize(out);
      out.push_back('\n');
    }
    if (!(*w)->write_pending().ok()) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * kLineBytes));
  // Lets go of the writer before its directory is deleted.
  w->reset();
  fs::remove_all(dir);
}
// Batches of 12,800, 204,800 and 1,638,400 bytes; the largest alone exceeds the 1 MiB file limit.
BENCHMARK(BM_FileWriter)->Arg(64)->Arg(1024)->Arg(8192);

// Events sent on a registry channel until all are written: the time from the
// first send to the end of a graceful stop, which drains everything.
void BM_FileShipper(benchmark::State& state) {
  const auto& evs = events();
  rt::Runtime runtime(rt::Runtime::Options{static_cast<unsigned>(state.range(0)), 2});
  for (auto _ : state) {
    // Each pass gets its own directory, shipper and registry, so no pass starts with files left by
    // an earlier one.
    const fs::path dir = scratch("qf-bench-shipper");
    qf::config::FileSinkConfig sink;
    sink.identifier = "bench";
    sink.path = dir.string();
    sink.inputs = std::vector<std::string>{"in"};
    sink.max_size_mb = 1;
    sink.max_files = 2;
    qf::shippers::file::FileShipper shipper({sink}, qf::config::ChannelBufferConfig{});
    auto registry = qf::types::ChannelRegistry::create();
    // The lambda captures nothing: its arguments live in the coroutine frame. The raw pointers
    // stay valid because block_on returns only once the coroutine has finished.
    auto elapsed = runtime.block_on([](qf::shippers::file::FileShipper* shipper,
                                       std::shared_ptr<qf::types::ChannelRegistry> registry,
                                       const std::vector<LogEventPtr>* evs) -> rt::Task<double> {
      auto started = co_await shipper->start(registry);
      // A steady clock never yields a negative duration, so -1 can stand for a failed start.
      if (!started.ok()) co_return -1.0;
      // The name must be the one in sink.inputs, as that is what ties this channel to the sink.
      auto tx = co_await registry->get_or_create_sender("in", 100000);
      const auto begin = std::chrono::steady_clock::now();
      constexpr size_t kChunk = 1024;
      for (size_t i = 0; i < evs->size(); i += kChunk) {
        // The table is reused by later passes, so each chunk is a copy of the pointers that can be
        // moved away. The min keeps the last chunk inside the table should kEvents stop being a
        // multiple of 1024.
        std::vector<LogEventPtr> chunk(evs->begin() + static_cast<std::ptrdiff_t>(i),
                                       evs->begin() + static_cast<std::ptrdiff_t>(std::min(i + kChunk, evs->size())));
        co_await tx.send_batch(std::move(chunk));
      }
      (void)co_await shipper->stop();
      co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }(&shipper, registry, &evs));
    if (elapsed < 0) {
      state.SkipWithError("start failed");
      break;
    }
    // Manual timing reports only this value, leaving out the setup above and the directory removal
    // below.
    state.SetIterationTime(elapsed);
    fs::remove_all(dir);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * evs.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * evs.size() * kLineBytes));
}
BENCHMARK(BM_FileShipper)->Arg(2)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
