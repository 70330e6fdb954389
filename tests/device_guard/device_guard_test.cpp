#include "device_guard/device_guard.hpp"

#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace dg = qf::device_guard;
namespace rt = qf::runtime;

namespace {

using Status = rt::BroadcastRecv<dg::DeviceGuardEvent>::Status;

// The guard is process-wide: every test uses tokens of its own.
std::string token(const std::string& name) { return "device_guard_test-" + name; }

// Everything the receiver has right now, failing on a lag.
std::vector<dg::DeviceGuardEvent> drain(rt::BroadcastReceiver<dg::DeviceGuardEvent>& rx) {
  std::vector<dg::DeviceGuardEvent> out;
  for (;;) {
    auto r = rx.try_recv();
    if (r.status == Status::empty) return out;
    EXPECT_EQ(r.status, Status::ok) << "receiver lagged or closed";
    if (!r.ok()) return out;
    out.push_back(*r.value);
  }
}

TEST(DeviceGuard, StateChanges) {
  struct Step {
    bool enabled;
    bool expect_enabled_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"never-seen", {}},
      {"disabled", {{false, false}}},
      {"disabled-twice", {{false, false}, {false, false}}},
      {"enabled-never-disabled", {{true, true}}},
      {"disabled-then-enabled", {{false, false}, {true, true}}},
      {"flip-flop", {{false, false}, {true, true}, {false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = token(std::string("state-") + c.name);
    EXPECT_TRUE(dg::is_enabled(t));
    for (const auto& s : c.steps) {
      dg::set_enabled(t, s.enabled);
      EXPECT_EQ(dg::is_enabled(t), s.expect_enabled_after);
    }
    dg::set_enabled(t, true);  // the guard outlives the test
  }
}

TEST(DeviceGuard, TokensAreIndependentAndExact) {
  const auto a = token("exact-a");
  dg::set_enabled(a, false);
  EXPECT_FALSE(dg::is_enabled(a));
  EXPECT_TRUE(dg::is_enabled(a + "x"));
  EXPECT_TRUE(dg::is_enabled(a.substr(0, a.size() - 1)));
  EXPECT_TRUE(dg::is_enabled(""));
  dg::set_enabled(a, true);
}

TEST(DeviceGuard, SubscribeAlwaysGivesAReceiver) {
  auto rx = dg::subscribe();
  ASSERT_TRUE(rx.has_value());
  EXPECT_TRUE(rx->valid());
}

TEST(DeviceGuard, ReceiverGetsRealChangesInOrderAndNothingForRepeats) {
  auto rx = dg::subscribe();
  ASSERT_TRUE(rx.has_value());
  const auto a = token("events-a");
  const auto b = token("events-b");

  dg::set_enabled(a, false);
  dg::set_enabled(a, false);  // repeat: no event
  dg::set_enabled(b, true);   // never disabled: no event
  dg::set_enabled(b, false);
  dg::set_enabled(a, true);
  dg::set_enabled(a, true);   // repeat: no event
  dg::set_enabled(b, true);

  const std::vector<dg::DeviceGuardEvent> expected = {
      {a, true},
      {b, true},
      {a, false},
      {b, false},
  };
  EXPECT_EQ(drain(*rx), expected);
}

TEST(DeviceGuard, ReceiverSeesOnlyChangesAfterItSubscribed) {
  const auto a = token("late-a");
  dg::set_enabled(a, false);
  auto rx = dg::subscribe();
  ASSERT_TRUE(rx.has_value());
  EXPECT_TRUE(drain(*rx).empty());
  dg::set_enabled(a, true);
  EXPECT_EQ(drain(*rx), (std::vector<dg::DeviceGuardEvent>{{a, false}}));
}

TEST(DeviceGuard, ChangeWithoutReceiversStillChangesTheSet) {
  const auto a = token("no-receiver");
  dg::set_enabled(a, false);
  EXPECT_FALSE(dg::is_enabled(a));
  dg::set_enabled(a, true);
  EXPECT_TRUE(dg::is_enabled(a));
}

// A stream handler waits on the receiver while another thread disables its
// device: the wait ends with the event.
TEST(DeviceGuard, WaitingReceiverIsWokenByDisable) {
  rt::Runtime runtime({2, 1});
  const auto a = token("woken");
  auto rx = dg::subscribe();
  ASSERT_TRUE(rx.has_value());
  std::thread changer([&] { dg::set_enabled(a, false); });
  auto got = runtime.block_on([](rt::BroadcastReceiver<dg::DeviceGuardEvent>& r)
                                  -> rt::Task<std::optional<rt::BroadcastRecv<dg::DeviceGuardEvent>>> {
    co_return co_await rt::timeout(10s, r.recv());
  }(*rx));
  changer.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok());
  EXPECT_EQ(*got->value, (dg::DeviceGuardEvent{a, true}));
  dg::set_enabled(a, true);
}

// Threads flipping one token at once: every event is a real change, so the
// events must alternate, and the last one must match the final state.
TEST(DeviceGuard, ConcurrentChangesOfOneTokenLeaveInOrder) {
  const auto a = token("concurrent");
  auto rx = dg::subscribe();
  ASSERT_TRUE(rx.has_value());
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 50;  // at most 200 events: within the kept capacity
  static_assert(kThreads * kCallsPerThread <= static_cast<int>(dg::kEventCapacity));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      for (int i = 0; i < kCallsPerThread; ++i) {
        dg::set_enabled(a, (rng() & 1u) != 0);
        (void)dg::is_enabled(a);
      }
    });
  }
  for (auto& th : threads) th.join();

  auto events = drain(*rx);
  bool disabled = false;
  for (size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i].device_token, a);
    ASSERT_NE(events[i].disabled, disabled) << "event " << i << " repeats the state";
    disabled = events[i].disabled;
  }
  EXPECT_EQ(dg::is_enabled(a), !disabled);
  dg::set_enabled(a, true);
}

}  // namespace
