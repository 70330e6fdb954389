#include "runtime/admission.hpp"

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"

#include "runtime_support.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace rt = qf::runtime;
using rt::testing::run;
using rt::testing::workers;
using rt::testing::yield_until;

namespace {

std::shared_ptr<rt::AdmissionGauge> make_gauge(std::size_t events, std::size_t bytes = std::size_t{1} << 40) {
  return std::make_shared<rt::AdmissionGauge>(rt::AdmissionGauge::Bound{events, bytes});
}

// `n` shares of `bytes` each from one batch, sealed.
std::vector<rt::AdmissionRef> admit_batch(const std::shared_ptr<rt::AdmissionGauge>& g, std::size_t n,
                                         std::size_t bytes = 1) {
  rt::AdmissionBatch batch(g);
  std::vector<rt::AdmissionRef> refs;
  for (std::size_t i = 0; i < n; ++i) refs.push_back(batch.add(bytes));
  batch.seal();
  return refs;
}

// ---- counting ----

TEST(Admission, ABatchCountsFromItsSealUntilItsLastShareIsGone) {
  auto g = make_gauge(100);
  rt::AdmissionBatch batch(g);
  std::vector<rt::AdmissionRef> refs;
  for (int i = 0; i < 3; ++i) refs.push_back(batch.add(10));
  EXPECT_EQ(g->events(), 0u) << "charged once, when the batch is handed on";
  EXPECT_EQ(batch.open_events(), 3u);
  batch.seal();
  EXPECT_EQ(g->events(), 3u);
  EXPECT_EQ(g->bytes(), 30u);
  EXPECT_EQ(batch.open_events(), 0u);

  // A copy of an event shares its event's share.
  rt::AdmissionRef copy = refs[1];
  EXPECT_TRUE(copy.same_ticket(refs[0]));
  refs.clear();
  EXPECT_EQ(g->events(), 3u) << "the copy still holds the batch";
  copy.reset();
  EXPECT_EQ(g->events(), 0u);
  EXPECT_EQ(g->bytes(), 0u);
}

TEST(Admission, SharesGoneBeforeTheSealAreChargedAndGivenBackAtOnce) {
  auto g = make_gauge(100);
  rt::AdmissionRef kept;
  {
    rt::AdmissionBatch batch(g);
    for (int i = 0; i < 5; ++i) (void)batch.add(7);  // each freed at once
    EXPECT_EQ(g->events(), 0u);
    // Some dropped, one kept past the seal.
    kept = batch.add(7);
    batch.seal();
    EXPECT_EQ(g->events(), 6u);
    EXPECT_EQ(g->bytes(), 42u);
    kept.reset();
    EXPECT_EQ(g->events(), 0u);
    // Adds after a seal are a new batch; the destructor seals it.
    kept = batch.add(1);
    EXPECT_FALSE(kept.same_ticket(rt::AdmissionRef()));
  }
  EXPECT_EQ(g->events(), 1u);
  // A batch that handed nothing out charges nothing.
  { rt::AdmissionBatch empty(g); }
  EXPECT_EQ(g->events(), 1u);
  kept.reset();
  EXPECT_EQ(g->events(), 0u);
}

TEST(Admission, WithoutAGaugeSharesAreEmpty) {
  rt::AdmissionBatch batch;
  auto ref = batch.add(100);
  EXPECT_FALSE(ref);
  EXPECT_FALSE(batch.counts());
  batch.seal();
}

TEST(Admission, TheBoundIsReachedByEventsOrByBytes) {
  struct Case {
    std::size_t events, bytes;  // admitted in one batch of `events` shares
    bool over;
  };
  // Bound: 10 events, 100 bytes.
  const Case cases[] = {{0, 0, false}, {9, 90, false}, {10, 10, true}, {1, 100, true}, {9, 99, false}, {50, 500, true}};
  for (const auto& c : cases) {
    auto g = make_gauge(10, 100);
    rt::AdmissionBatch batch(g);
    std::vector<rt::AdmissionRef> refs;
    // The last share carries the bytes the others do not.
    for (std::size_t i = 0; i < c.events; ++i)
      refs.push_back(batch.add(i + 1 == c.events ? c.bytes - (c.events - 1) : 1));
    batch.seal();
    EXPECT_EQ(g->over(), c.over) << c.events << " events, " << c.bytes << " bytes";
    refs.clear();
    EXPECT_FALSE(g->over());
  }
  // A bound of 0 counts as 1, or nothing would ever pass.
  auto zero = make_gauge(0, 0);
  EXPECT_FALSE(zero->over());
}

// ---- waiting ----

rt::Task<void> ignore_value(rt::Task<bool> wait) { (void)co_await std::move(wait); }

// One event per batch: each release gives back one.
std::vector<rt::AdmissionRef> admit_each(const std::shared_ptr<rt::AdmissionGauge>& g, std::size_t n) {
  std::vector<rt::AdmissionRef> refs;
  for (std::size_t i = 0; i < n; ++i) {
    auto one = admit_batch(g, 1);
    refs.push_back(std::move(one.front()));
  }
  return refs;
}

// Queued waiters wake together once the count falls under the resume mark
// (an eighth under the bound), not at each event under the bound: a wake-up
// gives room for more than one read. A new wait under the bound returns at
// once.
TEST(Admission, WaitersWakeOnceTheCountFallsUnderTheResumeMarkAndNotBefore) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto g = make_gauge(16);
    static_assert(rt::AdmissionGauge::resume_mark(16) == 14);
    auto out = admit_each(g, 16);
    CO_ASSERT_TRUE(g->over());
    std::atomic<int> woken{0};
    std::vector<rt::TaskHandle> waiters;
    for (int i = 0; i < 6; ++i)
      waiters.push_back(rt::spawn([](std::shared_ptr<rt::AdmissionGauge> g, std::atomic<int>* n) -> rt::Task<void> {
        if (co_await g->wait_room()) n->fetch_add(1);
      }(g, &woken)));
    auto* gp = g.get();
    CO_ASSERT_TRUE(co_await yield_until([gp] { return gp->waiting() == 6; }));
    EXPECT_EQ(g->waits(), 6u);
    // 15, then 14 out: under the bound, not under the mark; nobody wakes.
    out.pop_back();
    EXPECT_FALSE(g->over());
    out.pop_back();
    EXPECT_EQ(g->events(), 14u);
    EXPECT_FALSE(co_await rt::timeout(20ms, waiters[0].join()));
    EXPECT_EQ(woken.load(), 0);
    EXPECT_EQ(g->waiting(), 6u);
    // A new wait finds room at once, and is not counted as one.
    EXPECT_TRUE(co_await g->wait_room());
    EXPECT_EQ(g->waits(), 6u);
    // 13 out: every waiter goes on.
    out.pop_back();
    for (auto& w : waiters) EXPECT_TRUE((co_await w.join()).is_finished());
    EXPECT_EQ(woken.load(), 6);
    EXPECT_EQ(g->waiting(), 0u);
    out.clear();
    EXPECT_EQ(g->events(), 0u);
  }());
}

// A raised bound lets the waiters go as soon as the count is under it.
TEST(Admission, ARaisedBoundWakesWaitersUnderIt) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    auto g = make_gauge(4);
    auto out = admit_each(g, 4);
    auto h = rt::spawn(ignore_value(g->wait_room()));
    auto* gp = g.get();
    CO_ASSERT_TRUE(co_await yield_until([gp] { return gp->waiting() == 1; }));
    g->set_bound({5, std::size_t{1} << 40});
    EXPECT_TRUE((co_await h.join()).is_finished());
    EXPECT_EQ(g->waiting(), 0u);
  }());
}

// The store's room lowers the configured bound and never raises it; no room
// holds every input until there is some again.
TEST(Admission, TheRoomLowersTheBoundAndNoRoomHoldsInputsUntilThereIsSome) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    auto g = make_gauge(100, 1000);
    g->set_room({10, 5000});
    EXPECT_EQ(g->bound().events, 10u);
    EXPECT_EQ(g->bound().bytes, 1000u);
    EXPECT_EQ(g->configured().events, 100u);
    g->set_bound({200, 2000});  // a new configuration keeps the room
    EXPECT_EQ(g->bound().events, 10u);
    EXPECT_EQ(g->bound().bytes, 2000u);

    g->set_room({0, 0});
    EXPECT_TRUE(g->over()) << "nothing held and no room: inputs wait";
    auto h = rt::spawn(ignore_value(g->wait_room()));
    auto* gp = g.get();
    CO_ASSERT_TRUE(co_await yield_until([gp] { return gp->waiting() == 1; }));
    g->set_room({1, 1});
    EXPECT_TRUE((co_await h.join()).is_finished());
    g->set_room(rt::AdmissionGauge::kUnlimited);
    EXPECT_EQ(g->bound().events, 200u);
  }());
}

TEST(Admission, AStoppedOrCancelledWaitLeavesNoWaiterBehind) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    auto g = make_gauge(1);
    auto held = admit_batch(g, 1);
    // Cancelled by a timeout.
    EXPECT_FALSE(co_await rt::timeout(10ms, g->wait_room()));
    EXPECT_EQ(g->waiting(), 0u);
    // Stopped while waiting, and already stopped.
    rt::StopSource stop;
    auto h = rt::spawn(ignore_value(g->wait_room(stop.token())));
    auto* gp = g.get();
    CO_ASSERT_TRUE(co_await yield_until([gp] { return gp->waiting() == 1; }));
    stop.request_stop();
    EXPECT_TRUE((co_await h.join()).is_finished());
    EXPECT_EQ(g->waiting(), 0u);
    EXPECT_FALSE(co_await g->wait_room(stop.token()));
    // The gauge still wakes the next waiter.
    auto next = rt::spawn(ignore_value(g->wait_room()));
    CO_ASSERT_TRUE(co_await yield_until([gp] { return gp->waiting() == 1; }));
    held.clear();
    EXPECT_TRUE((co_await next.join()).is_finished());
  }());
}

// Producers on the runtime wait for room, then admit a batch that consumer
// threads free at random moments, as sinks do. A lost wake-up hangs a
// producer (the run's bound fails the test); the count never passes the
// bound by more than the producers' batches.
TEST(Admission, ProducersAndFreeingThreadsNeitherLoseAWakeUpNorPassTheBoundByMoreThanABatchEach) {
  constexpr std::size_t kBound = 64, kBatch = 8, kProducers = 6, kRounds = 3000, kConsumers = 3;
  rt::Runtime runtime(workers(4));
  auto g = make_gauge(kBound);
  std::mutex mu;
  std::vector<std::vector<rt::AdmissionRef>> handed;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{0};
  std::vector<std::thread> consumers;
  for (std::size_t c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&] {
      std::vector<std::vector<rt::AdmissionRef>> mine;
      while (!done.load() || !mine.empty()) {
        {
          std::lock_guard lock(mu);
          if (!handed.empty()) {
            mine.push_back(std::move(handed.back()));
            handed.pop_back();
          }
        }
        // Frees share by share, out of order with the other threads.
        if (!mine.empty()) {
          auto& b = mine.front();
          if (!b.empty()) b.pop_back();
          if (b.empty()) mine.erase(mine.begin());
        } else {
          std::this_thread::yield();
        }
        if (done.load()) {
          std::lock_guard lock(mu);
          if (handed.empty() && mine.empty()) break;
        }
      }
    });
  struct Shared {
    std::shared_ptr<rt::AdmissionGauge> g;
    std::mutex* mu;
    std::vector<std::vector<rt::AdmissionRef>>* handed;
    std::atomic<std::size_t>* peak;
  };
  // Its arguments are copied into the frame (a capturing coroutine lambda
  // would outlive its captures).
  auto producer = [](Shared s) -> rt::Task<void> {
    for (std::size_t r = 0; r < kRounds; ++r) {
      co_await s.g->wait_room();
      auto refs = admit_batch(s.g, kBatch);
      std::size_t now = s.g->events(), seen = s.peak->load();
      while (now > seen && !s.peak->compare_exchange_weak(seen, now)) {
      }
      std::lock_guard lock(*s.mu);
      s.handed->push_back(std::move(refs));
    }
  };
  const Shared shared{g, &mu, &handed, &peak};  // named: see yield_until on g++ 12
  run(runtime, [](rt::Task<void> (*producer)(Shared), Shared s) -> rt::Task<void> {
    std::vector<rt::TaskHandle> producers;
    for (std::size_t p = 0; p < kProducers; ++p) producers.push_back(rt::spawn(producer(s)));
    for (auto& p : producers) EXPECT_TRUE((co_await p.join()).is_finished());
  }(producer, shared));
  done.store(true);
  for (auto& t : consumers) t.join();
  EXPECT_EQ(g->events(), 0u);
  EXPECT_EQ(g->waiting(), 0u);
  EXPECT_GT(g->waits(), 0u) << "the bound was never met: the test shows nothing";
  EXPECT_LE(peak.load(), kBound + kProducers * kBatch);
}

}  // namespace
