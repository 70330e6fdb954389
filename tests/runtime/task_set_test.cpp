#include "runtime/task_set.hpp"

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop.hpp"
#include "runtime/time.hpp"

#include "runtime_support.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace rt = qf::runtime;
using rt::testing::run;
using rt::testing::workers;
using rt::testing::yield_until;

namespace {

rt::Task<void> park_forever() { co_await rt::sleep_for(1h); }

// Counts the tasks that have started and those whose frame has unwound.
struct Census {
  std::atomic<int> started{0};
  std::atomic<int> unwound{0};
};

struct Unwind {
  Census* c;
  ~Unwind() { c->unwound.fetch_add(1); }
};

rt::Task<void> counted_park(std::shared_ptr<Census> c) {
  Unwind guard{c.get()};
  c->started.fetch_add(1);
  co_await rt::sleep_for(1h);
}

TEST(TaskSet, FinishedTasksArePrunedSoALongLivedSetDoesNotGrow) {
  rt::Runtime runtime(workers(4));
  rt::TaskSet tasks(runtime.executor());
  run(runtime, [](rt::TaskSet& tasks) -> rt::Task<void> {
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2000; ++i) {
      tasks.spawn([](std::shared_ptr<std::atomic<int>> done) -> rt::Task<void> {
        done->fetch_add(1);
        co_return;
      }(done));
    }
    CO_ASSERT_TRUE(co_await rt::timeout(10s, tasks.join_all()));
    EXPECT_EQ(done->load(), 2000);
    EXPECT_EQ(tasks.size(), 0u);
    EXPECT_TRUE(tasks.empty());
  }(tasks));
}

TEST(TaskSet, OutcomesOfItsTasksAreThoseOfTheirHandles) {
  rt::testing::LogCapture logs;
  rt::Runtime runtime(workers(2));
  rt::TaskSet tasks(runtime.executor());
  auto fine = tasks.spawn([]() -> rt::Task<void> { co_return; }());
  auto failing = tasks.spawn(
      []() -> rt::Task<qf::Result<void>> { co_return qf::Error(qf::ErrorKind::unavailable, "peer down"); }(),
      "shippers::test");
  auto parked = tasks.spawn(park_forever());
  run(runtime, [](rt::TaskSet& tasks, rt::TaskHandle fine, rt::TaskHandle failing, rt::TaskHandle parked)
                   -> rt::Task<void> {
    EXPECT_TRUE((co_await fine.join()).is_finished());
    auto f = co_await failing.join();
    CO_ASSERT_TRUE(f.is_failed());
    EXPECT_TRUE(f.error().is_retryable());
    // A joined task leaves the set just after its joiners are woken.
    CO_ASSERT_TRUE(co_await yield_until([&tasks] { return tasks.size() == 1; }));
    EXPECT_EQ(co_await tasks.abort_all(), 1u);
    EXPECT_TRUE((co_await parked.join()).is_aborted());
    // abort_all leaves the set open.
    EXPECT_FALSE(tasks.is_stopped());
    auto later = tasks.spawn([]() -> rt::Task<void> { co_return; }());
    EXPECT_TRUE((co_await later.join()).is_finished());
  }(tasks, fine, failing, parked));
  EXPECT_TRUE(logs.contains("shippers::test error task ended with an error: peer down"));
}

TEST(TaskSet, StopAbortsAndJoinsEveryTaskAndRefusesNewOnes) {
  rt::Runtime runtime(workers(4));
  auto census = std::make_shared<Census>();
  rt::TaskSet tasks(runtime.executor());
  for (int i = 0; i < 50; ++i) tasks.spawn(counted_park(census));
  run(runtime, [](rt::TaskSet& tasks, std::shared_ptr<Census> census) -> rt::Task<void> {
    CO_ASSERT_TRUE(co_await yield_until([&census] { return census->started.load() == 50; }));
    EXPECT_EQ(co_await tasks.stop(), 50u);
    // Every frame has unwound by the time stop returns.
    EXPECT_EQ(census->unwound.load(), 50);
    EXPECT_TRUE(tasks.empty());
    EXPECT_TRUE(tasks.is_stopped());
    auto ran = std::make_shared<bool>(false);
    auto refused = tasks.spawn([](std::shared_ptr<bool> ran) -> rt::Task<void> {
      *ran = true;
      co_return;
    }(ran));
    EXPECT_TRUE((co_await refused.join()).is_aborted());
    EXPECT_FALSE(*ran);
    EXPECT_EQ(co_await tasks.stop(), 0u);  // idempotent
  }(tasks, census));
}

// Tasks that, as they are aborted, spawn more tasks into the set: a stopped
// set refuses them, and an open one aborts them in turn; either way nothing
// is left running when the call returns.
TEST(TaskSet, TasksSpawningIntoTheSetWhileItStops) {
  struct Case {
    const char* name;
    bool stop;  // stop() rather than abort_all()
  };
  for (const Case c : {Case{"stop", true}, Case{"abort_all", false}}) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime(workers(4));
    auto census = std::make_shared<Census>();
    auto tasks = std::make_unique<rt::TaskSet>(runtime.executor());
    // Each parent spawns a child as it unwinds; a child spawns nothing.
    struct Parent {
      static rt::Task<void> run(rt::TaskSet* set, std::shared_ptr<Census> census) {
        census->started.fetch_add(1);
        try {
          co_await rt::sleep_for(1h);
        } catch (...) {
        }
        set->spawn(counted_park(census));
        set->spawn(counted_park(census));
      }
    };
    for (int i = 0; i < 20; ++i) tasks->spawn(Parent::run(tasks.get(), census));
    run(runtime, [](rt::TaskSet& tasks, std::shared_ptr<Census> census, bool stop) -> rt::Task<void> {
      CO_ASSERT_TRUE(co_await yield_until([&census] { return census->started.load() >= 20; }));
      if (stop) {
        co_await tasks.stop();
      } else {
        co_await tasks.abort_all();
      }
      EXPECT_TRUE(tasks.empty());
      // Children refused by a stopped set never start; those of an open set
      // are aborted, before or after they started; every one that started
      // has unwound.
      if (stop) {
        EXPECT_EQ(census->started.load(), 20);
      }
      EXPECT_EQ(census->unwound.load(), census->started.load() - 20);
    }(*tasks, census, c.stop));
    tasks.reset();
  }
}

// The destructor, called off the runtime, returns only once every task has
// ended: nothing a task does can reach a dead owner.
TEST(TaskSet, DestructorOffTheRuntimeWaitsForEveryTask) {
  rt::Runtime runtime(workers(2));
  auto census = std::make_shared<Census>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  {
    rt::TaskSet tasks(runtime.executor());
    for (int i = 0; i < 10; ++i) tasks.spawn(counted_park(census));
    // This one does shielded clean-up after its abort, which takes a while.
    tasks.spawn([](std::shared_ptr<Census> census, std::shared_ptr<std::atomic<bool>> release) -> rt::Task<void> {
      census->started.fetch_add(1);
      try {
        co_await rt::sleep_for(1h);
      } catch (...) {
      }
      auto slow = [](std::shared_ptr<Census> census) -> rt::Task<void> {
        for (int i = 0; i < 5; ++i) co_await rt::sleep_for(1ms);
        census->unwound.fetch_add(1);
      };
      QF_CO_SHIELDED(slow(census));
      release->store(true);
    }(census, release));
    runtime.block_on([](std::shared_ptr<Census> census) -> rt::Task<void> {
      co_await yield_until([&census] { return census->started.load() == 11; });
    }(census));
  }
  EXPECT_EQ(census->unwound.load(), 11);
  EXPECT_TRUE(release->load());
}

// On a worker (here the only one), blocking would stall the very thread
// that must run the aborted tasks; the destructor keeps that thread working.
TEST(TaskSet, DestructorOnTheOnlyWorkerDoesNotDeadlock) {
  rt::Runtime runtime(workers(1));
  auto census = std::make_shared<Census>();
  run(runtime, [](std::shared_ptr<Census> census) -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    {
      rt::TaskSet tasks(ex);
      for (int i = 0; i < 10; ++i) tasks.spawn(counted_park(census));
      CO_ASSERT_TRUE(co_await yield_until([&census] { return census->started.load() == 10; }));
    }
    EXPECT_EQ(census->unwound.load(), 10);
  }(census));
}

// A task of the set that destroys its own set is not waited for (it is the
// caller); the others are.
TEST(TaskSet, DestroyedByOneOfItsOwnTasks) {
  rt::Runtime runtime(workers(2));
  auto census = std::make_shared<Census>();
  struct Owner {
    std::unique_ptr<rt::TaskSet> tasks;
  };
  auto owner = std::make_shared<Owner>();
  owner->tasks = std::make_unique<rt::TaskSet>(runtime.executor());
  for (int i = 0; i < 5; ++i) owner->tasks->spawn(counted_park(census));
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto killer = owner->tasks->spawn([](std::shared_ptr<Owner> owner, std::shared_ptr<Census> census,
                                       std::shared_ptr<std::atomic<bool>> gone) -> rt::Task<void> {
    co_await yield_until([&census] { return census->started.load() == 5; });
    owner->tasks.reset();
    gone->store(census->unwound.load() == 5);
    co_await rt::sleep_for(1ms);  // aborted by the destructor: throws
    gone->store(false);
  }(owner, census, gone));
  run(runtime, [](rt::TaskHandle killer) -> rt::Task<void> {
    EXPECT_TRUE((co_await killer.join()).is_aborted());
  }(killer));
  EXPECT_TRUE(gone->load());
}

TEST(TaskSet, DestructorAfterTheRuntimeStoppedReturns) {
  auto census = std::make_shared<Census>();
  rt::Runtime runtime(workers(2));
  rt::TaskSet tasks(runtime.executor());
  for (int i = 0; i < 3; ++i) tasks.spawn(counted_park(census));
  runtime.block_on([](std::shared_ptr<Census> census) -> rt::Task<void> {
    co_await yield_until([&census] { return census->started.load() == 3; });
  }(census));
  runtime.shutdown();
  // Nothing runs the tasks any more; the destructor must not wait for them.
}

TEST(TaskSet, DefaultSetSpawnsOnTheCurrentRuntime) {
  rt::Runtime runtime(workers(2));
  rt::TaskSet tasks;
  auto h = tasks.spawn([]() -> rt::Task<void> { co_return; }());
  run(runtime, [](rt::TaskHandle h) -> rt::Task<void> { EXPECT_TRUE((co_await h.join()).is_finished()); }(h));
}

}  // namespace
