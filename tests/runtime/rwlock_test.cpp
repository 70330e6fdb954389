#include "runtime/rwlock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

#include "runtime_support.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace rt = qf::runtime;
using rt::testing::Child;
using rt::testing::run;
using rt::testing::workers;

namespace {

enum class Mode { read, write };

rt::Task<void> lock(rt::RawRwLock& l, Mode m) {
  if (m == Mode::write) co_await l.lock();
  else co_await l.lock_shared();
}

void unlock(rt::RawRwLock& l, Mode m) {
  if (m == Mode::write) l.unlock();
  else l.unlock_shared();
}

bool try_lock(rt::RawRwLock& l, Mode m) { return m == Mode::write ? l.try_lock() : l.try_lock_shared(); }

// Takes the lock, notes it, and keeps it until told to let go (or at once).
rt::Task<void> acquire(rt::RawRwLock* l, Mode m, bool* held, std::vector<std::string>* order, std::string name,
                       bool release) {
  co_await lock(*l, m);
  *held = true;
  if (order) order->push_back(name);
  if (release) unlock(*l, m);
}

TEST(RwLock, ReadersShareAndAWriterExcludesEveryone) {
  rt::RawRwLock l;
  EXPECT_TRUE(l.try_lock_shared());
  EXPECT_TRUE(l.try_lock_shared());
  EXPECT_FALSE(l.try_lock());
  l.unlock_shared();
  EXPECT_FALSE(l.try_lock());
  l.unlock_shared();
  EXPECT_TRUE(l.try_lock());
  EXPECT_FALSE(l.try_lock_shared());
  EXPECT_FALSE(l.try_lock());
  l.unlock();
  EXPECT_TRUE(l.try_lock_shared());
  l.unlock_shared();
}

TEST(RwLock, ReadersHoldTheLockTogether) {
  static constexpr int kReaders = 4;
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto lock = std::make_shared<rt::RwLock<int>>(5);
    auto inside = std::make_shared<std::atomic<int>>(0);
    std::vector<rt::TaskHandle> readers;
    for (int i = 0; i < kReaders; ++i)
      readers.push_back(rt::spawn([](auto lock, auto inside) -> rt::Task<void> {
        auto g = co_await lock->read();
        EXPECT_EQ(*g, 5);
        inside->fetch_add(1);
        // Every reader gets in while the others still hold it.
        EXPECT_TRUE(co_await rt::testing::yield_until([&] { return inside->load() == kReaders; }));
      }(lock, inside)));
    for (auto& r : readers) co_await r.join();
    auto w = co_await lock->write();
    *w = 6;
  }());
}

TEST(RwLock, WritersAreExclusiveUnderContention) {
  static constexpr int kTasks = 8;
  static constexpr int kRounds = 300;
  rt::Runtime runtime(workers(4));
  struct Shared {
    rt::RwLock<long> lock{0};
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
  };
  auto shared = std::make_shared<Shared>();
  std::vector<rt::TaskHandle> hs;
  for (int t = 0; t < kTasks; ++t) {
    hs.push_back(runtime.spawn([](std::shared_ptr<Shared> s) -> rt::Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto g = co_await s->lock.write();
        EXPECT_EQ(s->writers.fetch_add(1), 0);
        EXPECT_EQ(s->readers.load(), 0);
        ++*g;
        if (i % 16 == 0) co_await rt::testing::yield();  // hold it across a suspension
        s->writers.fetch_sub(1);
      }
    }(shared)));
    hs.push_back(runtime.spawn([](std::shared_ptr<Shared> s) -> rt::Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto g = co_await s->lock.read();
        s->readers.fetch_add(1);
        EXPECT_EQ(s->writers.load(), 0);
        if (i % 16 == 0) co_await rt::testing::yield();
        s->readers.fetch_sub(1);
      }
    }(shared)));
  }
  run(runtime, [](std::vector<rt::TaskHandle> hs, std::shared_ptr<Shared> s) -> rt::Task<void> {
    for (auto& h : hs) co_await h.join();
    auto g = co_await s->lock.read();
    EXPECT_EQ(*g, long{kTasks} * kRounds);
  }(hs, shared));
}

TEST(RwLock, GrantsInRequestOrder) {
  // The holder is a writer; behind it W1 R1 R2 W2 R3 queue up in that order.
  // Readers next to each other go in together, but none overtakes a writer.
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    rt::RawRwLock l;
    CO_ASSERT_TRUE(l.try_lock());
    std::vector<std::string> order;
    struct Req {
      std::string name;
      Mode mode;
    };
    std::vector<Req> reqs{{"W1", Mode::write}, {"R1", Mode::read}, {"R2", Mode::read}, {"W2", Mode::write}, {"R3", Mode::read}};
    std::vector<Child> children(reqs.size());
    std::deque<bool> held(reqs.size(), false);
    for (size_t i = 0; i < reqs.size(); ++i) {
      // All queued while the lock is held, so each request waits its turn.
      co_await children[i].start(acquire(&l, reqs[i].mode, &held[i], &order, reqs[i].name, true));
      EXPECT_FALSE(children[i].done());
    }
    // A reader arriving now must not overtake the queued writers.
    EXPECT_FALSE(l.try_lock_shared());
    l.unlock();
    for (auto& c : children) CO_ASSERT_TRUE(co_await c.wait());
    EXPECT_EQ(order, (std::vector<std::string>{"W1", "R1", "R2", "W2", "R3"}));
    EXPECT_TRUE(l.try_lock());
    l.unlock();
  }());
}

TEST(RwLock, QueuedWriterIsNotStarvedByLaterReaders) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto lock = std::make_shared<rt::RwLock<int>>(0);
    auto first = co_await lock->read();
    auto writer = rt::spawn([](auto lock) -> rt::Task<void> {
      auto w = co_await lock->write();
      *w = 1;
    }(lock));
    // Wait until the writer is queued: from then on no reader gets in (a read
    // is granted at once while no writer waits).
    for (;;) {
      auto r = co_await rt::timeout(2ms, lock->read());
      if (!r) break;
    }
    // A stream of later readers all wait behind the writer.
    std::vector<rt::TaskHandle> later;
    auto seen = std::make_shared<std::vector<int>>();
    auto mu = std::make_shared<std::mutex>();
    for (int i = 0; i < 5; ++i)
      later.push_back(rt::spawn([](auto lock, auto seen, auto mu) -> rt::Task<void> {
        auto g = co_await lock->read();
        std::lock_guard l(*mu);
        seen->push_back(*g);
      }(lock, seen, mu)));
    EXPECT_FALSE(co_await rt::timeout(30ms, later[0].join()));
    EXPECT_FALSE((co_await rt::timeout(30ms, lock->read())).has_value());
    { auto release = std::move(first); }
    co_await writer.join();
    for (auto& h : later) co_await h.join();
    // Every later reader saw the writer's value: none got in before it.
    EXPECT_EQ(*seen, (std::vector<int>(5, 1)));
  }());
}

// ---- cancellation ----

struct CancelCase {
  const char* name;
  Mode holder;
  std::vector<Mode> queue;          // waiters in request order; the first is cancelled
  std::vector<bool> granted_after;  // which of the others hold the lock right after the cancel
};

class RwLockCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(RwLockCancel, CancelledWaiterDoesNotWedgeThoseBehindIt) {
  const CancelCase c = GetParam();
  rt::Runtime runtime(workers(4));
  run(runtime, [](CancelCase c) -> rt::Task<void> {
    rt::RawRwLock l;
    CO_ASSERT_TRUE(try_lock(l, c.holder));
    std::vector<Child> children(c.queue.size());
    std::deque<bool> held(c.queue.size(), false);
    for (size_t i = 0; i < c.queue.size(); ++i)
      co_await children[i].start(acquire(&l, c.queue[i], &held[i], nullptr, "", false));
    children[0].cancel();
    CO_ASSERT_TRUE(co_await children[0].wait());
    EXPECT_TRUE(rt::testing::is_aborted(children[0].error()));
    EXPECT_FALSE(held[0]);
    for (size_t i = 1; i < c.queue.size(); ++i) {
      if (c.granted_after[i - 1]) {
        EXPECT_TRUE(co_await children[i].wait()) << "waiter " << i;
      } else {
        co_await rt::testing::yield();
        EXPECT_FALSE(held[i]) << "waiter " << i;
      }
    }
    // Letting go lets every remaining waiter through in turn.
    unlock(l, c.holder);
    for (size_t i = 1; i < c.queue.size(); ++i) {
      CO_ASSERT_TRUE(co_await children[i].wait());
      unlock(l, c.queue[i]);
    }
    EXPECT_TRUE(l.try_lock());
    l.unlock();
  }(c));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RwLockCancel,
    ::testing::Values(
        // A writer waiting for a reader is cancelled: the readers behind it
        // share the lock with the holder at once.
        CancelCase{"readers_behind_writer", Mode::read, {Mode::write, Mode::read, Mode::read}, {true, true}},
        // Readers behind the cancelled writer go in, the writer after them waits.
        CancelCase{"stops_at_next_writer", Mode::read, {Mode::write, Mode::read, Mode::write}, {true, false}},
        // Behind a writing holder nothing changes until it lets go.
        CancelCase{"writer_holds", Mode::write, {Mode::write, Mode::read, Mode::write}, {false, false}},
        CancelCase{"reader_cancelled", Mode::write, {Mode::read, Mode::write}, {false}}),
    [](const auto& info) { return std::string(info.param.name); });

class RwLockAbandon : public ::testing::TestWithParam<Mode> {};

TEST_P(RwLockAbandon, WaiterCancelledAfterBeingGrantedGivesTheLockBack) {
  // The holder lets go, which grants the lock to the first waiter; that waiter
  // is cancelled before it resumes. The lock must pass to the next waiter
  // rather than stay held by nobody.
  rt::Runtime runtime(workers(4));
  run(runtime, [](Mode m) -> rt::Task<void> {
    rt::RawRwLock l;
    CO_ASSERT_TRUE(l.try_lock());
    bool first_held = false;
    bool next_held = false;
    Child first;
    Child next;
    co_await first.start(acquire(&l, m, &first_held, nullptr, "", false));
    co_await next.start(acquire(&l, Mode::write, &next_held, nullptr, "", false));
    l.unlock();      // grants `first`...
    first.cancel();  // ...which is cancelled before it runs
    CO_ASSERT_TRUE(co_await first.wait());
    EXPECT_TRUE(rt::testing::is_aborted(first.error()));
    EXPECT_FALSE(first_held);
    CO_ASSERT_TRUE(co_await next.wait());
    EXPECT_TRUE(next_held);
    l.unlock();
    EXPECT_TRUE(l.try_lock());
    l.unlock();
  }(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Modes, RwLockAbandon, ::testing::Values(Mode::read, Mode::write),
                         [](const auto& info) { return std::string(info.param == Mode::read ? "read" : "write"); });

TEST(RwLock, AbortedTaskWaitingForTheLockEnds) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto lock = std::make_shared<rt::RwLock<int>>(0);
    auto held = co_await lock->read();
    auto waiting = rt::spawn([](auto lock) -> rt::Task<void> {
      auto w = co_await lock->write();
      *w = 99;
    }(lock));
    EXPECT_FALSE(co_await rt::timeout(20ms, waiting.join()));
    waiting.abort();
    co_await waiting.join();
    EXPECT_TRUE(waiting.was_aborted());
    { auto release = std::move(held); }
    auto w = co_await rt::timeout(5s, lock->write());
    CO_ASSERT_TRUE(w.has_value());
    EXPECT_EQ(**w, 0);
  }());
}

}  // namespace
