#include "runtime/channel.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"

#include "runtime_support.hpp"
#include "support/co_assert.hpp"

#include <boost/asio/signal_set.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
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

using ClockPtr = std::shared_ptr<rt::ManualClock>;

rt::Task<int> value_after(ClockPtr clock, Clock::duration d, int v) {
  co_await rt::sleep_for(*clock, d);
  co_return v;
}

// ---- sleep and Interval ----

TEST(Sleep, RealClockWaitsAtLeastTheDuration) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    // A timer never fires early; how late it is depends on the machine.
    auto start = Clock::now();
    co_await rt::sleep_for(15ms);
    EXPECT_GE(Clock::now() - start, 15ms);
    start = Clock::now();
    co_await rt::sleep_until(start + 10ms);
    EXPECT_GE(Clock::now() - start, 10ms);
    // A time in the past completes at once.
    co_await rt::sleep_until(start - 1h);
    co_await rt::sleep_for(-1h);
  }());
}

TEST(Sleep, OnAGivenClockWaitsForThatClock) {
  rt::Runtime runtime(workers(2));
  auto clock = std::make_shared<rt::ManualClock>();
  run(runtime, [](ClockPtr clock) -> rt::Task<void> {
    const auto t0 = clock->now();
    auto ex = co_await rt::current_executor();
    auto a = rt::spawn(ex, [](ClockPtr c) -> rt::Task<void> { co_await rt::sleep_for(*c, 10s); }(clock));
    auto b = rt::spawn(ex, [](ClockPtr c, Clock::time_point t) -> rt::Task<void> { co_await rt::sleep_until(*c, t); }(
                               clock, t0 + 20s));
    co_await clock->wait_for_sleepers(2);
    EXPECT_EQ(clock->next_deadline(), t0 + 10s);
    co_await clock->advance(10s - 1ns);
    EXPECT_FALSE(a.is_finished());
    co_await clock->advance(1ns);
    EXPECT_TRUE(a.is_finished());
    EXPECT_FALSE(b.is_finished());
    co_await clock->advance(10s);
    EXPECT_TRUE(b.is_finished());
  }(clock));
}

// Records the clock's reading at every tick of an interval.
struct Ticks {
  std::mutex mu;
  std::vector<Clock::time_point> at;
  void add(Clock::time_point t) {
    std::lock_guard lock(mu);
    at.push_back(t);
  }
  std::vector<Clock::time_point> get() {
    std::lock_guard lock(mu);
    return at;
  }
};

rt::Task<void> ticker(ClockPtr clock, Clock::duration period, bool reset_first, std::shared_ptr<Ticks> ticks) {
  rt::Interval iv(period, clock);
  EXPECT_EQ(iv.period(), period);
  if (reset_first) iv.reset();
  for (;;) {
    co_await iv.tick();
    ticks->add(clock->now());
  }
}

TEST(Interval, TicksOnePeriodApartTheFirstAtOnce) {
  rt::Runtime runtime(workers(2));
  auto clock = std::make_shared<rt::ManualClock>();
  run(runtime, [](ClockPtr clock) -> rt::Task<void> {
    const auto t0 = clock->now();
    auto ex = co_await rt::current_executor();
    auto ticks = std::make_shared<Ticks>();
    auto task = rt::spawn(ex, ticker(clock, 20ms, false, ticks));
    co_await clock->wait_for_sleepers(1);
    EXPECT_EQ(ticks->get(), std::vector<Clock::time_point>{t0});
    co_await clock->advance(80ms);
    EXPECT_EQ(ticks->get(), (std::vector<Clock::time_point>{t0, t0 + 20ms, t0 + 40ms, t0 + 60ms, t0 + 80ms}));
    task.abort();
    co_await task.join();

    // A reset postpones the first tick by a period.
    auto later = std::make_shared<Ticks>();
    const auto t1 = clock->now();
    auto other = rt::spawn(ex, ticker(clock, 1h, true, later));
    co_await clock->wait_for_sleepers(1);
    co_await clock->advance(1h - 1ns);
    EXPECT_TRUE(later->get().empty());
    co_await clock->advance(1ns);
    EXPECT_EQ(later->get(), std::vector<Clock::time_point>{t1 + 1h});
    other.abort();
    co_await other.join();
  }(clock));
}

TEST(Interval, LateTickDoesNotCauseABurst) {
  rt::Runtime runtime(workers(2));
  auto clock = std::make_shared<rt::ManualClock>();
  run(runtime, [](ClockPtr clock) -> rt::Task<void> {
    static constexpr auto kPeriod = 40ms;
    const auto t0 = clock->now();
    rt::Interval iv(kPeriod, clock);
    co_await iv.tick();
    // The owner was busy for several periods and missed their ticks.
    co_await clock->advance(4 * kPeriod + 5ms);
    co_await iv.tick();  // the missed tick, at once
    EXPECT_EQ(clock->now(), t0 + 4 * kPeriod + 5ms);
    // Then one period after the late tick, not a catch-up tick.
    auto ex = co_await rt::current_executor();
    auto next = rt::spawn(ex, [](rt::Interval* iv) -> rt::Task<void> { co_await iv->tick(); }(&iv));
    co_await clock->wait_for_sleepers(1);
    EXPECT_EQ(clock->next_deadline(), t0 + 5 * kPeriod + 5ms);
    co_await clock->advance(kPeriod);
    co_await next.join();
  }(clock));
}

// ---- timeout ----

TEST(Timeout, RealClockGivesTheValueOrNone) {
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

TEST(Timeout, LimitIsExactOnAGivenClock) {
  rt::Runtime runtime(workers(4));
  auto clock = std::make_shared<rt::ManualClock>();
  run(runtime, [](ClockPtr clock) -> rt::Task<void> {
    struct Case {
      const char* name;
      Clock::duration limit;
      Clock::duration task_takes;
      std::optional<int> want;
    };
    const Case cases[] = {
        {"done one tick before the limit", 100ms, 100ms - 1ns, 5},
        {"limit one tick before the task", 100ms - 1ns, 100ms, std::nullopt},
        {"zero limit, task later", 0ms, 1ns, std::nullopt},
    };
    auto ex = co_await rt::current_executor();
    for (const auto& c : cases) {
      auto got = std::make_shared<std::optional<std::optional<int>>>();
      auto racer = rt::spawn(ex, [](ClockPtr clock, Case c, decltype(got) got) -> rt::Task<void> {
        *got = co_await rt::timeout(*clock, c.limit, value_after(clock, c.task_takes, 5));
      }(clock, c, got));
      // A zero limit has passed already: nothing to wait for.
      if (c.limit > 0ms) {
        co_await clock->wait_for_sleepers(2);
        co_await clock->advance(std::min(c.limit, c.task_takes));
      }
      co_await racer.join();
      CO_ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, c.want) << c.name;
      // The loser's sleep is gone with it.
      EXPECT_EQ(clock->sleepers(), 0u) << c.name;
    }
  }(clock));
}

TEST(Timeout, FailingTaskRethrowsAtOnce) {
  // The error must come out as such, straight away: not after the limit and
  // not disguised as a timeout. The clock never moves here.
  rt::Runtime runtime(workers(2));
  auto clock = std::make_shared<rt::ManualClock>();
  run(runtime, [](ClockPtr clock) -> rt::Task<void> {
    auto fail = []() -> rt::Task<int> {
      co_await rt::testing::yield();
      throw std::runtime_error("refused");
    };
    bool thrown = false;
    try {
      (void)co_await rt::timeout(*clock, 3s, fail());
    } catch (const std::runtime_error& e) {
      thrown = true;
      EXPECT_STREQ(e.what(), "refused");
    }
    EXPECT_TRUE(thrown);
    thrown = false;
    try {
      (void)co_await rt::timeout(*clock, 3s, []() -> rt::Task<void> {
        co_await rt::testing::yield();
        throw std::runtime_error("refused");
      }());
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(clock->now(), rt::ManualClock::kSteadyStart);
    EXPECT_EQ(clock->sleepers(), 0u);
  }(clock));
}

TEST(Timeout, LosingReceiveLeavesNoWaiterBehind) {
  rt::Runtime runtime(workers(4));
  auto clock = std::make_shared<rt::ManualClock>();
  run(runtime, [](ClockPtr clock) -> rt::Task<void> {
    auto [tx, rx] = rt::channel<int>(1);
    auto ex = co_await rt::current_executor();
    // Pointers: the test body outlives both tasks.
    auto recv_for = [](ClockPtr clock, rt::Receiver<int>* rx) -> rt::Task<void> {
      EXPECT_EQ(co_await rt::timeout(*clock, 10ms, rx->recv()), std::nullopt);
    };
    auto r = rt::spawn(ex, recv_for(clock, &rx));
    co_await clock->wait_for_sleepers(1);
    co_await clock->advance(10ms);
    co_await r.join();
    EXPECT_EQ(tx.try_send(5), rt::SendStatus::ok);
    EXPECT_EQ(rx.size(), 1u);  // nobody took it
    auto got = co_await rt::timeout(5s, rx.recv());
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 5);
    // A send that loses sends nothing.
    CO_ASSERT_EQ(tx.try_send(6), rt::SendStatus::ok);
    auto send_for = [](ClockPtr clock, rt::Sender<int>* tx) -> rt::Task<void> {
      EXPECT_EQ(co_await rt::timeout(*clock, 10ms, tx->send(7)), std::nullopt);
    };
    auto s = rt::spawn(ex, send_for(clock, &tx));
    co_await clock->wait_for_sleepers(1);
    co_await clock->advance(10ms);
    co_await s.join();
    int v = 0;
    EXPECT_EQ(rx.try_recv(v), rt::RecvStatus::ok);
    EXPECT_EQ(v, 6);
    EXPECT_EQ(rx.try_recv(v), rt::RecvStatus::empty);
  }(clock));
}

TEST(Timeout, AbortCancelsBothSides) {
  rt::Runtime runtime(workers(4));
  auto clock = std::make_shared<rt::ManualClock>();
  auto h = runtime.spawn([](ClockPtr clock) -> rt::Task<void> {
    (void)co_await rt::timeout(*clock, 1h, value_after(clock, 2h, 1));
  }(clock));
  run(runtime, [](rt::TaskHandle h, ClockPtr clock) -> rt::Task<void> {
    co_await clock->wait_for_sleepers(2);
    h.abort();
    co_await h.join();
    EXPECT_TRUE(h.was_aborted());
    EXPECT_EQ(clock->sleepers(), 0u);
  }(h, clock));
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
