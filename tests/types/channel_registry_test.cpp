#include "types/channel_registry.hpp"

#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"
#include "types/log_event.hpp"

#include "runtime/runtime_support.hpp"
#include "support/co_assert.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <unordered_map>
#include <vector>

using namespace std::chrono_literals;
namespace rt = qf::runtime;
using qf::types::ChannelRegistry;
using qf::types::EventReceiver;
using qf::types::EventSender;
using qf::types::LogEvent;
using qf::types::LogEventPtr;

namespace qf::types {
// Failure messages name events by address instead of dumping their bytes.
void PrintTo(const LogEvent& ev, std::ostream* os) { *os << "event@" << static_cast<const void*>(&ev); }
}  // namespace qf::types

namespace {

// Events are told apart by identity: fan-out must hand on the very same
// shared record, never a copy.
std::vector<LogEventPtr> make_events(size_t n) {
  std::vector<LogEventPtr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(std::make_shared<const LogEvent>());
  return out;
}

std::vector<LogEventPtr> just(const LogEventPtr& ev) { return {ev}; }

// Receives up to `n` events, giving up after `limit` in total.
rt::Task<std::vector<LogEventPtr>> recv_n(EventReceiver& rx, size_t n, rt::Clock::duration limit = 10s) {
  std::vector<LogEventPtr> got;
  const auto deadline = rt::Clock::now() + limit;
  while (got.size() < n) {
    auto left = deadline - rt::Clock::now();
    if (left <= rt::Clock::duration::zero()) break;
    auto r = co_await rt::timeout(left, rx.recv());
    if (!r || !*r) break;  // timed out or closed
    got.push_back(std::move(**r));
  }
  co_return got;
}

// Polls a condition that no one can signal (progress of another task).
rt::Task<bool> eventually(std::function<bool()> pred, rt::Clock::duration limit = 10s) {
  const auto deadline = rt::Clock::now() + limit;
  while (!pred()) {
    if (rt::Clock::now() >= deadline) co_return false;
    co_await rt::sleep_for(1ms);
  }
  co_return true;
}

rt::Task<void> send_each(EventSender tx, std::vector<LogEventPtr> events, std::atomic<size_t>* accepted) {
  for (auto& ev : events) {
    if (!co_await tx.send(ev)) co_return;
    if (accepted) accepted->fetch_add(1);
  }
}

class ChannelRegistryTest : public ::testing::Test {
 protected:
  template <typename F>
  void run(F&& body) {
    runtime_.block_on(std::forward<F>(body)());
  }

  rt::Runtime runtime_{rt::Runtime::Options{4, 2}};
  std::shared_ptr<ChannelRegistry> registry_ = ChannelRegistry::create();
};

TEST_F(ChannelRegistryTest, RacingCreatorsGetOneChannel) {
  constexpr size_t kCreators = 64;
  std::vector<EventSender> senders(kCreators);
  std::vector<rt::TaskHandle> tasks;
  for (size_t i = 0; i < kCreators; ++i) {
    tasks.push_back(runtime_.spawn([](std::shared_ptr<ChannelRegistry> reg, EventSender* out, size_t cap) -> rt::Task<void> {
      *out = co_await reg->get_or_create_sender("race", cap);
    }(registry_, &senders[i], 10 + i)));
  }
  run([&]() -> rt::Task<void> {
    for (auto& t : tasks) CO_ASSERT_TRUE(co_await rt::timeout(10s, t.join()));
    EXPECT_EQ(co_await registry_->size(), 1u);

    const size_t cap = senders[0].capacity();
    EXPECT_GE(cap, 10u);
    EXPECT_LT(cap, 10u + kCreators);
    for (auto& s : senders) {
      EXPECT_TRUE(s.same_channel(senders[0]));
      EXPECT_EQ(s.capacity(), cap);
    }

    // One channel and one fan-out: one subscriber sees every sender's event once.
    auto rx = co_await registry_->subscribe("race");
    CO_ASSERT_TRUE(rx.has_value());
    auto events = make_events(kCreators);
    auto producer = rt::spawn(co_await boost::asio::this_coro::executor,
                              [](std::vector<EventSender> txs, std::vector<LogEventPtr> evs) -> rt::Task<void> {
                                for (size_t i = 0; i < txs.size(); ++i) co_await txs[i].send(evs[i]);
                              }(senders, events));
    EXPECT_EQ(co_await recv_n(*rx, kCreators), events);
    CO_ASSERT_TRUE(co_await rt::timeout(10s, producer.join()));
  });
}

TEST_F(ChannelRegistryTest, CapacityComesFromTheFirstCreatorAndZeroIsOne) {
  run([&]() -> rt::Task<void> {
    auto first = co_await registry_->get_or_create_sender("a", 5);
    auto second = co_await registry_->get_or_create_sender("a", 50);
    EXPECT_TRUE(first.same_channel(second));
    EXPECT_EQ(second.capacity(), 5u);
    auto rx = co_await registry_->subscribe("a");
    CO_ASSERT_TRUE(rx.has_value());
    EXPECT_EQ(rx->capacity(), 5u);  // subscribers get the identifier's capacity

    auto zero = co_await registry_->get_or_create_sender("zero", 0);
    EXPECT_EQ(zero.capacity(), 1u);
    auto zrx = co_await registry_->subscribe("zero");
    CO_ASSERT_TRUE(zrx.has_value());
    EXPECT_EQ(zrx->capacity(), 1u);
    // Events pass one slot at a time, in order.
    auto events = make_events(20);
    auto producer = rt::spawn(co_await boost::asio::this_coro::executor, send_each(zero, events, nullptr));
    EXPECT_EQ(co_await recv_n(*zrx, events.size()), events);
    CO_ASSERT_TRUE(co_await rt::timeout(10s, producer.join()));
  });
}

TEST_F(ChannelRegistryTest, SubscribeNeedsAnExistingChannel) {
  run([&]() -> rt::Task<void> {
    EXPECT_FALSE((co_await registry_->subscribe("later")).has_value());
    EXPECT_FALSE((co_await registry_->subscriber_count("later")).has_value());
    EXPECT_EQ(co_await registry_->size(), 0u);  // subscribe creates nothing

    auto tx = co_await registry_->get_or_create_sender("later", 4);
    auto rx = co_await registry_->subscribe("later");
    CO_ASSERT_TRUE(rx.has_value());
    EXPECT_EQ(co_await registry_->subscriber_count("later"), std::optional<size_t>(1));
  });
}

TEST_F(ChannelRegistryTest, SubscribersGetEventsInOrderAndGoneOnesLeave) {
  run([&]() -> rt::Task<void> {
    auto tx = co_await registry_->get_or_create_sender("s", 8);
    auto rx1 = co_await registry_->subscribe("s");
    auto rx2 = co_await registry_->subscribe("s");
    CO_ASSERT_TRUE(rx1 && rx2);
    auto early = make_events(5);
    for (auto& ev : early) CO_ASSERT_TRUE(co_await tx.send(ev));
    EXPECT_EQ(co_await recv_n(*rx1, 5), early);
    EXPECT_EQ(co_await recv_n(*rx2, 5), early);

    // Every pass for the early events is over: the third sees only later ones.
    auto rx3 = co_await registry_->subscribe("s");
    CO_ASSERT_TRUE(rx3);
    auto later = make_events(5);
    for (auto& ev : later) CO_ASSERT_TRUE(co_await tx.send(ev));
    EXPECT_EQ(co_await recv_n(*rx1, 5), later);
    EXPECT_EQ(co_await recv_n(*rx2, 5), later);
    EXPECT_EQ(co_await recv_n(*rx3, 5), later);
    EXPECT_EQ(co_await registry_->subscriber_count("s"), std::optional<size_t>(3));

    // The second goes away mid-stream; the others still get the next event.
    rx2->reset();
    auto next = make_events(2);
    CO_ASSERT_TRUE(co_await tx.send(next[0]));
    EXPECT_EQ(co_await recv_n(*rx1, 1), just(next[0]));
    EXPECT_EQ(co_await recv_n(*rx3, 1), just(next[0]));
    // The pass that found it gone has ended once the next event arrives.
    CO_ASSERT_TRUE(co_await tx.send(next[1]));
    EXPECT_EQ(co_await recv_n(*rx1, 1), just(next[1]));
    EXPECT_EQ(co_await recv_n(*rx3, 1), just(next[1]));
    EXPECT_EQ(co_await registry_->subscriber_count("s"), std::optional<size_t>(2));
  });
}

TEST_F(ChannelRegistryTest, TwoGoneInOnePassAreBothRemoved) {
  run([&]() -> rt::Task<void> {
    auto tx = co_await registry_->get_or_create_sender("two", 4);
    std::vector<EventReceiver> rx;
    for (int i = 0; i < 5; ++i) {
      auto r = co_await registry_->subscribe("two");
      CO_ASSERT_TRUE(r);
      rx.push_back(std::move(*r));
    }
    rx[1].reset();
    rx[3].reset();
    const std::vector<int> kLive = {0, 2, 4};
    auto events = make_events(2);
    for (auto& ev : events) {
      CO_ASSERT_TRUE(co_await tx.send(ev));
      for (int i : kLive) EXPECT_EQ(co_await recv_n(rx[i], 1), just(ev)) << i;
    }
    EXPECT_EQ(co_await registry_->subscriber_count("two"), std::optional<size_t>(3));

    // With the rest gone too, the next pass empties the list; the channel
    // still serves a newcomer.
    for (int i : kLive) rx[i].reset();
    const auto pre = make_events(1)[0];
    CO_ASSERT_TRUE(co_await tx.send(pre));
    auto newcomer = co_await registry_->subscribe("two");
    CO_ASSERT_TRUE(newcomer);
    for (const auto& m : make_events(2)) {
      CO_ASSERT_TRUE(co_await tx.send(m));
      auto got = co_await recv_n(*newcomer, 1);
      if (!got.empty() && got[0] == pre) got = co_await recv_n(*newcomer, 1);  // it may have been in flight
      CO_ASSERT_EQ(got, just(m));
    }
    // Every removal found by the pass of the first marker is done by now.
    EXPECT_EQ(co_await registry_->subscriber_count("two"), std::optional<size_t>(1));
  });
}

TEST_F(ChannelRegistryTest, EventsWithoutSubscribersAreDroppedAndNeverWait) {
  run([&]() -> rt::Task<void> {
    auto tx = co_await registry_->get_or_create_sender("none", 1);
    // One slot: each send waits until the fan-out took the previous event,
    // which it can only drop.
    auto before = make_events(1000);
    bool all = co_await rt::timeout(10s, [](EventSender tx, std::vector<LogEventPtr> evs) -> rt::Task<void> {
      for (auto& ev : evs) co_await tx.send(ev);
    }(tx, before));
    CO_ASSERT_TRUE(all);

    auto rx = co_await registry_->subscribe("none");
    CO_ASSERT_TRUE(rx);
    auto marker = make_events(1)[0];
    CO_ASSERT_TRUE(co_await tx.send(marker));
    // Only the last two can still have been in flight when it subscribed.
    const std::set<LogEventPtr> in_flight{before[998], before[999]};
    for (int i = 0; i < 3; ++i) {
      auto got = co_await recv_n(*rx, 1);
      CO_ASSERT_EQ(got.size(), 1u);
      if (got[0] == marker) co_return;
      EXPECT_TRUE(in_flight.count(got[0])) << "an event sent long before subscribing was delivered";
    }
    ADD_FAILURE() << "marker not received";
  });
}

// What the fan-out gives up because its subscribers have gone is counted:
// the batch that finds one closed mid-stream, then events that find none
// left. A channel nobody ever subscribed to drops without
// counting (nothing was meant for anyone).
TEST_F(ChannelRegistryTest, EventsMeantForSubscribersThatWentAreCounted) {
  run([&]() -> rt::Task<void> {
    auto never = co_await registry_->get_or_create_sender("never", 4);
    for (auto& ev : make_events(10)) CO_ASSERT_TRUE(co_await never.send(ev));
    CO_ASSERT_TRUE(co_await registry_->wait_drained(5s));
    EXPECT_EQ(registry_->dropped(), 0u);

    auto tx = co_await registry_->get_or_create_sender("s", 64);
    auto stays = co_await registry_->subscribe("s");
    auto goes = co_await registry_->subscribe("s");
    CO_ASSERT_TRUE(stays && goes);
    auto first = make_events(3);
    for (auto& ev : first) CO_ASSERT_TRUE(co_await tx.send(ev));
    EXPECT_EQ(co_await recv_n(*goes, 3), first);
    EXPECT_EQ(co_await recv_n(*stays, 3), first);
    goes->close();  // its consumer stopped: the batch that finds it gone is counted
    for (auto& ev : make_events(5)) CO_ASSERT_TRUE(co_await tx.send(ev));
    CO_ASSERT_EQ((co_await recv_n(*stays, 5)).size(), 5u);
    CO_ASSERT_TRUE(co_await registry_->wait_drained(5s));
    // How many of the 5 that batch held depends on how they were gathered;
    // once it is dropped the later ones are meant for the one left only.
    const uint64_t after_one = registry_->dropped();
    EXPECT_GE(after_one, 1u);
    EXPECT_LE(after_one, 5u);
    stays->close();  // the last one: 7 more go nowhere
    for (auto& ev : make_events(7)) CO_ASSERT_TRUE(co_await tx.send(ev));
    CO_ASSERT_TRUE(co_await registry_->wait_drained(5s));
    EXPECT_EQ(registry_->dropped(), after_one + 7);
    EXPECT_EQ(co_await registry_->queued(), 0u);
  });
}

// A consumer replaced while its producer keeps sending: with the channel
// held from before the old subscriber leaves until the new one has
// subscribed, every event reaches exactly one of them, in order. A hold of
// another identifier, or one released, holds nothing back.
TEST_F(ChannelRegistryTest, AHoldCarriesEveryEventOverAConsumerReplacement) {
  run([&]() -> rt::Task<void> {
    auto tx = co_await registry_->get_or_create_sender("src", 64);
    auto other_tx = co_await registry_->get_or_create_sender("other", 64);
    auto other_rx = co_await registry_->subscribe("other");
    auto old_rx = co_await registry_->subscribe("src");
    CO_ASSERT_TRUE(old_rx && other_rx);
    auto events = make_events(5000);
    std::atomic<size_t> accepted{0};
    auto producer = rt::spawn(co_await boost::asio::this_coro::executor, send_each(tx, events, &accepted));

    // The old consumer keeps taking while the hold waits for the pass under
    // way (as a running consumer does), and leaves once it is held.
    std::vector<LogEventPtr> got;
    std::atomic<bool> leave{false};
    auto consumer = [](EventReceiver& rx, std::vector<LogEventPtr>& out, std::atomic<bool>& leave) -> rt::Task<void> {
      while (!leave.load()) {
        if (rx.try_recv_many(out) != rt::RecvStatus::ok) co_await rt::sleep_for(1ms);
      }
      rx.close();
      while (rx.try_recv_many(out) == rt::RecvStatus::ok) {
      }
    };
    auto old = rt::spawn(co_await boost::asio::this_coro::executor, consumer(*old_rx, got, leave));
    CO_ASSERT_TRUE(co_await eventually([&] { return accepted.load() >= 1000; }));
    std::vector<std::string> held(1, "src");  // no braced list in a co_await (g++ 12)
    auto hold = co_await registry_->hold(std::move(held));
    leave.store(true);
    co_await old.join();
    // Held: "other" still flows.
    CO_ASSERT_TRUE(co_await other_tx.send(make_events(1)[0]));
    CO_ASSERT_EQ((co_await recv_n(*other_rx, 1)).size(), 1u);
    const size_t taken_before = accepted.load();
    co_await rt::sleep_for(20ms);
    EXPECT_LE(accepted.load() - taken_before, 64u + ChannelRegistry::kFanOutBatch) << "held back in the channel";
    auto new_rx = co_await registry_->subscribe("src");
    CO_ASSERT_TRUE(new_rx);
    hold.release();
    auto after = co_await recv_n(*new_rx, events.size() - got.size());
    got.insert(got.end(), after.begin(), after.end());
    co_await producer.join();
    EXPECT_EQ(got, events) << "every event once, in order";
  });
}

// Drained means every event sent has reached its subscribers' own channels:
// while a full subscriber holds the fan-out up it is not, once it takes its
// events it is.
TEST_F(ChannelRegistryTest, WaitDrainedWaitsUntilEveryEventReachedItsSubscribers) {
  run([&]() -> rt::Task<void> {
    CO_ASSERT_TRUE(co_await registry_->wait_drained(1s));  // nothing at all
    auto tx = co_await registry_->get_or_create_sender("src", 4);
    auto rx = co_await registry_->subscribe("src");
    CO_ASSERT_TRUE(rx);
    // The subscriber's four slots, the channel's four, and at least one
    // event the fan-out holds in hand.
    auto events = make_events(9);
    for (auto& ev : events) CO_ASSERT_TRUE(co_await tx.send(ev));
    EXPECT_FALSE(co_await registry_->wait_drained(50ms));
    auto got = co_await recv_n(*rx, 4);
    CO_ASSERT_EQ(got.size(), 4u);
    EXPECT_FALSE(co_await registry_->wait_drained(20ms));  // five still on their way or queued
    // Once the subscriber has taken the rest nothing is on its way.
    auto rest = co_await recv_n(*rx, 5);
    CO_ASSERT_EQ(rest.size(), 5u);
    EXPECT_TRUE(co_await registry_->wait_drained(1s));
    // Events of a channel nobody subscribes to are dropped, which drains too.
    auto lonely = co_await registry_->get_or_create_sender("lonely", 2);
    CO_ASSERT_TRUE(co_await lonely.send(make_events(1)[0]));
    EXPECT_TRUE(co_await registry_->wait_drained(1s));
  });
}

TEST_F(ChannelRegistryTest, EachProducersOrderIsKept) {
  constexpr size_t kProducers = 4;
  constexpr size_t kPerProducer = 5000;
  run([&]() -> rt::Task<void> {
    auto tx = co_await registry_->get_or_create_sender("order", 16);
    std::vector<EventReceiver> rx;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await registry_->subscribe("order");
      CO_ASSERT_TRUE(r);
      rx.push_back(std::move(*r));
    }
    std::unordered_map<const LogEvent*, std::pair<size_t, size_t>> tag;
    std::vector<std::vector<LogEventPtr>> per(kProducers);
    for (size_t p = 0; p < kProducers; ++p) {
      per[p] = make_events(kPerProducer);
      for (size_t s = 0; s < kPerProducer; ++s) tag[per[p][s].get()] = {p, s};
    }
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<rt::TaskHandle> producers;
    for (size_t p = 0; p < kProducers; ++p) {
      // Every producer gets a sender of its own, as a collector does.
      auto own = co_await registry_->get_or_create_sender("order", 16);
      producers.push_back(rt::spawn(ex, send_each(own, per[p], nullptr)));
    }
    // Both subscribers drain in batches, concurrently.
    std::vector<std::vector<LogEventPtr>> got(rx.size());
    std::vector<rt::TaskHandle> consumers;
    for (size_t i = 0; i < rx.size(); ++i) {
      consumers.push_back(rt::spawn(ex, [](EventReceiver* r, std::vector<LogEventPtr>* out, size_t n) -> rt::Task<void> {
        while (out->size() < n) {
          if (co_await r->recv_many(*out) == 0) co_return;
        }
      }(&rx[i], &got[i], kProducers * kPerProducer)));
    }
    for (auto& c : consumers) CO_ASSERT_TRUE(co_await rt::timeout(20s, c.join()));
    for (auto& p : producers) CO_ASSERT_TRUE(co_await rt::timeout(5s, p.join()));

    for (size_t i = 0; i < got.size(); ++i) {
      CO_ASSERT_EQ(got[i].size(), kProducers * kPerProducer);
      std::vector<size_t> next(kProducers, 0);
      for (const auto& ev : got[i]) {
        auto it = tag.find(ev.get());
        CO_ASSERT_TRUE(it != tag.end());
        auto [p, s] = it->second;
        CO_ASSERT_EQ(s, next[p]);
        ++next[p];
      }
    }
  });
}

TEST_F(ChannelRegistryTest, SlowestSubscriberHoldsUpProducersButNoLocks) {
  constexpr size_t kCap = 2;
  constexpr size_t kEvents = 100;
  run([&]() -> rt::Task<void> {
    auto tx = co_await registry_->get_or_create_sender("slow", kCap);
    auto fast = co_await registry_->subscribe("slow");
    auto slow = co_await registry_->subscribe("slow");
    CO_ASSERT_TRUE(fast && slow);
    auto ex = co_await boost::asio::this_coro::executor;

    std::vector<LogEventPtr> fast_got;
    auto fast_task = rt::spawn(ex, [](EventReceiver* r, std::vector<LogEventPtr>* out) -> rt::Task<void> {
      while (out->size() < kEvents) {
        if (co_await r->recv_many(*out) == 0) co_return;
      }
    }(&*fast, &fast_got));

    auto events = make_events(kEvents);
    std::atomic<size_t> accepted{0};
    auto producer = rt::spawn(ex, send_each(tx, events, &accepted));

    CO_ASSERT_TRUE(co_await eventually([&] { return accepted.load() >= kCap; }));
    // Nothing can signal "the producer is stuck"; give it time to overrun.
    co_await rt::sleep_for(50ms);
    // The slow subscriber's channel, one batch in the fan-out's hand and the
    // identifier's channel: no more can be accepted.
    EXPECT_LE(accepted.load(), 3 * kCap);
    EXPECT_FALSE(producer.is_finished());

    // The stuck fan-out holds no lock: subscribing and other identifiers work.
    // (The new subscriber is dropped at once: it would be the slowest one.)
    auto subscribed = co_await rt::timeout(5s, [](std::shared_ptr<ChannelRegistry> reg) -> rt::Task<bool> {
      co_return (co_await reg->subscribe("slow")).has_value();
    }(registry_));
    CO_ASSERT_TRUE(subscribed && *subscribed);
    auto other_tx = co_await registry_->get_or_create_sender("other", 1);
    auto other_rx = co_await registry_->subscribe("other");
    CO_ASSERT_TRUE(other_rx);
    auto other_ev = make_events(1);
    CO_ASSERT_TRUE(co_await rt::timeout(5s, other_tx.send(other_ev[0])));
    EXPECT_EQ(co_await recv_n(*other_rx, 1), other_ev);

    // Draining the slow one lets everything through, in order, to everyone.
    EXPECT_EQ(co_await recv_n(*slow, kEvents), events);
    CO_ASSERT_TRUE(co_await rt::timeout(10s, producer.join()));
    CO_ASSERT_TRUE(co_await rt::timeout(10s, fast_task.join()));
    EXPECT_EQ(fast_got, events);
  });
}

// An event whose payload is `len` bytes (and `extra` beside it).
LogEventPtr payload_event(size_t len, boost::json::object extra = {}) {
  qf::types::LogEventParts parts;
  parts.raw = qf::types::SharedBytes(std::string(len, 'p'));
  if (!extra.empty()) parts.extra = std::make_shared<boost::json::object>(std::move(extra));
  return std::make_shared<const LogEvent>(std::move(parts));
}

TEST(ChannelBytesOf, PayloadAndExtraCountWithAnAllowanceForTheRecord) {
  using qf::types::channel_bytes_of;
  const size_t empty = channel_bytes_of(payload_event(0));
  EXPECT_GE(empty, sizeof(LogEvent)) << "the record itself counts";
  EXPECT_EQ(channel_bytes_of(payload_event(65000)), empty + 65000);
  boost::json::object extra;
  extra["note"] = std::string(5000, 'n');
  boost::json::object inner;
  inner["deep"] = std::string(3000, 'd');
  inner["list"] = boost::json::array{1, 2.5};
  extra["nested"] = std::move(inner);
  EXPECT_GE(channel_bytes_of(payload_event(0, extra)), empty + 8000);
  EXPECT_EQ(channel_bytes_of(LogEventPtr()), 0u);
}

// Long events fill a channel by their bytes long before its count: a
// subscriber that does not read holds its producer up at a few events, the
// subscriber's own channel having the same byte bound; once it reads,
// everything arrives in order. Channels made before a new bound keep theirs.
TEST_F(ChannelRegistryTest, LongEventsFillChannelsByTheirBytes) {
  constexpr size_t kLen = 64 * 1024;
  constexpr size_t kEvents = 60;
  const size_t weight = qf::types::channel_bytes_of(payload_event(kLen));
  registry_ = ChannelRegistry::create(3 * weight);
  run([&]() -> rt::Task<void> {
    auto tx = co_await registry_->get_or_create_sender("long", 100000);
    EXPECT_EQ(tx.byte_capacity(), 3 * weight);
    auto rx = co_await registry_->subscribe("long");
    CO_ASSERT_TRUE(rx.has_value());
    EXPECT_EQ(rx->capacity(), 100000u);

    std::vector<LogEventPtr> events;
    for (size_t i = 0; i < kEvents; ++i) events.push_back(payload_event(kLen));
    std::atomic<size_t> accepted{0};
    auto producer = rt::spawn(co_await boost::asio::this_coro::executor, send_each(tx, events, &accepted));
    CO_ASSERT_TRUE(co_await eventually([&] { return accepted.load() >= 3; }));
    co_await rt::sleep_for(50ms);  // time to overrun, were it able to
    // Three in the identifier's channel, three in the fan-out's hand, three
    // in the subscriber's channel.
    EXPECT_LE(accepted.load(), 9u);
    EXPECT_LE(co_await registry_->queued_bytes(), 3 * weight);
    EXPECT_FALSE(producer.is_finished());

    EXPECT_EQ(co_await recv_n(*rx, kEvents), events);
    CO_ASSERT_TRUE(co_await rt::timeout(10s, producer.join()));
    EXPECT_EQ(co_await registry_->queued_bytes(), 0u);

    // A new bound reaches the channels made from now on.
    registry_->set_channel_bytes(5 * weight);
    auto later = co_await registry_->get_or_create_sender("later", 10);
    EXPECT_EQ(later.byte_capacity(), 5 * weight);
    EXPECT_EQ(tx.byte_capacity(), 3 * weight);
    auto again = co_await registry_->subscribe("long");
    CO_ASSERT_TRUE(again.has_value());
    // An event over the bound still passes, alone.
    EXPECT_EQ(tx.try_send(payload_event(4 * kLen)), rt::SendStatus::ok);
    auto passed = co_await recv_n(*again, 1);
    EXPECT_EQ(passed.size(), 1u);
  });
}

// One worker thread: the fan-out runs only while the test task waits, so what
// it takes in one go is whatever queued up meanwhile, up to the whole channel.
TEST(ChannelRegistryFanOut, HoldsAtMostOneBatchInHandAndKeepsOrder) {
  static constexpr size_t kBatch = ChannelRegistry::kFanOutBatch;
  static constexpr size_t kCap = 4 * kBatch;
  static constexpr size_t kEvents = 4 * kCap;
  rt::Runtime runtime(rt::Runtime::Options{1, 1});
  auto registry = ChannelRegistry::create();
  runtime.block_on([](std::shared_ptr<ChannelRegistry> registry) -> rt::Task<void> {
    auto tx = co_await registry->get_or_create_sender("cap", kCap);
    auto slow = co_await registry->subscribe("cap");  // not drained for now
    auto fast = co_await registry->subscribe("cap");  // drained all along
    CO_ASSERT_TRUE(slow && fast);
    auto ex = co_await boost::asio::this_coro::executor;
    auto events = make_events(kEvents);
    std::vector<LogEventPtr> fast_got;
    auto fast_task = rt::spawn(ex, [](EventReceiver* r, std::vector<LogEventPtr>* out) -> rt::Task<void> {
      while (out->size() < kEvents) {
        if (co_await r->recv_many(*out) == 0) co_return;
      }
    }(&*fast, &fast_got));

    // Offer events until nothing moves any more: on one thread, once many
    // turns of the other tasks free no room, the fan-out waits on `slow`.
    size_t accepted = 0;
    for (int idle = 0; idle < 2000 && accepted < kEvents;) {
      if (tx.try_send(events[accepted]) == rt::SendStatus::ok) {
        ++accepted;
        idle = 0;
      } else {
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        ++idle;
      }
    }
    // The identifier's channel and `slow` are full, and the fan-out holds
    // part of one batch: never a whole channel's worth.
    EXPECT_GT(accepted, 2 * kCap);
    EXPECT_LE(accepted, 2 * kCap + kBatch);
    // The subscriber after the slow one is behind by less than one batch.
    EXPECT_GE(fast_got.size() + kBatch, kCap);
    EXPECT_LE(fast_got.size(), kCap);

    // Draining `slow` lets the rest through: back-pressure, not loss, and
    // both get every event in order.
    std::vector<LogEventPtr> rest(events.begin() + static_cast<std::ptrdiff_t>(accepted), events.end());
    auto producer = rt::spawn(ex, send_each(tx, std::move(rest), nullptr));
    EXPECT_EQ(co_await recv_n(*slow, kEvents), events);
    CO_ASSERT_TRUE(co_await rt::timeout(10s, producer.join()));
    CO_ASSERT_TRUE(co_await rt::timeout(10s, fast_task.join()));
    EXPECT_EQ(fast_got, events);
  }(registry));
}

TEST_F(ChannelRegistryTest, AbortingAProducerWaitingOnAFullChannel) {
  run([&]() -> rt::Task<void> {
    auto tx = co_await registry_->get_or_create_sender("abort", 2);
    auto rx = co_await registry_->subscribe("abort");  // never drained until later
    CO_ASSERT_TRUE(rx);
    auto events = make_events(1000);
    std::atomic<size_t> accepted{0};
    auto producer = rt::spawn(co_await boost::asio::this_coro::executor, send_each(tx, events, &accepted));
    CO_ASSERT_TRUE(co_await eventually([&] { return accepted.load() >= 2; }));
    producer.abort();
    CO_ASSERT_TRUE(co_await rt::timeout(10s, producer.join()));
    EXPECT_TRUE(producer.was_aborted());
    const size_t n = accepted.load();
    EXPECT_LT(n, events.size());

    // What was accepted arrives; the aborted send left nothing behind, and
    // the channel serves the next producer.
    std::vector<LogEventPtr> expected(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(co_await recv_n(*rx, n), expected);
    auto marker = make_events(1);
    auto tx2 = co_await registry_->get_or_create_sender("abort", 2);
    CO_ASSERT_TRUE(co_await tx2.send(marker[0]));
    EXPECT_EQ(co_await recv_n(*rx, 1), marker);
  });
}

TEST_F(ChannelRegistryTest, ClearForgetsIdentifiersButOldChannelsDrain) {
  run([&]() -> rt::Task<void> {
    auto old_tx = co_await registry_->get_or_create_sender("c", 4);
    auto old_rx = co_await registry_->subscribe("c");
    CO_ASSERT_TRUE(old_rx);
    co_await registry_->clear();
    EXPECT_EQ(co_await registry_->size(), 0u);
    EXPECT_FALSE((co_await registry_->subscribe("c")).has_value());

    // A producer that kept its sender still feeds the old subscribers.
    auto a = make_events(2);
    CO_ASSERT_TRUE(co_await old_tx.send(a[0]));
    EXPECT_EQ(co_await recv_n(*old_rx, 1), just(a[0]));

    // A new creator gets a new channel; the two do not mix.
    auto new_tx = co_await registry_->get_or_create_sender("c", 4);
    EXPECT_FALSE(new_tx.same_channel(old_tx));
    auto new_rx = co_await registry_->subscribe("c");
    CO_ASSERT_TRUE(new_rx);
    auto b = make_events(1);
    CO_ASSERT_TRUE(co_await new_tx.send(b[0]));
    CO_ASSERT_TRUE(co_await old_tx.send(a[1]));
    EXPECT_EQ(co_await recv_n(*new_rx, 1), b);
    EXPECT_EQ(co_await recv_n(*old_rx, 1), just(a[1]));

    // Once the last old sender goes, the old fan-out delivers what is queued
    // and ends, which closes its subscribers.
    auto tail = make_events(3);
    for (auto& ev : tail) CO_ASSERT_TRUE(co_await old_tx.send(ev));
    old_tx.reset();
    EXPECT_EQ(co_await recv_n(*old_rx, 3), tail);
    auto end = co_await rt::timeout(10s, old_rx->recv());
    CO_ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  });
}

TEST_F(ChannelRegistryTest, SubscribeAllTakesEveryIdentifier) {
  run([&]() -> rt::Task<void> {
    EXPECT_TRUE((co_await registry_->subscribe_all()).empty());
    std::map<std::string, EventSender> senders;
    const std::vector<std::string> ids_made = {"a", "b", "c"};
    for (const auto& id : ids_made) senders[id] = co_await registry_->get_or_create_sender(id, 4);
    auto all = co_await registry_->subscribe_all();
    std::set<std::string> ids;
    for (auto& [id, rx] : all) ids.insert(id);
    EXPECT_EQ(ids, (std::set<std::string>{"a", "b", "c"}));
    for (auto& [id, rx] : all) {
      auto ev = make_events(1);
      CO_ASSERT_TRUE(co_await senders[id].send(ev[0]));
      EXPECT_EQ(co_await recv_n(rx, 1), ev) << id;
    }
  });
}

// Following every identifier: the ones present, then each one created later
// with its first event, none twice; racing creators cannot slip between the
// listing and the feed.
TEST_F(ChannelRegistryTest, SubscribeAllFollowingAlsoAnnouncesLaterIdentifiers) {
  run([&]() -> rt::Task<void> {
    auto before = co_await registry_->get_or_create_sender("before", 4);
    auto following = co_await registry_->subscribe_all_following();
    CO_ASSERT_EQ(following.current.size(), 1u);
    EXPECT_EQ(following.current[0].first, "before");

    constexpr size_t kLater = 32;
    std::vector<rt::TaskHandle> creators;
    auto ex = co_await boost::asio::this_coro::executor;
    auto first = make_events(kLater);
    for (size_t i = 0; i < kLater; ++i) {
      creators.push_back(rt::spawn(ex, [](std::shared_ptr<ChannelRegistry> reg, std::string id, LogEventPtr ev) -> rt::Task<void> {
        auto tx = co_await reg->get_or_create_sender(id, 4);
        co_await tx.send(ev);  // sent at once: the follower must still get it
      }(registry_, "later" + std::to_string(i), first[i])));
    }
    std::set<std::string> announced;
    for (size_t i = 0; i < kLater; ++i) {
      auto next = co_await rt::timeout(10s, following.added.recv());
      CO_ASSERT_TRUE(next && *next);
      auto& [id, rx] = **next;
      EXPECT_TRUE(announced.insert(id).second) << id;
      const size_t n = std::stoul(id.substr(5));
      EXPECT_EQ(co_await recv_n(rx, 1), just(first[n])) << id;
    }
    EXPECT_EQ(announced.size(), kLater);
    for (auto& t : creators) CO_ASSERT_TRUE(co_await rt::timeout(10s, t.join()));
    // An existing identifier is not announced again.
    (void)co_await registry_->get_or_create_sender("before", 4);
    std::pair<std::string, EventReceiver> extra;
    EXPECT_EQ(following.added.try_recv(extra), rt::RecvStatus::empty);

    // A dropped feed leaves: later channels no longer subscribe it.
    following.added.reset();
    (void)co_await registry_->get_or_create_sender("after-drop", 4);
    EXPECT_EQ(co_await registry_->subscriber_count("after-drop"), std::optional<size_t>(0));
  });
}

// send_with_retry on the manual clock, so that its waits are seen exactly.
class SendWithRetryTest : public ChannelRegistryTest {
 protected:
  using Result = std::shared_ptr<std::optional<bool>>;

  // Starts the call as a task of its own; the result lands in the returned
  // slot once it has ended.
  static rt::Task<std::pair<rt::TaskHandle, Result>> start(EventSender tx, LogEventPtr ev, uint32_t retries,
                                                           uint64_t first_delay_ms, rt::TimeSourcePtr clock) {
    auto out = std::make_shared<std::optional<bool>>();
    auto body = [](rt::Task<bool> call, Result out) -> rt::Task<void> { *out = co_await std::move(call); };
    auto task = rt::spawn(co_await boost::asio::this_coro::executor,
                          body(qf::types::send_with_retry(std::move(tx), std::move(ev), retries, first_delay_ms,
                                                          std::move(clock)),
                               out));
    co_return std::pair(std::move(task), std::move(out));
  }

  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
};

TEST_F(SendWithRetryTest, WaitsOneTwoAndFourMillisecondsThenGivesUp) {
  rt::testing::LogCapture logs;
  qf::log::set_filter("info,types::channels=debug");
  run([&]() -> rt::Task<void> {
    struct Case {
      const char* name;
      bool close;
      uint32_t retries;
      uint64_t first_delay_ms;
      std::vector<rt::Clock::duration> waits;
    };
    const Case cases[] = {
        {"full, 3 retries from 1 ms", false, 3, 1, {1ms, 2ms, 4ms}},
        {"full, no retries: no wait at all", false, 0, 50, {}},
        {"closed, 2 retries from 2 ms", true, 2, 2, {2ms, 4ms}},
    };
    for (const auto& c : cases) {
      auto [tx, rx] = rt::channel<LogEventPtr>(1);
      const auto filler = make_events(1)[0];
      CO_ASSERT_EQ(tx.try_send(filler), rt::SendStatus::ok);  // now full
      if (c.close) rx.reset();
      const auto ev = make_events(1)[0];
      const auto t0 = clock_->now();
      auto [task, result] = co_await start(tx, ev, c.retries, c.first_delay_ms, clock_);
      for (auto wait : c.waits) {
        co_await clock_->wait_for_sleepers(1);
        EXPECT_EQ(clock_->next_deadline(), clock_->now() + wait) << c.name;
        co_await clock_->advance(wait);
      }
      co_await task.join();
      CO_ASSERT_TRUE(result->has_value());
      EXPECT_FALSE(**result) << c.name;
      rt::Clock::duration total{};
      for (auto wait : c.waits) total += wait;
      EXPECT_EQ(clock_->now() - t0, total) << c.name;
      EXPECT_EQ(clock_->sleepers(), 0u) << c.name;
      // The event was neither taken nor kept.
      if (!c.close) {
        EXPECT_EQ(rx.size(), 1u) << c.name;
      }
      EXPECT_EQ(ev.use_count(), 1) << c.name;
    }
  });
  EXPECT_TRUE(logs.contains("types::channels debug Failed to send event after 3 retries, dropping"));
  EXPECT_TRUE(logs.contains("types::channels debug Failed to send event after 0 retries, dropping"));
}

TEST_F(SendWithRetryTest, OffersTheSameEventAgainAfterEachWait) {
  run([&]() -> rt::Task<void> {
    {  // room: accepted at once, the very record given, without a wait
      auto [tx, rx] = rt::channel<LogEventPtr>(1);
      const auto ev = make_events(1)[0];
      EXPECT_TRUE(co_await qf::types::send_with_retry(tx, ev, 3, 1, clock_));
      LogEventPtr got;
      CO_ASSERT_EQ(rx.try_recv(got), rt::RecvStatus::ok);
      EXPECT_EQ(got, ev);
      EXPECT_EQ(clock_->now(), rt::ManualClock::kSteadyStart);
    }

    // Room made during the second wait: the third offer is accepted, 1 + 2 ms
    // after the first. The caller lets go of its sender and event meanwhile;
    // the call owns its own.
    auto [tx, rx] = rt::channel<LogEventPtr>(1);
    CO_ASSERT_EQ(tx.try_send(make_events(1)[0]), rt::SendStatus::ok);
    auto ev = make_events(1)[0];
    const LogEvent* const sent = ev.get();
    const auto t0 = clock_->now();
    auto [task, result] = co_await start(tx, std::move(ev), 5, 1, clock_);
    tx.reset();
    co_await clock_->wait_for_sleepers(1);
    co_await clock_->advance(1ms);
    co_await clock_->wait_for_sleepers(1);
    LogEventPtr first;
    CO_ASSERT_EQ(rx.try_recv(first), rt::RecvStatus::ok);
    EXPECT_NE(first.get(), sent);
    co_await clock_->advance(2ms);
    co_await task.join();
    CO_ASSERT_TRUE(result->has_value());
    EXPECT_TRUE(**result);
    EXPECT_EQ(clock_->now() - t0, 3ms);
    EXPECT_EQ(clock_->sleepers(), 0u);
    LogEventPtr got;
    CO_ASSERT_EQ(rx.try_recv(got), rt::RecvStatus::ok);
    EXPECT_EQ(got.get(), sent);
    EXPECT_EQ(got.use_count(), 1);

    // A null event is refused, not sent.
    auto [tx2, rx2] = rt::channel<LogEventPtr>(1);
    EXPECT_FALSE(co_await qf::types::send_with_retry(tx2, nullptr, 1, 1, clock_));
    EXPECT_EQ(rx2.size(), 0u);
  });
}

TEST_F(SendWithRetryTest, AbortedWhileWaitingLeavesNothingBehind) {
  run([&]() -> rt::Task<void> {
    auto [tx, rx] = rt::channel<LogEventPtr>(1);
    CO_ASSERT_EQ(tx.try_send(make_events(1)[0]), rt::SendStatus::ok);
    const auto ev = make_events(1)[0];
    auto [task, result] = co_await start(tx, ev, 3, 1, clock_);
    co_await clock_->wait_for_sleepers(1);
    task.abort();
    co_await task.join();
    EXPECT_TRUE(task.was_aborted());
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(clock_->sleepers(), 0u);
    EXPECT_EQ(ev.use_count(), 1);
    EXPECT_EQ(rx.size(), 1u);
  });
}

}  // namespace
