// The broker against raw codec clients on loopback: the QoS flows both
// ways, retained messages, wills, takeover, logins and the bounds.

#include "servers/mqtt/broker_support.hpp"

#include "runtime/manual_clock.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <regex>

namespace qf::servers::mqtt::testing {
namespace {

// Publisher and subscriber at each QoS: the subscriber gets the lower of
// the two, and both ends of each flow are acknowledged as 3.1.1 says.
TEST(MqttBroker, QosFlowsBothWays) {
  BrokerFixture f;
  f.start();
  struct Case {
    mq::Qos pub, sub;
  };
  uint16_t id = 1;
  for (auto c : {Case{mq::Qos::at_most_once, mq::Qos::exactly_once}, Case{mq::Qos::at_least_once, mq::Qos::exactly_once},
                 Case{mq::Qos::exactly_once, mq::Qos::exactly_once}, Case{mq::Qos::exactly_once, mq::Qos::at_least_once},
                 Case{mq::Qos::exactly_once, mq::Qos::at_most_once}}) {
    SCOPED_TRACE(::testing::Message() << "pub " << int(c.pub) << " sub " << int(c.sub));
    RawClient sub(f.port()), pub(f.port());
    ASSERT_TRUE(sub.connect("sub"));
    ASSERT_EQ(sub.subscribe({{"q/#", c.sub}}), std::vector{static_cast<mq::SubackCode>(c.sub)});
    ASSERT_TRUE(pub.connect("pub"));
    ASSERT_TRUE(pub.send(publish_packet("q/1", "hello", c.pub, id)));
    if (c.pub == mq::Qos::at_least_once) {
      auto g = pub.recv();
      ASSERT_TRUE(g && g->as<mq::Puback>());
      EXPECT_EQ(g->as<mq::Puback>()->packet_id, id);
    } else if (c.pub == mq::Qos::exactly_once) {
      auto g = pub.recv();
      ASSERT_TRUE(g && g->as<mq::Pubrec>());
      ASSERT_TRUE(pub.send(mq::Pubrel{id}));
      g = pub.recv();
      ASSERT_TRUE(g && g->as<mq::Pubcomp>());
    }
    auto g = sub.recv();
    ASSERT_TRUE(g && g->as<mq::Publish>());
    const auto& got = *g->as<mq::Publish>();
    EXPECT_EQ(got.topic, "q/1");
    EXPECT_EQ(got.payload, "hello");
    EXPECT_EQ(got.qos, std::min(c.pub, c.sub));
    if (got.qos == mq::Qos::at_least_once) {
      ASSERT_TRUE(sub.send(mq::Puback{got.packet_id}));
    }
    if (got.qos == mq::Qos::exactly_once) {
      ASSERT_TRUE(sub.send(mq::Pubrec{got.packet_id}));
      auto rel = sub.recv();
      ASSERT_TRUE(rel && rel->as<mq::Pubrel>());
      ASSERT_TRUE(sub.send(mq::Pubcomp{got.packet_id}));
    }
    ++id;
  }
}

// A QoS 2 PUBLISH sent again before PUBREL is answered, not delivered twice.
TEST(MqttBroker, Qos2DuplicateDeliveredOnce) {
  BrokerFixture f;
  f.start();
  RawClient sub(f.port()), pub(f.port());
  ASSERT_TRUE(sub.connect("sub"));
  sub.subscribe({{"d", mq::Qos::at_most_once}});
  ASSERT_TRUE(pub.connect("pub"));
  auto p = publish_packet("d", "x", mq::Qos::exactly_once, 9);
  ASSERT_TRUE(pub.send(p));
  ASSERT_TRUE(pub.recv()->as<mq::Pubrec>());
  p.dup = true;
  ASSERT_TRUE(pub.send(p));
  ASSERT_TRUE(pub.recv()->as<mq::Pubrec>());
  ASSERT_TRUE(sub.recv());
  EXPECT_FALSE(sub.recv(200ms));
}

TEST(MqttBroker, RetainedMessagesReachLaterSubscribers) {
  BrokerFixture f;
  f.start();
  RawClient pub(f.port());
  ASSERT_TRUE(pub.connect("pub"));
  ASSERT_TRUE(pub.send(publish_packet("r/a", "kept", mq::Qos::at_least_once, 1, true)));
  ASSERT_TRUE(pub.recv()->as<mq::Puback>());
  ASSERT_TRUE(pub.send(publish_packet("r/b", "gone", mq::Qos::at_least_once, 2, true)));
  ASSERT_TRUE(pub.recv()->as<mq::Puback>());
  // An empty retained payload clears the topic.
  ASSERT_TRUE(pub.send(publish_packet("r/b", "", mq::Qos::at_least_once, 3, true)));
  ASSERT_TRUE(pub.recv()->as<mq::Puback>());

  RawClient sub(f.port());
  ASSERT_TRUE(sub.connect("sub"));
  sub.subscribe({{"r/+", mq::Qos::at_least_once}});
  auto g = sub.recv();
  ASSERT_TRUE(g && g->as<mq::Publish>());
  EXPECT_EQ(g->as<mq::Publish>()->payload, "kept");
  EXPECT_TRUE(g->as<mq::Publish>()->retain);
  EXPECT_FALSE(sub.recv(200ms));
}

// The will goes out when the connection breaks, not after DISCONNECT.
TEST(MqttBroker, WillOnBrokenConnectionOnly) {
  BrokerFixture f;
  f.start();
  RawClient watcher(f.port());
  ASSERT_TRUE(watcher.connect("watcher"));
  watcher.subscribe({{"will/#", mq::Qos::at_least_once}});

  auto with_will = [](std::string_view id) {
    mq::Connect c;
    c.client_id = id;
    c.will = mq::Will{"will/x", "gone", mq::Qos::at_most_once, false};
    return c;
  };
  {
    RawClient polite(f.port());
    ASSERT_TRUE(polite.connect(with_will("polite")));
    ASSERT_TRUE(polite.send(mq::Disconnect{}));
  }
  EXPECT_FALSE(watcher.recv(300ms));
  {
    RawClient rude(f.port());
    ASSERT_TRUE(rude.connect(with_will("rude")));
    rude.reset();
  }
  auto g = watcher.recv();
  ASSERT_TRUE(g && g->as<mq::Publish>());
  EXPECT_EQ(g->as<mq::Publish>()->payload, "gone");
}

// Keep-alive × 1.5 of silence closes the connection and sends the will.
TEST(MqttBroker, KeepAliveExpiry) {
  auto clock = std::make_shared<runtime::ManualClock>();
  BrokerFixture f;
  f.start(loopback_settings(), {}, clock);
  RawClient watcher(f.port());
  ASSERT_TRUE(watcher.connect("watcher"));
  watcher.subscribe({{"will/#", mq::Qos::at_most_once}});
  RawClient quiet(f.port());
  mq::Connect c;
  c.client_id = "quiet";
  c.keep_alive = 10;
  c.will = mq::Will{"will/quiet", "timeout", mq::Qos::at_most_once, false};
  ASSERT_TRUE(quiet.connect(c));
  f.rt().block_on(clock->advance(std::chrono::seconds(14)));
  EXPECT_FALSE(watcher.recv(100ms));
  f.rt().block_on(clock->advance(std::chrono::seconds(2)));
  EXPECT_TRUE(quiet.closed_by_peer());
  auto g = watcher.recv();
  ASSERT_TRUE(g && g->as<mq::Publish>());
  EXPECT_EQ(g->as<mq::Publish>()->payload, "timeout");
}

// Takeover: the same user name takes the client id over (the old
// connection closes, its will goes out); another user gets CONNACK 2.
TEST(MqttBroker, TakeoverOnlyBySameUser) {
  BrokerSettings s = loopback_settings();
  config::MqttServerConfig section;
  section.auth = {config::MqttAuth::Basic{"agent", "pw1"}, config::MqttAuth::Basic{"other", "pw2"}};
  s.auth = build_broker_config(section).auth;
  BrokerFixture f;
  testing_support::LogCapture logs;
  f.start(s);
  auto login = [](std::string_view user, std::string_view pw) {
    mq::Connect c;
    c.client_id = kAgentClientId;
    c.username = user;
    c.password = pw;
    return c;
  };
  RawClient first(f.port());
  ASSERT_EQ(first.connect(login("agent", "pw1"))->return_code, mq::ConnectReturnCode::accepted);
  RawClient thief(f.port());
  EXPECT_EQ(thief.connect(login("other", "pw2"))->return_code, mq::ConnectReturnCode::identifier_rejected);
  RawClient thief2(f.port());
  EXPECT_EQ(thief2.connect(login("other", "pw2"))->return_code, mq::ConnectReturnCode::identifier_rejected);
  EXPECT_EQ(logs.count("is held by another user"), 1u);  // once per id per interval
  RawClient again(f.port());
  EXPECT_EQ(again.connect(login("agent", "pw1"))->return_code, mq::ConnectReturnCode::accepted);
  EXPECT_TRUE(first.closed_by_peer());
}

TEST(MqttBroker, Logins) {
  auto clock = std::make_shared<runtime::ManualClock>();
  config::MqttServerConfig section;
  section.auth = {config::MqttAuth::None{}, config::MqttAuth::Basic{"u1", "secret-pw"}};
  BrokerSettings s = loopback_settings();
  s.auth = build_broker_config(section).auth;
  BrokerFixture f;
  testing_support::LogCapture logs;
  f.start(s, {}, clock);
  struct Case {
    std::optional<std::string_view> user, pw;
    mq::ConnectReturnCode code;
  };
  for (auto c : {Case{"u1", "secret-pw", mq::ConnectReturnCode::accepted},
                 Case{std::nullopt, std::nullopt, mq::ConnectReturnCode::not_authorized}}) {
    RawClient cl(f.port());
    mq::Connect m;
    m.client_id = "c";
    m.username = c.user;
    m.password = c.pw;
    auto ack = cl.connect(m);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->return_code, c.code);
  }
  // Refused logins are answered only after the delay, on the broker's clock.
  for (auto c : {Case{"u1", "wrong", mq::ConnectReturnCode::bad_user_name_or_password},
                 Case{"nobody", "secret-pw", mq::ConnectReturnCode::bad_user_name_or_password}}) {
    RawClient cl(f.port());
    mq::Connect m;
    m.client_id = "c";
    m.username = c.user;
    m.password = c.pw;
    ASSERT_TRUE(cl.send(m));
    // The refusal is asleep on the clock.
    ASSERT_TRUE(eventually([&] {
      auto d = clock->next_deadline();
      return d && *d <= clock->now() + std::chrono::seconds(1);
    }));
    EXPECT_FALSE(cl.recv(100ms));
    f.rt().block_on(clock->advance(std::chrono::milliseconds(999)));
    EXPECT_FALSE(cl.recv(50ms));
    f.rt().block_on(clock->advance(std::chrono::milliseconds(1)));
    auto g = cl.recv();
    ASSERT_TRUE(g && g->as<mq::Connack>());
    EXPECT_EQ(g->as<mq::Connack>()->return_code, c.code);
  }
  EXPECT_TRUE(logs.contains("MQTT login refused for user \"u1\""));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("secret-pw"), std::string::npos) << l;
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("wrong"), std::string::npos) << l;
}

TEST(MqttBroker, AdmissionByPeerAddress) {
  config::MqttServerConfig none_only;
  none_only.auth = {config::MqttAuth::None{}};
  config::MqttServerConfig basic;
  basic.auth = {config::MqttAuth::Basic{"u", "p"}};
  const auto empty = build_broker_config(config::MqttServerConfig{}).auth;
  const auto opt_in = build_broker_config(none_only).auth;
  const auto logins = build_broker_config(basic).auth;
  struct Case {
    const char* peer;
    Admission empty_auth, none_auth, anonymous_with_logins;
  };
  for (auto c : {Case{"127.0.0.1", Admission::accepted, Admission::accepted, Admission::not_authorized},
                 Case{"127.8.9.10", Admission::accepted, Admission::accepted, Admission::not_authorized},
                 Case{"::1", Admission::accepted, Admission::accepted, Admission::not_authorized},
                 Case{"::ffff:127.0.0.1", Admission::accepted, Admission::accepted, Admission::not_authorized},
                 Case{"10.0.0.1", Admission::not_authorized, Admission::accepted, Admission::not_authorized},
                 Case{"::ffff:10.0.0.1", Admission::not_authorized, Admission::accepted, Admission::not_authorized},
                 Case{"2001:db8::1", Admission::not_authorized, Admission::accepted, Admission::not_authorized}}) {
    SCOPED_TRACE(c.peer);
    const auto peer = *net::IpAddress::parse(c.peer);
    EXPECT_EQ(admit(empty, peer, std::nullopt, std::nullopt), c.empty_auth);
    EXPECT_EQ(admit(opt_in, peer, std::nullopt, std::nullopt), c.none_auth);
    EXPECT_EQ(admit(logins, peer, std::nullopt, std::nullopt), c.anonymous_with_logins);
    EXPECT_EQ(admit(logins, peer, "u", "p"), Admission::accepted);
    EXPECT_EQ(admit(logins, peer, "u", "q"), Admission::bad_login);
  }
}

TEST(MqttBroker, RefusesWhatComesBeforeOrInsteadOfConnect) {
  BrokerSettings s = loopback_settings();
  s.connection_timeout = 300ms;
  s.max_payload_size = 1000;
  BrokerFixture f;
  f.start(s);
  {  // silence
    RawClient cl(f.port());
    EXPECT_TRUE(cl.closed_by_peer(2000ms));
  }
  {  // another packet first
    RawClient cl(f.port());
    ASSERT_TRUE(cl.send(mq::Pingreq{}));
    EXPECT_TRUE(cl.closed_by_peer());
  }
  {  // a huge first packet: the broker does not wait for its body
    RawClient cl(f.port());
    std::string head = "\x10";
    mq::append_remaining_length(head, 70 * 1024);
    ASSERT_TRUE(cl.send_bytes(head));
    EXPECT_TRUE(cl.closed_by_peer());
  }
  {  // a PUBLISH over max_payload_size after CONNECT
    RawClient cl(f.port());
    ASSERT_TRUE(cl.connect("big"));
    const std::string payload(2000, 'x');
    ASSERT_TRUE(cl.send(publish_packet("t", payload, mq::Qos::at_most_once)));
    EXPECT_TRUE(cl.closed_by_peer());
  }
}

TEST(MqttBroker, SubscriptionBounds) {
  BrokerSettings s = loopback_settings();
  BrokerLimits limits;
  limits.max_subscriptions = 3;
  BrokerFixture f;
  f.start(s, limits);
  RawClient cl(f.port());
  ASSERT_TRUE(cl.connect("subs"));
  const auto q0 = mq::Qos::at_most_once;
  EXPECT_EQ(cl.subscribe({{"a", q0}, {"b", q0}, {"c", q0}, {"d", q0}}),
            (std::vector{mq::SubackCode::granted_qos0, mq::SubackCode::granted_qos0, mq::SubackCode::granted_qos0,
                         mq::SubackCode::failure}));
  // The same filter again replaces, it does not add.
  EXPECT_EQ(cl.subscribe({{"a", mq::Qos::at_least_once}}, 2), std::vector{mq::SubackCode::granted_qos1});
}

TEST(MqttBroker, StaticFiltersOnly) {
  BrokerSettings s = loopback_settings();
  s.dynamic_filters = false;
  s.initialized_filters = {"sensors/+/temperature"};
  BrokerFixture f;
  f.start(s);
  RawClient cl(f.port());
  ASSERT_TRUE(cl.connect("static"));
  EXPECT_EQ(cl.subscribe({{"sensors/+/temperature", mq::Qos::at_most_once}, {"#", mq::Qos::at_most_once}}),
            (std::vector{mq::SubackCode::granted_qos0, mq::SubackCode::failure}));
}

// Unreleased QoS 2 ids count against the in-flight limit.
TEST(MqttBroker, UnreleasedQos2Bounded) {
  BrokerSettings s = loopback_settings();
  s.max_inflight_count = 2;
  BrokerFixture f;
  f.start(s);
  RawClient cl(f.port());
  ASSERT_TRUE(cl.connect("q2"));
  for (uint16_t id = 1; id <= 2; ++id) {
    ASSERT_TRUE(cl.send(publish_packet("t", "x", mq::Qos::exactly_once, id)));
    ASSERT_TRUE(cl.recv()->as<mq::Pubrec>());
  }
  ASSERT_TRUE(cl.send(publish_packet("t", "x", mq::Qos::exactly_once, 3)));
  EXPECT_TRUE(cl.closed_by_peer());
}

// A subscriber that does not read, owed QoS 1 copies, holds its publisher
// back only for the short stall wait (not the connection timeout), is
// closed then, and the publisher goes on.
TEST(MqttBroker, StalledQos1SubscriberIsClosedAfterAShortWait) {
  BrokerSettings s = loopback_settings();
  s.connection_timeout = 60000ms;
  s.max_outgoing_packet_count = 4;
  s.max_outgoing_bytes = 64 * 1024;
  BrokerLimits limits;
  limits.stall_wait = 500ms;
  BrokerFixture f;
  f.start(s, limits);
  RawClient slow(f.port(), 4096);
  ASSERT_TRUE(slow.connect("slow"));
  slow.subscribe({{"bulk", mq::Qos::at_least_once}});
  RawClient pub(f.port());
  ASSERT_TRUE(pub.connect("pub"));
  // More than the kernel buffers between the broker and the subscriber
  // hold, sent from a thread of its own: the broker stops reading it.
  const std::string payload(32 * 1024, 'p');
  constexpr uint16_t kCount = 400;
  testing_support::LogCapture logs;
  const auto began = std::chrono::steady_clock::now();
  std::thread sender([&] {
    for (uint16_t id = 1; id <= kCount; ++id)
      if (!pub.send(publish_packet("bulk", payload, mq::Qos::at_least_once, id))) return;
  });
  std::size_t acks = 0;
  while (acks < kCount) {
    auto g = pub.recv(5000ms);
    if (!g) break;
    if (g->as<mq::Puback>()) ++acks;
  }
  sender.join();
  EXPECT_EQ(acks, kCount);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_TRUE(logs.contains("MQTT subscriber \"slow\" took no message for 500 ms with its queue full"));
  EXPECT_TRUE(slow.closed_by_peer(3000ms));
}

// A subscriber that never reads, at QoS 0, loses its own copies (counted,
// one warning naming it): the publisher is held only for the stall wait,
// and a second subscriber of the same filter gets every message.
TEST(MqttBroker, Qos0CopiesForAFullSubscriberAreDroppedForItAlone) {
  BrokerSettings s = loopback_settings();
  s.connection_timeout = 60000ms;
  s.max_outgoing_packet_count = 4;
  s.max_outgoing_bytes = 64 * 1024;
  BrokerLimits limits;
  limits.stall_wait = 500ms;
  BrokerFixture f;
  f.start(s, limits);
  RawClient slow(f.port(), 4096);
  ASSERT_TRUE(slow.connect("slow"));
  slow.subscribe({{"bulk", mq::Qos::at_most_once}});
  RawClient healthy(f.port());
  ASSERT_TRUE(healthy.connect("healthy"));
  healthy.subscribe({{"bulk", mq::Qos::at_least_once}});
  RawClient pub(f.port());
  ASSERT_TRUE(pub.connect("pub"));
  const std::string payload(32 * 1024, 'p');
  constexpr uint16_t kCount = 400;
  testing_support::LogCapture logs;
  std::thread sender([&] {
    for (uint16_t id = 1; id <= kCount; ++id)
      if (!pub.send(publish_packet("bulk", payload, mq::Qos::at_least_once, id))) return;
  });
  // The healthy one acknowledges as it reads: the broker's window to it
  // stays open, and it gets every copy (QoS 1 for it).
  std::size_t got = 0;
  while (got < kCount) {
    auto g = healthy.recv(5000ms);
    if (!g) break;
    if (const auto* p = g->as<mq::Publish>()) {
      ++got;
      healthy.send(mq::Puback{p->packet_id});
    }
  }
  std::size_t acks = 0;
  while (acks < kCount) {
    auto g = pub.recv(5000ms);
    if (!g) break;
    if (g->as<mq::Puback>()) ++acks;
  }
  sender.join();
  EXPECT_EQ(got, kCount);
  EXPECT_EQ(acks, kCount);
  EXPECT_GT(f.broker().stats().router.full_dropped, 0u);
  EXPECT_EQ(logs.count("MQTT subscriber \"slow\" does not keep up"), 1u);
  // Not closed: it may catch up.
  EXPECT_FALSE(slow.closed_by_peer(200ms));
  // Those the one warning held back are told at the stop: the lines add up
  // to the count.
  const uint64_t dropped = f.broker().stats().router.full_dropped;
  f.stop();
  uint64_t told = 0;
  static const std::regex told_re(R"(MQTT subscriber "slow" does not keep up.*\((\d+) since the last report\))");
  for (const auto& line : logs.lines()) {
    std::smatch m;
    if (std::regex_search(line, m, told_re)) told += std::stoull(m[1]);
  }
  EXPECT_EQ(told, dropped);
  EXPECT_EQ(logs.count("MQTT subscriber \"slow\" does not keep up"), 2u);
}

TEST(MqttBroker, RetainedBytesBounded) {
  BrokerSettings s = loopback_settings();
  s.max_segment_size = 300;
  s.max_segment_count = 1;
  BrokerFixture f;
  f.start(s);
  RawClient pub(f.port());
  ASSERT_TRUE(pub.connect("pub"));
  const std::string payload(200, 'r');
  ASSERT_TRUE(pub.send(publish_packet("r/1", payload, mq::Qos::at_least_once, 1, true)));
  ASSERT_TRUE(pub.recv()->as<mq::Puback>());
  ASSERT_TRUE(pub.send(publish_packet("r/2", payload, mq::Qos::at_least_once, 2, true)));
  ASSERT_TRUE(pub.recv()->as<mq::Puback>());
  const auto st = f.broker().stats().router;
  EXPECT_EQ(st.retained, 1u);
  EXPECT_EQ(st.retained_unstored, 1u);
}

// A persistent session keeps its subscriptions and QoS 1 messages while
// its client is away, and gets them on return.
TEST(MqttBroker, PersistentSessionResumes) {
  BrokerFixture f;
  f.start();
  {
    RawClient away(f.port());
    ASSERT_TRUE(away.connect("away", false));
    away.subscribe({{"p", mq::Qos::at_least_once}});
    ASSERT_TRUE(away.send(mq::Disconnect{}));
  }
  RawClient pub(f.port());
  ASSERT_TRUE(pub.connect("pub"));
  ASSERT_TRUE(eventually([&] { return f.broker().stats().router.offline_sessions == 1; }));
  ASSERT_TRUE(pub.send(publish_packet("p", "while away", mq::Qos::at_least_once, 1)));
  ASSERT_TRUE(pub.recv()->as<mq::Puback>());
  RawClient back(f.port());
  auto ack = back.connect("away", false);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->session_present);
  auto g = back.recv();
  ASSERT_TRUE(g && g->as<mq::Publish>());
  EXPECT_EQ(g->as<mq::Publish>()->payload, "while away");
}

TEST(MqttBroker, StopFreesThePort) {
  // Reserved: a port the kernel handed out could be taken by another test
  // between the stop and the bind below.
  const uint16_t port = testing_support::free_port(SOCK_STREAM);
  auto settings = loopback_settings();
  settings.listen = "127.0.0.1:" + std::to_string(port);
  BrokerFixture f;
  f.start(settings);
  ASSERT_EQ(f.port(), port);
  RawClient cl(port);
  ASSERT_TRUE(cl.connect("c"));
  f.stop();
  EXPECT_TRUE(cl.closed_by_peer());
  // Reusing the address as the broker does: only a listener still open
  // would refuse it.
  const int fd = hold_port(port);
  EXPECT_GE(fd, 0);
  ::close(fd);
}

// A listen address that another program holds is tried again, each attempt
// logged, until it is free; a stop while it waits ends the attempts.
TEST(MqttBroker, TakenAddressIsRetried) {
  const uint16_t port = testing_support::free_port(SOCK_STREAM);
  auto taken = [&] {
    const int fd = hold_port(port);
    EXPECT_GE(fd, 0);
    return fd;
  };
  auto settings = loopback_settings();
  settings.listen = "127.0.0.1:" + std::to_string(port);
  BrokerLimits limits;
  limits.bind_retry_initial = 100ms;
  limits.bind_retry_max = 200ms;
  const std::string retrying = "Embedded MQTT broker cannot listen on 127.0.0.1:" + std::to_string(port);
  {
    // Stopped while it still waits for the address.
    const int holder = taken();
    testing_support::LogCapture logs;
    BrokerFixture f;
    f.start(settings, limits);
    EXPECT_EQ(f.port(), 0);
    ASSERT_TRUE(eventually([&] { return logs.count(retrying) >= 2; }));
    f.stop();
    const std::size_t after_stop = logs.count(retrying);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(logs.count(retrying), after_stop);
    ::close(holder);
  }
  const int holder = taken();
  testing_support::LogCapture logs;
  BrokerFixture f;
  f.start(settings, limits);
  ASSERT_TRUE(eventually([&] { return logs.count(retrying) >= 2; }));
  EXPECT_TRUE(logs.contains("(attempt 2, retrying in 0.2 s)"));
  ::close(holder);
  ASSERT_TRUE(eventually([&] { return f.port() == port; }));
  EXPECT_TRUE(logs.contains("Embedded MQTT broker listening on 127.0.0.1:" + std::to_string(port)));
  RawClient cl(port);
  EXPECT_TRUE(cl.connect("after-retry"));
}

TEST(MqttBroker, ListenAddresses) {
  runtime::Runtime rt(runtime::Runtime::Options{2, 2});
  testing_support::LogCapture logs;
  config::MqttServerConfig section;
  section.server.listen = "broker text";
  EXPECT_EQ(rt.block_on(start_mqtt_broker(section, {&rt, nullptr, {}})), nullptr);
  EXPECT_TRUE(logs.contains("Starting embedded MQTT broker on broker text"));
  EXPECT_TRUE(logs.contains("Embedded MQTT broker stopped with error: "));
  // A name is resolved, not replaced by every interface.
  section.server.listen = "localhost:0";
  auto broker = rt.block_on(start_mqtt_broker(section, {&rt, nullptr, {}}));
  ASSERT_NE(broker, nullptr);
  RawClient cl(broker->port());
  EXPECT_TRUE(cl.connect("local"));
  rt.block_on(broker->stop());
}

// What the operator is warned of at start. Off-loopback listeners use a
// documentation address no host holds: the bind fails, after the warnings,
// so no test opens a port beyond loopback.
TEST(MqttBroker, StartWarnings) {
  using Anonymous = AuthSettings::Anonymous;
  const std::string no_basic = "has no basic login in auth: clients off this host are refused (CONNACK 5)";
  const std::string clear = "takes logins without TLS on 192.0.2.1:0";
  const std::string anyone = "accepts clients without a login from any address";
  const std::string no_subs = "refuses every subscription: dynamic_filters is off and initialized_filters is empty";
  struct Case {
    const char* name;
    std::string listen;
    Anonymous anonymous;
    bool tls;
    bool dynamic_filters;
    std::vector<std::string> filters;
    std::vector<std::string> warned;
  };
  const Case cases[] = {
      {"no basic, loopback", "127.0.0.1:0", Anonymous::loopback_only, false, true, {}, {}},
      {"no basic, localhost", "localhost:0", Anonymous::loopback_only, false, true, {}, {}},
      {"no basic, off loopback", "192.0.2.1:0", Anonymous::loopback_only, false, true, {}, {no_basic}},
      {"logins, loopback", "127.0.0.1:0", Anonymous::refused, false, true, {}, {}},
      {"logins, off loopback", "192.0.2.1:0", Anonymous::refused, false, true, {}, {clear}},
      {"logins over TLS, off loopback", "192.0.2.1:0", Anonymous::refused, true, true, {}, {}},
      {"only none", "127.0.0.1:0", Anonymous::anywhere, false, true, {}, {anyone}},
      {"static, none given", "127.0.0.1:0", Anonymous::anywhere, false, false, {}, {anyone, no_subs}},
      {"static, one given", "127.0.0.1:0", Anonymous::anywhere, false, false, {"a/#"}, {anyone}},
  };
  runtime::Runtime rt(runtime::Runtime::Options{2, 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs;
    BrokerSettings s = loopback_settings();
    s.listen = c.listen;
    s.auth.anonymous = c.anonymous;
    if (c.tls) s.tls = config::MqttServerTlsConfig{};
    s.dynamic_filters = c.dynamic_filters;
    s.initialized_filters = c.filters;
    Broker broker(std::move(s), BrokerServices{&rt, {}, {}});
    auto started = rt.block_on(broker.start());
    if (started.ok()) rt.block_on(broker.stop());
    for (const auto& text : {no_basic, clear, anyone, no_subs}) {
      const bool expected = std::find(c.warned.begin(), c.warned.end(), text) != c.warned.end();
      EXPECT_EQ(logs.count(text), expected ? 1u : 0u) << text;
    }
  }
}

// One address takes its share of the connection limit, logged in or not,
// and gives a place back when a connection goes; another address still
// gets in. A peer that says nothing is closed within the connect window,
// not the connection timeout.
TEST(MqttBroker, PerAddressShareAndConnectWindow) {
  BrokerSettings s = loopback_settings();
  s.max_connections = 40;  // a share of 16 per address
  s.connection_timeout = 60000ms;
  BrokerLimits limits;
  limits.connect_window = 400ms;
  BrokerFixture f;
  testing_support::LogCapture logs;
  f.start(s, limits);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>(f.port()));
    ASSERT_TRUE(held.back()->connect("c" + std::to_string(i)));
  }
  for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<RawClient>(f.port()));  // silent
  ASSERT_TRUE(eventually([&] { return f.broker().stats().connections == 16; }));
  RawClient refused(f.port());
  EXPECT_TRUE(refused.closed_by_peer(2000ms));
  EXPECT_TRUE(logs.contains("Embedded MQTT broker refuses 127.0.0.1: that address holds 16 connections, its share of "
                            "the 40 allowed"));
  RawClient other(f.port(), 0, "127.0.0.2");
  auto ack = other.connect("other");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->return_code, mq::ConnectReturnCode::accepted);
  // The silent ones go after the window, and their places with them.
  for (int i = 8; i < 16; ++i) EXPECT_TRUE(held[i]->closed_by_peer(3000ms)) << i;
  EXPECT_TRUE(logs.contains("sent no CONNECT within 400 ms; closed"));
  RawClient again(f.port());
  EXPECT_TRUE(again.connect("again"));
  // The logged-in ones stay.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(held[i]->closed_by_peer(10ms)) << i;
}

// Packets still arriving share one budget, whatever the number of
// connections sending them: a packet beyond it waits (its sender is not
// read), gets room once another packet is through, and its connection is
// closed if none comes in time; a packet holding room whose sender stops is
// closed too.
TEST(MqttBroker, UnfinishedPacketsShareABudget) {
  BrokerSettings s = loopback_settings();
  s.max_payload_size = 400 * 1024;
  const std::string payload(s.max_payload_size - 100, 'u');
  std::string frame;
  ASSERT_TRUE(mq::encode(frame, publish_packet("big/x", payload, mq::Qos::at_most_once)).ok());
  BrokerLimits limits;
  limits.max_unfinished_bytes = 2 * frame.size();  // two packets at a time
  limits.unfinished_wait = 800ms;
  BrokerFixture f;
  testing_support::LogCapture logs;
  f.start(s, limits);
  RawClient sub(f.port());
  ASSERT_TRUE(sub.connect("sub"));
  ASSERT_EQ(sub.subscribe({{"big/#", mq::Qos::at_most_once}}).size(), 1u);
  RawClient a(f.port()), b(f.port()), c(f.port()), d(f.port());
  for (auto* cl : {&a, &b, &c, &d}) ASSERT_TRUE(cl->connect(cl == &a ? "a" : cl == &b ? "b" : cl == &c ? "c" : "d"));
  const std::size_t half = frame.size() / 2;
  ASSERT_TRUE(a.send_bytes(std::string_view(frame).substr(0, half)));
  ASSERT_TRUE(b.send_bytes(std::string_view(frame).substr(0, half)));
  ASSERT_TRUE(eventually([&] { return f.broker().stats().unfinished_bytes == 2 * frame.size(); }));
  // A and B keep coming, slowly, so only C's wait runs out.
  std::atomic<bool> trickle{true};
  std::atomic<std::size_t> sent_a{half}, sent_b{half};
  std::thread slow([&] {
    while (trickle) {
      for (auto [cl, sent] : {std::pair{&a, &sent_a}, std::pair{&b, &sent_b}}) {
        if (*sent + 1024 < frame.size() && cl->send_bytes(std::string_view(frame).substr(*sent, 1024))) *sent += 1024;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::thread c_sender([&] { c.send_bytes(frame); });
  EXPECT_TRUE(c.closed_by_peer(5000ms));
  c_sender.join();
  EXPECT_TRUE(logs.contains("no room within 800 ms for a packet of " + std::to_string(frame.size()) + " bytes"));
  EXPECT_LE(f.broker().stats().unfinished_peak, 2 * frame.size());
  // A finishes: its message goes out, and D's whole packet gets A's room.
  trickle = false;
  slow.join();
  ASSERT_TRUE(a.send_bytes(std::string_view(frame).substr(sent_a)));
  auto g = sub.recv(5000ms);
  ASSERT_TRUE(g && g->as<mq::Publish>());
  EXPECT_EQ(g->as<mq::Publish>()->payload.size(), payload.size());
  std::thread d_sender([&] { d.send_bytes(frame); });
  g = sub.recv(5000ms);
  d_sender.join();
  ASSERT_TRUE(g && g->as<mq::Publish>());
  // B, silent now while holding room, is closed.
  EXPECT_TRUE(b.closed_by_peer(5000ms));
  EXPECT_TRUE(logs.contains("then nothing for 800 ms"));
  ASSERT_TRUE(eventually([&] { return f.broker().stats().unfinished_bytes == 0; }));
  EXPECT_LE(f.broker().stats().unfinished_peak, 2 * frame.size());
}

// A subscriber that reads, only slower than a burst comes in, gets every
// QoS 0 message of it: its publisher waits while the subscriber's queue is
// full instead of the copies being dropped.
TEST(MqttBroker, SlowReaderGetsEveryQos0MessageOfABurst) {
  BrokerSettings s = loopback_settings();
  s.max_outgoing_bytes = 128 * 1024;
  BrokerFixture f;
  f.start(s);
  RawClient slow(f.port(), 8192);
  ASSERT_TRUE(slow.connect("slow"));
  ASSERT_EQ(slow.subscribe({{"burst", mq::Qos::at_most_once}}).size(), 1u);
  RawClient pub(f.port());
  ASSERT_TRUE(pub.connect("pub"));
  constexpr int kCount = 4000;
  const std::string payload(1000, 'b');
  std::thread sender([&] {
    std::string batch;
    for (int i = 0; i < kCount; ++i) (void)mq::encode(batch, publish_packet("burst", payload, mq::Qos::at_most_once));
    pub.send_bytes(batch);
  });
  int got = 0;
  while (got < kCount) {
    auto g = slow.recv(10000ms);
    if (!g) break;
    if (g->as<mq::Publish>()) ++got;
    if (got % 100 == 0) std::this_thread::sleep_for(2ms);  // slower than the burst
  }
  sender.join();
  EXPECT_EQ(got, kCount);
  EXPECT_EQ(f.broker().stats().router.full_dropped, 0u);
}

TEST(MqttBrokerConfig, FromSection) {
  config::MqttServerConfig section;
  section.router.max_connections = 0;
  section.server.connections.connection_timeout_ms = 0;
  section.auth = {config::MqttAuth::Basic{"u", "a"}, config::MqttAuth::Basic{"u", "b"}};
  const auto s = build_broker_config(section);
  EXPECT_EQ(s.max_connections, 1u);
  EXPECT_EQ(s.connection_timeout, std::chrono::milliseconds(1));
  EXPECT_EQ(s.listen, "0.0.0.0:1883");
  EXPECT_EQ(s.name, "v4-1");
  EXPECT_EQ(s.stored_bytes_budget(), 104857600u * 10);
  ASSERT_EQ(s.auth.logins.size(), 1u);
  const auto peer = *net::IpAddress::parse("10.0.0.1");
  EXPECT_EQ(admit(s.auth, peer, "u", "b"), Admission::accepted);  // the later entry wins
  EXPECT_EQ(admit(s.auth, peer, "u", "a"), Admission::bad_login);
}

}  // namespace
}  // namespace qf::servers::mqtt::testing
