#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"

#include "runtime_support.hpp"
#include "support/co_assert.hpp"

#include <boost/asio/signal_set.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

using namespace std::chrono_literals;
namespace rt = qf::runtime;
using rt::Clock;
using rt::testing::run;
using rt::testing::workers;

namespace {

rt::Task<int> value_after(Clock::duration d, int v) {
  co_await rt::sleep_for(d);
  co_return v;
}

rt::Task<void> park_forever() { co_await rt::sleep_for(1h); }

// ---- sleep and Interval ----

TEST(Sleep, WaitsAtLeastTheDuration) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    auto start = Clock::now();
    co_await rt::sleep_for(15ms);
    EXPECT_GE(Clock::now() - start, 15ms);
    start = Clock::now();
    co_await rt::sleep_until(start + 10ms);
    EXPECT_GE(Clock::now() - start, 10ms);
    // A time in the past completes at once.
    co_await rt::sleep_until(start - 1h);
  }());
}

TEST(Interval, FirstTickIsImmediateAndTheNextWaitsAPeriod) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    rt::Interval iv(1h);
    EXPECT_EQ(iv.period(), Clock::duration(1h));
    EXPECT_TRUE(co_await rt::timeout(5s, iv.tick()));
    EXPECT_FALSE(co_await rt::timeout(30ms, iv.tick()));
    // A reset postpones the first tick too.
    rt::Interval other(1h);
    other.reset();
    EXPECT_FALSE(co_await rt::timeout(30ms, other.tick()));
  }());
}

TEST(Interval, TicksOnePeriodApart) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    rt::Interval iv(20ms);
    co_await iv.tick();
    auto start = Clock::now();
    for (int i = 0; i < 4; ++i) co_await iv.tick();
    EXPECT_GE(Clock::now() - start, 4 * 20ms - 1ms);
  }());
}

TEST(Interval, LateTickDoesNotCauseABurst) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    static constexpr auto kPeriod = 40ms;
    rt::Interval iv(kPeriod);
    co_await iv.tick();
    co_await rt::sleep_for(4 * kPeriod);  // miss several ticks
    auto late = Clock::now();
    co_await iv.tick();  // the missed tick, at once
    EXPECT_LT(Clock::now() - late, kPeriod);
    auto after = Clock::now();
    co_await iv.tick();  // then one period later, not a catch-up tick
    EXPECT_GE(Clock::now() - after, kPeriod - 5ms);
  }());
}

// ---- timeout ----

TEST(Timeout, GivesTheValueOrNone) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    // The task wins: the loser timer is cancelled, not waited for (1 h).
    EXPECT_EQ(co_await rt::timeout(1h, value_after(1ms, 5)), std::optional<int>(5));
    EXPECT_TRUE(co_await rt::timeout(1h, rt::sleep_for(1ms)));
    // The timer wins: the task is cancelled, not waited for.
    EXPECT_EQ(co_await rt::timeout(10ms, value_after(1h, 5)), std::nullopt);
    EXPECT_FALSE(co_await rt::timeout(10ms, park_forever()));
    // A zero limit still lets a task that is ready at once through or not,
    // but always ends.
    (void)co_await rt::timeout(0ms, value_after(0ms, 1));
  }());
}

TEST(Timeout, FailingTaskRethrowsAtOnce) {
  // The error must come out as such, straight away: not after the limit and
  // not disguised as a timeout.
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    auto fail = []() -> rt::Task<int> {
      co_await rt::sleep_for(1ms);
      throw std::runtime_error("refused");
    };
    auto start = Clock::now();
    bool thrown = false;
    try {
      (void)co_await rt::timeout(3s, fail());
    } catch (const std::runtime_error& e) {
      thrown = true;
      EXPECT_STREQ(e.what(), "refused");
    }
    EXPECT_TRUE(thrown);
    EXPECT_LT(Clock::now() - start, 2s);
    thrown = false;
    try {
      (void)co_await rt::timeout(3s, []() -> rt::Task<void> {
        co_await rt::sleep_for(1ms);
        throw std::runtime_error("refused");
      }());
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
  }());
}

TEST(Timeout, LosingReceiveLeavesNoWaiterBehind) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::channel<int>(1);
    EXPECT_EQ(co_await rt::timeout(10ms, rx.recv()), std::nullopt);
    EXPECT_EQ(tx.try_send(5), rt::SendStatus::ok);
    int v = 0;
    EXPECT_EQ(rx.size(), 1u);  // nobody took it
    auto got = co_await rt::timeout(5s, rx.recv());
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 5);
    // A send that loses sends nothing.
    CO_ASSERT_EQ(tx.try_send(6), rt::SendStatus::ok);
    EXPECT_EQ(co_await rt::timeout(10ms, tx.send(7)), std::nullopt);
    EXPECT_EQ(rx.try_recv(v), rt::RecvStatus::ok);
    EXPECT_EQ(v, 6);
    EXPECT_EQ(rx.try_recv(v), rt::RecvStatus::empty);
  }());
}

TEST(Timeout, AbortCancelsBothSides) {
  rt::Runtime runtime(workers(4));
  auto h = runtime.spawn([]() -> rt::Task<void> { (void)co_await rt::timeout(1h, park_forever()); }());
  run(runtime, [](rt::TaskHandle h) -> rt::Task<void> {
    EXPECT_FALSE(co_await rt::timeout(20ms, h.join()));
    h.abort();
    co_await h.join();
    EXPECT_TRUE(h.was_aborted());
  }(h));
}

// ---- signals ----

class Signal : public ::testing::TestWithParam<int> {};

TEST_P(Signal, WaitCompletesWithTheSignalThatArrived) {
  const int sig = GetParam();
  rt::Runtime runtime(workers(2));
  // Keeps a handler installed for the whole test, so that a signal raised
  // before the waiter has registered is caught here instead of ending the
  // process.
  boost::asio::signal_set guard(runtime.context(), sig);
  auto got = std::make_shared<std::atomic<int>>(0);
  auto waiter = runtime.spawn([](int sig, std::shared_ptr<std::atomic<int>> got) -> rt::Task<void> {
    if (sig == SIGUSR1) {
      std::vector<int> sigs{SIGUSR1};
      got->store(co_await rt::wait_for_signal(std::move(sigs)));
    } else {
      got->store(co_await rt::wait_for_shutdown_signal());
    }
  }(sig, got));
  run(runtime, [](rt::TaskHandle waiter, int sig) -> rt::Task<void> {
    // The waiter registers at some point after it starts: raise until it
    // has seen one.
    for (int i = 0; i < 500; ++i) {
      std::raise(sig);
      if (co_await rt::timeout(10ms, waiter.join())) break;
    }
  }(waiter, sig));
  EXPECT_EQ(got->load(), sig);
  guard.cancel();
}

INSTANTIATE_TEST_SUITE_P(Signals, Signal, ::testing::Values(SIGUSR1, SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGUSR1 ? "usr1" : info.param == SIGINT ? "int" : "term");
                         });

}  // namespace
