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

TEST(MqttRouter, FullQueueBlocksThePublisher) {
  BrokerSettings settings;
  settings.max_outgoing_packet_count = 2;
  Router r(settings, {});
  auto sub = r.connect("sub", std::nullopt, true, std::make_shared<FakeLink>()).session;
  r.subscribe(sub, {{"t", mq::Qos::at_most_once}});
  auto waiter = std::make_shared<FakeLink>();
  EXPECT_FALSE(r.route(message("t"), false, waiter).blocked);
  EXPECT_FALSE(r.route(message("t"), false, waiter).blocked);
  EXPECT_EQ(r.route(message("t"), false, waiter).blocked, sub);
  EXPECT_EQ(waiter->rooms, 0);
  EXPECT_EQ(drain(r, sub), 2u);
  EXPECT_EQ(waiter->rooms, 1);
  EXPECT_FALSE(r.route(message("t"), false, waiter).blocked);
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
