#include "runtime/manual_clock.hpp"

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"

#include "runtime_support.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace rt = qf::runtime;
using rt::Clock;
using rt::ManualClock;
using rt::testing::run;
using rt::testing::workers;

namespace {

using ClockPtr = std::shared_ptr<ManualClock>;

// Who woke, and what the clock read when it did; written from any worker.
struct Wakes {
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> seen;

  void add(std::string who, Clock::time_point at) {
    std::lock_guard lock(mu);
    seen.emplace_back(std::move(who), at);
  }
  std::vector<std::pair<std::string, Clock::time_point>> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// Sleeps until each of `offsets` after the clock's start in turn and notes
// every wake-up.
rt::Task<void> sleeper(ClockPtr clock, std::shared_ptr<Wakes> wakes, std::string name,
                       std::vector<Clock::duration> offsets) {
  for (auto d : offsets) {
    co_await clock->sleep_until(ManualClock::kSteadyStart + d);
    wakes->add(name, clock->now());
  }
}

rt::Task<int> value_after(ClockPtr clock, Clock::duration d, int v) {
  co_await rt::sleep_for(*clock, d);
  co_return v;
}

TEST(ManualClock, ReadingsMoveOnlyWhenAdvanced) {
  rt::Runtime runtime(workers(2));
  auto clock = std::make_shared<ManualClock>();
  EXPECT_EQ(clock->now(), ManualClock::kSteadyStart);
  EXPECT_EQ(clock->system_now(), ManualClock::kSystemStart);
  run(runtime, [](ClockPtr clock) -> rt::Task<void> {
    co_await clock->advance(1500ms);
    EXPECT_EQ(clock->now(), ManualClock::kSteadyStart + 1500ms);
    EXPECT_EQ(clock->system_now(), ManualClock::kSystemStart + 1500ms);
    // Time never goes back.
    co_await clock->advance_to(ManualClock::kSteadyStart);
    co_await clock->advance(-1s);
    EXPECT_EQ(clock->now(), ManualClock::kSteadyStart + 1500ms);
    // A step of the wall clock leaves steady time alone, and both move on
    // together from there.
    const auto set = ManualClock::kSystemStart - 24h;
    clock->set_system_now(set);
    EXPECT_EQ(clock->now(), ManualClock::kSteadyStart + 1500ms);
    EXPECT_EQ(clock->system_now(), set);
    co_await clock->advance(2ms);
    EXPECT_EQ(clock->system_now(), set + 2ms);
    EXPECT_EQ(clock->now(), ManualClock::kSteadyStart + 1502ms);
  }(clock));
}

TEST(ManualClock, WakesInDeadlineOrderEachAtItsDeadline) {
  rt::Runtime runtime(workers(4));
  auto clock = std::make_shared<ManualClock>();
  auto wakes = std::make_shared<Wakes>();
  run(runtime, [](ClockPtr clock, std::shared_ptr<Wakes> wakes) -> rt::Task<void> {
    const auto t0 = ManualClock::kSteadyStart;
    struct Plan {
      const char* name;
      std::vector<Clock::duration> offsets;
    };
    // "loop" sleeps again during the advance and is woken again in turn;
    // "b" and "d" share a deadline and wake in the order they went to sleep.
    const std::vector<Plan> plans = {
        {"a", {30ms}}, {"b", {10ms}}, {"loop", {15ms, 25ms, 45ms}}, {"d", {10ms}}, {"late", {50ms}},
    };
    std::vector<rt::TaskHandle> tasks;
    for (size_t i = 0; i < plans.size(); ++i) {
      tasks.push_back(rt::spawn(co_await rt::current_executor(), sleeper(clock, wakes, plans[i].name, plans[i].offsets)));
      co_await clock->wait_for_sleepers(i + 1);
    }
    EXPECT_EQ(clock->next_deadline(), t0 + 10ms);

    co_await clock->advance(45ms);
    // The advance has waited for every woken task: nothing to poll for.
    const std::vector<std::pair<std::string, Clock::time_point>> want = {
        {"b", t0 + 10ms}, {"d", t0 + 10ms},    {"loop", t0 + 15ms}, {"loop", t0 + 25ms},
        {"a", t0 + 30ms}, {"loop", t0 + 45ms},
    };
    EXPECT_EQ(wakes->get(), want);
    EXPECT_EQ(clock->now(), t0 + 45ms);
    EXPECT_EQ(clock->sleepers(), 1u);
    EXPECT_EQ(clock->next_deadline(), t0 + 50ms);
    for (size_t i = 0; i + 1 < tasks.size(); ++i) EXPECT_TRUE(tasks[i].is_finished()) << plans[i].name;
    EXPECT_FALSE(tasks.back().is_finished());

    co_await clock->advance(5ms);
    EXPECT_EQ(wakes->get().back(), (std::pair<std::string, Clock::time_point>{"late", t0 + 50ms}));
    co_await tasks.back().join();
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_EQ(clock->next_deadline(), std::nullopt);
  }(clock, wakes));
}

TEST(ManualClock, DueDeadlinesCompleteWithoutAnAdvance) {
  rt::Runtime runtime(workers(2));
  auto clock = std::make_shared<ManualClock>();
  run(runtime, [](ClockPtr clock) -> rt::Task<void> {
    co_await clock->advance(1h);
    const auto now = clock->now();
    co_await clock->sleep_until(now);
    co_await clock->sleep_until(now - 1h);
    co_await rt::sleep_for(*clock, 0ms);
    co_await rt::sleep_for(*clock, -5ms);
    EXPECT_EQ(clock->now(), now);
    EXPECT_EQ(clock->sleepers(), 0u);
    // The far future saturates instead of wrapping into the past.
    auto far = rt::spawn(co_await rt::current_executor(),
                         [](ClockPtr clock) -> rt::Task<void> { co_await rt::sleep_for(*clock, Clock::duration::max()); }(
                             clock));
    co_await clock->wait_for_sleepers(1);
    EXPECT_EQ(clock->next_deadline(), Clock::time_point::max());
    far.abort();
    co_await far.join();
  }(clock));
}

TEST(ManualClock, CancelledSleepsLeaveTheQueue) {
  rt::Runtime runtime(workers(4));
  auto clock = std::make_shared<ManualClock>();
  run(runtime, [](ClockPtr clock) -> rt::Task<void> {
    // An aborted sleeper.
    auto task = rt::spawn(co_await rt::current_executor(),
                          [](ClockPtr clock) -> rt::Task<void> { co_await rt::sleep_for(*clock, 1h); }(clock));
    co_await clock->wait_for_sleepers(1);
    task.abort();
    co_await task.join();
    EXPECT_TRUE(task.was_aborted());
    EXPECT_EQ(clock->sleepers(), 0u);

    // The timer of a timeout that the task won.
    auto quick = []() -> rt::Task<int> { co_return 7; };
    EXPECT_EQ(co_await rt::timeout(*clock, 1h, quick()), std::optional<int>(7));
    EXPECT_EQ(clock->sleepers(), 0u);

    // A task losing to the timer, exactly at the limit: its own sleep is
    // cancelled too.
    auto racer = rt::spawn(co_await rt::current_executor(), [](ClockPtr clock) -> rt::Task<void> {
      EXPECT_EQ(co_await rt::timeout(*clock, 1h, value_after(clock, 2h, 1)), std::nullopt);
    }(clock));
    co_await clock->wait_for_sleepers(2);
    co_await clock->advance(1h - 1ns);
    EXPECT_FALSE(racer.is_finished());
    co_await clock->advance(1ns);
    co_await racer.join();
    EXPECT_FALSE(racer.was_aborted());
    EXPECT_EQ(clock->sleepers(), 0u);

    // An advance over cancelled sleeps has nothing to wait for.
    co_await clock->advance(3h);
  }(clock));
}

TEST(ManualClock, WaitForSleepersCountsThoseAsleepNow) {
  rt::Runtime runtime(workers(4));
  auto clock = std::make_shared<ManualClock>();
  run(runtime, [](ClockPtr clock) -> rt::Task<void> {
    auto ex = co_await rt::current_executor();
    auto nap = [](ClockPtr clock, Clock::duration d) -> rt::Task<void> { co_await rt::sleep_for(*clock, d); };
    co_await clock->wait_for_sleepers(0);
    auto a = rt::spawn(ex, nap(clock, 10ms));
    // Two are awaited and only one sleeps: still waiting.
    auto watcher = rt::spawn(ex, [](ClockPtr clock) -> rt::Task<void> { co_await clock->wait_for_sleepers(2); }(clock));
    co_await clock->wait_for_sleepers(1);
    EXPECT_FALSE(co_await rt::timeout(20ms, watcher.join()));
    auto b = rt::spawn(ex, nap(clock, 20ms));
    co_await watcher.join();
    EXPECT_EQ(clock->sleepers(), 2u);
    co_await clock->advance(20ms);
    co_await a.join();
    co_await b.join();
    EXPECT_EQ(clock->sleepers(), 0u);
  }(clock));
}

TEST(ManualClock, SleepsOutliveTheClockAndTheRuntime) {
  auto wakes = std::make_shared<Wakes>();
  {
    rt::Runtime runtime(workers(2));
    auto clock = std::make_shared<ManualClock>();
    auto task = runtime.spawn(sleeper(clock, wakes, "x", {1h}));
    runtime.block_on(clock->wait_for_sleepers(1));
    // The task keeps what its sleep needs; the test lets go of the clock and
    // the runtime destroys the sleeping task.
    clock.reset();
  }
  EXPECT_TRUE(wakes->get().empty());

  // A task woken while its runtime no longer runs holds an advance up only
  // until that runtime is destroyed with it.
  auto clock = std::make_shared<ManualClock>();
  rt::Runtime driver(workers(2));
  auto doomed = std::make_unique<rt::Runtime>(workers(1));
  doomed->spawn(sleeper(clock, wakes, "y", {1s}));
  driver.block_on(clock->wait_for_sleepers(1));
  doomed->shutdown();
  auto advance = driver.spawn(clock->advance(2s));
  EXPECT_FALSE(driver.block_on(rt::timeout(20ms, advance.join())));
  doomed.reset();
  EXPECT_TRUE(driver.block_on(rt::timeout(10s, advance.join())));
  EXPECT_EQ(clock->now(), ManualClock::kSteadyStart + 2s);
  EXPECT_TRUE(wakes->get().empty());
}

TEST(ManualClock, ManySleepersOnManyThreads) {
  // Sleepers on four workers, sleeping again and again at random deadlines
  // while one task advances: every wake-up sees exactly its deadline, and
  // none is lost.
  rt::Runtime runtime(workers(4));
  auto clock = std::make_shared<ManualClock>();
  constexpr int kTasks = 24;
  constexpr int kRounds = 40;
  auto late = std::make_shared<std::atomic<int>>(0);
  auto woken = std::make_shared<std::atomic<int>>(0);
  run(runtime, [](ClockPtr clock, std::shared_ptr<std::atomic<int>> late,
                  std::shared_ptr<std::atomic<int>> woken) -> rt::Task<void> {
    std::vector<rt::TaskHandle> tasks;
    auto ex = co_await rt::current_executor();
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(rt::spawn(ex, [](ClockPtr clock, unsigned seed, std::shared_ptr<std::atomic<int>> late,
                                       std::shared_ptr<std::atomic<int>> woken) -> rt::Task<void> {
        std::minstd_rand rng(seed);
        for (int r = 0; r < kRounds; ++r) {
          const auto deadline = clock->now() + std::chrono::microseconds(1 + rng() % 1000);
          co_await clock->sleep_until(deadline);
          if (clock->now() != deadline) late->fetch_add(1);
          woken->fetch_add(1);
        }
      }(clock, static_cast<unsigned>(i + 1), late, woken)));
    }
    co_await clock->wait_for_sleepers(kTasks);
    while (clock->sleepers() > 0) co_await clock->advance(700us);
    for (auto& t : tasks) co_await t.join();
  }(clock, late, woken));
  EXPECT_EQ(woken->load(), kTasks * kRounds);
  EXPECT_EQ(late->load(), 0);
}

}  // namespace
