// Giving free pages' disk space back, on real stores in temporary
// directories. A hole punched in a page that someone still reads shows up
// as zeros in a value (every value here is a pattern with no zero byte) or
// as an LMDB error; the checks read every value back.

#include "storage/store.hpp"

#include "storage/storage_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qf::storage {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

Store open_ok(const fs::path& dir) {
  auto s = Store::open(dir);
  if (!s.ok()) throw std::runtime_error("open failed: " + s.error().full());
  return std::move(s).value();
}

// Disk space the data file takes (not its size).
std::uint64_t allocated(const fs::path& dir) {
  struct stat st{};
  EXPECT_EQ(::stat((dir / "data.mdb").c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

std::uint64_t data_file_size(const fs::path& dir) { return fs::file_size(dir / "data.mdb"); }

// Whether the file system under `dir` punches holes at all.
bool punches_holes(const fs::path& dir) {
  const fs::path probe = dir / "punch-probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(65536, 'x');
  bool ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()) && ::fsync(fd) == 0 &&
            ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 65536) == 0;
  ::close(fd);
  ::unlink(probe.c_str());
  return ok;
}

std::string key_of(const std::string& prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08d", i);
  return prefix + buf;
}

// A value of `size` bytes that tells its key and generation, without a
// zero byte anywhere.
std::string value_of(const std::string& key, int generation, std::size_t size) {
  std::string v;
  v.reserve(size);
  const std::string unit = key + "/" + std::to_string(generation) + ";";
  while (v.size() < size) v += unit;
  v.resize(size);
  for (std::size_t i = 0; i < v.size(); i += 4096) v[i] = static_cast<char>('A' + (i / 4096) % 26);
  return v;
}

// Inserts keys [first, first + n) with values of `size`, about `batch_bytes`
// per transaction.
void fill(const Store& s, const Tree& t, const std::string& prefix, int first, int n, std::size_t size, int generation,
          std::size_t batch_bytes = 4 << 20) {
  const int per_txn = static_cast<int>(std::max<std::size_t>(1, batch_bytes / size));
  for (int i = first; i < first + n; i += per_txn) {
    auto r = s.transaction([&](Txn& txn) -> Result<void> {
      for (int j = i; j < std::min(first + n, i + per_txn); ++j) {
        const std::string k = key_of(prefix, j);
        QF_TRY_VOID(txn.insert(t, k, value_of(k, generation, size)));
      }
      return ok();
    });
    ASSERT_TRUE(r.ok()) << r.error().full();
  }
}

// Removes keys [first, first + n), about 4 MiB of values of `size` per
// transaction.
void drain(const Store& s, const Tree& t, const std::string& prefix, int first, int n, std::size_t size) {
  const int per_txn = static_cast<int>(std::max<std::size_t>(1, (4 << 20) / size));
  for (int i = first; i < first + n; i += per_txn) {
    auto r = s.transaction([&](Txn& txn) -> Result<void> {
      for (int j = i; j < std::min(first + n, i + per_txn); ++j) {
        auto removed = txn.remove(t, key_of(prefix, j));
        if (!removed.ok()) return std::move(removed).error();
      }
      return ok();
    });
    ASSERT_TRUE(r.ok()) << r.error().full();
  }
}

// A small commit: pages freed by the latest commit wait for the next one.
void touch(const Store& s, int n = 1) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(s.insert("touch", std::to_string(i)).ok());
}

// How many of keys [first, first + n) read back whole.
int intact(const Tree& t, const std::string& prefix, int first, int n, std::size_t size, int generation) {
  int good = 0;
  for (int i = first; i < first + n; ++i) {
    const std::string k = key_of(prefix, i);
    auto v = t.get(k);
    if (v.ok() && *v && **v == value_of(k, generation, size)) ++good;
  }
  return good;
}

struct Shape {
  const char* name;
  std::size_t value_size;
  int count;
};

// Small values live in leaf pages; larger ones in overflow pages, one run
// of pages per value.
const Shape kShapes[] = {
    {"small values in leaf pages", 120, 200'000},
    {"values of a few overflow pages", 20'000, 1'500},
    {"values of long overflow runs", 1 << 20, 30},
};

TEST(FreeSpace, ADrainedStoreGivesItsSpaceBackAndStaysWhole) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    TempDir tmp;
    if (!punches_holes(tmp.path())) GTEST_SKIP() << "the file system under " << tmp.path() << " punches no holes";
    const fs::path dir = tmp.path() / "s.db";
    {
      Store s = open_ok(dir);
      auto t = s.open_tree("messages");
      ASSERT_TRUE(t.ok());
      fill(s, *t, "m", 0, shape.count, shape.value_size, 1);
      const std::uint64_t full = allocated(dir);
      ASSERT_GT(full, std::uint64_t{20} << 20);
      drain(s, *t, "m", 0, shape.count, shape.value_size);
      touch(s);
      const std::uint64_t drained = allocated(dir);
      EXPECT_GT(drained, full * 9 / 10) << "LMDB keeps freed pages allocated";
      const std::uint64_t size = data_file_size(dir);

      auto given = s.give_back_free_space();
      ASSERT_TRUE(given.ok()) << given.error().full();
      const std::uint64_t after = allocated(dir);
      EXPECT_EQ(*given, drained - after);
      EXPECT_LT(after, drained / 10) << "given back " << *given << " of " << drained;
      EXPECT_EQ(data_file_size(dir), size) << "the file keeps its size";

      // Nothing more is free: a second call gives back nothing.
      auto again = s.give_back_free_space();
      ASSERT_TRUE(again.ok()) << again.error().full();
      EXPECT_EQ(*again, 0u);

      // The punched pages are reused: fill again, read every value back.
      fill(s, *t, "m", 0, shape.count, shape.value_size, 2);
      EXPECT_EQ(intact(*t, "m", 0, shape.count, shape.value_size, 2), shape.count);
      auto n = t->count();
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, static_cast<std::size_t>(shape.count));
      EXPECT_LE(data_file_size(dir), size + size / 4) << "the refill reuses the holes instead of growing the file";
    }
    Store s = open_ok(dir);
    auto t = s.open_tree("messages");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(intact(*t, "m", 0, shape.count, shape.value_size, 2), shape.count);
    EXPECT_EQ(s.get("touch").value(), "0");
  }
}

TEST(FreeSpace, PagesALiveSnapshotStillSeesAreKept) {
  TempDir tmp;
  if (!punches_holes(tmp.path())) GTEST_SKIP() << "the file system under " << tmp.path() << " punches no holes";
  const fs::path dir = tmp.path() / "s.db";
  Store s = open_ok(dir);
  auto t = s.open_tree("messages");
  ASSERT_TRUE(t.ok());
  constexpr std::size_t kSize = 50'000;  // overflow values
  constexpr int kHalf = 300;             // 15 MB a half
  // Half A is removed before the snapshot, half B after it.
  fill(s, *t, "a", 0, kHalf, kSize, 1);
  fill(s, *t, "b", 0, kHalf, kSize, 1);
  drain(s, *t, "a", 0, kHalf, kSize);
  touch(s);
  const std::uint64_t half = std::uint64_t{kHalf} * kSize;

  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> passes{0};
  std::atomic<int> damaged{0};
  std::atomic<bool> opened{false};
  std::thread held([&] {
    auto r = s.read([&](ReadTxn& rt) -> Result<void> {
      opened = true;
      auto pass = [&] {
        for (int i = 0; i < kHalf; ++i) {
          const std::string k = key_of("b", i);
          auto v = rt.view(*t, k);
          if (!v.ok() || !*v || **v != value_of(k, 1, kSize)) ++damaged;
        }
        ++passes;
      };
      for (;;) {
        pass();
        std::unique_lock lock(m);
        if (cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return released; })) break;
      }
      pass();
      return ok();
    });
    if (!r.ok()) ++damaged;
  });
  auto release = [&] {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
    if (held.joinable()) held.join();
  };
  struct ReleaseAtEnd {
    std::function<void()> fn;
    ~ReleaseAtEnd() { fn(); }
  } release_at_end{release};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!opened && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(opened);

  // The snapshot sees B and none of A; it reads B over and over while the
  // space is given back, until released, then once more.
  drain(s, *t, "b", 0, kHalf, kSize);
  touch(s, 3);
  const std::uint64_t before = allocated(dir);
  auto given = s.give_back_free_space();
  ASSERT_TRUE(given.ok()) << given.error().full();
  // A's pages go back; B's stay for the snapshot.
  EXPECT_GT(*given, half * 8 / 10);
  EXPECT_LT(*given, half + half / 5);
  const int passes_during = passes.load();
  release();
  EXPECT_EQ(damaged.load(), 0) << "the snapshot read B's values damaged";
  EXPECT_GE(passes.load(), passes_during + 1);

  // The snapshot is gone: B's pages go back too.
  touch(s);
  auto rest = s.give_back_free_space();
  ASSERT_TRUE(rest.ok()) << rest.error().full();
  EXPECT_GT(*rest, half * 8 / 10);
  EXPECT_LT(allocated(dir), before / 10);
}

TEST(FreeSpace, WritersRunningMeanwhileStayCorrect) {
  TempDir tmp;
  if (!punches_holes(tmp.path())) GTEST_SKIP() << "the file system under " << tmp.path() << " punches no holes";
  const fs::path dir = tmp.path() / "s.db";
  constexpr int kWriters = 3;
  constexpr int kKeys = 40;
  constexpr int kRounds = 30;
  const std::size_t sizes[] = {300, 9'000, 70'000};  // a leaf entry, short and long overflow runs
  {
    Store s = open_ok(dir);
    auto t = s.open_tree("messages");
    ASSERT_TRUE(t.ok());

    // Refused inside a transaction body: its thread holds the writer lock.
    std::optional<Result<std::uint64_t>> nested;
    auto body = s.transaction([&](Txn&) -> Result<void> {
      nested.emplace(s.give_back_free_space());
      return ok();
    });
    ASSERT_TRUE(body.ok());
    ASSERT_TRUE(nested && !nested->ok());

    std::atomic<int> done{0};
    std::mutex errors_mutex;
    std::vector<std::string> errors;
    auto fault = [&](std::string what) {
      std::lock_guard lock(errors_mutex);
      errors.push_back(std::move(what));
    };
    // Each writer owns its keys: it rewrites them every round with a new
    // generation (freeing the old pages), removes every third, and reads
    // them all back.
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        const std::string prefix = "w" + std::to_string(w) + ":";
        for (int round = 1; round <= kRounds; ++round) {
          auto r = s.transaction([&](Txn& txn) -> Result<void> {
            for (int i = 0; i < kKeys; ++i) {
              const std::string k = key_of(prefix, i);
              if ((i + round) % 3 == 0) {
                auto removed = txn.remove(*t, k);
                if (!removed.ok()) return std::move(removed).error();
              } else {
                QF_TRY_VOID(txn.insert(*t, k, value_of(k, round, sizes[(i + w) % 3])));
              }
            }
            return ok();
          });
          if (!r.ok()) fault("write: " + r.error().full());
          for (int i = 0; i < kKeys; ++i) {
            const std::string k = key_of(prefix, i);
            auto v = t->get(k);
            const bool removed = (i + round) % 3 == 0;
            if (!v.ok()) {
              fault("read " + k + ": " + v.error().full());
            } else if (removed && *v) {
              fault(k + " is back after its removal");
            } else if (!removed && (!*v || **v != value_of(k, round, sizes[(i + w) % 3]))) {
              fault(k + " read back damaged in round " + std::to_string(round));
            }
          }
        }
        ++done;
      });
    }
    std::uint64_t given = 0;
    int calls = 0;
    while (done.load() < kWriters) {
      auto r = s.give_back_free_space();
      if (!r.ok()) {
        fault("give back: " + r.error().full());
        break;
      }
      given += *r;
      ++calls;
    }
    for (auto& th : writers) th.join();
    for (const auto& e : errors) ADD_FAILURE() << e;
    ASSERT_TRUE(errors.empty());
    EXPECT_GT(calls, 0);
    // On a machine where the calls all ran between the same two commits
    // nothing would have been free; the churn frees megabytes a round.
    EXPECT_GT(given, 0u) << calls << " calls";
    touch(s, 2);
    ASSERT_TRUE(s.give_back_free_space().ok());
  }
  // Reopened: every writer's last round is there, whole.
  Store s = open_ok(dir);
  auto t = s.open_tree("messages");
  ASSERT_TRUE(t.ok());
  for (int w = 0; w < kWriters; ++w) {
    const std::string prefix = "w" + std::to_string(w) + ":";
    for (int i = 0; i < kKeys; ++i) {
      const std::string k = key_of(prefix, i);
      auto v = t->get(k);
      ASSERT_TRUE(v.ok()) << v.error().full();
      if ((i + kRounds) % 3 == 0) {
        EXPECT_FALSE(*v) << k;
      } else {
        ASSERT_TRUE(*v) << k;
        EXPECT_EQ(**v, value_of(k, kRounds, sizes[(i + w) % 3])) << k;
      }
    }
  }
}

}  // namespace
}  // namespace qf::storage
