// Giving a drained store's free pages back to the file system: a store in a
// temporary directory (QF_BENCH_DIR, else the system's) is filled with about
// 1 GiB, drained in delivery-sized commits, and then one call gives the space
// back; writers wait for the whole call, so its time is what they wait.
//  - values of about 700 bytes (an event in the queue), in leaf pages;
//  - values of 16 KiB, in overflow pages;
//  - the same call again right after, with nothing newly freed.
// Counters: bytes given back, the data file's disk space before and after,
// and the longest commit of a writer that commits small records meanwhile.

#include "storage/store.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace qf;

constexpr std::uint64_t kFill = std::uint64_t{1} << 30;

class Dir {
 public:
  Dir() {
    const char* base = ::getenv("QF_BENCH_DIR");
    const std::filesystem::path root = base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    std::string t = (root / "qf-free-space-bench-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~Dir() { std::filesystem::remove_all(path_); }
  std::filesystem::path db() const { return path_ / "db"; }

 private:
  std::filesystem::path path_;
};

std::uint64_t allocated(const std::filesystem::path& db) {
  struct stat st{};
  if (::stat((db / "data.mdb").c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

std::string key_of(std::uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(i));
  return buf;
}

// Fills about kFill bytes of values of `size`, then removes them all in
// commits of about 1,000 events (or 4 MiB), as delivery does.
void fill_and_drain(const storage::Store& s, const storage::Tree& t, std::size_t size) {
  const std::uint64_t n = kFill / size;
  const std::string value(size, 'v');
  const std::uint64_t per_txn = std::max<std::uint64_t>(1, (std::uint64_t{8} << 20) / size);
  for (std::uint64_t i = 0; i < n; i += per_txn) {
    auto r = s.transaction([&](storage::Txn& txn) -> Result<void> {
      for (std::uint64_t j = i; j < std::min(n, i + per_txn); ++j) QF_TRY_VOID(txn.append(t, key_of(j), value));
      return ok();
    });
    if (!r.ok()) throw std::runtime_error(r.error().full());
  }
  const std::uint64_t per_drain =
      std::min<std::uint64_t>(1000, std::max<std::uint64_t>(1, (std::uint64_t{4} << 20) / size));
  for (std::uint64_t i = 0; i < n; i += per_drain) {
    auto r = s.transaction([&](storage::Txn& txn) -> Result<void> {
      for (std::uint64_t j = i; j < std::min(n, i + per_drain); ++j) {
        auto removed = txn.remove(t, key_of(j));
        if (!removed.ok()) return std::move(removed).error();
      }
      return ok();
    });
    if (!r.ok()) throw std::runtime_error(r.error().full());
  }
  // The last drain's pages wait for one more commit.
  if (auto r = s.insert("touch", "1"); !r.ok()) throw std::runtime_error(r.error().full());
}

void BM_GiveBackAfterDrain(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool second = state.range(1) != 0;
  std::uint64_t given = 0, before = 0, after = 0;
  for (auto _ : state) {
    Dir dir;
    auto s = storage::Store::open(dir.db()).value();
    auto t = s.open_tree("messages").value();
    fill_and_drain(s, t, size);
    if (second) (void)s.give_back_free_space();
    before = allocated(dir.db());
    // A writer committing small records meanwhile: how long it waits.
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::duration longest{};
    std::uint64_t commits = 0;
    std::thread writer([&] {
      for (std::uint64_t i = 0; !stop.load(); ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!s.insert("w" + key_of(i % 1000), "x").ok()) break;
        longest = std::max(longest, std::chrono::steady_clock::now() - t0);
        ++commits;
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = s.give_back_free_space();
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    writer.join();
    if (!r.ok()) throw std::runtime_error(r.error().full());
    state.counters["writer_longest_ms"] = std::chrono::duration<double, std::milli>(longest).count();
    state.counters["writer_commits"] = static_cast<double>(commits);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    given = *r;
    after = allocated(dir.db());
  }
  state.counters["given_MB"] = static_cast<double>(given) / 1e6;
  state.counters["before_MB"] = static_cast<double>(before) / 1e6;
  state.counters["after_MB"] = static_cast<double>(after) / 1e6;
  state.SetLabel(std::to_string(size) + "-byte values" + (second ? ", second call" : ", first call"));
}
BENCHMARK(BM_GiveBackAfterDrain)
    ->Args({700, 0})
    ->Args({16384, 0})
    ->Args({700, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace
