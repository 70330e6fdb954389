// The router without sockets: who gets a message, and the bounds on what
// it keeps for clients that are away.

#include "servers/mqtt/router.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace qf::servers::mqtt {
namespace {

namespace mq = qf::mqtt;

struct FakeLink final : Link {
  void wake() override { ++wakes; }
  void room() override { ++rooms; }
  void kick() override { ++kicks; }
  std::atomic<int> wakes{0}, rooms{0}, kicks{0};
};

MessagePtr message(std::string topic, std::string payload = "x", mq::Qos qos = mq::Qos::at_least_once) {
  auto m = std::make_shared<Message>();
  m->topic = std::move(topic);
  m->payload = std::move(payload);
  m->qos = qos;
  return m;
}

std::size_t drain(Router& r, const SessionPtr& s) {
  std::vector<Outbound> out;
  r.take(s, out, 1000);
  for (const auto& o : out)
    if (o.packet_id) r.puback(s, o.packet_id);
  return out.size();
}

TEST(MqttRouter, WildcardMatching) {
  BrokerSettings settings;
  Router r(settings, {});
  auto link = std::make_shared<FakeLink>();
  auto s = r.connect("c", std::nullopt, true, link).session;
  struct Case {
    const char* filter;
    const char* topic;
    bool delivered;
  };
  for (auto c : {Case{"a/b", "a/b", true}, Case{"a/b", "a/c", false}, Case{"a/+", "a/b", true},
                 Case{"a/+", "a/b/c", false}, Case{"a/#", "a", true}, Case{"a/#", "a/b/c", true},
                 Case{"+/+", "/x", true}, Case{"#", "$SYS/x", false}, Case{"$SYS/#", "$SYS/x", true},
                 Case{"a/+/c", "a//c", true}}) {
    SCOPED_TRACE(std::string(c.filter) + " " + c.topic);
    r.subscribe(s, {{c.filter, mq::Qos::at_least_once}});
    r.route(message(c.topic), false, nullptr);
    EXPECT_EQ(drain(r, s), c.delivered ? 1u : 0u);
    r.unsubscribe(s, {c.filter});
  }
}

// Overlapping subscriptions deliver one copy at the highest QoS granted.
TEST(MqttRouter, OverlapDeliversOnce) {
  BrokerSettings settings;
  Router r(settings, {});
  auto s = r.connect("c", std::nullopt, true, std::make_shared<FakeLink>()).session;
  r.subscribe(s, {{"a/#", mq::Qos::at_most_once}, {"a/b", mq::Qos::exactly_once}});
  r.route(message("a/b", "x", mq::Qos::exactly_once), false, nullptr);
  std::vector<Outbound> out;
  r.take(s, out, 10);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].qos, mq::Qos::exactly_once);
}

// A full queue holds the publisher only for a QoS 1 or 2 copy; a QoS 0
// copy is dropped for that subscriber alone. Either way a second
// subscriber has its copy at once.
TEST(MqttRouter, FullQueueDropsQos0AndBlocksOnlyForQos1) {
  struct Case {
    mq::Qos sub, msg;
    bool blocks;
  };
  for (auto c : {Case{mq::Qos::at_most_once, mq::Qos::at_least_once, false},
                 Case{mq::Qos::at_least_once, mq::Qos::at_most_once, false},
                 Case{mq::Qos::at_least_once, mq::Qos::at_least_once, true},
                 Case{mq::Qos::exactly_once, mq::Qos::exactly_once, true}}) {
    SCOPED_TRACE(::testing::Message() << "sub " << int(c.sub) << " msg " << int(c.msg));
    BrokerSettings settings;
    settings.max_outgoing_packet_count = 2;
    Router r(settings, {});
    auto slow = r.connect("slow", std::nullopt, true, std::make_shared<FakeLink>()).session;
    auto other = r.connect("other", std::nullopt, true, std::make_shared<FakeLink>()).session;
    r.subscribe(slow, {{"t", c.sub}});
    r.subscribe(other, {{"t", c.sub}});
    auto waiter = std::make_shared<FakeLink>();
    EXPECT_TRUE(r.route(message("t", "x", c.msg), false, waiter).blocked.empty());
    EXPECT_TRUE(r.route(message("t", "x", c.msg), false, waiter).blocked.empty());
    EXPECT_EQ(drain(r, other), 2u);
    auto m = message("t", "x", c.msg);
    const auto got = r.route(m, false, waiter);
    EXPECT_EQ(drain(r, other), 1u);  // not held up by the full one
    if (!c.blocks) {
      EXPECT_TRUE(got.blocked.empty());
      EXPECT_EQ(got.dropped_for, std::vector<std::string>{"slow"});
      EXPECT_EQ(r.stats().full_dropped, 1u);
      EXPECT_EQ(drain(r, slow), 2u);
      continue;
    }
    ASSERT_EQ(got.blocked, std::vector<SessionPtr>{slow});
    EXPECT_FALSE(r.offer(slow, m, waiter));
    EXPECT_EQ(waiter->rooms, 0);
    EXPECT_EQ(drain(r, slow), 2u);
    EXPECT_GE(waiter->rooms, 1);
    EXPECT_TRUE(r.offer(slow, m, waiter));
    EXPECT_EQ(drain(r, slow), 1u);
    EXPECT_EQ(drain(r, other), 0u);  // offered to the blocked one only
  }
}

// A stalled subscriber is closed; a persistent one keeps the copy it was
// closed for and later ones, and gets them when it returns.
TEST(MqttRouter, StalledPersistentSessionKeepsItsMessages) {
  BrokerSettings settings;
  settings.max_outgoing_packet_count = 1;
  Router r(settings, {});
  auto link = std::make_shared<FakeLink>();
  auto s = r.connect("p", std::nullopt, false, link).session;
  r.subscribe(s, {{"t", mq::Qos::at_least_once}});
  EXPECT_TRUE(r.route(message("t", "1"), false, nullptr).blocked.empty());
  auto m = message("t", "2");
  ASSERT_EQ(r.route(m, false, nullptr).blocked.size(), 1u);
  EXPECT_TRUE(r.kick_stalled(s, m));
  EXPECT_EQ(link->kicks, 1);
  EXPECT_FALSE(r.kick_stalled(s, m));  // once
  EXPECT_TRUE(r.route(message("t", "3"), false, nullptr).blocked.empty());
  r.disconnect(s, link.get());
  auto back = r.connect("p", std::nullopt, false, std::make_shared<FakeLink>());
  ASSERT_TRUE(back.session_present);
  std::vector<Outbound> out;
  r.take(back.session, out, 10);
  std::vector<std::string> payloads;
  for (const auto& o : out) payloads.push_back(o.message->payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(MqttRouter, OfflineBounds) {
  BrokerSettings settings;
  settings.max_connections = 2;
  settings.max_segment_size = 500;
  settings.max_segment_count = 1;
  Router r(settings, {});
  std::vector<SessionPtr> sessions;
  std::vector<std::shared_ptr<FakeLink>> links;
  for (const char* id : {"s1", "s2", "s3"}) {
    links.push_back(std::make_shared<FakeLink>());
    auto s = r.connect(id, std::nullopt, false, links.back()).session;
    r.subscribe(s, {{"t", mq::Qos::at_least_once}});
    sessions.push_back(s);
  }
  for (std::size_t i = 0; i < 3; ++i) r.disconnect(sessions[i], links[i].get());
  // At most max_connections stored sessions: the first to leave went.
  auto st = r.stats();
  EXPECT_EQ(st.offline_sessions, 2u);
  EXPECT_EQ(st.offline_sessions_dropped, 1u);
  EXPECT_FALSE(r.connect("s1", std::nullopt, false, std::make_shared<FakeLink>()).session_present);
  // Queued bytes for absent clients stay within the budget.
  const std::string payload(150, 'p');
  for (int i = 0; i < 3; ++i) r.route(message("t", payload), false, nullptr);
  st = r.stats();
  EXPECT_LE(st.stored_bytes, 500u);
  EXPECT_GT(st.offline_dropped, 0u);
}

// Each SUBSCRIBE queues the matching retained messages anew, and wills skip
// the publishers' caps: a client that subscribes again and again without
// reading, or a stream of wills, must not grow its queue without end. A
// first subscription still gets the whole retained set.
TEST(MqttRouter, RetainedCopiesAndWillsBounded) {
  BrokerSettings settings;
  settings.max_outgoing_packet_count = 2;
  Router r(settings, {});
  for (const char* topic : {"r/1", "r/2", "r/3"}) {
    auto m = std::make_shared<Message>(*message(topic));
    m->retain = true;
    r.route(m, false, nullptr);
  }
  auto s = r.connect("sub", std::nullopt, true, std::make_shared<FakeLink>()).session;
  r.subscribe(s, {{"#", mq::Qos::at_least_once}});
  EXPECT_EQ(r.stats().largest_queue, 3u);
  for (int i = 0; i < 100; ++i) r.subscribe(s, {{"#", mq::Qos::at_least_once}});
  for (int i = 0; i < 100; ++i) r.route(message("w"), true, nullptr);
  const auto st = r.stats();
  EXPECT_LE(st.largest_queue, 2u + 3u);
  EXPECT_GT(st.forced_dropped, 0u);
  // Once drained, the queue takes copies again.
  std::vector<Outbound> out;
  r.take(s, out, 1000);
  r.subscribe(s, {{"r/1", mq::Qos::at_most_once}});
  EXPECT_EQ(r.stats().largest_queue, 1u);
}

}  // namespace
}  // namespace qf::servers::mqtt
