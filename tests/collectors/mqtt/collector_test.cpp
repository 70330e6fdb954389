// The MQTT collector against mosquitto: messages at every QoS into the
// source's channel, retained ones once, a full channel, stop and restart.

#include "mqtt_support.hpp"
#include "servers/mqtt/broker.hpp"

#include "runtime/manual_clock.hpp"

#include <set>

namespace qf::collectors::mqtt::testing {
namespace {

using testing_support::LogCapture;
using testing_support::Mosquitto;

TEST_F(MqttCollectorTest, MessagesAtEveryQosBecomeEventsOfTheSource) {
  Mosquitto broker;
  auto c = collector("sources:\n" + source_yaml("src1", broker.url(), "[\"q/#\"]", "    subscription_qos: exactly_once\n"));
  auto rx = subscribe("src1");
  LogCapture logs;
  ASSERT_TRUE(start(*c).ok());
  EXPECT_TRUE(logs.contains("Started MQTT client for 1 MQTT source(s)"));
  EXPECT_EQ(c->active_tasks(), std::vector<std::string>{"mqtt"});
  EXPECT_EQ(c->status().counter, 1u);
  ASSERT_TRUE(subscribed(*c)) << broker.log();
  Publisher pub(rt, broker, "pub");
  pub.publish("q/0", "m0", mq::Qos::at_most_once);
  pub.publish("q/1", "m1", mq::Qos::at_least_once);
  pub.publish("q/2", "m2", mq::Qos::exactly_once);
  auto events = take(rx, 3);
  ASSERT_EQ(raws(events), (std::vector<std::string>{"m0", "m1", "m2"}));
  for (const auto& e : events) {
    EXPECT_EQ(e->source_identifier(), std::optional<types::SharedText>("src1"));
    EXPECT_EQ(e->index(), std::optional<types::SharedText>("default"));
    EXPECT_EQ(e->log_source(), std::optional<types::SharedText>("mqtt"));
    EXPECT_EQ(e->device_id(), "dev-1");
    EXPECT_EQ(e->tenant_prefix(), std::optional<std::string_view>("ac"));
  }
  EXPECT_TRUE(eventually([&] { return pub.done == 3; }));
  EXPECT_EQ(count(*c, "connections"), 1u);
  EXPECT_EQ(count(*c, "subscribed"), 1u);  // one SUBSCRIBE for the first connection
  EXPECT_EQ(count(*c, "events"), 3u);
  pub.stop(rt);
  stop(*c);
  EXPECT_TRUE(c->active_tasks().empty());
  EXPECT_FALSE(c->is_running());
  EXPECT_EQ(count(*c, "events"), 3u);  // kept once stopped
}

// mosquitto sends at most 20 unacknowledged QoS 1 messages: all 50 come only
// when the source acknowledges, with manual_acks as without.
TEST_F(MqttCollectorTest, ManualAcksAcknowledgeOnceHandedOn) {
  Mosquitto broker;
  auto c = collector("sources:\n" + source_yaml("src1", broker.url(), "[\"a/#\"]",
                                                "    subscription_qos: at_least_once\n    manual_acks: true\n"));
  auto rx = subscribe("src1");
  ASSERT_TRUE(start(*c).ok());
  ASSERT_TRUE(subscribed(*c)) << broker.log();
  Publisher pub(rt, broker, "pub");
  for (int i = 0; i < 50; ++i) pub.publish("a/x", std::to_string(i));
  auto events = take(rx, 50, 10s);
  EXPECT_EQ(events.size(), 50u) << broker.log();
  pub.stop(rt);
  stop(*c);
}

TEST_F(MqttCollectorTest, RetainedMessageComesOnce) {
  Mosquitto broker;
  testing_support::MqttClientOptions retained;
  retained.retain = true;
  retained.qos = 1;
  ASSERT_EQ(testing_support::mosquitto_publish(broker, "r/state", "kept", retained).status, 0);
  auto c = collector("sources:\n" + source_yaml("src1", broker.url(), "[\"r/#\"]", "    subscription_qos: at_least_once\n"));
  auto rx = subscribe("src1");
  ASSERT_TRUE(start(*c).ok());
  ASSERT_TRUE(subscribed(*c)) << broker.log();
  // A marker behind it: had a second SUBSCRIBE brought the retained message
  // again, it would come before the marker.
  ASSERT_EQ(testing_support::mosquitto_publish(broker, "r/m", "marker").status, 0);
  EXPECT_EQ(raws(take(rx, 2)), (std::vector<std::string>{"kept", "marker"}));
  EXPECT_EQ(count(*c, "subscribed"), 1u);
  stop(*c);
}

// The channel takes one event and nobody reads it: the source stops reading
// its socket, yet keeps pinging past the keep-alive, and once the channel is
// read again every message comes, in order, on the first connection.
TEST_F(MqttCollectorTest, FullChannelWaitsPastKeepAliveAndLosesNothing) {
  Mosquitto broker;
  limits.incoming_capacity = 4;
  auto c = collector("sources:\n" + source_yaml("src1", broker.url(), "[\"f/#\"]",
                                                "    subscription_qos: at_least_once\n    keep_alive_seconds: 1\n"));
  auto rx = subscribe("src1", 1);
  ASSERT_TRUE(start(*c).ok());
  ASSERT_TRUE(subscribed(*c)) << broker.log();
  Publisher pub(rt, broker, "pub");
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) pub.publish("f/x", std::to_string(i));
  // Past one and a half keep-alive intervals, after which mosquitto drops a
  // silent client.
  EXPECT_TRUE(eventually([&] { return count(*c, "messages") > 0; }));
  std::this_thread::sleep_for(2500ms);
  EXPECT_LT(count(*c, "messages"), static_cast<uint64_t>(kCount));  // it waited
  auto events = take(rx, kCount, 15s);
  std::vector<std::string> want;
  for (int i = 0; i < kCount; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(raws(events), want);
  EXPECT_EQ(count(*c, "connections"), 1u) << broker.log();
  EXPECT_EQ(broker.log().find("exceeded timeout"), std::string::npos) << broker.log();
  pub.stop(rt);
  stop(*c);
}

// Events held past the inputs' bound: the source takes nothing more from
// the broker (its messages stay unacknowledged there, the connection
// alive); once they are let go, the rest comes, in order.
TEST_F(MqttCollectorTest, HeldEventsPastTheBoundStopTheSourceUntilTheyAreLetGo) {
  Mosquitto broker;
  admission = std::make_shared<runtime::AdmissionGauge>(runtime::AdmissionGauge::Bound{10, std::size_t{1} << 30});
  auto c = collector("sources:\n" + source_yaml("src1", broker.url(), "[\"h/#\"]",
                                                "    subscription_qos: at_least_once\n    keep_alive_seconds: 1\n"));
  auto rx = subscribe("src1");
  ASSERT_TRUE(start(*c).ok());
  ASSERT_TRUE(subscribed(*c)) << broker.log();
  Publisher pub(rt, broker, "pub");
  for (int i = 0; i < 10; ++i) pub.publish("h/x", std::to_string(i));
  auto held = take(rx, 10);
  ASSERT_EQ(held.size(), 10u);
  EXPECT_TRUE(admission->over());
  for (int i = 10; i < 40; ++i) pub.publish("h/x", std::to_string(i));
  EXPECT_TRUE(eventually([&] { return admission->waiting() == 1; }));
  // Past the keep-alive: the connection lives on while the source waits.
  EXPECT_TRUE(take(rx, 1, 2s).empty()) << "taken from the broker past the bound";
  EXPECT_EQ(count(*c, "messages"), 10u);
  held.clear();
  EXPECT_TRUE(eventually([&] { return count(*c, "messages") > 10; }));
  // Taken and let go as they come: each lot past the bound waits for the
  // one before.
  std::vector<std::string> got;
  const auto end = runtime::Clock::now() + 10s;
  while (got.size() < 30 && runtime::Clock::now() < end) {
    for (const auto& r : raws(take(rx, 1, 1s))) got.push_back(r);
  }
  std::vector<std::string> want;
  for (int i = 10; i < 40; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(got, want);
  EXPECT_EQ(count(*c, "connections"), 1u) << broker.log();
  EXPECT_GE(admission->waits(), 1u);
  EXPECT_TRUE(eventually([&] { return admission->events() == 0; }));
  pub.stop(rt);
  stop(*c);
}

// A stop says DISCONNECT: the broker drops the will. A marker published
// after the stop is the watcher's first message.
TEST_F(MqttCollectorTest, StopSendsDisconnectSoTheWillStaysUnsent) {
  Mosquitto broker;
  testing_support::MqttClientOptions qos1;
  qos1.qos = 1;
  testing_support::MosquittoSubscriber watcher(broker, {"will/#"}, qos1);
  auto c = collector("sources:\n" + source_yaml("src1", broker.url(), "[\"x\"]", "",
                                                "      lwt: {topic: will/src1, payload: gone, qos: at_least_once}\n"));
  ASSERT_TRUE(start(*c).ok());
  ASSERT_TRUE(subscribed(*c)) << broker.log();
  LogCapture logs;
  stop(*c);
  EXPECT_TRUE(logs.contains("Stopped MQTT client"));
  ASSERT_EQ(testing_support::mosquitto_publish(broker, "will/marker", "m", qos1).status, 0);
  auto got = watcher.wait_for(1, 5s);
  ASSERT_FALSE(got.empty()) << broker.log();
  EXPECT_EQ(got.front().topic, "will/marker");
}

// A stop while the channel is full: the drain passes, what never reached
// the channel stays unacknowledged, and the broker sends it again to the
// same session at the next start (which subscribes nothing: the session
// is there).
TEST_F(MqttCollectorTest, StopWithAFullChannelLeavesTheRestWithTheBroker) {
  Mosquitto broker;
  limits.stop_deadline = 300ms;
  auto c = collector("sources:\n" + source_yaml("src1", broker.url() + "?client_id=keeper", "[\"k/#\"]",
                                                "    subscription_qos: at_least_once\n    clean_session: false\n"));
  auto rx = subscribe("src1", 1);
  ASSERT_TRUE(start(*c).ok());
  ASSERT_TRUE(subscribed(*c)) << broker.log();
  Publisher pub(rt, broker, "pub");
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) pub.publish("k/x", std::to_string(i));
  ASSERT_TRUE(eventually([&] { return pub.done == kCount; })) << broker.log();
  LogCapture logs;
  stop(*c);
  EXPECT_GT(count(*c, "lost_at_stop"), 0u);
  EXPECT_TRUE(logs.contains("Stop deadline passed"));

  ASSERT_TRUE(start(*c).ok());
  std::set<std::string> seen;
  while (seen.size() < static_cast<std::size_t>(kCount)) {
    auto one = take(rx, 1);
    if (one.empty()) break;
    seen.insert(one[0]->raw_text().str());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount)) << broker.log();
  // Once per start, kept session or not; the kept session's messages can
  // come before the subscription is acknowledged.
  EXPECT_TRUE(eventually([&] { return count(*c, "subscribed") == 1u; }));
  EXPECT_EQ(count(*c, "subscribed"), 1u);
  pub.stop(rt);
  stop(*c);
}

// A kept broker session still holds the old configuration's filters: the
// new topics are subscribed all the same, and what the old ones bring is
// acknowledged and skipped.
TEST_F(MqttCollectorTest, KeptSessionWithOtherTopicsSubscribesTheNewOnes) {
  Mosquitto broker;
  const std::string url = broker.url() + "?client_id=moving";
  const std::string kept = "    subscription_qos: at_least_once\n    clean_session: false\n";
  {
    auto old = collector("sources:\n" + source_yaml("src1", url, "[\"old/#\"]", kept));
    (void)subscribe("src1");
    ASSERT_TRUE(start(*old).ok());
    ASSERT_TRUE(subscribed(*old)) << broker.log();
    stop(*old);
  }
  auto c = collector("sources:\n" + source_yaml("src1", url, "[\"new/#\"]", kept));
  auto rx = subscribe("src1");
  ASSERT_TRUE(start(*c).ok());
  ASSERT_TRUE(subscribed(*c)) << broker.log();
  Publisher pub(rt, broker, "pub");
  pub.publish("old/x", "stale");
  pub.publish("new/x", "fresh");
  auto got = take(rx, 1);
  ASSERT_EQ(got.size(), 1u) << broker.log();
  EXPECT_EQ(got[0]->raw_text().str(), "fresh");
  EXPECT_TRUE(eventually([&] { return count(*c, "foreign_topic") == 1; })) << broker.log();
  pub.stop(rt);
  stop(*c);
}

// The publisher's back-off runs on a manual clock, so that the source has
// subscribed again before the publisher sends what it held.
TEST_F(MqttCollectorTest, BrokerRestartAtQos1LosesNothing) {
  Mosquitto broker;
  auto c = collector("sources:\n" + source_yaml("src1", broker.url(), "[\"rs/#\"]", "    subscription_qos: at_least_once\n"));
  auto rx = subscribe("src1");
  ASSERT_TRUE(start(*c).ok());
  ASSERT_TRUE(subscribed(*c)) << broker.log();
  auto clock = std::make_shared<runtime::ManualClock>();
  Publisher pub(rt, broker, "pub", clock);
  for (int i = 0; i < 5; ++i) pub.publish("rs/m", std::to_string(i));
  auto first = take(rx, 5);
  broker.stop();
  for (int i = 5; i < 10; ++i) pub.publish("rs/m", std::to_string(i));
  broker.start();
  ASSERT_TRUE(eventually([&] { return count(*c, "subscribed") >= 2; }, 10s)) << broker.log();
  EXPECT_EQ(count(*c, "connections"), 2u);
  for (int i = 0; i < 100 && pub.up < 2; ++i) {
    rt.block_on(clock->advance(60s));
    eventually([&] { return pub.up >= 2; }, 100ms);
  }
  ASSERT_EQ(pub.up, 2) << broker.log();
  auto rest = take(rx, 5);
  std::set<std::string> seen;
  for (const auto& e : first) seen.insert(e->raw_text().str());
  for (const auto& e : rest) seen.insert(e->raw_text().str());
  EXPECT_EQ(seen.size(), 10u);
  pub.stop(rt);
  stop(*c);
}

// A message over the incoming limit, retained so that it comes at each
// subscription: skipped, acknowledged and counted; the connection stays.
TEST_F(MqttCollectorTest, OversizedRetainedMessageIsSkippedNotFatal) {
  Mosquitto broker;
  testing_support::MqttClientOptions retained;
  retained.retain = true;
  retained.qos = 1;
  ASSERT_EQ(testing_support::mosquitto_publish(broker, "big/r", std::string(5000, 'x'), retained).status, 0);
  auto c = collector("sources:\n" + source_yaml("src1", broker.url(), "[\"big/#\"]",
                                                "    subscription_qos: at_least_once\n    max_incoming_packet_size: 1000\n"));
  LogCapture logs;
  auto rx = subscribe("src1");
  ASSERT_TRUE(start(*c).ok());
  ASSERT_TRUE(subscribed(*c)) << broker.log();
  ASSERT_EQ(testing_support::mosquitto_publish(broker, "big/small", "small", retained).status, 0);
  auto events = take(rx, 1);
  EXPECT_EQ(raws(events), std::vector<std::string>{"small"});
  EXPECT_EQ(count(*c, "oversized"), 1u);
  EXPECT_EQ(count(*c, "connections"), 1u);
  EXPECT_TRUE(logs.contains("on topic \"big/r\"")) << logs.lines().size();
  stop(*c);
}

// Every source's settings are made before anything opens: one that cannot
// be made fails the start with nothing running and no channel made.
// mosquitto grants every filter whatever its ACL says; the embedded broker
// with static filters refuses the others in its SUBACK.
TEST_F(MqttCollectorTest, RefusedSubscriptionIsWarnedAndCounted) {
  servers::mqtt::BrokerSettings s;
  s.listen = "127.0.0.1:0";
  s.next_connection_delay = 0ms;
  s.dynamic_filters = false;
  s.initialized_filters = {"ok/#"};
  servers::mqtt::Broker broker(std::move(s), servers::mqtt::BrokerServices{&rt, {}, {}});
  ASSERT_TRUE(rt.block_on(broker.start()).ok());
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
  auto c = collector("sources:\n" + source_yaml("src1", url, "[\"ok/#\", \"no/#\"]"));
  LogCapture logs;
  ASSERT_TRUE(start(*c).ok());
  ASSERT_TRUE(subscribed(*c));
  EXPECT_EQ(count(*c, "refused_subscriptions"), 1u);
  EXPECT_TRUE(has_line(logs, {"warning", "refused the subscription to \"no/#\""}));
  EXPECT_FALSE(has_line(logs, {"refused the subscription to \"ok/#\""}));
  stop(*c);
  rt.block_on(broker.stop());
}

TEST_F(MqttCollectorTest, FailedStartOpensNothing) {
  Mosquitto broker;
  auto c = collector("sources:\n" + source_yaml("a_good", broker.url(), "[\"t\"]") +
                     source_yaml("b_bad", broker.url(), "[\"t\"]", "", "      tls: {capath: /nonexistent/ca.pem}\n"));
  auto r = start(*c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to load CA certificate from: /nonexistent/ca.pem");
  EXPECT_FALSE(c->is_running());
  EXPECT_TRUE(c->active_tasks().empty());
  EXPECT_EQ(rt.block_on(channels->size()), 0u);
  EXPECT_EQ(c->status().last_error, r.error().full());
  // Nothing connected to the broker.
  EXPECT_EQ(broker.log().find("New client connected"), std::string::npos) << broker.log();

  auto bad_filter = collector("sources:\n" + source_yaml("s", broker.url(), "[\"a/#/b\"]"));
  ASSERT_FALSE(start(*bad_filter).ok());
  auto none = collector("sources: {}\n");
  auto e = start(*none);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "No MQTT configuration found in context");
}

TEST_F(MqttCollectorTest, StartingARunningCollectorStopsItFirst) {
  Mosquitto broker;
  auto c = collector("sources:\n" + source_yaml("s1", broker.url(), "[\"t\"]") + source_yaml("s2", broker.url(), "[]") +
                     source_yaml("s3", broker.url(), "[\"u\"]"));
  ASSERT_TRUE(start(*c).ok());
  ASSERT_TRUE(subscribed(*c, 2)) << broker.log();
  LogCapture logs;
  ASSERT_TRUE(start(*c).ok());
  auto lines = logs.lines();
  auto at = [&](const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  };
  EXPECT_LT(at("Stopped MQTT client"), at("Started MQTT client for 3 MQTT source(s)"));
  EXPECT_EQ(c->status().counter, 1u);
  // All three connected, the one without topics too.
  EXPECT_TRUE(eventually([&] { return count(*c, "connections") == 3; })) << broker.log();
  stop(*c);
}

TEST_F(MqttCollectorTest, UpdateWhileRunningAsksForARestartOnlyWhenTheSourcesChange) {
  Mosquitto broker;
  const std::string yaml = "sources:\n" + source_yaml("s1", broker.url(), "[\"t\"]");
  auto c = collector(yaml);
  LogCapture logs;
  auto same = rt.block_on(c->update_context(context_from_yaml(yaml)));
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(logs.contains("MQTT collector context updated while stopped; changes will apply on start"));
  ASSERT_TRUE(start(*c).ok());
  EXPECT_EQ(*rt.block_on(c->update_context(context_from_yaml(yaml))), runtime::UpdateOutcome::applied);
  auto other = rt.block_on(c->update_context(context_from_yaml("sources:\n" + source_yaml("s1", broker.url(), "[\"v\"]"))));
  EXPECT_EQ(*other, runtime::UpdateOutcome::restart_needed);
  EXPECT_EQ(c->sources().at(0).topics, std::vector<std::string>{"v"});
  stop(*c);
}

}  // namespace
}  // namespace qf::collectors::mqtt::testing
