/*
 * Drives events from the channel registry to the lanes that sinks read. subscribe_sink_inputs
 * turns each sink's list of input names into subscriptions, and Forwarding moves what they receive
 * into one bounded lane per sink, matched to the sinks by position. A dispatcher started on the
 * same Forwarding does this for the shipper's own channel of owed and handed-back events. The
 * tests play the sinks by reading the lanes' receivers, and they end the tasks with a stop request
 * followed by a join, or with an abort.
 */
#include "shippers/sink_inputs.hpp"

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"
#include "types/channel_registry.hpp"

#include "runtime/runtime_support.hpp"
#include "shippers/shippers_support.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qf::shippers {
namespace {

using namespace std::chrono_literals;
using testing::event;
using testing::eventually;
using types::ChannelRegistry;

// What reached a lane, by payload, waiting for `n` items at most `limit`.
runtime::Task<std::vector<std::string>> take(SinkLane& lane, runtime::Receiver<SinkItem>& rx, size_t n,
                                             runtime::Clock::duration limit = 10s) {
  (void)lane;
  // On a timeout or a closed lane the result is shorter than `n`, so the caller's comparison fails
  // and shows what did arrive.
  std::vector<std::string> got;
  const auto end = runtime::Clock::now() + limit;
  while (got.size() < n && runtime::Clock::now() < end) {
    // The wait is what remains until `end`, so `limit` bounds the whole call and not each item.
    auto r = co_await runtime::timeout(end - runtime::Clock::now(), rx.recv());
    // An empty outer result is the timeout; an empty inner one means the channel has ended.
    if (!r || !*r) break;
    got.push_back(std::string((**r).event->raw_text().view()));
  }
  co_return got;
}

// Nothing more arrives within a short while.
runtime::Task<bool> stays_empty(runtime::Receiver<SinkItem>& rx) {
  // Only the timeout counts as empty. An item that does arrive is consumed by this check, so later
  // reads would not see it.
  auto r = co_await runtime::timeout(50ms, rx.recv());
  co_return !r.has_value();
}

// The fixture is built anew for each test, so channels made in one registry never show up in
// another test.
class SinkInputsTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::Runtime::Options{2, 2}};
  std::shared_ptr<ChannelRegistry> registry_ = ChannelRegistry::create();
};

TEST_F(SinkInputsTest, EachSinkGetsItsOwnInputsOnceEvenWhenSharedOrRepeated) {
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto a = co_await registry_->get_or_create_sender("a", 16);
    auto b = co_await registry_->get_or_create_sender("b", 16);
    auto shared = co_await registry_->get_or_create_sender("shared", 16);

    SinkLanes lanes{std::make_shared<SinkLane>(64), std::make_shared<SinkLane>(64)};
    auto& rx0 = lanes[0]->receiver();
    auto& rx1 = lanes[1]->receiver();
    // "shared" is repeated within the first sink and also named by the second, so both kinds of
    // duplicate are covered.
    std::vector<SinkInputs> sinks{{"one", std::vector<std::string>{"a", "shared", "shared"}},
                                  {"two", std::vector<std::string>{"b", "shared"}}};
    auto subs = co_await subscribe_sink_inputs(registry_, sinks, 16);
    // One subscription per identifier, whatever the number of sinks naming it.
    EXPECT_EQ(subs.inputs.size(), 3u);
    // One subscriber serves both sinks; the copy for each lane is made by the forwarding, not by
    // the registry.
    EXPECT_EQ(co_await registry_->subscriber_count("shared"), std::optional<size_t>(1));

    Forwarding fwd(lanes, "test");
    fwd.start(std::move(subs));
    co_await a.send(event("a1"));
    co_await shared.send(event("s1"));
    co_await b.send(event("b1"));

    auto one = co_await take(*lanes[0], rx0, 2);
    auto two = co_await take(*lanes[1], rx1, 2);
    // The inputs are separate channels with no order between them, so the payloads are sorted
    // before comparing.
    std::sort(one.begin(), one.end());
    std::sort(two.begin(), two.end());
    EXPECT_EQ(one, (std::vector<std::string>{"a1", "s1"}));
    EXPECT_EQ(two, (std::vector<std::string>{"b1", "s1"}));
    // take stops at two items, so a second copy of "s1" would go unnoticed without this check.
    EXPECT_TRUE(co_await stays_empty(rx0));
    EXPECT_TRUE(co_await stays_empty(rx1));
    fwd.request_stop();
    co_await fwd.join();
  }());
}

TEST_F(SinkInputsTest, AMissingInputGetsItsChannelAndALaterSourceReachesTheSink) {
  testing::run(rt_, [&]() -> runtime::Task<void> {
    SinkLanes lanes{std::make_shared<SinkLane>(8)};
    auto& rx = lanes[0]->receiver();
    std::vector<SinkInputs> sinks{{"one", std::vector<std::string>{"later"}}};
    auto subs = co_await subscribe_sink_inputs(registry_, sinks, 16);
    // Nothing has asked for a sender yet, so the one channel was created by subscribing.
    EXPECT_EQ(co_await registry_->size(), 1u);
    Forwarding fwd(lanes, "test");
    fwd.start(std::move(subs));

    // The source starts after the shipper and finds the channel it reads.
    auto tx = co_await registry_->get_or_create_sender("later", 4);
    // The channel keeps the capacity of 16 given when subscribing; the 4 asked for above has no
    // effect on a channel that already exists.
    EXPECT_EQ(tx.capacity(), 16u);
    co_await tx.send(event("late"));
    auto got = co_await take(*lanes[0], rx, 1);
    EXPECT_EQ(got, std::vector<std::string>{"late"});
    fwd.request_stop();
    co_await fwd.join();
  }());
}

TEST_F(SinkInputsTest, EveryChannelFollowsChannelsCreatedAfterTheStart) {
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto before = co_await registry_->get_or_create_sender("before", 16);
    SinkLanes lanes{std::make_shared<SinkLane>(8), std::make_shared<SinkLane>(8)};
    auto& rx_all = lanes[0]->receiver();
    auto& rx_named = lanes[1]->receiver();
    // "*" beside a name covers it once; a named sink of a later channel gets
    // it too, only that one.
    std::vector<SinkInputs> sinks{{"all", std::vector<std::string>{"*", "before"}},
                                  {"named", std::vector<std::string>{"x"}}};
    auto subs = co_await subscribe_sink_inputs(registry_, sinks, 16);
    Forwarding fwd(lanes, "test");
    fwd.start(std::move(subs));

    // No sink names "after", so it can reach only the sink with "*". "x" below is also created
    // late, but it is wanted by both sinks: by "*" and by name.
    auto after = co_await registry_->get_or_create_sender("after", 16);
    co_await before.send(event("b"));
    co_await after.send(event("a"));
    auto x = co_await registry_->get_or_create_sender("x", 16);
    co_await x.send(event("x"));

    auto all = co_await take(*lanes[0], rx_all, 3);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "x"}));
    auto named = co_await take(*lanes[1], rx_named, 1);
    EXPECT_EQ(named, std::vector<std::string>{"x"});
    // A second copy of "b", which matches both "*" and "before", would show up here as a fourth
    // item.
    EXPECT_TRUE(co_await stays_empty(rx_all));
    EXPECT_TRUE(co_await stays_empty(rx_named));
    fwd.request_stop();
    co_await fwd.join();
  }());
}

TEST_F(SinkInputsTest, NoInputsWarnsAndAnEmptyListIsSilent) {
  runtime::testing::LogCapture logs;
  testing::run(rt_, [&]() -> runtime::Task<void> {
    // A channel exists, so the empty subscriptions below show that a sink without inputs is not
    // given whatever is there.
    co_await registry_->get_or_create_sender("a", 4);
    // An unset list and a list that is set but empty are different cases: only the first is worth
    // a warning.
    std::vector<SinkInputs> sinks{{"absent", std::nullopt}, {"empty", std::vector<std::string>{}}};
    auto subs = co_await subscribe_sink_inputs(registry_, sinks, 4);
    EXPECT_TRUE(subs.inputs.empty());
    EXPECT_FALSE(subs.later.has_value());
  }());
  EXPECT_TRUE(logs.contains("No inputs specified for sink: absent"));
  // Matches the end of the warning as it would read for the second sink.
  EXPECT_FALSE(logs.contains("sink: empty"));
}

// A sink that cannot keep up holds its input back: the producer waits and
// every event arrives, in order.
TEST_F(SinkInputsTest, ASlowSinkSlowsItsInputInsteadOfLosingEvents) {
  testing::run(rt_, [&]() -> runtime::Task<void> {
    // Far more than the buffers of 8 and 4 on the way can hold, so the producer cannot finish
    // before the lane is read.
    constexpr size_t kEvents = 5000;
    auto tx = co_await registry_->get_or_create_sender("in", 8);
    SinkLanes lanes{std::make_shared<SinkLane>(4)};
    auto& rx = lanes[0]->receiver();
    std::vector<SinkInputs> sinks{{"slow", std::vector<std::string>{"in"}}};
    auto subs = co_await subscribe_sink_inputs(registry_, sinks, 8);
    Forwarding fwd(lanes, "test");
    fwd.start(std::move(subs));

    std::atomic<size_t> accepted{0};
    // The sender and the counter are passed as parameters because the lambda is a temporary:
    // captures would die with it while the coroutine is still running, whereas parameters live in
    // the coroutine's frame.
    auto producer = runtime::spawn(
        co_await boost::asio::this_coro::executor,
        [](types::EventSender tx, std::atomic<size_t>* accepted) -> runtime::Task<void> {
          for (size_t i = 0; i < kEvents; ++i) {
            if (!co_await tx.send(event(std::to_string(i)))) co_return;
            // Counted only after the send has completed, so a producer stuck in a send leaves the
            // number standing still.
            accepted->fetch_add(1);
          }
        }(tx, &accepted));

    // Nobody reads yet: the producer stalls once the hops are full.
    size_t seen = 0;
    // Gives the producer at least 100 ms to run as far as it can before the count is judged.
    for (int i = 0; i < 50; ++i) {
      co_await runtime::sleep_for(2ms);
      seen = accepted.load();
    }
    EXPECT_LT(seen, kEvents);
    // Shows that the stall is waiting and not events being discarded.
    EXPECT_EQ(fwd.counts()->dropped_closed.load(), 0u);

    std::vector<std::string> got;
    for (size_t i = 0; i < kEvents; ++i) {
      auto item = co_await runtime::timeout(10s, rx.recv());
      // Fails on a timeout as well as on a closed lane, before the item is dereferenced.
      CO_ASSERT_TRUE(item && *item);
      got.push_back(std::string((**item).event->raw_text().view()));
    }
    // Position i must hold the text of i, so a lost, repeated or reordered event fails here.
    for (size_t i = 0; i < kEvents; ++i) EXPECT_EQ(got[i], std::to_string(i));
    CO_ASSERT_TRUE(co_await runtime::timeout(10s, producer.join()));
    fwd.request_stop();
    co_await fwd.join();
  }());
}

// The shipper's own channel: an event owed to one sink reaches that sink
// alone, one owed to a sink not there reaches none and is released, one
// without an owner reaches all; a hand-back is settled once by all it went to.
TEST_F(SinkInputsTest, TheDispatcherRoutesOwedEventsAndSettlesHandBacksOnce) {
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto queue = std::make_shared<testing::RecordingQueue>();
    SinkLanes lanes{std::make_shared<SinkLane>(16), std::make_shared<SinkLane>(16)};
    auto [tx, own] = runtime::channel<inventory::ShipperEvent>(16);
    Forwarding fwd(lanes, "test");
    // The names pair with the lanes by position: "a" is lane 0 and "b" is lane 1.
    fwd.start_dispatcher(std::move(own), inventory::InventoryHandle::for_test(queue), config::ShipperType::Kafka,
                         {"a", "b"});
    // An event with an id is a hand-back that the queue waits to have settled; one without is
    // fresh. `sink` names the owner, if there is one.
    struct Case {
      std::string raw;
      std::optional<inventory::MessageId> id;
      std::optional<std::string> sink;
    };
    const std::vector<Case> cases{
        {"all", inventory::MessageId{1}, std::nullopt},
        {"to-b", inventory::MessageId{2}, "b"},
        {"gone", inventory::MessageId{3}, "zzz"},
        {"fresh-to-a", std::nullopt, "a"},
        {"fresh", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
      inventory::ShipperEvent ev{event(c.raw), c.id, c.sink};
      CO_ASSERT_TRUE(co_await tx.send(std::move(ev)));
    }
    std::vector<SinkItem> a, b;
    // The predicate runs repeatedly and gathers into the same vectors. Each lane is due three
    // events: "all" and "fresh" go to both, and each gets one of its own.
    CO_ASSERT_TRUE(co_await eventually([&] {
      (void)lanes[0]->receiver().try_recv_many(a);
      (void)lanes[1]->receiver().try_recv_many(b);
      return a.size() == 3 && b.size() == 3;
    }));
    auto names = [](const std::vector<SinkItem>& items) {
      std::vector<std::string> out;
      for (const auto& i : items) out.emplace_back(i.event->raw_text().view());
      return out;
    };
    EXPECT_EQ(names(a), (std::vector<std::string>{"all", "fresh-to-a", "fresh"}));
    EXPECT_EQ(names(b), (std::vector<std::string>{"all", "to-b", "fresh"}));
    EXPECT_TRUE(a[0].hand_back && b[0].hand_back && b[1].hand_back);
    EXPECT_FALSE(a[1].hand_back || a[2].hand_back || b[2].hand_back);
    // An event owed to one sink is marked for that lane alone, even when it is fresh and has
    // nothing to settle.
    EXPECT_TRUE(a[1].for_lane(0) && !a[1].for_lane(1));

    // "gone" was released once the dispatcher dropped it.
    CO_ASSERT_TRUE(co_await eventually([&] { return queue->released().size() == 1; }));
    EXPECT_EQ(queue->released()[0], inventory::MessageId{3});
    // Message 1 went to both lanes, so this first success must not confirm it.
    b[0].hand_back->settle(true);
    EXPECT_TRUE(queue->confirmed().empty());  // sink a has not settled it yet
    // The copy keeps the hand-back alive while the received items are dropped, so clearing them
    // must not count as giving the message up.
    SinkItem copy = a[0];
    a.clear();
    // One success and one failure make message 1 a failure: it is reported once as failed and
    // never as confirmed.
    copy.hand_back->settle(false);
    // Message 2 went to lane b alone, so a single settle completes it.
    b[1].hand_back->settle(true);
    EXPECT_EQ(queue->failed(), (std::vector<inventory::MessageId>{inventory::MessageId{1}}));
    EXPECT_EQ(queue->confirmed(), (std::vector<inventory::MessageId>{inventory::MessageId{2}}));
    copy = SinkItem{};
    b.clear();
    // The count is still the one from message 3, although the last references to messages 1 and 2
    // are now gone.
    EXPECT_EQ(queue->released().size(), 1u);  // settled ones are not released again
    fwd.request_stop();
    // Lets go of the sender before the join, so the dispatcher's channel has none left here.
    tx.reset();
    co_await fwd.join();
  }());
}

// A graceful stop closes the inputs and hands on what they still buffered; a
// cut-short forwarder leaves what it held with the lane; the tasks end either
// way.
TEST_F(SinkInputsTest, StopHandsOnOrSpillsEverythingAndEndsTheTasks) {
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "graceful" : "aborted");
    testing::run(rt_, [&]() -> runtime::Task<void> {
      // The input by hand: everything sent is at once in the forwarder's reach.
      auto [tx, input] = runtime::channel<types::LogEventPtr>(256);
      // With 1024 places the graceful run can hand on everything unread; with 2 the forwarder is
      // left holding events when it is aborted.
      SinkLanes lanes{std::make_shared<SinkLane>(graceful ? 1024 : 2)};
      auto& rx = lanes[0]->receiver();
      SinkSubscriptions subs;
      // The last member lists the lanes fed by this input, here only lane 0.
      subs.inputs.push_back(InputSubscription{"in", std::move(input), {0}});
      for (int i = 0; i < 100; ++i) co_await tx.send(event(std::to_string(i)));
      Forwarding fwd(lanes, "test");
      fwd.start(std::move(subs));
      if (graceful) {
        fwd.request_stop();
        // The sender is still open, so the forwarder has to end because of the request and not
        // because its input ran out of senders.
        CO_ASSERT_TRUE(co_await runtime::timeout(10s, fwd.join()));
      } else {
        // Waits until the lane is full, so the abort meets a forwarder that still has events to
        // place.
        CO_ASSERT_TRUE(co_await eventually([&] { return rx.size() == 2; }));
        co_await fwd.abort();
      }
      std::vector<SinkItem> items;
      // The body is empty because each call appends to `items`; the loop ends once the lane has no
      // more to give.
      while (rx.try_recv_many(items) == runtime::RecvStatus::ok) {
      }
      // Spilled events are younger than those in the lane and must be appended after them. In the
      // aborted run the lane gives 0 and 1, and the spill gives 2 to 99.
      auto spilled = lanes[0]->take_spilled();
      items.insert(items.end(), spilled.begin(), spilled.end());
      // Has to end the test on a mismatch, because the loop below indexes 100 items.
      CO_ASSERT_EQ(items.size(), 100u);
      for (int i = 0; i < 100; ++i) EXPECT_EQ(items[i].event->raw_text().view(), std::to_string(i));
    }());
  }
}

}  // namespace
}  // namespace qf::shippers
