#include "runtime/bell.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/timeout.hpp"

#include "runtime_support.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
namespace rt = qf::runtime;
using rt::testing::run;
using rt::testing::workers;

namespace {

TEST(Smoke, PrimitivesCompileAndWork) {
  rt::Runtime runtime({2, 2});
  runtime.block_on([]() -> rt::Task<void> {
    auto [otx, orx] = rt::oneshot<int>();
    EXPECT_TRUE(otx.send(5));
    auto v = co_await orx.recv();
    EXPECT_EQ(v, 5);

    auto [btx, brx] = rt::broadcast<int>(2);
    btx.send(1);
    btx.send(2);
    btx.send(3);
    auto r = co_await brx.recv();
    EXPECT_EQ(r.status, rt::BroadcastRecv<int>::Status::lagged);
    EXPECT_EQ(r.skipped, 1u);
    r = co_await brx.recv();
    EXPECT_EQ(r.value, 2);

    auto [tx, rx] = rt::channel<int>(4);
    auto got = co_await rt::timeout(10ms, rx.recv());
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(tx.try_send(9), rt::SendStatus::ok);
    got = co_await rt::timeout(1s, rx.recv());
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, 9);

    rt::RwLock<int> lock(1);
    {
      auto w = co_await lock.write();
      *w = 2;
    }
    auto rg = co_await lock.read();
    EXPECT_EQ(*rg, 2);
  }());
}

// ---- ordering and capacity under real concurrency ----

struct Item {
  int producer = 0;
  int seq = 0;
};

rt::Task<void> produce(rt::Sender<Item> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    Item item{producer, i};
    // Mix the fast path with the waiting send.
    if (i % 2 == 0 && tx.try_send(item) == rt::SendStatus::ok) continue;
    if (!co_await tx.send(item)) co_return;
  }
}

TEST(Channel, KeepsPerProducerOrderWithManyConcurrentProducers) {
  static constexpr int kProducers = 8;
  static constexpr int kPerProducer = 5000;
  rt::Runtime runtime(workers(4));
  auto [tx, rx] = rt::channel<Item>(16);
  std::vector<rt::TaskHandle> producers;
  for (int p = 0; p < kProducers; ++p) producers.push_back(runtime.spawn(produce(tx, p, kPerProducer)));
  tx.reset();  // the channel ends when the last producer is done

  run(runtime, [](rt::Receiver<Item>& rx) -> rt::Task<void> {
    std::vector<int> next(kProducers, 0);
    std::vector<Item> batch;
    size_t total = 0;
    while (size_t n = co_await rx.recv_many(batch, 64)) {
      EXPECT_LE(n, 64u);
      for (const Item& it : batch) {
        EXPECT_EQ(it.seq, next[it.producer]) << "producer " << it.producer;
        next[it.producer] = it.seq + 1;
      }
      total += n;
      batch.clear();
    }
    EXPECT_EQ(total, size_t{kProducers} * kPerProducer);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
  }(rx));
  for (auto& h : producers) EXPECT_FALSE(h.was_aborted());
}

TEST(Channel, NeverHoldsMoreThanItsCapacity) {
  static constexpr size_t kCap = 3;
  static constexpr int kCount = 2000;
  rt::Runtime runtime(workers(4));
  auto [tx, rx] = rt::channel<int>(kCap);
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto producer = runtime.spawn([](rt::Sender<int> tx, std::shared_ptr<std::atomic<int>> sent) -> rt::Task<void> {
    for (int i = 0; i < kCount; ++i) {
      if (!co_await tx.send(i)) co_return;
      sent->fetch_add(1);
    }
  }(std::move(tx), sent));

  run(runtime, [](rt::Receiver<int>& rx, std::shared_ptr<std::atomic<int>> sent) -> rt::Task<void> {
    int received = 0;
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(*v, received);
      ++received;
      // Whatever the producer has finished sending was either received or is
      // still buffered, and the buffer never exceeds the capacity.
      EXPECT_LE(sent->load(), received + static_cast<int>(kCap));
      EXPECT_LE(rx.size(), kCap);
    }
    EXPECT_EQ(received, kCount);
  }(rx, sent));
  EXPECT_TRUE(producer.is_finished());
}

TEST(Channel, WaitingSenderResumesWhenRoomFrees) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::channel<int>(2);
    CO_ASSERT_EQ(tx.try_send(1), rt::SendStatus::ok);
    CO_ASSERT_EQ(tx.try_send(2), rt::SendStatus::ok);
    EXPECT_EQ(tx.try_send(3), rt::SendStatus::full);
    auto sender = rt::spawn([](rt::Sender<int> tx) -> rt::Task<void> { EXPECT_TRUE(co_await tx.send(3)); }(tx));
    // Full: the send waits.
    EXPECT_FALSE(co_await rt::timeout(50ms, sender.join()));
    EXPECT_EQ(rx.size(), 2u);
    auto first = co_await rx.recv();
    EXPECT_EQ(first, 1);
    co_await sender.join();
    EXPECT_FALSE(sender.was_aborted());
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), 3);
  }());
}

TEST(Channel, RecvManyWakesOneWaitingSenderPerFreedSlot) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::channel<int>(2);
    CO_ASSERT_EQ(tx.try_send(0), rt::SendStatus::ok);
    CO_ASSERT_EQ(tx.try_send(0), rt::SendStatus::ok);
    std::vector<rt::TaskHandle> senders;
    for (int i = 1; i <= 2; ++i)
      senders.push_back(rt::spawn([](rt::Sender<int> tx, int v) -> rt::Task<void> { co_await tx.send(v); }(tx, i)));
    EXPECT_FALSE(co_await rt::timeout(30ms, senders[0].join()));
    std::vector<int> out;
    EXPECT_EQ(co_await rx.recv_many(out), 2u);
    for (auto& s : senders) co_await s.join();
    out.clear();
    EXPECT_EQ(co_await rx.recv_many(out), 2u);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (std::vector<int>{1, 2}));
  }());
}

// ---- closing ----

enum class CloseBy { receiver_close, last_sender_reset, last_sender_task_ends, last_of_many_senders };

class ChannelClose : public ::testing::TestWithParam<CloseBy> {};

TEST_P(ChannelClose, KeepsBufferedItemsThenEnds) {
  rt::Runtime runtime(workers(4));
  CloseBy how = GetParam();
  run(runtime, [](CloseBy how) -> rt::Task<void> {
    auto [tx, rx] = rt::channel<int>(8);
    switch (how) {
      case CloseBy::receiver_close:
        for (int i = 1; i <= 3; ++i) CO_ASSERT_EQ(tx.try_send(i), rt::SendStatus::ok);
        rx.close();
        EXPECT_TRUE(tx.is_closed());
        EXPECT_EQ(tx.try_send(4), rt::SendStatus::closed);
        EXPECT_FALSE(co_await tx.send(4));
        break;
      case CloseBy::last_sender_reset:
        for (int i = 1; i <= 3; ++i) CO_ASSERT_EQ(tx.try_send(i), rt::SendStatus::ok);
        tx.reset();
        break;
      case CloseBy::last_sender_task_ends: {
        auto h = rt::spawn([](rt::Sender<int> tx) -> rt::Task<void> {
          for (int i = 1; i <= 3; ++i) co_await tx.send(i);
        }(std::move(tx)));
        co_await h.join();
        break;
      }
      case CloseBy::last_of_many_senders: {
        std::vector<rt::Sender<int>> copies(3, tx);
        tx.reset();
        for (int i = 0; i < 3; ++i) {
          CO_ASSERT_EQ(copies[i].try_send(i + 1), rt::SendStatus::ok);
          copies[i].reset();
          // Still open while any copy is left.
          if (i < 2) {
            EXPECT_FALSE(copies[2].is_closed());
          }
        }
        break;
      }
    }
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(co_await rx.recv(), i);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    int v = 0;
    EXPECT_EQ(rx.try_recv(v), rt::RecvStatus::closed);
  }(how));
}

INSTANTIATE_TEST_SUITE_P(Ways, ChannelClose,
                         ::testing::Values(CloseBy::receiver_close, CloseBy::last_sender_reset,
                                           CloseBy::last_sender_task_ends, CloseBy::last_of_many_senders));

TEST(Channel, NothingBufferedIsLostWhenProducersEndBeforeTheReceiverRuns) {
  static constexpr int kProducers = 6;
  static constexpr int kPerProducer = 300;
  rt::Runtime runtime(workers(4));
  auto [tx, rx] = rt::unbounded_channel<int>();
  run(runtime, [](rt::UnboundedSender<int> tx, rt::Receiver<int>& rx) -> rt::Task<void> {
    std::vector<rt::TaskHandle> hs;
    for (int p = 0; p < kProducers; ++p)
      hs.push_back(rt::spawn([](rt::UnboundedSender<int> tx, int p) -> rt::Task<void> {
        for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(tx.send(p * kPerProducer + i));
        co_return;
      }(tx, p)));
    tx.reset();
    for (auto& h : hs) co_await h.join();
    // Every sender is gone and the channel is closed, with everything still
    // in it.
    EXPECT_EQ(rx.size(), size_t{kProducers} * kPerProducer);
    std::vector<int> all;
    while (co_await rx.recv_many(all, 100)) {
    }
    EXPECT_EQ(all.size(), size_t{kProducers} * kPerProducer);
  }(std::move(tx), rx));
}

TEST(Channel, CloseWakesWaitingSenderWithFalseAndKeepsBuffer) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::channel<int>(1);
    CO_ASSERT_EQ(tx.try_send(1), rt::SendStatus::ok);
    auto sender = rt::spawn([](rt::Sender<int> tx) -> rt::Task<void> { EXPECT_FALSE(co_await tx.send(2)); }(tx));
    EXPECT_FALSE(co_await rt::timeout(30ms, sender.join()));
    rx.close();
    co_await sender.join();
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

TEST(Channel, ReceiverDropMakesSendsFail) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::channel<int>(1);
    CO_ASSERT_EQ(tx.try_send(1), rt::SendStatus::ok);
    auto waiting = rt::spawn([](rt::Sender<int> tx) -> rt::Task<void> { EXPECT_FALSE(co_await tx.send(2)); }(tx));
    EXPECT_FALSE(co_await rt::timeout(30ms, waiting.join()));
    rx.reset();
    co_await waiting.join();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(3), rt::SendStatus::closed);
    EXPECT_FALSE(co_await tx.send(3));
    std::vector<int> items{4, 5};
    EXPECT_EQ(co_await tx.send_all(items), 0u);

    auto [utx, urx] = rt::unbounded_channel<int>();
    urx = rt::Receiver<int>();  // move-assigning drops the old receiver
    EXPECT_FALSE(utx.send(1));
  }());
}

// ---- draining before the receiver goes ----

enum class DrainBy { try_recv, try_recv_many, recv, recv_many };

class ChannelDrain : public ::testing::TestWithParam<DrainBy> {};

// An owner stops without losing what its senders were granted: close, take
// what is buffered, then drop the receiver.
TEST_P(ChannelDrain, EverythingAcceptedBeforeCloseIsDrained) {
  static constexpr int kProducers = 4;
  rt::Runtime runtime(workers(4));
  run(runtime, [](DrainBy how) -> rt::Task<void> {
    auto [tx, rx] = rt::channel<Item>(64);
    // Each producer sends until the channel refuses and counts what was taken.
    std::vector<int> accepted(kProducers, 0);
    std::vector<rt::TaskHandle> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.push_back(rt::spawn([](rt::Sender<Item> tx, int p, int* accepted) -> rt::Task<void> {
        for (int i = 0;; ++i) {
          Item item{p, i};
          if (i % 2 == 0) {
            auto st = tx.try_send(item);
            if (st == rt::SendStatus::closed) co_return;
            if (st == rt::SendStatus::ok) {
              ++*accepted;
              continue;
            }
          }
          if (!co_await tx.send(item)) co_return;
          ++*accepted;
        }
      }(tx, p, &accepted[p])));
    }
    tx.reset();

    std::vector<Item> got;
    // Some pass while everyone is busy; then the owner stops taking input.
    while (got.size() < 2000) CO_ASSERT_TRUE(co_await rx.recv_many(got, 100) > 0u);
    rx.close();
    // Every send after the close fails, waiting ones included.
    for (auto& h : producers) co_await h.join();

    switch (how) {
      case DrainBy::try_recv: {
        Item it;
        rt::RecvStatus st;
        while ((st = rx.try_recv(it)) == rt::RecvStatus::ok) got.push_back(it);
        EXPECT_EQ(st, rt::RecvStatus::closed);
        break;
      }
      case DrainBy::try_recv_many: {
        rt::RecvStatus st;
        while ((st = rx.try_recv_many(got, 7)) == rt::RecvStatus::ok) {
        }
        EXPECT_EQ(st, rt::RecvStatus::closed);
        break;
      }
      case DrainBy::recv:
        while (auto it = co_await rx.recv()) got.push_back(*it);
        break;
      case DrainBy::recv_many:
        while (co_await rx.recv_many(got, 7) > 0) {
        }
        break;
    }
    EXPECT_EQ(rx.size(), 0u);
    rx.reset();

    // Exactly what was accepted, each producer's items in order.
    std::vector<int> next(kProducers, 0);
    for (const Item& it : got) {
      if (it.seq != next[it.producer]) {
        ADD_FAILURE() << "producer " << it.producer << ": got " << it.seq << ", expected " << next[it.producer];
        co_return;
      }
      ++next[it.producer];
    }
    EXPECT_EQ(next, accepted);
  }(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Ways, ChannelDrain,
                         ::testing::Values(DrainBy::try_recv, DrainBy::try_recv_many, DrainBy::recv,
                                           DrainBy::recv_many));

// ---- batch sends ----

std::vector<std::unique_ptr<int>> numbered(int from, int n) {
  std::vector<std::unique_ptr<int>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<int>(from + i));
  return out;
}

std::vector<int> values_of(const std::vector<std::unique_ptr<int>>& items) {
  std::vector<int> out;
  for (const auto& p : items) out.push_back(p ? *p : -1);
  return out;
}

std::vector<int> iota_from(int from, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(from + i);
  return out;
}

rt::Task<void> send_batch_into(rt::Sender<std::unique_ptr<int>> tx, std::vector<std::unique_ptr<int>> items,
                               size_t* accepted) {
  auto send = tx.send_batch(std::move(items));
  *accepted = co_await std::move(send);
}

TEST(Channel, SendBatchMovesItemsInOrderAsRoomFrees) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    // Move-only items: the batch is moved in, never copied.
    auto [tx, rx] = rt::channel<std::unique_ptr<int>>(3);
    std::vector<std::unique_ptr<int>> got;

    // Larger than the channel: goes in as the receiver makes room.
    size_t accepted = 0;
    auto sender = rt::spawn(send_batch_into(tx, numbered(0, 10), &accepted));
    while (got.size() < 10) {
      CO_ASSERT_TRUE(co_await rx.recv_many(got) > 0u);
      EXPECT_LE(rx.size(), 3u);
    }
    co_await sender.join();
    EXPECT_EQ(accepted, 10u);
    EXPECT_EQ(values_of(got), iota_from(0, 10));

    // Into an empty channel and behind what is already there.
    got.clear();
    CO_ASSERT_EQ(tx.try_send(std::make_unique<int>(20)), rt::SendStatus::ok);
    // (Each call is named before it is awaited: g++ 12 would destroy its
    // argument twice.)
    auto behind = send_batch_into(tx, numbered(21, 2), &accepted);
    co_await std::move(behind);
    EXPECT_EQ(accepted, 2u);
    auto none = send_batch_into(tx, {}, &accepted);
    co_await std::move(none);
    EXPECT_EQ(accepted, 0u);
    CO_ASSERT_EQ(co_await rx.recv_many(got), 3u);
    EXPECT_EQ(values_of(got), iota_from(20, 3));

    // Closed part-way: the count tells how many went in, and those are kept.
    got.clear();
    sender = rt::spawn(send_batch_into(tx, numbered(30, 5), &accepted));
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([&rx] { return rx.size() == 3; }));
    rx.close();
    co_await sender.join();
    EXPECT_EQ(accepted, 3u);
    while (co_await rx.recv_many(got) > 0) {
    }
    EXPECT_EQ(values_of(got), iota_from(30, 3));
    auto after_close = send_batch_into(tx, numbered(40, 1), &accepted);
    co_await std::move(after_close);
    EXPECT_EQ(accepted, 0u);
  }());
}

// The forwarders' hand-over: an aborted or closed send_from leaves `next`
// exactly at the first item the channel did not take, and those items intact.
TEST(Channel, SendFromLeavesItsProgressExactWhenAbortedOrClosed) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::channel<std::unique_ptr<int>>(2);
    auto items = std::make_shared<std::vector<std::unique_ptr<int>>>(numbered(0, 5));
    auto next = std::make_shared<size_t>(0);
    auto h = rt::spawn([](rt::Sender<std::unique_ptr<int>> tx, std::shared_ptr<std::vector<std::unique_ptr<int>>> items,
                          std::shared_ptr<size_t> next) -> rt::Task<void> {
      auto send = tx.send_from(*items, *next);
      co_await std::move(send);
    }(tx, items, next));
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([&rx] { return rx.size() == 2; }));
    h.abort();
    co_await h.join();
    EXPECT_TRUE(h.was_aborted());
    EXPECT_EQ(*next, 2u);
    for (size_t i = 2; i < 5; ++i) EXPECT_EQ(*(*items)[i], static_cast<int>(i));

    // Going on from there: the rest follows the first two, in order.
    h = rt::spawn([](rt::Sender<std::unique_ptr<int>> tx, std::shared_ptr<std::vector<std::unique_ptr<int>>> items,
                     std::shared_ptr<size_t> next) -> rt::Task<void> {
      auto send = tx.send_from(*items, *next);
      EXPECT_TRUE(co_await std::move(send));
    }(tx, items, next));
    std::vector<std::unique_ptr<int>> got;
    while (got.size() < 5) CO_ASSERT_TRUE(co_await rx.recv_many(got) > 0u);
    co_await h.join();
    EXPECT_EQ(*next, 5u);
    EXPECT_EQ(values_of(got), iota_from(0, 5));

    // Closed: false, nothing taken.
    rx.close();
    auto rest = numbered(10, 2);
    size_t at = 0;
    auto closed = tx.send_from(rest, at);
    EXPECT_FALSE(co_await std::move(closed));
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(*rest[0], 10);
  }());
}

// The Kafka consumer's placement: as many as there is room for, never
// waiting, `next` at the first item left.
TEST(Channel, TrySendFromTakesWhatFitsAndWaitsForNothing) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::channel<std::unique_ptr<int>>(3);
    auto items = numbered(0, 5);
    size_t next = 0;
    EXPECT_EQ(tx.try_send_from(items, next), rt::SendStatus::full);
    EXPECT_EQ(next, 3u);
    EXPECT_EQ(*items[3], 3);
    EXPECT_EQ(tx.try_send_from(items, next), rt::SendStatus::full);
    EXPECT_EQ(next, 3u);
    std::vector<std::unique_ptr<int>> got;
    CO_ASSERT_TRUE(co_await rx.recv_many(got) == 3u);
    EXPECT_EQ(tx.try_send_from(items, next), rt::SendStatus::ok);
    EXPECT_EQ(next, 5u);
    CO_ASSERT_TRUE(co_await rx.recv_many(got) == 2u);
    EXPECT_EQ(values_of(got), iota_from(0, 5));

    // Into an empty channel the batch goes whole; closed takes nothing.
    auto whole = numbered(10, 2);
    size_t at = 0;
    EXPECT_EQ(tx.try_send_from(whole, at), rt::SendStatus::ok);
    EXPECT_EQ(at, 2u);
    rx.close();
    auto rest = numbered(20, 1);
    at = 0;
    EXPECT_EQ(tx.try_send_from(rest, at), rt::SendStatus::closed);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(*rest[0], 20);
  }());
}

// ---- bounded in bytes too ----

size_t length_of(const std::string& s) { return s.size(); }
rt::ByteBound<std::string> bytes_of(size_t bound) { return {bound, &length_of}; }
std::string text(size_t n, char c = 'x') { return std::string(n, c); }

// Offers without waiting: what fits goes in, an item larger than the bound
// only into an empty channel, the count of items still bounds as well, and
// what is received gives its bytes back, whichever way it is taken.
TEST(ChannelBytes, TrySendTakesWhatFitsInBytesAndItems) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::channel<std::string>(4, bytes_of(100));
    EXPECT_EQ(tx.byte_capacity(), 100u);
    struct Offer {
      size_t len;
      rt::SendStatus want;
      size_t bytes_after;
    };
    const Offer offers[] = {
        {60, rt::SendStatus::ok, 60},    {41, rt::SendStatus::full, 60}, {40, rt::SendStatus::ok, 100},
        {1, rt::SendStatus::full, 100},
    };
    for (const auto& o : offers) {
      std::string item = text(o.len);
      EXPECT_EQ(tx.try_send(std::move(item)), o.want) << o.len;
      if (o.want != rt::SendStatus::ok) {
        EXPECT_EQ(item.size(), o.len) << "a refused item stays with the caller";
      }
      EXPECT_EQ(tx.bytes(), o.bytes_after) << o.len;
    }
    // One at a time gives back what each weighs.
    auto first = co_await rx.recv();
    EXPECT_EQ(first ? first->size() : 0u, 60u);
    EXPECT_EQ(tx.bytes(), 40u);
    std::vector<std::string> got;
    CO_ASSERT_EQ(co_await rx.recv_many(got), 1u);
    EXPECT_EQ(tx.bytes(), 0u);

    // Larger than the bound: in alone, and nothing after it.
    EXPECT_EQ(tx.try_send(text(500)), rt::SendStatus::ok);
    EXPECT_EQ(tx.try_send(text(1)), rt::SendStatus::full);
    got.clear();
    CO_ASSERT_EQ(co_await rx.recv_many(got), 1u);
    EXPECT_EQ(got[0].size(), 500u);

    // Light items: the count of items is the bound.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tx.try_send(text(1)), rt::SendStatus::ok);
    EXPECT_EQ(tx.try_send(text(1)), rt::SendStatus::full);
    // A part taken gives back its part.
    got.clear();
    CO_ASSERT_EQ(co_await rx.recv_many(got, 3), 3u);
    EXPECT_EQ(tx.bytes(), 1u);

    // A batch offered goes in as far as it fits, whole when it fits whole.
    got.clear();
    CO_ASSERT_EQ(co_await rx.recv_many(got), 1u);
    std::vector<std::string> batch{text(30, 'a'), text(30, 'b'), text(50, 'c')};
    size_t next = 0;
    EXPECT_EQ(tx.try_send_from(batch, next), rt::SendStatus::full);
    EXPECT_EQ(next, 2u);
    EXPECT_EQ(batch[2], text(50, 'c'));
    EXPECT_EQ(tx.bytes(), 60u);
    got.clear();
    CO_ASSERT_EQ(co_await rx.recv_many(got), 2u);
    EXPECT_EQ(tx.try_send_from(batch, next), rt::SendStatus::ok);
    std::vector<std::string> whole{text(50), text(50)};
    got.clear();
    CO_ASSERT_EQ(co_await rx.recv_many(got), 1u);
    next = 0;
    EXPECT_EQ(tx.try_send_from(whole, next), rt::SendStatus::ok);
    EXPECT_EQ(tx.bytes(), 100u);
  }());
}

// Waiting sends, one item or a batch, wait for room in bytes and go on as
// the receiver makes it, in order; the channel never holds more than its
// bytes (but for one item alone).
TEST(ChannelBytes, WaitingSendsWaitForRoomInBytes) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    constexpr size_t kBound = 1000;
    auto [tx, rx] = rt::channel<std::string>(1000000, bytes_of(kBound));
    // Lengths that do not divide the bound, and some larger than it.
    std::vector<std::string> items;
    for (int i = 0; i < 400; ++i) items.push_back(std::to_string(i) + text(static_cast<size_t>((i * 37) % 1300)));
    const std::vector<std::string> want = items;
    auto singles = rt::spawn([](rt::Sender<std::string> tx, std::vector<std::string> items) -> rt::Task<void> {
      for (size_t i = 0; i < items.size() / 2; ++i) EXPECT_TRUE(co_await tx.send(std::move(items[i])));
    }(tx, items));
    std::vector<std::string> got;
    while (got.size() < want.size() / 2) {
      // Bytes first: only sends happen meanwhile, and none fits beside an
      // item over the bound.
      EXPECT_TRUE(tx.bytes() <= kBound || rx.size() == 1) << tx.bytes() << " in " << rx.size();
      auto v = co_await rx.recv();
      CO_ASSERT_TRUE(v.has_value());
      got.push_back(std::move(*v));
    }
    co_await singles.join();
    std::vector<std::string> rest(items.begin() + static_cast<std::ptrdiff_t>(items.size() / 2), items.end());
    auto batch = rt::spawn([](rt::Sender<std::string> tx, std::vector<std::string> rest) -> rt::Task<void> {
      auto send = tx.send_batch(std::move(rest));
      EXPECT_EQ(co_await std::move(send), 200u);
    }(tx, std::move(rest)));
    while (got.size() < want.size()) {
      EXPECT_TRUE(tx.bytes() <= kBound || rx.size() == 1) << tx.bytes() << " in " << rx.size();
      CO_ASSERT_TRUE(co_await rx.recv_many(got, 3) > 0u);
    }
    co_await batch.join();
    EXPECT_EQ(got, want);
    EXPECT_EQ(tx.bytes(), 0u);
  }());
}

TEST(Channel, SendAllCopiesAndLeavesTheItemsToTheCaller) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::channel<std::shared_ptr<int>>(2);
    std::vector<std::shared_ptr<int>> items;
    for (int i = 0; i < 5; ++i) items.push_back(std::make_shared<int>(i));
    auto sender = rt::spawn([](rt::Sender<std::shared_ptr<int>> tx,
                               const std::vector<std::shared_ptr<int>>* items) -> rt::Task<void> {
      EXPECT_EQ(co_await tx.send_all(*items), 5u);
    }(tx, &items));
    std::vector<std::shared_ptr<int>> got;
    while (got.size() < 5) CO_ASSERT_TRUE(co_await rx.recv_many(got) > 0u);
    co_await sender.join();
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(got[i], items[i]);  // the same objects, shared
      EXPECT_EQ(items[i].use_count(), 2);
    }
  }());
}

// ---- try_send and capacity ----

TEST(Channel, TrySendLeavesTheValueIntactWhenRefused) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "full");
    auto [tx, rx] = rt::channel<std::unique_ptr<int>>(1);
    ASSERT_EQ(tx.try_send(std::make_unique<int>(1)), rt::SendStatus::ok);
    if (closed) rx.close();
    auto v = std::make_unique<int>(2);
    EXPECT_EQ(tx.try_send(std::move(v)), closed ? rt::SendStatus::closed : rt::SendStatus::full);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, 2);
  }
  auto [tx, rx] = rt::channel<std::unique_ptr<int>>(1);
  auto v = std::make_unique<int>(3);
  EXPECT_EQ(tx.try_send(std::move(v)), rt::SendStatus::ok);
  EXPECT_EQ(v, nullptr);
}

TEST(Channel, CapacityZeroIsRaisedToOne) {
  auto [tx, rx] = rt::channel<int>(0);
  EXPECT_EQ(tx.capacity(), 1u);
  EXPECT_EQ(rx.capacity(), 1u);
  EXPECT_EQ(tx.try_send(1), rt::SendStatus::ok);
  EXPECT_EQ(tx.try_send(2), rt::SendStatus::full);
}

TEST(Channel, InvalidHandlesAreClosed) {
  rt::Sender<int> tx;
  rt::Receiver<int> rx;
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(1), rt::SendStatus::closed);
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), rt::RecvStatus::closed);
  rt::Runtime runtime(workers(1));
  run(runtime, [](rt::Sender<int> tx, rt::Receiver<int>& rx) -> rt::Task<void> {
    EXPECT_FALSE(co_await tx.send(1));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }(tx, rx));
}

// ---- receiving ----

TEST(Channel, RecvManyTakesBatchesUpToMax) {
  rt::Runtime runtime(workers(4));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::channel<int>(16);
    for (int i = 0; i < 10; ++i) CO_ASSERT_EQ(tx.try_send(i), rt::SendStatus::ok);
    std::vector<int> out;
    EXPECT_EQ(co_await rx.recv_many(out, 4), 4u);
    EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3}));
    // A max of 0 still takes one item rather than spinning.
    EXPECT_EQ(co_await rx.recv_many(out, 0), 1u);
    // Appends the rest, in order.
    EXPECT_EQ(co_await rx.recv_many(out), 5u);
    EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Waits for the next item when empty.
    auto late = rt::spawn([](rt::Sender<int> tx) -> rt::Task<void> {
      co_await rt::sleep_for(5ms);
      tx.try_send(42);
    }(tx));
    out.clear();
    EXPECT_EQ(co_await rx.recv_many(out, 8), 1u);
    EXPECT_EQ(out, std::vector<int>{42});
    co_await late.join();
    tx.reset();
    EXPECT_EQ(co_await rx.recv_many(out), 0u);
  }());
}

TEST(Channel, BufferDoesNotGrowWhenNeverFullyDrained) {
  // A receiver that takes part of the buffer at a time while producers keep
  // it non-empty must not keep the items it already took.
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "recv_many" : "try_recv");
    rt::testing::Tracked::live = 0;
    {
      auto [tx, rx] = rt::channel<rt::testing::Tracked>(4);
      for (int i = 0; i < 4; ++i) ASSERT_EQ(tx.try_send(rt::testing::Tracked(i)), rt::SendStatus::ok);
      std::vector<rt::testing::Tracked> out;
      rt::Runtime runtime(workers(1));
      for (int i = 4; i < 20000; ++i) {
        out.clear();
        if (batched) {
          runtime.block_on(rx.recv_many(out, 1));
          ASSERT_EQ(out.size(), 1u);
        } else {
          out.emplace_back();
          ASSERT_EQ(rx.try_recv(out.back()), rt::RecvStatus::ok);
        }
        EXPECT_EQ(out.back().value, i - 4);
        ASSERT_EQ(tx.try_send(rt::testing::Tracked(i)), rt::SendStatus::ok);
      }
      out.clear();
      EXPECT_LT(rt::testing::Tracked::live.load(), 3000);
    }
    EXPECT_EQ(rt::testing::Tracked::live.load(), 0);
  }
}

TEST(Channel, UnboundedAcceptsEverythingInOrder) {
  static constexpr int kCount = 100000;
  rt::Runtime runtime(workers(4));
  auto [tx, rx] = rt::unbounded_channel<int>();
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.size(), size_t{kCount});
  tx.reset();
  run(runtime, [](rt::Receiver<int>& rx) -> rt::Task<void> {
    int expect = 0;
    while (auto v = co_await rx.recv()) {
      if (*v != expect) {
        ADD_FAILURE() << "got " << *v << " expected " << expect;
        co_return;
      }
      ++expect;
    }
    EXPECT_EQ(expect, kCount);
  }(rx));
}

TEST(Channel, RecvTaskKeepsWorkingAfterItsHandleMoves) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::channel<int>(1);
    auto pending = rx.recv();
    rt::Receiver<int> moved = std::move(rx);
    CO_ASSERT_EQ(tx.try_send(3), rt::SendStatus::ok);
    EXPECT_EQ(co_await std::move(pending), 3);
  }());
}

// ---- abort and cancellation ----

enum class Waiting { recv, full_send, recv_many };

class ChannelAbort : public ::testing::TestWithParam<Waiting> {};

TEST_P(ChannelAbort, AbortEndsTheWaitAndLeavesTheChannelUsable) {
  rt::Runtime runtime(workers(4));
  run(runtime, [](Waiting what) -> rt::Task<void> {
    auto [tx, rx] = rt::channel<int>(1);
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto after = std::make_shared<std::atomic<bool>>(false);
    rt::TaskHandle h;
    if (what == Waiting::full_send) {
      CO_ASSERT_EQ(tx.try_send(1), rt::SendStatus::ok);
      h = rt::spawn([](rt::Sender<int> tx, auto reached, auto after) -> rt::Task<void> {
        reached->store(true);
        co_await tx.send(2);
        after->store(true);
      }(tx, reached, after));
    } else {
      auto rxp = std::make_shared<rt::Receiver<int>>(std::move(rx));
      h = rt::spawn([](std::shared_ptr<rt::Receiver<int>> rx, Waiting what, auto reached, auto after) -> rt::Task<void> {
        reached->store(true);
        if (what == Waiting::recv) {
          co_await rx->recv();
        } else {
          std::vector<int> out;
          co_await rx->recv_many(out);
        }
        after->store(true);
      }(rxp, what, reached, after));
      CO_ASSERT_TRUE(co_await rt::testing::yield_until([&] { return reached->load(); }));
      h.abort();
      h.abort();  // idempotent
      co_await h.join();
      rx = std::move(*rxp);
    }
    if (what == Waiting::full_send) {
      CO_ASSERT_TRUE(co_await rt::testing::yield_until([&] { return reached->load(); }));
      h.abort();
      h.abort();
      co_await h.join();
    }
    EXPECT_TRUE(h.is_finished());
    EXPECT_TRUE(h.was_aborted());
    EXPECT_FALSE(after->load());
    if (what == Waiting::full_send) {
      // The aborted send put nothing in; the slot it waited for is free.
      EXPECT_EQ(co_await rx.recv(), 1);
      int v = 0;
      EXPECT_EQ(rx.try_recv(v), rt::RecvStatus::empty);
      EXPECT_EQ(tx.try_send(3), rt::SendStatus::ok);
      EXPECT_EQ(co_await rx.recv(), 3);
    } else {
      // No stale waiter swallows the next item.
      EXPECT_EQ(tx.try_send(5), rt::SendStatus::ok);
      EXPECT_EQ(co_await rt::timeout(5s, rx.recv()), std::optional<std::optional<int>>(5));
    }
  }(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Waits, ChannelAbort, ::testing::Values(Waiting::recv, Waiting::full_send, Waiting::recv_many));

rt::Task<void> recv_into(rt::Receiver<int>* rx, std::optional<int>* out) { *out = co_await rx->recv(); }
rt::Task<void> send_value(rt::Sender<int> tx, int v, bool* result) { *result = co_await tx.send(v); }

TEST(Channel, ReceiverCancelledAfterItsWakeUpTakesNothing) {
  // The item arrives while the receiver still looks again before waiting, or
  // wakes it once it waits; then the receiver is cancelled before it resumes:
  // the item must stay in the channel.
  struct Case {
    const char* name;
    int turns;  // turns of the strand the receiver gets before the item comes
  };
  const Case cases[] = {
      {"still looking", 0},
      {"waiting", 3 * rt::detail::kRecvSpins},
  };
  rt::Runtime runtime(workers(4));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(runtime, [](int turns) -> rt::Task<void> {
      auto [tx, rx] = rt::channel<int>(4);
      std::optional<int> got;
      rt::testing::Child child;
      co_await child.start(recv_into(&rx, &got));
      // The child shares this strand: each turn lets it run one step.
      for (int i = 0; i < turns; ++i) co_await rt::testing::yield();
      CO_ASSERT_FALSE(child.done());
      CO_ASSERT_EQ(tx.try_send(7), rt::SendStatus::ok);  // seen or woken...
      child.cancel();                                    // ...and cancelled before it runs
      CO_ASSERT_TRUE(co_await child.wait());
      EXPECT_TRUE(rt::testing::is_aborted(child.error()));
      EXPECT_FALSE(got.has_value());
      int v = 0;
      EXPECT_EQ(rx.try_recv(v), rt::RecvStatus::ok);
      EXPECT_EQ(v, 7);
    }(c.turns));
  }
}

TEST(Channel, SenderCancelledAfterItsWakeUpPassesTheRoomOn) {
  // Two senders wait on a full channel; a slot frees and wakes the first,
  // which is then cancelled before it resumes. It must send nothing and the
  // second sender must get the slot instead of waiting for ever.
  rt::Runtime runtime(workers(4));
  run(runtime, [](rt::Runtime* runtime) -> rt::Task<void> {
    auto [tx, rx] = rt::channel<int>(1);
    CO_ASSERT_EQ(tx.try_send(1), rt::SendStatus::ok);
    bool first_result = true;
    rt::testing::Child first;
    co_await first.start(send_value(tx, 2, &first_result));
    // The second sender runs as a separate task, queued behind the first.
    auto second = runtime->spawn([](rt::Sender<int> tx) -> rt::Task<void> { EXPECT_TRUE(co_await tx.send(3)); }(tx));
    CO_ASSERT_FALSE(co_await rt::timeout(30ms, second.join()));
    int v = 0;
    CO_ASSERT_EQ(rx.try_recv(v), rt::RecvStatus::ok);  // wakes the first sender...
    first.cancel();                                    // ...which gives up
    CO_ASSERT_TRUE(co_await first.wait());
    EXPECT_TRUE(rt::testing::is_aborted(first.error()));
    EXPECT_TRUE(co_await rt::timeout(5s, second.join()));
    EXPECT_EQ(rx.try_recv(v), rt::RecvStatus::ok);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(rx.try_recv(v), rt::RecvStatus::empty);
  }(&runtime));
}

TEST(Channel, TimedOutReceivesLoseNothing) {
  // Receives that keep timing out just as items arrive: every item is still
  // received exactly once, in order.
  static constexpr int kCount = 3000;
  rt::Runtime runtime(workers(4));
  auto [tx, rx] = rt::channel<int>(8);
  auto producer = runtime.spawn([](rt::Sender<int> tx) -> rt::Task<void> {
    for (int i = 0; i < kCount; ++i) {
      co_await tx.send(i);
      // Short pauses race arrivals against expiring receives; the long ones
      // make sure receives do expire on an empty channel.
      if (i % 500 == 0) co_await rt::sleep_for(20ms);
      else if (i % 3 == 0) co_await rt::sleep_for(20us);
    }
  }(std::move(tx)));
  run(runtime, [](rt::Receiver<int>& rx) -> rt::Task<void> {
    int expect = 0;
    int timeouts = 0;
    for (;;) {
      auto r = co_await rt::timeout(std::chrono::microseconds(5 + expect % 40), rx.recv());
      if (!r) {
        ++timeouts;
        continue;
      }
      if (!*r) break;
      if (**r != expect) {
        ADD_FAILURE() << "got " << **r << " expected " << expect;
        co_return;
      }
      ++expect;
    }
    EXPECT_EQ(expect, kCount);
    EXPECT_GT(timeouts, 0);
  }(rx));
  EXPECT_TRUE(producer.is_finished());
}

// ---- shutdown ----

rt::Task<void> hold_and_recv(rt::Receiver<int> rx, rt::testing::Tracked, std::shared_ptr<std::atomic<int>> parked) {
  parked->fetch_add(1);
  co_await rx.recv();
  ADD_FAILURE() << "recv completed";
}

rt::Task<void> hold_and_send(rt::Sender<int> tx, rt::testing::Tracked, std::shared_ptr<std::atomic<int>> parked) {
  parked->fetch_add(1);
  co_await tx.send(1);
  ADD_FAILURE() << "send completed";
}

TEST(Channel, RuntimeShutdownFreesTasksSuspendedOnChannels) {
  rt::testing::Tracked::live = 0;
  std::vector<rt::TaskHandle> handles;
  {
    rt::Runtime runtime(workers(4));
    auto parked = std::make_shared<std::atomic<int>>(0);
    int expected = 0;
    for (int i = 0; i < 20; ++i) {
      // A receiver whose only sender is held by a task parked on another,
      // full channel: destroying one frame wakes the other during shutdown.
      auto [tx, rx] = rt::channel<int>(1);
      auto [ftx, frx] = rt::channel<int>(1);
      ASSERT_EQ(ftx.try_send(0), rt::SendStatus::ok);
      handles.push_back(runtime.spawn(hold_and_recv(std::move(rx), rt::testing::Tracked(i), parked)));
      handles.push_back(runtime.spawn([](rt::Sender<int> keep, rt::Sender<int> full, rt::Receiver<int> frx,
                                         std::shared_ptr<std::atomic<int>> parked) -> rt::Task<void> {
        parked->fetch_add(1);
        co_await full.send(1);
        (void)keep;
        (void)frx;
      }(std::move(tx), ftx, std::move(frx), parked)));
      handles.push_back(runtime.spawn(hold_and_send(std::move(ftx), rt::testing::Tracked(i), parked)));
      // Joiners of tasks that never end.
      handles.push_back(runtime.spawn([](rt::TaskHandle h, rt::testing::Tracked,
                                         std::shared_ptr<std::atomic<int>> parked) -> rt::Task<void> {
        parked->fetch_add(1);
        co_await h.join();
      }(handles.back(), rt::testing::Tracked(i), parked)));
      expected += 4;
    }
    // A task that has counted itself is at most one step from its wait, and
    // the workers finish that step before they stop.
    ASSERT_TRUE(runtime.block_on(rt::testing::yield_until([&] { return parked->load() == expected; })));
    EXPECT_GT(rt::testing::Tracked::live.load(), 0);
    for (auto& h : handles) EXPECT_FALSE(h.is_finished());
  }
  // Every frame is gone with the runtime, and handles that outlived it are
  // safe to use.
  EXPECT_EQ(rt::testing::Tracked::live.load(), 0);
  for (auto& h : handles) {
    h.abort();
    EXPECT_TRUE(h.is_finished());
    EXPECT_TRUE(h.was_aborted());  // its runtime ended it
  }
}

// ---- oneshot ----

TEST(Oneshot, DeliversItsValueOnce) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::oneshot<std::string>();
    auto h = rt::spawn([](rt::OneshotSender<std::string> tx) -> rt::Task<void> {
      co_await rt::sleep_for(1ms);
      EXPECT_TRUE(tx.send("done"));
      EXPECT_FALSE(tx.valid());
      EXPECT_TRUE(tx.is_closed());
    }(std::move(tx)));
    EXPECT_EQ(co_await rx.recv(), "done");
    // Sent once: then it is over.
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    co_await h.join();
  }());
}

TEST(Oneshot, SenderDroppedWithoutSendingGivesNone) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    auto [tx, rx] = rt::oneshot<int>();
    auto h = rt::spawn([](rt::OneshotSender<int> tx) -> rt::Task<void> {
      co_await rt::sleep_for(1ms);
      (void)tx;
    }(std::move(tx)));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    co_await h.join();
  }());
}

TEST(Bell, RingsFoldIntoOneAndTheEndIsSeenOnceEveryRingerIsGone) {
  rt::Runtime runtime(workers(2));
  run(runtime, []() -> rt::Task<void> {
    auto [ringer, waiter] = rt::bell();
    rt::BellRinger second = ringer;
    // Rings while nobody waits never block and wake the waiter once.
    for (int i = 0; i < 5; ++i) ringer.ring();
    second.ring();
    EXPECT_TRUE(co_await waiter.wait());
    auto nothing = co_await rt::timeout(10ms, waiter.wait());
    EXPECT_FALSE(nothing.has_value());
    // A ring pending when the ringers go is still seen, then the end.
    second.ring();
    ringer.reset();
    second.reset();
    second.ring();  // a reset ringer rings nobody
    EXPECT_TRUE(co_await waiter.wait());
    EXPECT_FALSE(co_await waiter.wait());
  }());
}

TEST(Oneshot, SendFailsWhenTheReceiverIsGone) {
  auto [tx, rx] = rt::oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
