// The router without sockets: who gets a message, when a full queue holds
// its publisher and when it drops or closes instead, and the bounds on what
// it keeps for clients that are away.

#include "servers/mqtt/router.hpp"

#include "mqtt/topic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

namespace qf::servers::mqtt {
namespace {

namespace mq = qf::mqtt;
using namespace std::chrono_literals;

struct FakeLink final : Link {
  void wake() override { ++wakes; }
  void room() override { ++rooms; }
  void kick() override { ++kicks; }
  std::atomic<int> wakes{0}, rooms{0}, kicks{0};
};

// Time that moves only when the test says; the router only reads it.
class StepClock final : public runtime::TimeSource {
 public:
  runtime::Clock::time_point now() const override { return now_; }
  runtime::SystemClock::time_point system_now() const override { return {}; }
  runtime::Task<void> sleep_until(runtime::Clock::time_point) const override { co_return; }
  void advance(runtime::Clock::duration d) { now_ += d; }

 private:
  runtime::Clock::time_point now_{std::chrono::hours(1)};
};

MessagePtr message(std::string topic, std::string payload = "x", mq::Qos qos = mq::Qos::at_least_once) {
  auto m = std::make_shared<Message>();
  m->topic = std::move(topic);
  m->payload = std::move(payload);
  m->qos = qos;
  return m;
}

// A router and its clients, each with the link it is online through.
struct Bench {
  explicit Bench(BrokerSettings s = {}, BrokerLimits l = {})
      : clock(std::make_shared<StepClock>()), router(s, l, clock) {}
  struct Client {
    SessionPtr session;
    std::shared_ptr<FakeLink> link;
  };
  Client connect(const std::string& id, bool clean = true) {
    auto link = std::make_shared<FakeLink>();
    auto r = router.connect(id, std::nullopt, clean, link);
    return {r.session, link};
  }
  // Everything the client's writer would take now, acknowledged.
  std::vector<Outbound> take(const Client& c, std::size_t max = 100000) {
    std::vector<Outbound> out;
    router.take(c.session, c.link.get(), out, max);
    for (const auto& o : out)
      if (o.packet_id) router.puback(c.session, o.packet_id);
    return out;
  }
  std::size_t drain(const Client& c) { return take(c).size(); }

  std::shared_ptr<StepClock> clock;
  Router router;
};

TEST(MqttRouter, WildcardMatching) {
  Bench b;
  auto c = b.connect("c");
  struct Case {
    const char* filter;
    const char* topic;
    bool delivered;
  };
  for (auto k : {Case{"a/b", "a/b", true}, Case{"a/b", "a/c", false}, Case{"a/+", "a/b", true},
                 Case{"a/+", "a/b/c", false}, Case{"a/#", "a", true}, Case{"a/#", "a/b/c", true},
                 Case{"+/+", "/x", true}, Case{"#", "$SYS/x", false}, Case{"$SYS/#", "$SYS/x", true},
                 Case{"+/x", "$SYS/x", false}, Case{"$SYS/+", "$SYS/x", true}, Case{"a/+/c", "a//c", true},
                 Case{"+", "a", true}, Case{"+", "a/b", false}, Case{"#", "/", true}, Case{"a//#", "a/", true},
                 Case{"a//#", "a//b", true}}) {
    SCOPED_TRACE(std::string(k.filter) + " " + k.topic);
    b.router.subscribe(c.session, {{k.filter, mq::Qos::at_least_once}});
    b.router.route(message(k.topic), false, nullptr);
    EXPECT_EQ(b.drain(c), k.delivered ? 1u : 0u);
    b.router.unsubscribe(c.session, {k.filter});
    // Gone from the index as well.
    b.router.route(message(k.topic), false, nullptr);
    EXPECT_EQ(b.drain(c), 0u);
  }
}

// The index against the reference matcher: every filter held by a session
// of its own, every topic routed, before and after half of them leave (so
// that pruned branches are seen too).
TEST(MqttRouter, IndexAgreesWithTheMatcher) {
  const std::vector<std::string> filters = {"#",     "+",       "a",     "a/#",   "a/+",     "+/b",   "a/b",
                                            "a/b/#", "a/+/c",   "+/+/c", "a//c",  "/#",      "+/#",   "$SYS/#",
                                            "$SYS/+", "$SYS",   "b/#",   "a/b/c", "a/+/+/d", "+/b/+", "/"};
  const std::vector<std::string> topics = {"a",   "a/b",   "a/b/c", "a//c",   "/",     "/a",     "b",
                                           "b/x", "$SYS",  "$SYS/x", "a/x/c", "a/x/y/d", "x/b/y", "a/b/c/d"};
  Bench b;
  std::vector<Bench::Client> clients;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    clients.push_back(b.connect("c" + std::to_string(i)));
    b.router.subscribe(clients.back().session, {{filters[i], mq::Qos::at_least_once}});
  }
  std::set<std::size_t> gone;
  for (int round = 0; round < 2; ++round) {
    for (const auto& t : topics) {
      b.router.route(message(t), false, nullptr);
      for (std::size_t i = 0; i < filters.size(); ++i) {
        if (gone.count(i)) continue;
        SCOPED_TRACE(filters[i] + " on " + t);
        EXPECT_EQ(b.drain(clients[i]), mq::topic_matches(filters[i], t) ? 1u : 0u);
      }
    }
    for (std::size_t i = 0; i < filters.size(); i += 2) {
      b.router.disconnect(clients[i].session, clients[i].link.get());
      gone.insert(i);
    }
    EXPECT_EQ(b.router.stats().subscriptions, filters.size() - gone.size());
  }
}

// Overlapping subscriptions deliver one copy at the highest QoS granted.
TEST(MqttRouter, OverlapDeliversOnce) {
  Bench b;
  auto c = b.connect("c");
  b.router.subscribe(c.session, {{"a/#", mq::Qos::at_most_once}, {"a/b", mq::Qos::exactly_once}, {"#", mq::Qos::at_most_once}});
  b.router.route(message("a/b", "x", mq::Qos::exactly_once), false, nullptr);
  auto out = b.take(c);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].qos, mq::Qos::exactly_once);
}

// A writer that ran dry is woken by the next message once, not by every
// one; after it took again, the next message wakes it again.
TEST(MqttRouter, WakesADryWriterOnce) {
  Bench b;
  auto c = b.connect("c");
  b.router.subscribe(c.session, {{"t", mq::Qos::at_most_once}});
  EXPECT_EQ(b.drain(c), 0u);  // dry
  for (int i = 0; i < 5; ++i) b.router.route(message("t"), false, nullptr);
  EXPECT_EQ(c.link->wakes, 1);
  EXPECT_EQ(b.drain(c), 5u);
  EXPECT_EQ(b.drain(c), 0u);
  b.router.route(message("t"), false, nullptr);
  EXPECT_EQ(c.link->wakes, 2);
}

// A full queue towards a subscriber that still takes messages holds its
// publisher, at either QoS; the subscriber's taking lets it go on, and a
// second subscriber has every copy at once meanwhile. Once the full one
// took nothing for the stall wait it has stopped reading: its QoS 0 copy is
// dropped (and later ones at once) and, owed a QoS 1 or 2 copy, it is
// closed.
TEST(MqttRouter, FullQueueHoldsThePublisherUntilTheSubscriberStops) {
  struct Case {
    mq::Qos sub, msg;
    Router::OfferStatus stopped;
  };
  for (auto k : {Case{mq::Qos::at_most_once, mq::Qos::at_least_once, Router::OfferStatus::dropped},
                 Case{mq::Qos::at_least_once, mq::Qos::at_most_once, Router::OfferStatus::dropped},
                 Case{mq::Qos::at_least_once, mq::Qos::at_least_once, Router::OfferStatus::closed},
                 Case{mq::Qos::exactly_once, mq::Qos::exactly_once, Router::OfferStatus::closed}}) {
    SCOPED_TRACE(::testing::Message() << "sub " << int(k.sub) << " msg " << int(k.msg));
    BrokerSettings settings;
    settings.max_outgoing_bytes = 2 * message("t")->cost();
    BrokerLimits limits;
    limits.stall_wait = 3000ms;
    Bench b(settings, limits);
    auto slow = b.connect("slow");
    auto other = b.connect("other");
    b.router.subscribe(slow.session, {{"t", k.sub}});
    b.router.subscribe(other.session, {{"t", k.sub}});
    auto waiter = std::make_shared<FakeLink>();
    EXPECT_TRUE(b.router.route(message("t", "x", k.msg), false, waiter).blocked.empty());
    EXPECT_TRUE(b.router.route(message("t", "x", k.msg), false, waiter).blocked.empty());
    EXPECT_EQ(b.drain(other), 2u);
    auto m = message("t", "x", k.msg);
    auto got = b.router.route(m, false, waiter);
    EXPECT_EQ(b.drain(other), 1u);  // not held up by the full one
    ASSERT_EQ(got.blocked, std::vector<SessionPtr>{slow.session});
    EXPECT_TRUE(got.dropped_for.empty());
    // Still reading: the wait goes on, and taking makes room.
    b.clock->advance(2000ms);
    auto o = b.router.offer(slow.session, m, waiter);
    EXPECT_EQ(o.status, Router::OfferStatus::waiting);
    EXPECT_EQ(o.stalled_at, b.clock->now() + 1000ms);
    EXPECT_EQ(waiter->rooms, 0);
    EXPECT_EQ(b.drain(slow), 2u);
    EXPECT_GE(waiter->rooms, 1);
    EXPECT_EQ(b.router.offer(slow.session, m, waiter).status, Router::OfferStatus::placed);
    EXPECT_EQ(b.drain(other), 0u);  // offered to the blocked one only
    // Full again, then nothing taken for the stall wait (the other one
    // takes all along).
    b.router.route(message("t", "x", k.msg), false, waiter);
    m = message("t", "x", k.msg);
    ASSERT_EQ(b.router.route(m, false, waiter).blocked.size(), 1u);
    EXPECT_EQ(b.drain(other), 2u);
    b.clock->advance(2999ms);
    EXPECT_EQ(b.router.offer(slow.session, m, waiter).status, Router::OfferStatus::waiting);
    b.clock->advance(1ms);
    EXPECT_EQ(b.router.offer(slow.session, m, waiter).status, k.stopped);
    if (k.stopped == Router::OfferStatus::closed) {
      EXPECT_EQ(slow.link->kicks, 1);
      continue;
    }
    // Stopped: later QoS 0 copies are dropped without a wait, counted.
    EXPECT_EQ(b.drain(other), 0u);
    got = b.router.route(message("t", "x", k.msg), false, waiter);
    EXPECT_EQ(b.drain(other), 1u);
    EXPECT_TRUE(got.blocked.empty());
    EXPECT_EQ(got.dropped_for, std::vector<std::string>{"slow"});
    EXPECT_EQ(b.router.stats().full_dropped, 2u);
    EXPECT_EQ(slow.link->kicks, 0);
    // Caught up: publishers wait for it again.
    EXPECT_EQ(b.drain(slow), 2u);
    b.router.route(message("t", "x", k.msg), false, waiter);
    b.router.route(message("t", "x", k.msg), false, waiter);
    EXPECT_EQ(b.drain(other), 2u);
    EXPECT_EQ(b.router.route(message("t", "x", k.msg), false, waiter).blocked, std::vector<SessionPtr>{slow.session});
  }
}

// Moving bytes counts as reading: a subscriber whose writer is busy with a
// long write is not taken for stopped.
TEST(MqttRouter, ProgressOfAWriteIsReading) {
  BrokerSettings settings;
  settings.max_outgoing_bytes = message("t")->cost();
  BrokerLimits limits;
  limits.stall_wait = 1000ms;
  Bench b(settings, limits);
  auto c = b.connect("c");
  b.router.subscribe(c.session, {{"t", mq::Qos::at_most_once}});
  b.router.route(message("t"), false, nullptr);
  auto m = message("t");
  ASSERT_EQ(b.router.route(m, false, nullptr).blocked.size(), 1u);
  for (int i = 0; i < 5; ++i) {
    b.clock->advance(900ms);
    b.router.progress(c.session, c.link.get());
  }
  EXPECT_EQ(b.router.offer(c.session, m, nullptr).status, Router::OfferStatus::waiting);
  // Another connection's writer (an old one, taken over) is not this one's.
  auto stranger = std::make_shared<FakeLink>();
  b.clock->advance(900ms);
  b.router.progress(c.session, stranger.get());
  b.clock->advance(100ms);
  EXPECT_EQ(b.router.offer(c.session, m, nullptr).status, Router::OfferStatus::dropped);
}

// A subscriber that stopped reading, with its queue full, is closed once it
// took nothing for the close wait; QoS 0 copies are dropped until then.
TEST(MqttRouter, StuckSubscriberIsClosed) {
  BrokerSettings settings;
  settings.max_outgoing_bytes = message("t")->cost();
  settings.connection_timeout = 60000ms;
  Bench b(settings, {});
  auto c = b.connect("stuck");
  b.router.subscribe(c.session, {{"t", mq::Qos::at_most_once}});
  b.router.route(message("t", "x", mq::Qos::at_most_once), false, nullptr);
  b.clock->advance(3000ms);
  EXPECT_EQ(b.router.route(message("t", "x", mq::Qos::at_most_once), false, nullptr).dropped_for.size(), 1u);
  b.clock->advance(56999ms);
  EXPECT_EQ(b.router.route(message("t", "x", mq::Qos::at_most_once), false, nullptr).dropped_for.size(), 1u);
  EXPECT_EQ(c.link->kicks, 0);
  b.clock->advance(1ms);
  const auto r = b.router.route(message("t", "x", mq::Qos::at_most_once), false, nullptr);
  ASSERT_EQ(r.closed_for.size(), 1u);
  EXPECT_EQ(r.closed_for[0].client_id, "stuck");
  EXPECT_EQ(r.closed_for[0].after, 60000ms);
  EXPECT_EQ(c.link->kicks, 1);
  EXPECT_EQ(b.router.stats().stuck_closed, 1u);
}

// All queues together stay within their budget: a subscriber whose own
// queue has room still waits while the others hold the total (one message
// always fits an empty queue).
TEST(MqttRouter, QueuesShareATotal) {
  const std::size_t cost = message("a")->cost();
  BrokerSettings settings;
  settings.max_outgoing_bytes = 10 * cost;
  BrokerLimits limits;
  limits.max_queued_bytes_total = 3 * cost;
  Bench b(settings, limits);
  auto first = b.connect("first");
  auto second = b.connect("second");
  b.router.subscribe(first.session, {{"a", mq::Qos::at_most_once}});
  b.router.subscribe(second.session, {{"b", mq::Qos::at_most_once}});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.router.route(message("a"), false, nullptr).blocked.empty());
  EXPECT_EQ(b.router.stats().queued_bytes, 3 * cost);
  EXPECT_TRUE(b.router.route(message("b"), false, nullptr).blocked.empty());  // empty: fits
  EXPECT_EQ(b.router.route(message("b"), false, nullptr).blocked.size(), 1u);
  EXPECT_EQ(b.drain(first), 3u);
  EXPECT_TRUE(b.router.route(message("b"), false, nullptr).blocked.empty());
  EXPECT_EQ(b.drain(second), 2u);
  EXPECT_EQ(b.router.stats().queued_bytes, 0u);
}

// A stalled subscriber is closed; a persistent one keeps the copy it was
// closed for and later ones, and gets them when it returns.
TEST(MqttRouter, StalledPersistentSessionKeepsItsMessages) {
  BrokerSettings settings;
  settings.max_outgoing_bytes = message("t", "1")->cost();
  BrokerLimits limits;
  limits.stall_wait = 3000ms;
  Bench b(settings, limits);
  auto c = b.connect("p", false);
  b.router.subscribe(c.session, {{"t", mq::Qos::at_least_once}});
  EXPECT_TRUE(b.router.route(message("t", "1"), false, nullptr).blocked.empty());
  auto m = message("t", "2");
  ASSERT_EQ(b.router.route(m, false, nullptr).blocked.size(), 1u);
  b.clock->advance(3000ms);  // took nothing for the stall wait
  EXPECT_EQ(b.router.offer(c.session, m, nullptr).status, Router::OfferStatus::closed);
  EXPECT_EQ(c.link->kicks, 1);
  // Being closed: later copies are kept without a wait, and it is closed once.
  EXPECT_TRUE(b.router.route(message("t", "3"), false, nullptr).blocked.empty());
  EXPECT_EQ(c.link->kicks, 1);
  EXPECT_EQ(b.router.stats().stuck_closed, 1u);
  b.router.disconnect(c.session, c.link.get());
  EXPECT_EQ(b.router.stats().queued_bytes, 0u);
  auto link = std::make_shared<FakeLink>();
  auto back = b.router.connect("p", std::nullopt, false, link);
  ASSERT_TRUE(back.session_present);
  std::vector<Outbound> out;
  b.router.take(back.session, link.get(), out, 10);
  std::vector<std::string> payloads;
  for (const auto& o : out) payloads.push_back(o.message->payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{"1", "2", "3"}));
  // The old connection's writer gets nothing more.
  std::vector<Outbound> stale;
  b.router.route(message("t", "4"), false, nullptr);
  b.router.take(back.session, c.link.get(), stale, 10);
  EXPECT_TRUE(stale.empty());
}

// A session ended or gone offline no longer holds the connection it was
// online through (the connection holds the session: together they would
// keep each other, and the connection's memory, for ever).
TEST(MqttRouter, EndedSessionsLetGoOfTheirConnection) {
  struct Case {
    const char* name;
    bool clean;
    bool taken_over;  // by a clean connect under the same id, else a disconnect
  };
  const Case cases[] = {
      {"clean, disconnected", true, false},
      {"persistent, disconnected", false, false},
      {"clean, taken over", true, true},
      {"persistent, taken over by a clean one", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    std::weak_ptr<FakeLink> weak;
    SessionPtr session;
    {
      auto cl = b.connect("c", c.clean);
      ASSERT_EQ(b.router.subscribe(cl.session, {{"t/#", mq::Qos::at_least_once}}).size(), 1u);
      weak = cl.link;
      session = cl.session;
      if (c.taken_over) {
        auto next = b.connect("c", true);
        EXPECT_EQ(cl.link->kicks.load(), 1);
        b.router.disconnect(next.session, next.link.get());
      } else {
        b.router.disconnect(cl.session, cl.link.get());
      }
    }
    EXPECT_TRUE(weak.expired());
  }
}

TEST(MqttRouter, OfflineBounds) {
  BrokerSettings settings;
  settings.max_connections = 2;
  settings.max_segment_size = 500;
  settings.max_segment_count = 1;
  Bench b(settings, {});
  std::vector<Bench::Client> clients;
  for (const char* id : {"s1", "s2", "s3"}) {
    clients.push_back(b.connect(id, false));
    b.router.subscribe(clients.back().session, {{"t", mq::Qos::at_least_once}});
  }
  for (const auto& c : clients) b.router.disconnect(c.session, c.link.get());
  // At most max_connections stored sessions: the first to leave went.
  auto st = b.router.stats();
  EXPECT_EQ(st.offline_sessions, 2u);
  EXPECT_EQ(st.offline_sessions_dropped, 1u);
  EXPECT_EQ(st.subscriptions, 2u);
  EXPECT_FALSE(b.router.connect("s1", std::nullopt, false, std::make_shared<FakeLink>()).session_present);
  // Queued bytes for absent clients stay within the budget.
  const std::string payload(150, 'p');
  for (int i = 0; i < 3; ++i) b.router.route(message("t", payload), false, nullptr);
  st = b.router.stats();
  EXPECT_LE(st.stored_bytes, 500u);
  EXPECT_GT(st.offline_dropped, 0u);
  // A client coming back takes its stored bytes along; a clean start drops them.
  const std::size_t stored = st.stored_bytes;
  auto link = std::make_shared<FakeLink>();
  auto back = b.router.connect("s2", std::nullopt, false, link);
  ASSERT_TRUE(back.session_present);
  st = b.router.stats();
  EXPECT_EQ(st.stored_bytes + st.queued_bytes, stored);
  b.router.connect("s3", std::nullopt, true, std::make_shared<FakeLink>());
  st = b.router.stats();
  EXPECT_EQ(st.stored_bytes, 0u);
}

// Each SUBSCRIBE queues the matching retained messages anew, and wills skip
// the publishers' caps: a client that subscribes again and again without
// reading, or a stream of wills, must not grow its queue without end. A
// first subscription still gets the whole retained set.
TEST(MqttRouter, RetainedCopiesAndWillsBounded) {
  const std::size_t cost = message("r/1")->cost();
  BrokerSettings settings;
  settings.max_outgoing_bytes = 2 * cost;
  settings.max_segment_size = 3 * cost;
  settings.max_segment_count = 1;
  Bench b(settings, {});
  for (const char* topic : {"r/1", "r/2", "r/3"}) {
    auto m = std::make_shared<Message>(*message(topic));
    m->retain = true;
    b.router.route(m, false, nullptr);
  }
  auto c = b.connect("sub");
  b.router.subscribe(c.session, {{"#", mq::Qos::at_least_once}});
  EXPECT_EQ(b.router.stats().largest_queue, 3u);
  for (int i = 0; i < 100; ++i) b.router.subscribe(c.session, {{"#", mq::Qos::at_least_once}});
  for (int i = 0; i < 100; ++i) b.router.route(message("w"), true, nullptr);
  const auto st = b.router.stats();
  EXPECT_LE(st.largest_queue_bytes, 2 * cost + 3 * cost);
  EXPECT_GT(st.forced_dropped, 0u);
  // Once drained, the queue takes copies again.
  b.drain(c);
  b.router.subscribe(c.session, {{"r/1", mq::Qos::at_most_once}});
  EXPECT_EQ(b.router.stats().largest_queue, 1u);
}

}  // namespace
}  // namespace qf::servers::mqtt
