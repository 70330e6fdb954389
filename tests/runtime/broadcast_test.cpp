/*
 * Checks the broadcast channel through its public handles: a send reaches every receiver
 * subscribed at that moment and returns how many there are, and each receiver reads at its own
 * pace. A receiver that falls behind by more than the capacity gets one lag notice with the number
 * of missed values, then goes on with the oldest value still kept. Closing is seen only after the
 * remaining values are read. Tests that wait drive a coroutine on a runtime through `run`; those
 * that only send and poll need no runtime.
 */
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

#include "runtime_support.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace std::chrono_literals;
namespace rt = qf::runtime;
using rt::testing::run;
using rt::testing::workers;
using Status = rt::BroadcastRecv<int>::Status;

namespace {

// Owns its receiver, so the subscription lasts until the frame ends. A lag ends the collection as
// a failure, so callers must give the channel room for all they send. `out` is shared with the
// test, which reads it only after joining this task.
rt::Task<void> collect(rt::BroadcastReceiver<int> rx, std::shared_ptr<std::vector<int>> out) {
  for (;;) {
    auto r = co_await rx.recv();
    if (r.status == Status::closed) co_return;
    if (!r.ok()) {
      ADD_FAILURE() << "unexpected lag of " << r.skipped;
      co_return;
    }
    out->push_back(*r.value);
  }
}

TEST(Broadcast, EveryReceiverGetsEveryValueSentAfterItSubscribed) {
  static constexpr int kValues = 1000;
  rt::Runtime runtime(workers(4));
  auto [tx, rx0] = rt::broadcast<int>(2 * kValues);  // room for all: nobody lags
  // Only `rx0` exists here, so the count is 1 and no later subscriber may see -1.
  ASSERT_EQ(tx.send(-1), 1u);
  std::vector<std::shared_ptr<std::vector<int>>> seen;
  std::vector<rt::TaskHandle> receivers;
  seen.push_back(std::make_shared<std::vector<int>>());
  receivers.push_back(runtime.spawn(collect(std::move(rx0), seen.back())));
  for (int i = 0; i < 3; ++i) {
    seen.push_back(std::make_shared<std::vector<int>>());
    // Subscribing happens here, not inside the task, so each receiver's starting point is fixed
    // before the producer exists, however late the task first runs.
    receivers.push_back(runtime.spawn(collect(tx.subscribe(), seen.back())));
  }
  EXPECT_EQ(tx.receiver_count(), 4u);
  auto producer = runtime.spawn([](rt::BroadcastSender<int> tx) -> rt::Task<void> {
    for (int i = 0; i < kValues; ++i) {
      // The count stays 4 because each collector keeps its receiver until it sees the close.
      EXPECT_EQ(tx.send(i), 4u);
      if (i % 100 == 0) co_await rt::sleep_for(100us);
    }
  }(std::move(tx)));
  // The receivers see the end as the producer's frame lets go of its sender,
  // a moment before the producer's handle reads finished: join it too.
  receivers.push_back(producer);
  run(runtime, [](std::vector<rt::TaskHandle> hs) -> rt::Task<void> {
    for (auto& h : hs) co_await h.join();
  }(receivers));
  std::vector<int> expected;
  for (int i = 0; i < kValues; ++i) expected.push_back(i);
  // The first receiver also saw the value sent before the others subscribed.
  auto first = expected;
  first.insert(first.begin(), -1);
  EXPECT_EQ(*seen[0], first);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(*seen[i], expected) << "receiver " << i;
  EXPECT_TRUE(producer.is_finished());
}

// The expected numbers follow from the others, taking a capacity of 0 as 1: skipped = sent -
// consumed_first - capacity, or 0 if that is negative, and resumes_at = consumed_first + skipped.
// For {3, 1, 9} that is 9 - 1 - 3 = 5 missed (1 to 5), going on at 6.
struct LagCase {
  size_t capacity;
  int consumed_first;  // values received before the burst
  int sent;            // values sent in all
  uint64_t skipped;    // what the lag notice reports (0: no notice)
  int resumes_at;      // the value received after the notice
};

class BroadcastLag : public ::testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLag, ReportsHowManyWereMissedAndGoesOnWithTheOldestKept) {
  const LagCase c = GetParam();
  rt::Runtime runtime(workers(2));
  run(runtime, [](LagCase c) -> rt::Task<void> {
    auto [tx, rx] = rt::broadcast<int>(c.capacity);
    int next_value = 0;
    // A case needs consumed_first no larger than the capacity, or this first part would already
    // lag.
    for (; next_value < c.consumed_first; ++next_value) tx.send(next_value);
    for (int i = 0; i < c.consumed_first; ++i) {
      auto r = co_await rx.recv();
      CO_ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r.value, i);
    }
    for (; next_value < c.sent; ++next_value) tx.send(next_value);
    auto r = co_await rx.recv();
    if (c.skipped > 0) {
      EXPECT_EQ(r.status, Status::lagged);
      EXPECT_EQ(r.skipped, c.skipped);
      EXPECT_FALSE(r.value.has_value());
      // The notice carries no value, so a second receive is needed to get the oldest one kept.
      // Without a lag, `r` already holds it.
      r = co_await rx.recv();
    }
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value, c.resumes_at);
    for (int v = c.resumes_at + 1; v < c.sent; ++v) {
      r = co_await rx.recv();
      CO_ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r.value, v);
    }
    // Empty rather than closed, because `tx` is still alive in this frame.
    EXPECT_EQ(rx.try_recv().status, Status::empty);
  }(c));
}

INSTANTIATE_TEST_SUITE_P(Cases, BroadcastLag,
                         ::testing::Values(LagCase{2, 0, 3, 1, 1},     // one too many
                                           LagCase{4, 0, 10, 6, 6},    // far behind
                                           LagCase{1, 0, 5, 4, 4},     // capacity 1
                                           LagCase{4, 0, 4, 0, 0},     // exactly full: no lag
                                           LagCase{3, 2, 6, 1, 3},     // behind after reading some
                                           LagCase{3, 1, 9, 5, 6},     // behind by more than the ring
                                           LagCase{0, 0, 2, 1, 1}));   // capacity 0 counts as 1

TEST(Broadcast, LaggingReceiverDoesNotHoldBackOthers) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, slow] = rt::broadcast<int>(2);
    auto fast = tx.subscribe();
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(tx.send(i), 2u);
      // Reading after each send keeps `fast` at most one value behind, within the capacity of 2.
      auto r = co_await fast.recv();
      CO_ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r.value, i);
    }
    auto r = co_await slow.recv();
    EXPECT_EQ(r.status, Status::lagged);
    // Five values went through a ring of 2: 3 and 4 are kept, while 0, 1 and 2 are lost to `slow`.
    EXPECT_EQ(r.skipped, 3u);
  }());
}

TEST(Broadcast, ClosedOnceEverySenderIsGoneAfterTheRestIsReceived) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::broadcast<int>(8);
    auto tx2 = tx;
    tx.send(1);
    tx = rt::BroadcastSender<int>();  // one sender left
    auto waiting = rt::spawn([](rt::BroadcastReceiver<int> rx) -> rt::Task<void> {
      auto r = co_await rx.recv();
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(r.value, 2);
      r = co_await rx.recv();
      EXPECT_EQ(r.status, Status::closed);
    }(tx2.subscribe()));
    // A timeout shows the task is still waiting, as one sender remains. It gives up only this
    // join: the task runs on and is joined again below.
    EXPECT_FALSE(co_await rt::timeout(20ms, waiting.join()));
    tx2.send(2);
    tx2 = rt::BroadcastSender<int>();
    // The waiting receiver subscribed before 2 was sent: it sees 2 first.
    EXPECT_TRUE(co_await rt::timeout(5s, waiting.join()));
    // `rx` has read nothing so far, so both values must have outlived the last sender.
    auto r = co_await rx.recv();
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value, 1);
    r = co_await rx.recv();
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value, 2);
    EXPECT_EQ((co_await rx.recv()).status, Status::closed);
    // The close is lasting: polling after it reports closed again, not empty.
    EXPECT_EQ(rx.try_recv().status, Status::closed);
  }());
}

TEST(Broadcast, SendWithoutReceiversReturnsZeroAndKeepsNothing) {
  auto [tx, rx] = rt::broadcast<int>(4);
  EXPECT_EQ(tx.receiver_count(), 1u);
  rx = rt::BroadcastReceiver<int>();
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);
  auto late = tx.subscribe();
  // The value sent while nobody was subscribed is not kept for a later subscriber.
  EXPECT_EQ(late.try_recv().status, Status::empty);
  EXPECT_EQ(tx.send(2), 1u);
  auto r = late.try_recv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, 2);
  rt::BroadcastReceiver<int> none;
  // A default-made receiver belongs to no channel and reads as closed, not empty.
  EXPECT_EQ(none.try_recv().status, Status::closed);
}

TEST(Broadcast, AbortedReceiverLeavesTheOthersServed) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::broadcast<int>(4);
    auto doomed = rt::spawn([](rt::BroadcastReceiver<int> rx) -> rt::Task<void> {
      co_await rx.recv();
      ADD_FAILURE() << "aborted receiver got a value";
    }(tx.subscribe()));
    // Gives the task time to reach its receive, so that the abort hits a waiting receiver.
    EXPECT_FALSE(co_await rt::timeout(20ms, doomed.join()));
    doomed.abort();
    co_await doomed.join();
    EXPECT_TRUE(doomed.was_aborted());
    // The join above comes first so that the aborted task's receiver is gone and only `rx` is
    // counted.
    EXPECT_EQ(tx.send(9), 1u);
    auto r = co_await rx.recv();
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value, 9);
  }());
}

}  // namespace
