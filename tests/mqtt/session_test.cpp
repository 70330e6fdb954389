// The session against a scripted broker over an in-memory transport, on a
// manual clock: the protocol corners a real broker seldom shows on demand.

#include "mqtt/session.hpp"

#include "fake_transport.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qf::mqtt {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using test::Got;
using test::ScriptedBroker;

// Plays the broker by hand against a Session and checks what the session sends, hands over and
// reports. The fixture's start() runs the session as a separate task over one end of an in-memory
// pair; the test body keeps the other end, and the reason the run ended arrives through the
// `ended` receiver. Most bodies first answer the CONNECT with accept(), then exchange packets one
// by one. Time moves only when a test advances the manual clock, and the ten-second keep-alive set
// here is what the ping tests step by. Before advancing, a test waits until the expected sleepers
// are registered.
MqttOptions base_options() {
  MqttOptions o;
  o.transport.host = "pipe";
  o.transport.port = 1883;
  o.client_id = "agent-1";
  o.keep_alive_seconds = 10;
  return o;
}

OutgoingMessage message(std::string topic, std::string payload, Qos qos) {
  OutgoingMessage m;
  m.topic = std::move(topic);
  m.payload = std::move(payload);
  m.qos = qos;
  return m;
}

// The runtime and clock are shared by all sessions of one test. Each session is declared in the
// test body, and a test that started one waits for `ended` before leaving, because the running
// task refers to the session by reference.
class SessionTest : public ::testing::Test {
 protected:
  // Turns the return value of run() into a message, so that the test can act as the broker while
  // the session runs and collect the reason later. It holds `s` by reference, so the session must
  // outlive the run.
  Task<void> drive(Session& s, std::unique_ptr<Transport> t, runtime::OneshotSender<MqttError> tx) {
    tx.send(co_await s.run(std::move(t)));
  }

  // Runs the session over a fresh pair; the broker's end comes back.
  std::unique_ptr<ScriptedBroker> start(Session& s, runtime::OneshotReceiver<MqttError>& ended) {
    // Each call makes a new pair and a new oneshot and overwrites `ended`. That lets a test call
    // start() again on the same session to play a reconnect.
    auto [client, broker] = test::transport_pair();
    auto [tx, rx] = runtime::oneshot<MqttError>();
    ended = std::move(rx);
    runtime::spawn(rt.executor(), drive(s, std::move(client), std::move(tx)));
    return std::make_unique<ScriptedBroker>(std::move(broker));
  }

  // Returns the CONNECT after answering it. If the stream ended or another packet came first, it
  // returns nullopt and sends no CONNACK.
  static Task<std::optional<Got>> accept(ScriptedBroker& b, bool session_present = false) {
    auto connect = co_await b.next();
    if (!connect || connect->type() != PacketType::connect) co_return std::nullopt;
    co_await b.send(Connack{session_present, ConnectReturnCode::accepted});
    co_return connect;
  }

  // Once a message sent after the CONNACK came through, the session reads
  // on and its pinger runs: the clock may be moved.
  static Task<void> settle(ScriptedBroker& b, Session& s) {
    co_await b.send(Publish{false, Qos::at_most_once, false, "sync", 0, ""});
    (void)co_await s.receive();
  }

  runtime::Runtime rt{runtime::Runtime::Options{2, 1}};
  // Handed to each Session, so advancing it here moves the session's own timers.
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
};

// A persistent session with login and will: each option must show up in the CONNECT, and the
// CONNACK's session-present flag must reach the hook.
TEST_F(SessionTest, ConnectCarriesTheOptionsAndReportsTheSession) {
  auto o = base_options();
  o.clean_session = false;
  o.credentials = MqttCredentials{"user", "secret"};
  o.will = MqttWill{"agents/agent-1", "gone", Qos::at_least_once, true};
  std::vector<bool> reported;
  SessionHooks hooks;
  hooks.on_connected = [&](bool present) { reported.push_back(present); };
  Session s(o, clock, hooks);
  rt.block_on([&]() -> Task<void> {
    runtime::OneshotReceiver<MqttError> ended;
    auto broker = start(s, ended);
    auto connect = co_await accept(*broker, true);
    CO_ASSERT_TRUE(connect.has_value());
    const auto& c = connect->as<Connect>();
    EXPECT_EQ(c.client_id, "agent-1");
    EXPECT_FALSE(c.clean_session);
    EXPECT_EQ(c.keep_alive, 10);
    EXPECT_EQ(c.username, std::optional<std::string_view>("user"));
    EXPECT_EQ(c.password, std::optional<std::string_view>("secret"));
    CO_ASSERT_TRUE(c.will.has_value());
    EXPECT_EQ(c.will->topic, "agents/agent-1");
    EXPECT_EQ(c.will->qos, Qos::at_least_once);
    EXPECT_TRUE(c.will->retain);
    // The hook ran before the session reads on: a PUBLISH round trip shows it.
    co_await broker->send(Publish{false, Qos::at_most_once, false, "t", 0, "x"});
    auto m = co_await s.receive();
    CO_ASSERT_TRUE(m.has_value());
    s.close();
    auto why = co_await ended.recv();
    CO_ASSERT_TRUE(why.has_value());
  }());
  // Exactly one entry: the hook ran once, with the `true` that accept() put in the CONNACK.
  EXPECT_EQ(reported, std::vector<bool>{true});
}

// Maps each CONNACK refusal to the caller's decision. Only server_unavailable may succeed later
// with the same settings, so it alone is `unavailable` and needs no new ones; the other four are
// invalid input.
TEST_F(SessionTest, ConnackRefusalsAreTyped) {
  struct Case {
    ConnectReturnCode code;
    bool needs_new_settings;
    ErrorKind kind;
  };
  const Case cases[] = {
      {ConnectReturnCode::unacceptable_protocol_version, true, ErrorKind::invalid_input},
      {ConnectReturnCode::identifier_rejected, true, ErrorKind::invalid_input},
      {ConnectReturnCode::server_unavailable, false, ErrorKind::unavailable},
      {ConnectReturnCode::bad_user_name_or_password, true, ErrorKind::invalid_input},
      {ConnectReturnCode::not_authorized, true, ErrorKind::invalid_input},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    // A new session for each code, so no state of one refusal leaks into the next.
    Session s(base_options(), clock);
    auto why = rt.block_on([&]() -> Task<std::optional<MqttError>> {
      runtime::OneshotReceiver<MqttError> ended;
      auto broker = start(s, ended);
      (void)co_await broker->next();
      // The CONNECT is read by hand, as accept() would answer it with `accepted`.
      co_await broker->send(Connack{false, c.code});
      co_return co_await ended.recv();
    }());
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->kind, MqttErrorKind::refused);
    EXPECT_EQ(why->return_code, c.code);
    EXPECT_EQ(why->needs_new_settings(), c.needs_new_settings);
    EXPECT_EQ(why->to_error().kind(), c.kind);
    EXPECT_FALSE(s.connected());
  }
}

// With a keep-alive of 10 s, the first two steps of the clock each bring a PINGREQ. The first is
// answered and the second is not, so the third step ends the run with keep_alive instead of a
// third ping, and the counter stays at 2.
TEST_F(SessionTest, PingsWhenIdleAndDropsTheConnectionWithoutPingresp) {
  Session s(base_options(), clock);
  auto why = rt.block_on([&]() -> Task<std::optional<MqttError>> {
    runtime::OneshotReceiver<MqttError> ended;
    auto broker = start(s, ended);
    (void)co_await accept(*broker);
    co_await settle(*broker, s);
    // The pinger must already be asleep on the clock. If time moved first, its sleep would start
    // after the step and the ping would not come due.
    co_await clock->wait_for_sleepers(1);
    co_await clock->advance(10s);
    auto ping = co_await broker->next();
    EXPECT_TRUE(ping && ping->type() == PacketType::pingreq);
    co_await broker->send(Pingresp{});
    // A message behind the PINGRESP: once it is here, the PINGRESP was read.
    co_await broker->send(Publish{false, Qos::at_most_once, false, "t", 0, "x"});
    (void)co_await s.receive();
    // Again waits for the pinger to return to sleep after its first ping, so that the next step
    // counts in full.
    co_await clock->wait_for_sleepers(1);
    co_await clock->advance(10s);
    ping = co_await broker->next();
    EXPECT_TRUE(ping && ping->type() == PacketType::pingreq);
    // No answer this time.
    co_await clock->wait_for_sleepers(1);
    co_await clock->advance(10s);
    co_return co_await ended.recv();
  }());
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->kind, MqttErrorKind::keep_alive) << why->message;
  EXPECT_EQ(s.counters().pings, 2u);
}

// A full incoming queue stops the reader, so PINGRESPs lie unread behind the third message. The
// session must not take that for a dead broker: four rounds of 10 s pass, where a single
// unanswered interval ends a connection that is being read.
TEST_F(SessionTest, PausedReadsKeepPingingWithoutTimingOut) {
  auto o = base_options();
  o.incoming_capacity = 1;
  Session s(o, clock);
  rt.block_on([&]() -> Task<void> {
    runtime::OneshotReceiver<MqttError> ended;
    auto broker = start(s, ended);
    (void)co_await accept(*broker);
    co_await settle(*broker, s);
    // Three messages, none taken: the reader stops after the second.
    for (int i = 0; i < 3; ++i)
      co_await broker->send(Publish{false, Qos::at_most_once, false, "t", 0, std::to_string(i)});
    // Pings go on, and unread PINGRESPs do not end the connection.
    for (int round = 0; round < 4; ++round) {
      co_await clock->wait_for_sleepers(1);
      co_await clock->advance(10s);
      auto ping = co_await broker->next();
      CO_ASSERT_TRUE(ping && ping->type() == PacketType::pingreq);
      co_await broker->send(Pingresp{});
    }
    EXPECT_TRUE(s.connected());
    // The messages held back during the pause are all still there and in order, which shows that
    // pausing delays messages and does not drop them.
    for (int i = 0; i < 3; ++i) {
      auto m = co_await s.receive();
      CO_ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->payload(), std::to_string(i));
    }
    s.close();
    (void)co_await ended.recv();
  }());
  EXPECT_GE(s.counters().pings, 4u);
}

// With a window of 2, messages 0 and 1 go out while 2 and 3 wait. The PUBACK for 0 frees a slot
// for 2, and the next acknowledgements let 3 go.
TEST_F(SessionTest, InflightWindowHoldsBackTheRest) {
  auto o = base_options();
  o.inflight = 2;
  Session s(o, clock);
  std::vector<int> done;
  // Guards `done` against callbacks that the session may run on another thread. The final
  // comparison takes no lock, as the session has ended by then.
  std::mutex mu;
  rt.block_on([&]() -> Task<void> {
    runtime::OneshotReceiver<MqttError> ended;
    auto broker = start(s, ended);
    (void)co_await accept(*broker);
    for (int i = 0; i < 4; ++i)
      EXPECT_FALSE(s.publish(message("t", std::to_string(i), Qos::at_least_once), [&, i](MqttStatus st) {
        EXPECT_FALSE(st.has_value());
        std::lock_guard lock(mu);
        done.push_back(i);
      }));
    auto first = co_await broker->next();
    auto second = co_await broker->next();
    CO_ASSERT_TRUE(first && second);
    EXPECT_EQ(first->as<Publish>().payload, "0");
    EXPECT_EQ(second->as<Publish>().payload, "1");
    // These counts are stable here because no PUBACK has been sent yet, so no slot can have been
    // freed.
    EXPECT_EQ(s.in_flight(), 2u);
    EXPECT_EQ(s.queued(), 2u);
    co_await broker->send(Puback{first->as<Publish>().packet_id});
    auto third = co_await broker->next();
    CO_ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->as<Publish>().payload, "2");
    co_await broker->send(Puback{second->as<Publish>().packet_id});
    co_await broker->send(Puback{third->as<Publish>().packet_id});
    auto fourth = co_await broker->next();
    CO_ASSERT_TRUE(fourth.has_value());
    EXPECT_EQ(fourth->as<Publish>().payload, "3");
    co_await broker->send(Puback{fourth->as<Publish>().packet_id});
    // The last PUBACK may still be unread at this point. The stop has to drain it first, since
    // `done` must hold all four entries at the end.
    s.request_stop(5s);
    auto disconnect = co_await broker->next();
    EXPECT_TRUE(disconnect && disconnect->type() == PacketType::disconnect);
    auto why = co_await ended.recv();
    CO_ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->kind, MqttErrorKind::stopped);
  }());
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3}));
}

// The connection is lost with one message waiting for PUBACK and the other for PUBCOMP. When the
// broker still has the session, each resumes from its own step under its old packet id: "one" as a
// PUBLISH with DUP, "two" as a bare PUBREL.
TEST_F(SessionTest, ResendsUnacknowledgedWithDupWhenTheSessionIsPresent) {
  auto o = base_options();
  o.clean_session = false;
  Session s(o, clock);
  // `completed += !st` adds one for success and nothing for an error, so 2 at the end means both
  // succeeded.
  std::atomic<int> completed{0};
  rt.block_on([&]() -> Task<void> {
    runtime::OneshotReceiver<MqttError> ended;
    auto broker = start(s, ended);
    (void)co_await accept(*broker);
    (void)s.publish(message("a", "one", Qos::at_least_once), [&](MqttStatus st) { completed += !st; });
    (void)s.publish(message("b", "two", Qos::exactly_once), [&](MqttStatus st) { completed += !st; });
    auto one = co_await broker->next();
    auto two = co_await broker->next();
    CO_ASSERT_TRUE(one && two);
    // The ids are kept for the second connection, where the resent packets must carry the same
    // ones.
    const uint16_t id1 = one->as<Publish>().packet_id, id2 = two->as<Publish>().packet_id;
    // PUBREC moves "two" past its PUBLISH. From here on only the PUBREL may be repeated; sending
    // the PUBLISH again would break exactly-once delivery.
    co_await broker->send(Pubrec{id2});
    auto rel = co_await broker->next();
    CO_ASSERT_TRUE(rel && rel->type() == PacketType::pubrel);
    broker->close();  // lost before PUBACK and PUBCOMP
    auto why = co_await ended.recv();
    CO_ASSERT_TRUE(why && why->kind == MqttErrorKind::transport);
    // A message counts as unacknowledged until its last step, so "two" is still listed although
    // its PUBREC came.
    EXPECT_EQ(s.unacknowledged().size(), 2u);

    // The same Session runs again over a new pair, and carries its unacknowledged messages across.
    broker = start(s, ended);
    (void)co_await accept(*broker, true);
    auto again = co_await broker->next();
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->as<Publish>().packet_id, id1);
    EXPECT_TRUE(again->as<Publish>().dup);
    EXPECT_EQ(again->as<Publish>().payload, "one");
    auto rel_again = co_await broker->next();
    CO_ASSERT_TRUE(rel_again && rel_again->type() == PacketType::pubrel);
    EXPECT_EQ(rel_again->as<Pubrel>().packet_id, id2);
    co_await broker->send(Puback{id1});
    co_await broker->send(Pubcomp{id2});
    // The manual clock is not moved, so the 5 s deadline cannot pass; the stop completes only
    // through the two acknowledgements.
    s.request_stop(5s);
    (void)co_await broker->next();  // DISCONNECT once both completed
    (void)co_await ended.recv();
  }());
  EXPECT_EQ(completed, 2);
  // One resent PUBLISH and one resent PUBREL; both kinds count.
  EXPECT_EQ(s.counters().resent, 2u);
}

// The broker answers the reconnect with no session present, so the option decides the fate of the
// unacknowledged message: sent again and completed by its PUBACK, or failed with session_lost.
TEST_F(SessionTest, WithoutTheSessionUnacknowledgedAreResentOrFailedAsChosen) {
  for (auto choice : {UnackedOnNewSession::resend, UnackedOnNewSession::fail}) {
    auto o = base_options();
    o.unacked_on_new_session = choice;
    Session s(o, clock);
    // Two levels of optional: the outer one is empty until the callback runs, and the inner one is
    // empty on success.
    std::optional<MqttStatus> outcome;
    rt.block_on([&]() -> Task<void> {
      runtime::OneshotReceiver<MqttError> ended;
      auto broker = start(s, ended);
      (void)co_await accept(*broker);
      (void)s.publish(message("a", "one", Qos::at_least_once), [&](MqttStatus st) { outcome = st; });
      (void)co_await broker->next();
      // Closed before any PUBACK, which leaves the message unacknowledged for the next connection.
      broker->close();
      (void)co_await ended.recv();
      broker = start(s, ended);
      (void)co_await accept(*broker, false);
      // Only a resend needs another PUBACK. With `fail`, the test goes straight on to the stop and
      // expects the callback to have received the error.
      if (choice == UnackedOnNewSession::resend) {
        auto again = co_await broker->next();
        CO_ASSERT_TRUE(again && again->type() == PacketType::publish);
        EXPECT_EQ(again->as<Publish>().payload, "one");
        co_await broker->send(Puback{again->as<Publish>().packet_id});
      }
      s.request_stop(5s);
      (void)co_await broker->next();
      (void)co_await ended.recv();
    }());
    ASSERT_TRUE(outcome.has_value());
    if (choice == UnackedOnNewSession::resend) {
      EXPECT_FALSE(outcome->has_value());
    } else {
      ASSERT_TRUE(outcome->has_value());
      EXPECT_EQ((*outcome)->kind, MqttErrorKind::session_lost);
    }
  }
}

// Runs the QoS 2 handshake in each direction on one connection, checking the order of the packets
// and that their ids match.
TEST_F(SessionTest, Qos2BothWays) {
  Session s(base_options(), clock);
  // Starts as an error, so the empty status expected at the end can only come from the waiter
  // storing a success.
  MqttStatus sent = MqttError{};
  rt.block_on([&]() -> Task<void> {
    runtime::OneshotReceiver<MqttError> ended;
    auto broker = start(s, ended);
    (void)co_await accept(*broker);

    // Incoming: handed once, PUBREC only after the caller's ack, a repeat
    // answered without handing it again, PUBREL answered by PUBCOMP.
    co_await broker->send(Publish{false, Qos::exactly_once, false, "in", 7, "payload"});
    auto m = co_await s.receive();
    CO_ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->qos(), Qos::exactly_once);
    m->ack();
    auto rec = co_await broker->next();
    CO_ASSERT_TRUE(rec && rec->type() == PacketType::pubrec);
    EXPECT_EQ(rec->as<Pubrec>().packet_id, 7);
    // The same id 7 before its PUBREL is a repeat of the same message, not a new one. It gets
    // another PUBREC, and the received counter further down stays at 1.
    co_await broker->send(Publish{true, Qos::exactly_once, false, "in", 7, "payload"});
    rec = co_await broker->next();
    CO_ASSERT_TRUE(rec && rec->type() == PacketType::pubrec);
    co_await broker->send(Pubrel{7});
    auto comp = co_await broker->next();
    CO_ASSERT_TRUE(comp && comp->type() == PacketType::pubcomp);
    EXPECT_EQ(comp->as<Pubcomp>().packet_id, 7);

    // Outgoing: PUBLISH, PUBREC, PUBREL, PUBCOMP, then done.
    auto done = s.publish_and_wait(message("out", "x", Qos::exactly_once));
    // The wait must run as its own task: awaiting it here would block the body that has to send
    // the PUBREC and PUBCOMP it waits for. The lambda takes its values as parameters, which live
    // in the coroutine frame; captures would be gone once the temporary lambda is destroyed.
    auto waiter = runtime::spawn(rt.executor(), [](Task<MqttStatus> d, MqttStatus& out) -> Task<void> {
      out = co_await std::move(d);
    }(std::move(done), sent));
    auto pub = co_await broker->next();
    CO_ASSERT_TRUE(pub && pub->type() == PacketType::publish);
    EXPECT_EQ(pub->as<Publish>().qos, Qos::exactly_once);
    const uint16_t id = pub->as<Publish>().packet_id;
    co_await broker->send(Pubrec{id});
    auto rel = co_await broker->next();
    CO_ASSERT_TRUE(rel && rel->type() == PacketType::pubrel);
    EXPECT_EQ(rel->as<Pubrel>().packet_id, id);
    co_await broker->send(Pubcomp{id});
    (void)co_await waiter.join();
    // One, although two PUBLISH packets with id 7 arrived: repeats are not counted.
    EXPECT_EQ(s.counters().received, 1u);
    s.close();
    (void)co_await ended.recv();
  }());
  EXPECT_FALSE(sent.has_value());
}

// Two messages of 5000 bytes exceed the limit of 1000. The session reports them through the hook
// and keeps the connection, and the small message behind them still arrives.
TEST_F(SessionTest, OversizedPublishIsSkippedAcknowledgedAndReported) {
  auto o = base_options();
  o.max_incoming_packet_size = 1000;
  std::vector<std::pair<std::string, std::size_t>> reported;
  SessionHooks hooks;
  hooks.on_oversized = [&](std::string_view topic, std::size_t size) { reported.emplace_back(topic, size); };
  Session s(o, clock, hooks);
  rt.block_on([&]() -> Task<void> {
    runtime::OneshotReceiver<MqttError> ended;
    auto broker = start(s, ended);
    (void)co_await accept(*broker);
    const std::string big(5000, 'x');
    co_await broker->send(Publish{false, Qos::at_least_once, false, "big/one", 3, big});
    co_await broker->send(Publish{false, Qos::exactly_once, false, "big/two", 4, big});
    co_await broker->send(Publish{false, Qos::at_least_once, false, "small", 5, "ok"});
    // Both acknowledgements come before any receive() call: with nothing to hand over, the session
    // answers by itself, PUBACK for QoS 1 and PUBREC for QoS 2.
    auto ack = co_await broker->next();
    CO_ASSERT_TRUE(ack && ack->type() == PacketType::puback);
    EXPECT_EQ(ack->as<Puback>().packet_id, 3);
    auto rec = co_await broker->next();
    CO_ASSERT_TRUE(rec && rec->type() == PacketType::pubrec);
    EXPECT_EQ(rec->as<Pubrec>().packet_id, 4);
    auto m = co_await s.receive();
    CO_ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->topic(), "small");
    EXPECT_TRUE(s.connected());
    s.close();
    (void)co_await ended.recv();
  }());
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].first, "big/one");
  // The size covers more than the payload: the topic with its length prefix and the packet id add
  // 2 + 7 + 2 = 11 bytes.
  EXPECT_GT(reported[0].second, 5000u);
  EXPECT_EQ(s.counters().oversized, 2u);
}

// A stop must not cut off a message the caller is still working on. The session stays connected
// until ack(), sends that PUBACK, and only then disconnects.
TEST_F(SessionTest, GracefulStopWaitsForTheCallersAckThenDisconnects) {
  Session s(base_options(), clock);
  rt.block_on([&]() -> Task<void> {
    runtime::OneshotReceiver<MqttError> ended;
    auto broker = start(s, ended);
    (void)co_await accept(*broker);
    co_await broker->send(Publish{false, Qos::at_least_once, false, "t", 9, "a"});
    auto m = co_await s.receive();
    CO_ASSERT_TRUE(m.has_value());
    // The clock is not advanced in this test, so the 30 s cannot run out and only the ack can
    // finish the stop.
    s.request_stop(30s);
    // Not handed over any more; nothing goes out before the ack.
    co_await broker->send(Publish{false, Qos::at_least_once, false, "t", 10, "b"});
    EXPECT_TRUE(s.connected());
    m->ack();
    auto ack = co_await broker->next();
    CO_ASSERT_TRUE(ack && ack->type() == PacketType::puback);
    EXPECT_EQ(ack->as<Puback>().packet_id, 9);
    // DISCONNECT follows directly on the PUBACK for 9. Message 10 gets no PUBACK, as it was not
    // handed to the caller.
    auto disconnect = co_await broker->next();
    CO_ASSERT_TRUE(disconnect && disconnect->type() == PacketType::disconnect);
    auto why = co_await ended.recv();
    CO_ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->kind, MqttErrorKind::stopped);
  }());
  EXPECT_EQ(s.counters().received, 1u);
}

// The counterpart with no ack in time: the deadline ends the wait, and the session still sends a
// DISCONNECT.
TEST_F(SessionTest, GracefulStopEndsAtTheDeadlineWithoutTheAck) {
  Session s(base_options(), clock);
  rt.block_on([&]() -> Task<void> {
    runtime::OneshotReceiver<MqttError> ended;
    auto broker = start(s, ended);
    (void)co_await accept(*broker);
    co_await broker->send(Publish{false, Qos::at_least_once, false, "t", 9, "a"});
    auto m = co_await s.receive();
    CO_ASSERT_TRUE(m.has_value());
    s.request_stop(3s);
    co_await clock->wait_for_sleepers(2);  // the pinger and the drain
    // 3 s reaches the stop deadline but not the 10 s keep-alive, so the next packet is the
    // DISCONNECT and not a ping. Moving the clock before both sleepers were registered could miss
    // the deadline.
    co_await clock->advance(3s);
    auto disconnect = co_await broker->next();
    CO_ASSERT_TRUE(disconnect && disconnect->type() == PacketType::disconnect);
    (void)co_await ended.recv();
    m->ack();  // too late: nothing to send it on
  }());
}

// The session is never started, so publish() must decide each case by itself, without a
// connection. Each refusal comes back as the return value.
TEST_F(SessionTest, PublishRefusesWhatTheProtocolCannotCarry) {
  auto o = base_options();
  o.max_outgoing_packet_size = 100;
  o.max_queued = 1;
  Session s(o, clock);
  EXPECT_EQ(s.publish(message("a/+", "x", Qos::at_most_once))->kind, MqttErrorKind::invalid_request);
  EXPECT_EQ(s.publish(message("", "x", Qos::at_most_once))->kind, MqttErrorKind::invalid_request);
  // 200 bytes of payload exceed the outgoing limit of 100, so the message is refused up front and
  // takes no place in the queue.
  EXPECT_EQ(s.publish(message("a", std::string(200, 'x'), Qos::at_most_once))->kind, MqttErrorKind::invalid_request);
  // Accepted while unconnected and kept; it fills the queue of one, so the next QoS 1 message is
  // refused with queue_full.
  EXPECT_FALSE(s.publish(message("a", "x", Qos::at_least_once)).has_value());
  EXPECT_EQ(s.publish(message("a", "y", Qos::at_least_once))->kind, MqttErrorKind::queue_full);
  s.close();
  // After close() even a valid message gets `stopped`, so a caller can tell a closed session from
  // a full queue.
  EXPECT_EQ(s.publish(message("a", "z", Qos::at_most_once))->kind, MqttErrorKind::stopped);
}

}  // namespace
}  // namespace qf::mqtt
