/*
 * Checks how a runtime starts, blocks and shuts down, and what a task's handle reports when the
 * task ends normally, fails or is aborted. A typical test starts a Runtime, spawns a small
 * coroutine and reads its outcome, either from the test thread through the bounded join helper or
 * with co_await h.join() inside another coroutine. Flags, channels and oneshots hold a task at a
 * known point before it is aborted or released. Tests that check log lines install their
 * LogCapture before the work that logs. The current runtime and the thread's CPU mask outlast a
 * single test body, so each test has to leave them as it found them.
 */
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

#include "runtime_support.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <functional>
#include <string>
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

// Within the time a test takes, only an abort or the end of the runtime gets a task out of this
// wait.
rt::Task<void> park_forever() { co_await rt::sleep_for(1h); }

// Joins from outside the runtime, bounded; an unfinished join fails the test.
rt::TaskOutcome join(rt::Runtime& runtime, const rt::TaskHandle& h) {
  // Must be called from a thread that is not one of the runtime's workers, since block_on throws
  // std::logic_error there. The timeout yields an empty result when the bound passes first.
  auto got = runtime.block_on(rt::timeout(rt::testing::kBound, h.join()));
  if (!got) {
    ADD_FAILURE() << "the task did not end in time";
    // Only a filler so that the caller can go on. A test that expects an abort would accept it, so
    // it is the failure recorded above that makes the test fail.
    return rt::TaskOutcome::aborted();
  }
  return *got;
}

// A joiner as a task of its own.
rt::Task<void> join_quietly(rt::TaskHandle h) { co_await h.join(); }

// ---- Runtime ----

TEST(Runtime, BlockOnReturnsValue) {
  rt::Runtime runtime({2, 2});
  auto f = []() -> rt::Task<int> {
    // The sleep suspends the task, so the value has to arrive after a resume and not from the
    // first run.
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
          // Rethrown so that EXPECT_THROW still sees it. The inner catch is there to check the
          // message, which the macro alone cannot do.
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
    // The refusal is caught inside the task and carried out by the flag. If it escaped, the outer
    // block_on would rethrow it into the test.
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
  // Holds only if no runtime is alive when the test starts, so other tests in the same process
  // must have destroyed theirs.
  EXPECT_EQ(rt::Runtime::current(), nullptr);
  auto a = std::make_unique<rt::Runtime>(workers(1));
  EXPECT_EQ(rt::Runtime::current(), a.get());
  auto b = std::make_unique<rt::Runtime>(workers(1));
  EXPECT_EQ(rt::Runtime::current(), b.get());
  // Removes the older of the two, which must leave b current. A plain "restore the previous one"
  // scheme would go wrong here, because a is already dead when b is destroyed.
  a.reset();  // not in reverse order of construction
  EXPECT_EQ(rt::Runtime::current(), b.get());
  b.reset();
  EXPECT_EQ(rt::Runtime::current(), nullptr);
  // With no live runtime the free spawn throws; it does not return an empty handle.
  EXPECT_THROW(rt::spawn(park_forever()), std::logic_error);
}

TEST(Runtime, FreeSpawnUsesTheCurrentRuntime) {
  rt::Runtime runtime(workers(2));
  auto h = rt::spawn([]() -> rt::Task<void> { co_return; }());
  EXPECT_TRUE(join(runtime, h).is_finished());
  EXPECT_TRUE(h.is_finished());
}

// A pinned agent (taskset, a cpuset) starts one worker per core it may run
// on, not one per core of the machine.
TEST(Runtime, DefaultWorkersFollowTheCpuAffinity) {
  cpu_set_t all;
  CPU_ZERO(&all);
  // Pid 0 means the calling thread. The mask is saved first because it is both the expected core
  // count and what gets restored at the end.
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(rt::Runtime::available_cores(), static_cast<unsigned>(CPU_COUNT(&all)));

  // Core 0 may be outside the allowed set, and pinning to a forbidden core fails. With cores 2 and
  // 3 allowed, the loop stops at 2. It ends because a running thread has at least one allowed
  // core.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // From here until the mask is restored, nothing may return early, or later tests on this thread
  // would run pinned to one core. The results are therefore only stored here and compared
  // afterwards.
  const unsigned pinned = rt::Runtime::available_cores();
  unsigned pinned_workers = 0;
  {
    rt::Runtime runtime;
    pinned_workers = runtime.worker_threads();
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(pinned_workers, 1u);
}

TEST(Runtime, WorkerSurvivesAThrowingHandler) {
  rt::testing::LogCapture logs;
  rt::Runtime runtime(workers(1));  // the only worker must live on
  // Queued ahead of the block_on task below. With a single worker, the 7 can only come back if
  // that worker outlived the exception.
  boost::asio::post(runtime.context(), [] { throw std::runtime_error("handler failed"); });
  EXPECT_EQ(runtime.block_on([]() -> rt::Task<int> { co_return 7; }()), 7);
  EXPECT_TRUE(logs.contains("worker caught an exception: handler failed"));
}

TEST(Runtime, SpawnsOnTheBlockingPool) {
  rt::Runtime runtime(workers(2));
  auto [tx, rx] = rt::channel<int>(1);
  // The coroutine lambda takes its state as parameters, which are copied or moved into the
  // coroutine frame. Captures would stay in the closure, a temporary destroyed at the end of this
  // statement while the task may still be running.
  auto h = rt::spawn(runtime.blocking_pool().get_executor(), [](rt::Sender<int> tx) -> rt::Task<void> {
    co_await rt::sleep_for(1ms);
    co_await tx.send(5);
    co_await tx.send(6);  // waits for room, on the pool's context
  }(std::move(tx)));
  run(runtime, [](rt::Receiver<int>& rx, rt::TaskHandle h) -> rt::Task<void> {
    EXPECT_EQ(co_await rx.recv(), 5);
    EXPECT_EQ(co_await rx.recv(), 6);
    EXPECT_TRUE((co_await h.join()).is_finished());
  }(rx, h));
}

TEST(Runtime, TaskSpawnedFromATaskGetsItsOwnStrand) {
  // Needs more than one worker, because the parent keeps one busy in the loop below while the
  // child runs on another.
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto ex = co_await boost::asio::this_coro::executor;
    // The parent passes its own executor. If the child ran directly on it, it would queue behind
    // the spinning parent, and the flag would still be false when the five seconds are up.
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
  // Takes the only slot, so the task's send of 2 has to wait.
  ASSERT_EQ(tx.try_send(1), rt::SendStatus::ok);
  // The task gets raw pointers to these two locals, which are destroyed before the runtime. The
  // join below is what guarantees that the task has ended by then.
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
    EXPECT_TRUE((co_await h.join()).is_aborted());
  }(handle, &reached));
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(handle.was_aborted());
  EXPECT_FALSE(passed.load());
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), rt::RecvStatus::ok);
  EXPECT_EQ(v, 1);
  // The aborted send left nothing behind: the channel gives up the 1 that was there before and is
  // then empty.
  EXPECT_EQ(rx.try_recv(v), rt::RecvStatus::empty);
}

TEST(TaskHandle, NormalEndIsNotAnAbort) {
  rt::Runtime runtime(workers(4));
  auto h = runtime.spawn([]() -> rt::Task<void> { co_await rt::sleep_for(1ms); }());
  run(runtime, [](rt::TaskHandle h) -> rt::Task<void> {
    EXPECT_EQ(co_await h.join(), rt::TaskOutcome::finished());
    EXPECT_TRUE(h.is_finished());
    EXPECT_FALSE(h.was_aborted());
    EXPECT_EQ(h.outcome(), rt::TaskOutcome::finished());
    // Joining a finished task returns at once, as often as asked.
    EXPECT_EQ(co_await rt::timeout(5s, h.join()), rt::TaskOutcome::finished());
    EXPECT_EQ(co_await rt::timeout(5s, h.join()), rt::TaskOutcome::finished());
    // Aborting a finished task changes nothing.
    h.abort();
    h.abort();
    // Gives an abort that was wrongly passed on time to take effect before the flag is read.
    co_await rt::sleep_for(1ms);
    EXPECT_FALSE(h.was_aborted());
  }(h));
}

TEST(TaskHandle, AbortIsIdempotentFromManyThreads) {
  rt::Runtime runtime(workers(4));
  auto h = runtime.spawn(park_forever());
  std::vector<std::thread> threads;
  // Each thread copies the handle, so 400 aborts reach one task through separate handles. Some may
  // arrive after it has ended, and the outcome must still be a single abort.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([h] {
      for (int j = 0; j < 100; ++j) h.abort();
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(join(runtime, h).is_aborted());
  EXPECT_TRUE(h.is_finished());
  EXPECT_TRUE(h.was_aborted());
}

TEST(TaskHandle, AbortBeforeTheTaskFirstRuns) {
  rt::Runtime runtime(workers(4));
  // The abort races with the workers, so it may land before or after the task starts. Repeating
  // makes it likelier that both happen, and the outcome must be the same.
  for (int i = 0; i < 50; ++i) {
    auto h = runtime.spawn(park_forever());
    h.abort();
    EXPECT_TRUE(join(runtime, h).is_aborted());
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
      // Swallowing the first abort does not clear it: this new wait throws as well instead of
      // sleeping. The count of 2 checked below depends on that.
      co_await rt::sleep_for(1ms);
    } catch (const boost::system::system_error&) {
      caught->fetch_add(1);
    }
    // Ends normally after swallowing both: still ended by the abort.
  }(caught, reached));
  run(runtime, [](rt::TaskHandle h, std::shared_ptr<std::atomic<bool>> reached) -> rt::Task<void> {
    // An abort before the first run would keep the body from running at all, and caught would stay
    // at 0.
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([&] { return reached->load(); }));
    h.abort();
    EXPECT_TRUE((co_await h.join()).is_aborted());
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
  auto outcome = join(runtime, h);
  ASSERT_TRUE(outcome.is_failed());
  EXPECT_EQ(outcome.error().message(), "boom");
  EXPECT_TRUE(h.is_finished());
  EXPECT_FALSE(h.was_aborted());
  EXPECT_TRUE(logs.contains("task ended with an exception: boom"));
  // The only worker still has to run this, which shows that the exception did not end it.
  EXPECT_EQ(runtime.block_on([]() -> rt::Task<int> { co_return 1; }()), 1);
}

TEST(TaskHandle, OperationAbortedWithoutAnAbortIsAnError) {
  // A wait cancelled by someone else (a closed socket, a cancelled timer)
  // ends the task with an error; the task was not aborted.
  rt::testing::LogCapture logs;
  rt::Runtime runtime(workers(2));
  auto h = runtime.spawn([]() -> rt::Task<void> {
    co_await rt::sleep_for(1ms);
    // This is the error code of a cancelled wait, but nobody called abort on the handle. The
    // outcome must follow the abort request, not the code, so this counts as a failure and is
    // logged.
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }());
  EXPECT_TRUE(join(runtime, h).is_failed());
  EXPECT_FALSE(h.was_aborted());
  EXPECT_TRUE(logs.contains("task ended with an error"));
}

TEST(TaskOutcome, FailureCarriesTheErrorAndItsKindAndIsLoggedOnceUnderTheTarget) {
  struct Case {
    const char* name;
    std::function<rt::Task<void>()> body;
    qf::ErrorKind kind;
    // Left empty, the comparison is skipped.
    std::string full;      // the outcome's error, every line
    std::string log_line;  // what the target logged
  };
  const std::vector<Case> cases = {
      {"an exception",
       []() -> rt::Task<void> {
         co_await rt::sleep_for(1ms);
         throw std::runtime_error("disk on fire");
       },
       qf::ErrorKind::internal, "disk on fire", "task ended with an exception: disk on fire"},
      {"a typed error thrown",
       []() -> rt::Task<void> {
         co_await rt::sleep_for(1ms);
         // The context goes in front of the message, giving "Failed to ship: peer down", and the
         // kind stays unavailable.
         throw qf::ErrorException(qf::Error(qf::ErrorKind::unavailable, "peer down").context("Failed to ship"));
       },
       qf::ErrorKind::unavailable, "Failed to ship: peer down", "task ended with an error: Failed to ship: peer down"},
      {"an error code",
       []() -> rt::Task<void> {
         co_await rt::sleep_for(1ms);
         // The exception's text continues after "connect" with the system's own wording. So the
         // full text is not compared, and the log line is only searched for the part that is
         // fixed.
         throw boost::system::system_error(boost::asio::error::timed_out, "connect");
       },
       qf::ErrorKind::timed_out, "", "task ended with an error: connect"},
      {"something that is not an exception",
       []() -> rt::Task<void> {
         co_await rt::sleep_for(1ms);
         throw 42;
       },
       qf::ErrorKind::internal, "unknown exception", "task ended with an unknown exception"},
  };
  rt::Runtime runtime(workers(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture per case, in place before the spawn, so the count below covers this task's lines
    // only.
    rt::testing::LogCapture logs;
    auto h = runtime.spawn(c.body(), "collectors::test::worker");
    auto outcome = join(runtime, h);
    ASSERT_TRUE(outcome.is_failed());
    EXPECT_EQ(outcome.error().kind(), c.kind);
    if (!c.full.empty()) {
      EXPECT_EQ(outcome.error().full(), c.full);
    }
    // Joining again gives the same outcome and logs nothing more.
    EXPECT_EQ(join(runtime, h), outcome);
    EXPECT_EQ(h.outcome(), outcome);
    size_t logged = 0;
    for (const auto& l : logs.lines()) {
      if (l.find("task ended") == std::string::npos) continue;
      ++logged;
      // Finding the text at position 0 makes this a "starts with" test: target first, then level.
      EXPECT_EQ(l.rfind("collectors::test::worker error ", 0), 0u) << l;
      EXPECT_NE(l.find(c.log_line), std::string::npos) << l;
    }
    // Counted after two joins, so the line comes from the task's end and not from each joiner.
    EXPECT_EQ(logged, 1u);
  }
}

TEST(TaskOutcome, TaskReturningAResultFailsWithItsError) {
  rt::testing::LogCapture logs;
  rt::Runtime runtime(workers(2));
  auto failing = runtime.spawn([]() -> rt::Task<qf::Result<void>> {
    co_await rt::sleep_for(1ms);
    // The error is returned, not thrown, and still has to give a failed outcome.
    co_return qf::Error(qf::ErrorKind::invalid_input, "bad record").context("Failed to parse");
  }());
  auto fine = rt::spawn([]() -> rt::Task<qf::Result<void>> { co_return qf::ok(); }(), "shippers::test");
  auto outcome = join(runtime, failing);
  ASSERT_TRUE(outcome.is_failed());
  EXPECT_EQ(outcome.error(), qf::Error(qf::ErrorKind::invalid_input, "bad record").context("Failed to parse"));
  EXPECT_TRUE(join(runtime, fine).is_finished());
  // This task was spawned without a target, so its line appears under runtime::task.
  EXPECT_TRUE(logs.contains("runtime::task error task ended with an error: Failed to parse: bad record"));
}

TEST(TaskHandle, TaskNeverRunsInsideSpawn) {
  // Its owner may hold a lock while it spawns; the task must not run there.
  rt::Runtime runtime(workers(1));
  run(runtime, []() -> rt::Task<void> {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto h = rt::spawn([](std::shared_ptr<std::atomic<bool>> ran) -> rt::Task<void> {
      ran->store(true);
      co_return;
    }(ran));
    // Certain only with one worker: this coroutine occupies it until the join below suspends and
    // lets the child run.
    EXPECT_FALSE(ran->load());
    EXPECT_TRUE((co_await h.join()).is_finished());
    EXPECT_TRUE(ran->load());
  }());
}

TEST(TaskHandle, AbortedBeforeItStartsNeverRuns) {
  // One worker, busy with the test: nothing else runs until it waits.
  rt::Runtime runtime(workers(1));
  run(runtime, []() -> rt::Task<void> {
    for (int i = 0; i < 20; ++i) {
      auto ran = std::make_shared<std::atomic<bool>>(false);
      auto h = rt::spawn([](std::shared_ptr<std::atomic<bool>> ran) -> rt::Task<void> {
        ran->store(true);
        co_return;
      }(ran));
      h.abort();
      EXPECT_TRUE((co_await h.join()).is_aborted());
      EXPECT_FALSE(ran->load());
    }
  }());
}

TEST(TaskHandle, AbortedTaskIsNotLoggedAsAnError) {
  rt::testing::LogCapture logs;
  rt::Runtime runtime(workers(2));
  auto h = runtime.spawn(park_forever());
  h.abort();
  EXPECT_TRUE(join(runtime, h).is_aborted());
  // The exception and error messages both contain this text, so neither may have been logged.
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
    // Created but not yet awaited, so it has to hold by itself whatever it needs of the task once
    // the handle is replaced.
    auto joining = h.join();
    h = rt::TaskHandle();  // the handle goes; the join task must not care
    tx.send(1);
    EXPECT_TRUE((co_await std::move(joining)).is_finished());
    EXPECT_TRUE(done->load());
  }());
}

TEST(TaskHandle, ManyJoinersAllWake) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::oneshot<int>();
    auto target = rt::spawn([](rt::OneshotReceiver<int> rx) -> rt::Task<void> { co_await rx.recv(); }(std::move(rx)));
    std::vector<rt::TaskHandle> joiners;
    for (int i = 0; i < 16; ++i) joiners.push_back(rt::spawn(join_quietly(target)));
    // Running out of time shows that the joiner is really waiting, and gives the others a chance
    // to start waiting too. Giving up on this join does not abort the joiner, which must still
    // finish below.
    EXPECT_FALSE(co_await rt::timeout(20ms, joiners[0].join()));
    tx.send(1);
    for (auto& j : joiners) EXPECT_TRUE((co_await j.join()).is_finished());
  }());
}

TEST(TaskHandle, AbortedJoinerLeavesTheTaskAlone) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::oneshot<int>();
    auto target = rt::spawn([](rt::OneshotReceiver<int> rx) -> rt::Task<void> { co_await rx.recv(); }(std::move(rx)));
    auto joiner = rt::spawn(join_quietly(target));
    EXPECT_FALSE(co_await rt::timeout(20ms, joiner.join()));
    // Cancels only the joiner's own wait. The target still waits on the oneshot, so it has no
    // outcome until the send below.
    joiner.abort();
    EXPECT_TRUE((co_await joiner.join()).is_aborted());
    EXPECT_FALSE(target.is_finished());
    EXPECT_EQ(target.outcome(), std::nullopt);
    tx.send(1);
    EXPECT_TRUE((co_await target.join()).is_finished());
  }());
}

TEST(TaskHandle, EmptyHandleIsInert) {
  rt::TaskHandle h;
  EXPECT_FALSE(h.valid());
  EXPECT_TRUE(h.is_finished());
  EXPECT_FALSE(h.was_aborted());
  // An empty handle counts as finished normally, so code can join or abort it without checking
  // valid() first.
  EXPECT_EQ(h.outcome(), rt::TaskOutcome::finished());
  h.abort();
  rt::Runtime runtime(workers(1));
  EXPECT_TRUE(join(runtime, h).is_finished());
}

TEST(TaskHandle, HandleOutlivingItsRuntimeIsSafe) {
  rt::TaskHandle h;
  {
    rt::Runtime runtime(workers(2));
    h = runtime.spawn(park_forever());
    // The task is still asleep when the runtime is destroyed at the end of this block, so its end
    // has to be recorded by the teardown.
    EXPECT_FALSE(h.is_finished());
  }
  // The task's frame went with the runtime; the handle must not reach into
  // it. The task never ended by itself: it counts as aborted.
  h.abort();
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(h.outcome(), rt::TaskOutcome::aborted());
}

}  // namespace
