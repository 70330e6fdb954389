#include "runtime/stop.hpp"

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"

#include "runtime_support.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace rt = qf::runtime;
using rt::testing::run;
using rt::testing::workers;
using rt::testing::yield_until;

namespace {

// Joins from outside the runtime; true when the task finished by itself.
bool join_ok(rt::Runtime& runtime, const rt::TaskHandle& h) {
  auto got = runtime.block_on(rt::timeout(rt::testing::kBound, h.join()));
  return got && got->is_finished();
}

// ---- StopSource / StopToken ----

TEST(Stop, RequestIsSeenByEveryTokenAndWakesEveryWaiter) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    rt::StopSource source;
    auto token = source.token();
    EXPECT_TRUE(token.stop_possible());
    EXPECT_FALSE(token.stop_requested());
    std::vector<rt::TaskHandle> waiters;
    for (int i = 0; i < 8; ++i)
      waiters.push_back(rt::spawn([](rt::StopToken t) -> rt::Task<void> { co_await t.wait(); }(token)));
    EXPECT_FALSE(co_await rt::timeout(20ms, waiters[0].join()));
    // From another thread, and only the first request counts.
    bool first = false;
    bool second = true;
    std::thread([&] {
      first = source.request_stop();
      second = source.request_stop();
    }).join();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_TRUE(token.stop_requested());
    EXPECT_TRUE(source.stop_requested());
    for (auto& w : waiters) EXPECT_TRUE((co_await w.join()).is_finished());
    // Once requested, a wait completes at once.
    EXPECT_TRUE(co_await rt::timeout(5s, token.wait()));
  }());
}

TEST(Stop, DefaultTokenNeverStopsAndItsWaitCanBeAborted) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    rt::StopToken never;
    EXPECT_FALSE(never.stop_possible());
    EXPECT_FALSE(never.stop_requested());
    auto h = rt::spawn([](rt::StopToken t) -> rt::Task<void> { co_await t.wait(); }(never));
    EXPECT_FALSE(co_await rt::timeout(20ms, h.join()));
    h.abort();
    EXPECT_TRUE((co_await h.join()).is_aborted());
  }());
}

// ---- until_stopped ----

TEST(UntilStopped, GivesTheValueOrNoneWhenTheStopCameFirst) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    rt::StopSource source;
    auto [tx, rx] = rt::channel<int>(4);
    CO_ASSERT_EQ(tx.try_send(1), rt::SendStatus::ok);
    EXPECT_EQ(co_await rt::until_stopped(source.token(), rx.recv()), std::optional<std::optional<int>>(1));

    // Nothing to receive: the stop ends the wait, and the receive, cancelled,
    // took nothing.
    auto stopper = rt::spawn([](rt::StopSource s) -> rt::Task<void> {
      co_await rt::sleep_for(5ms);
      s.request_stop();
    }(source));
    EXPECT_EQ(co_await rt::until_stopped(source.token(), rx.recv()), std::nullopt);
    co_await stopper.join();
    CO_ASSERT_EQ(tx.try_send(2), rt::SendStatus::ok);
    int v = 0;
    EXPECT_EQ(rx.try_recv(v), rt::RecvStatus::ok);
    EXPECT_EQ(v, 2);

    // Already stopped: the task is not even started.
    auto started = std::make_shared<bool>(false);
    auto probe = [](std::shared_ptr<bool> started) -> rt::Task<int> {
      *started = true;
      co_return 7;
    };
    EXPECT_EQ(co_await rt::until_stopped(source.token(), probe(started)), std::nullopt);
    EXPECT_FALSE(*started);

    // The void form says whether the task finished.
    rt::StopSource fresh;
    EXPECT_TRUE(co_await rt::until_stopped(fresh.token(), rt::sleep_for(1ms)));
    fresh.request_stop();
    EXPECT_FALSE(co_await rt::until_stopped(fresh.token(), rt::sleep_for(1h)));
  }());
}

TEST(UntilStopped, RethrowsTheTasksOwnFailure) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    rt::StopSource source;
    auto failing = []() -> rt::Task<int> {
      co_await rt::sleep_for(1ms);
      throw std::runtime_error("broken input");
    };
    bool threw = false;
    try {
      co_await rt::until_stopped(source.token(), failing());
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "broken input";
    }
    EXPECT_TRUE(threw);
  }());
}

TEST(UntilStopped, AbortingTheCallerEndsItWithoutTakingAnything) {
  rt::Runtime runtime(workers(2));
  auto [tx, rx] = rt::channel<int>(4);
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  rt::StopSource source;
  auto h = runtime.spawn([](rt::Receiver<int> rx, rt::StopToken stop, std::shared_ptr<std::atomic<bool>> waiting)
                             -> rt::Task<void> {
    waiting->store(true);
    co_await rt::until_stopped(stop, rx.recv());
    ADD_FAILURE() << "an aborted wait returned";
  }(std::move(rx), source.token(), waiting));
  run(runtime, [](rt::TaskHandle h, std::shared_ptr<std::atomic<bool>> waiting) -> rt::Task<void> {
    CO_ASSERT_TRUE(co_await yield_until([&waiting] { return waiting->load(); }));
    co_await rt::sleep_for(2ms);
    h.abort();
    EXPECT_TRUE((co_await h.join()).is_aborted());
  }(h, waiting));
}

// A consumer that takes items until stopped, then drains: with the stop
// racing the sends, every item sent before the close is received once, in
// order.
TEST(UntilStopped, NoItemIsLostWhenTheStopRacesTheSends) {
  rt::Runtime runtime(workers(4));
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    auto [tx, rx] = rt::channel<int>(8);
    rt::StopSource source;
    auto got = std::make_shared<std::vector<int>>();
    auto consumer = runtime.spawn([](rt::Receiver<int> rx, rt::StopToken stop,
                                     std::shared_ptr<std::vector<int>> got) -> rt::Task<void> {
      while (auto item = co_await rt::until_stopped(stop, rx.recv())) {
        if (!*item) co_return;  // closed and drained
        got->push_back(**item);
      }
      rx.close();
      int v = 0;
      while (rx.try_recv(v) == rt::RecvStatus::ok) got->push_back(v);
    }(std::move(rx), source.token(), got));
    auto sent = std::make_shared<std::atomic<int>>(0);
    auto producer = runtime.spawn([](rt::Sender<int> tx, std::shared_ptr<std::atomic<int>> sent) -> rt::Task<void> {
      for (int i = 0;; ++i) {
        if (!co_await tx.send(i)) co_return;
        sent->store(i + 1);
      }
    }(tx, sent));
    tx.reset();
    run(runtime, [](rt::StopSource source, std::shared_ptr<std::atomic<int>> sent, int round) -> rt::Task<void> {
      CO_ASSERT_TRUE(co_await yield_until([&sent, round] { return sent->load() > 20 + round * 7; }));
      source.request_stop();
    }(source, sent, round));
    EXPECT_TRUE(join_ok(runtime, consumer));
    EXPECT_TRUE(join_ok(runtime, producer));
    const int n = sent->load();
    ASSERT_EQ(got->size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ((*got)[static_cast<size_t>(i)], i);
  }
}

// ---- shielded clean-up ----

TEST(Shielded, CleanUpRunsToItsEndThoughTheTaskIsAborted) {
  rt::testing::LogCapture logs;
  rt::Runtime runtime(workers(2));
  auto [go_tx, go_rx] = rt::oneshot<int>();
  auto [flushed_tx, flushed_rx] = rt::channel<std::string>(8);
  auto in_cleanup = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto h = runtime.spawn([](rt::OneshotReceiver<int> go, rt::Sender<std::string> flushed,
                            std::shared_ptr<std::atomic<bool>> in_cleanup,
                            std::shared_ptr<std::atomic<bool>> started) -> rt::Task<void> {
    started->store(true);
    try {
      co_await rt::sleep_for(1h);  // the abort ends this
    } catch (const boost::system::system_error&) {
    }
    // Clean-up after the abort: it waits twice, and both waits complete.
    auto flush = [](rt::OneshotReceiver<int> go, rt::Sender<std::string> flushed,
                    std::shared_ptr<std::atomic<bool>> in_cleanup) -> rt::Task<int> {
      in_cleanup->store(true);
      auto v = co_await go.recv();
      co_await rt::sleep_for(1ms);
      co_await flushed.send("batch");
      co_return v.value_or(-1);
    };
    const int v = QF_CO_SHIELDED(flush(std::move(go), flushed, in_cleanup));
    co_await flushed.send("after:" + std::to_string(v));  // aborted: throws, sends nothing
    ADD_FAILURE() << "a wait after the clean-up did not throw";
  }(std::move(go_rx), flushed_tx, in_cleanup, started));
  run(runtime, [](rt::TaskHandle h, rt::OneshotSender<int> go, std::shared_ptr<std::atomic<bool>> in_cleanup,
                  std::shared_ptr<std::atomic<bool>> started) -> rt::Task<void> {
    // Aborted before it first ran, the task would never run at all.
    CO_ASSERT_TRUE(co_await yield_until([&started] { return started->load(); }));
    co_await rt::sleep_for(1ms);
    h.abort();
    CO_ASSERT_TRUE(co_await yield_until([&in_cleanup] { return in_cleanup->load(); }));
    // Aborting again, and late, changes nothing either.
    h.abort();
    EXPECT_FALSE(co_await rt::timeout(10ms, h.join()));
    go.send(5);
    EXPECT_TRUE((co_await h.join()).is_aborted());
  }(h, std::move(go_tx), in_cleanup, started));
  std::string item;
  ASSERT_EQ(flushed_rx.try_recv(item), rt::RecvStatus::ok);
  EXPECT_EQ(item, "batch");
  EXPECT_EQ(flushed_rx.try_recv(item), rt::RecvStatus::empty);
}

TEST(Shielded, AnAbortDuringTheCleanUpWaitsForIt) {
  rt::Runtime runtime(workers(2));
  auto [go_tx, go_rx] = rt::oneshot<int>();
  auto steps = std::make_shared<std::atomic<int>>(0);
  auto h = runtime.spawn([](rt::OneshotReceiver<int> go, std::shared_ptr<std::atomic<int>> steps) -> rt::Task<void> {
    auto cleanup = [](rt::OneshotReceiver<int> go, std::shared_ptr<std::atomic<int>> steps) -> rt::Task<void> {
      steps->store(1);
      co_await go.recv();
      co_await rt::sleep_for(1ms);
      steps->store(2);
    };
    co_await rt::shielded(cleanup(std::move(go), steps));
    steps->store(3);  // still runs: the abort shows at the next wait
    co_await rt::sleep_for(1ms);
    steps->store(4);
  }(std::move(go_rx), steps));
  run(runtime, [](rt::TaskHandle h, rt::OneshotSender<int> go, std::shared_ptr<std::atomic<int>> steps)
                   -> rt::Task<void> {
    CO_ASSERT_TRUE(co_await yield_until([&steps] { return steps->load() == 1; }));
    h.abort();
    EXPECT_FALSE(co_await rt::timeout(10ms, h.join()));
    go.send(1);
    EXPECT_TRUE((co_await h.join()).is_aborted());
    EXPECT_EQ(steps->load(), 3);
  }(h, std::move(go_tx), steps));
}

TEST(Shielded, GivesTheValueOrTheExceptionOfTheCleanUp) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    auto value = []() -> rt::Task<std::string> {
      co_await rt::sleep_for(1ms);
      co_return "flushed";
    };
    EXPECT_EQ(co_await rt::shielded(value()), "flushed");
    auto failing = []() -> rt::Task<void> {
      co_await rt::sleep_for(1ms);
      throw std::runtime_error("sink gone");
    };
    bool threw = false;
    try {
      QF_CO_SHIELDED(failing());
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "sink gone";
    }
    EXPECT_TRUE(threw);
    // The caller, not aborted, waits as before.
    co_await rt::sleep_for(1ms);
  }());
}

// ---- draining ----

// A component of the documented shape: one task takes batches until the stop,
// then closes its input, drains it and flushes. Nothing accepted is lost, and
// a send after the close is refused rather than dropped silently.
TEST(Drain, StopClosesTheInputAndEverythingAcceptedIsFlushed) {
  rt::Runtime runtime(workers(4));
  struct Sink {
    std::mutex mu;
    std::vector<int> items;
    int flushes = 0;
  };
  auto sink = std::make_shared<Sink>();
  auto [tx, rx] = rt::channel<int>(64);
  rt::StopSource stop;
  rt::TaskSet tasks(runtime.executor());
  tasks.spawn([](rt::Receiver<int> rx, rt::StopToken stop, std::shared_ptr<Sink> sink) -> rt::Task<void> {
    std::vector<int> batch;
    auto flush = [&batch, &sink] {
      std::lock_guard lock(sink->mu);
      sink->items.insert(sink->items.end(), batch.begin(), batch.end());
      ++sink->flushes;
      batch.clear();
    };
    while (auto n = co_await rt::until_stopped(stop, rx.recv_many(batch, 16))) {
      if (*n == 0) break;  // closed and drained
      flush();
    }
    rx.close();
    int v = 0;
    while (rx.try_recv(v) == rt::RecvStatus::ok) batch.push_back(v);
    flush();
  }(std::move(rx), stop.token(), sink));

  // Fill the buffer without letting the consumer run dry, then stop.
  run(runtime, [](rt::Sender<int> tx, rt::StopSource stop, rt::TaskSet& tasks) -> rt::Task<void> {
    for (int i = 0; i < 1000; ++i) CO_ASSERT_TRUE(co_await tx.send(i));
    stop.request_stop();
    EXPECT_TRUE(co_await rt::timeout(10s, tasks.join_all()));
    EXPECT_FALSE(co_await tx.send(1000));  // closed: refused, not lost unseen
    EXPECT_EQ(co_await tasks.stop(), 0u);   // nothing left to abort
  }(tx, stop, tasks));
  std::lock_guard lock(sink->mu);
  ASSERT_EQ(sink->items.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(sink->items[static_cast<size_t>(i)], i);
}

}  // namespace
