#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

#include "runtime_support.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace rt = qf::runtime;
using rt::testing::run;
using rt::testing::workers;

namespace {

rt::Task<void> park_forever() { co_await rt::sleep_for(1h); }

// ---- Runtime ----

TEST(Runtime, BlockOnReturnsValue) {
  rt::Runtime runtime({2, 2});
  auto f = []() -> rt::Task<int> {
    co_await rt::sleep_for(1ms);
    co_return 42;
  };
  EXPECT_EQ(runtime.block_on(f()), 42);
}

TEST(Runtime, BlockOnRethrowsTheTasksException) {
  rt::Runtime runtime(workers(2));
  auto f = []() -> rt::Task<int> {
    co_await rt::sleep_for(1ms);
    throw std::runtime_error("bad input");
  };
  EXPECT_THROW(
      {
        try {
          runtime.block_on(f());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "bad input");
          throw;
        }
      },
      std::runtime_error);
}

TEST(Runtime, BlockOnRefusesWhereItCouldOnlyHang) {
  rt::Runtime runtime(workers(2));
  // On one of the runtime's own workers.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  runtime.block_on([](rt::Runtime* runtime, std::shared_ptr<std::atomic<bool>> refused) -> rt::Task<void> {
    try {
      runtime->block_on([]() -> rt::Task<void> { co_return; }());
    } catch (const std::logic_error&) {
      refused->store(true);
    }
    co_return;
  }(&runtime, refused));
  EXPECT_TRUE(refused->load());
  // After shutdown, when no worker is left to run it.
  runtime.shutdown();
  runtime.shutdown();  // idempotent
  EXPECT_THROW(runtime.block_on([]() -> rt::Task<void> { co_return; }()), std::logic_error);
}

TEST(Runtime, CurrentIsTheLatestLiveRuntimeWhateverTheOrderOfDestruction) {
  EXPECT_EQ(rt::Runtime::current(), nullptr);
  auto a = std::make_unique<rt::Runtime>(workers(1));
  EXPECT_EQ(rt::Runtime::current(), a.get());
  auto b = std::make_unique<rt::Runtime>(workers(1));
  EXPECT_EQ(rt::Runtime::current(), b.get());
  a.reset();  // not in reverse order of construction
  EXPECT_EQ(rt::Runtime::current(), b.get());
  b.reset();
  EXPECT_EQ(rt::Runtime::current(), nullptr);
  EXPECT_THROW(rt::spawn(park_forever()), std::logic_error);
}

TEST(Runtime, FreeSpawnUsesTheCurrentRuntime) {
  rt::Runtime runtime(workers(2));
  auto h = rt::spawn([]() -> rt::Task<void> { co_return; }());
  run(runtime, h.join());
  EXPECT_TRUE(h.is_finished());
}

TEST(Runtime, WorkerSurvivesAThrowingHandler) {
  rt::testing::LogCapture logs;
  rt::Runtime runtime(workers(1));  // the only worker must live on
  boost::asio::post(runtime.context(), [] { throw std::runtime_error("handler failed"); });
  EXPECT_EQ(runtime.block_on([]() -> rt::Task<int> { co_return 7; }()), 7);
  EXPECT_TRUE(logs.contains("worker caught an exception: handler failed"));
}

TEST(Runtime, SpawnsOnTheBlockingPool) {
  rt::Runtime runtime(workers(2));
  auto [tx, rx] = rt::channel<int>(1);
  auto h = rt::spawn(runtime.blocking_pool().get_executor(), [](rt::Sender<int> tx) -> rt::Task<void> {
    co_await rt::sleep_for(1ms);
    co_await tx.send(5);
    co_await tx.send(6);  // waits for room, on the pool's context
  }(std::move(tx)));
  run(runtime, [](rt::Receiver<int>& rx, rt::TaskHandle h) -> rt::Task<void> {
    EXPECT_EQ(co_await rx.recv(), 5);
    EXPECT_EQ(co_await rx.recv(), 6);
    co_await h.join();
    EXPECT_FALSE(h.was_aborted());
  }(rx, h));
}

TEST(Runtime, TaskSpawnedFromATaskGetsItsOwnStrand) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = rt::spawn(ex, [](std::shared_ptr<std::atomic<bool>> flag) -> rt::Task<void> {
      flag->store(true);
      co_return;
    }(flag));
    // Hold this strand without yielding: a child nested in it could not run.
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!flag->load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_TRUE(flag->load());
    co_await child.join();
  }());
}

// ---- TaskHandle ----

TEST(Runtime, AbortEndsTaskWaitingOnFullChannel) {
  rt::Runtime runtime({2, 2});
  auto [tx, rx] = rt::channel<int>(1);
  ASSERT_EQ(tx.try_send(1), rt::SendStatus::ok);
  std::atomic<bool> reached{false};
  std::atomic<bool> passed{false};
  auto handle = runtime.spawn([](rt::Sender<int> tx, std::atomic<bool>* reached, std::atomic<bool>* passed) -> rt::Task<void> {
    reached->store(true);
    co_await tx.send(2);  // blocks: channel full
    passed->store(true);
  }(tx, &reached, &passed));
  runtime.block_on([](rt::TaskHandle h, std::atomic<bool>* reached) -> rt::Task<void> {
    co_await rt::testing::yield_until([reached] { return reached->load(); });
    h.abort();
    co_await h.join();
  }(handle, &reached));
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(handle.was_aborted());
  EXPECT_FALSE(passed.load());
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), rt::RecvStatus::ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(rx.try_recv(v), rt::RecvStatus::empty);
}

TEST(TaskHandle, NormalEndIsNotAnAbort) {
  rt::Runtime runtime(workers(4));
  auto h = runtime.spawn([]() -> rt::Task<void> { co_await rt::sleep_for(1ms); }());
  run(runtime, [](rt::TaskHandle h) -> rt::Task<void> {
    co_await h.join();
    EXPECT_TRUE(h.is_finished());
    EXPECT_FALSE(h.was_aborted());
    // Joining a finished task returns at once, as often as asked.
    EXPECT_TRUE(co_await rt::timeout(5s, h.join()));
    EXPECT_TRUE(co_await rt::timeout(5s, h.join()));
    // Aborting a finished task changes nothing.
    h.abort();
    h.abort();
    co_await rt::sleep_for(1ms);
    EXPECT_FALSE(h.was_aborted());
  }(h));
}

TEST(TaskHandle, AbortIsIdempotentFromManyThreads) {
  rt::Runtime runtime(workers(4));
  auto h = runtime.spawn(park_forever());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([h] {
      for (int j = 0; j < 100; ++j) h.abort();
    });
  for (auto& t : threads) t.join();
  run(runtime, h.join());
  EXPECT_TRUE(h.is_finished());
  EXPECT_TRUE(h.was_aborted());
}

TEST(TaskHandle, AbortBeforeTheTaskFirstRuns) {
  rt::Runtime runtime(workers(4));
  for (int i = 0; i < 50; ++i) {
    auto h = runtime.spawn(park_forever());
    h.abort();
    run(runtime, h.join());
    EXPECT_TRUE(h.was_aborted());
  }
}

TEST(TaskHandle, EveryLaterWaitOfAnAbortedTaskThrows) {
  rt::Runtime runtime(workers(4));
  auto caught = std::make_shared<std::atomic<int>>(0);
  auto reached = std::make_shared<std::atomic<bool>>(false);
  auto h = runtime.spawn([](auto caught, auto reached) -> rt::Task<void> {
    reached->store(true);
    try {
      co_await rt::sleep_for(1h);
    } catch (const boost::system::system_error&) {
      caught->fetch_add(1);
    }
    try {
      co_await rt::sleep_for(1ms);
    } catch (const boost::system::system_error&) {
      caught->fetch_add(1);
    }
    // Ends normally after swallowing both: still ended by the abort.
  }(caught, reached));
  run(runtime, [](rt::TaskHandle h, std::shared_ptr<std::atomic<bool>> reached) -> rt::Task<void> {
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([&] { return reached->load(); }));
    h.abort();
    co_await h.join();
  }(h, reached));
  EXPECT_EQ(caught->load(), 2);
  EXPECT_TRUE(h.was_aborted());
}

TEST(TaskHandle, ExceptionIsLoggedAndTheWorkerGoesOn) {
  rt::testing::LogCapture logs;
  rt::Runtime runtime(workers(1));
  auto h = runtime.spawn([]() -> rt::Task<void> {
    co_await rt::sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  run(runtime, h.join());
  EXPECT_TRUE(h.is_finished());
  EXPECT_FALSE(h.was_aborted());
  EXPECT_TRUE(logs.contains("task ended with an exception: boom"));
  EXPECT_EQ(runtime.block_on([]() -> rt::Task<int> { co_return 1; }()), 1);
}

TEST(TaskHandle, OperationAbortedWithoutAnAbortIsAnError) {
  // A wait cancelled by someone else (a closed socket, a cancelled timer)
  // ends the task with an error; the task was not aborted.
  rt::testing::LogCapture logs;
  rt::Runtime runtime(workers(2));
  auto h = runtime.spawn([]() -> rt::Task<void> {
    co_await rt::sleep_for(1ms);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }());
  run(runtime, h.join());
  EXPECT_FALSE(h.was_aborted());
  EXPECT_TRUE(logs.contains("task ended with an error"));
}

TEST(TaskHandle, AbortedTaskIsNotLoggedAsAnError) {
  rt::testing::LogCapture logs;
  rt::Runtime runtime(workers(2));
  auto h = runtime.spawn(park_forever());
  h.abort();
  run(runtime, h.join());
  EXPECT_TRUE(h.was_aborted());
  EXPECT_FALSE(logs.contains("task ended with"));
}

TEST(TaskHandle, JoinTaskDoesNotDependOnTheHandle) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::oneshot<int>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto h = rt::spawn([](rt::OneshotReceiver<int> rx, std::shared_ptr<std::atomic<bool>> done) -> rt::Task<void> {
      co_await rx.recv();
      done->store(true);
    }(std::move(rx), done));
    auto joining = h.join();
    h = rt::TaskHandle();  // the handle goes; the join task must not care
    tx.send(1);
    co_await std::move(joining);
    EXPECT_TRUE(done->load());
  }());
}

TEST(TaskHandle, ManyJoinersAllWake) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::oneshot<int>();
    auto target = rt::spawn([](rt::OneshotReceiver<int> rx) -> rt::Task<void> { co_await rx.recv(); }(std::move(rx)));
    std::vector<rt::TaskHandle> joiners;
    for (int i = 0; i < 16; ++i) joiners.push_back(rt::spawn(target.join()));
    EXPECT_FALSE(co_await rt::timeout(20ms, joiners[0].join()));
    tx.send(1);
    for (auto& j : joiners) co_await j.join();
    for (auto& j : joiners) EXPECT_FALSE(j.was_aborted());
  }());
}

TEST(TaskHandle, AbortedJoinerLeavesTheTaskAlone) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::oneshot<int>();
    auto target = rt::spawn([](rt::OneshotReceiver<int> rx) -> rt::Task<void> { co_await rx.recv(); }(std::move(rx)));
    auto joiner = rt::spawn(target.join());
    EXPECT_FALSE(co_await rt::timeout(20ms, joiner.join()));
    joiner.abort();
    co_await joiner.join();
    EXPECT_TRUE(joiner.was_aborted());
    EXPECT_FALSE(target.is_finished());
    tx.send(1);
    co_await target.join();
    EXPECT_FALSE(target.was_aborted());
  }());
}

TEST(TaskHandle, EmptyHandleIsInert) {
  rt::TaskHandle h;
  EXPECT_FALSE(h.valid());
  EXPECT_TRUE(h.is_finished());
  EXPECT_FALSE(h.was_aborted());
  h.abort();
  rt::Runtime runtime(workers(1));
  run(runtime, h.join());
}

TEST(TaskHandle, HandleOutlivingItsRuntimeIsSafe) {
  rt::TaskHandle h;
  {
    rt::Runtime runtime(workers(2));
    h = runtime.spawn(park_forever());
    EXPECT_FALSE(h.is_finished());
  }
  // The task's frame went with the runtime; the handle must not reach into it.
  h.abort();
  EXPECT_TRUE(h.is_finished());
  EXPECT_FALSE(h.was_aborted());
}

}  // namespace
