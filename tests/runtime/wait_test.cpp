// The waiter queue underneath every channel, lock and join.

#include "runtime/channel.hpp"
#include "runtime/detail/wait.hpp"
#include "runtime/runtime.hpp"

#include "runtime_support.hpp"
#include "support/co_assert.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
namespace rt = qf::runtime;
namespace detail = qf::runtime::detail;
using rt::testing::run;
using rt::testing::workers;

namespace {

struct Node final : detail::WaitNode {
  explicit Node(int i) : id(i) {}
  void complete(detail::error_code) override { ++completed; }
  int id;
  int completed = 0;
};

std::vector<int> drain(detail::WaitList& l) {
  std::vector<int> ids;
  while (auto* n = l.pop_front()) ids.push_back(static_cast<Node*>(n)->id);
  return ids;
}

TEST(WaitList, KeepsFifoOrderAndRemovesFromAnywhere) {
  Node a(1), b(2), c(3), d(4);
  detail::WaitList l;
  for (Node* n : {&a, &b, &c, &d}) l.push_back(n);
  EXPECT_TRUE(l.remove(&c));
  EXPECT_TRUE(l.remove(&a));
  EXPECT_FALSE(l.remove(&a));
  EXPECT_EQ(drain(l), (std::vector<int>{2, 4}));
  EXPECT_TRUE(l.empty());
}

TEST(WaitList, OnlyTheListHoldingANodeCanUnlinkIt) {
  // A completer takes the waiters out into its own wake list under the
  // owner's lock and completes them after letting go of it. A cancellation
  // that runs in between must find the node gone from the owner's queue; if it
  // could unlink it there, it would tear the completer's list apart.
  Node a(1), b(2), c(3);
  detail::WaitList owner;
  detail::WaitList wake;
  for (Node* n : {&a, &b, &c}) owner.push_back(n);
  owner.take_all(wake);
  EXPECT_TRUE(owner.empty());
  EXPECT_FALSE(owner.remove(&b));
  EXPECT_FALSE(owner.remove(&c));
  Node d(4);
  owner.push_back(&d);
  EXPECT_FALSE(wake.remove(&d));
  detail::complete_all(wake);
  for (Node* n : {&a, &b, &c}) EXPECT_EQ(n->completed, 1) << n->id;
  EXPECT_EQ(d.completed, 0);
  EXPECT_EQ(drain(owner), std::vector<int>{4});
}

TEST(WaitQueue, CancellationRacingWithAWakeUpLosesAndDuplicatesNothing) {
  // A receiver is woken by a send on another worker while it is aborted from
  // this one. Whatever the interleaving, the item ends up either with the
  // receiver or still in the channel, and everything ends.
  static constexpr int kRounds = 2000;
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    int received = 0;
    int kept = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto [tx, rx] = rt::channel<int>(1);
      auto rxp = std::make_shared<rt::Receiver<int>>(std::move(rx));
      auto got = std::make_shared<std::atomic<int>>(0);
      auto receiver = rt::spawn([](std::shared_ptr<rt::Receiver<int>> rx, auto got) -> rt::Task<void> {
        auto v = co_await rx->recv();
        if (v) got->store(*v);
      }(rxp, got));
      auto sender = rt::spawn([](rt::Sender<int> tx) -> rt::Task<void> {
        EXPECT_EQ(tx.try_send(1), rt::SendStatus::ok);
        co_return;
      }(tx));
      if (i % 2) co_await rt::testing::yield();
      receiver.abort();
      co_await receiver.join();
      co_await sender.join();
      int v = 0;
      bool in_channel = rxp->try_recv(v) == rt::RecvStatus::ok;
      if (got->load() == 1) ++received;
      if (in_channel) ++kept;
      CO_ASSERT_TRUE((got->load() == 1) != in_channel);
    }
    EXPECT_EQ(received + kept, kRounds);
  }());
}

rt::Task<void> parked_on(rt::Receiver<int> rx, rt::testing::Tracked) { co_await rx.recv(); }

TEST(WaitQueue, DestroyingABareContextFreesItsParkedTasks) {
  rt::testing::Tracked::live = 0;
  std::vector<rt::Sender<int>> senders;
  rt::TaskHandle h;
  {
    boost::asio::io_context ctx;
    for (int i = 0; i < 10; ++i) {
      auto [tx, rx] = rt::channel<int>(1);
      senders.push_back(std::move(tx));
      h = rt::spawn(ctx, parked_on(std::move(rx), rt::testing::Tracked(i)));
    }
    while (ctx.poll() > 0) {
    }  // every task is parked now
    EXPECT_EQ(rt::testing::Tracked::live.load(), 10);
    EXPECT_FALSE(h.is_finished());
  }
  EXPECT_EQ(rt::testing::Tracked::live.load(), 0);
  EXPECT_TRUE(h.is_finished());
  h.abort();
  // The channels outlive the frames that waited on them.
  for (auto& tx : senders) EXPECT_TRUE(tx.is_closed());
}

}  // namespace
