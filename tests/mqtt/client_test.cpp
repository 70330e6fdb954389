// The reconnecting client: its back-off against a scripted broker on a
// manual clock, and whole sessions against mosquitto.

#include "mqtt/client.hpp"

#include "fake_transport.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_support.hpp"
#include "runtime/timeout.hpp"
#include "support/co_assert.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto/mosquitto.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace qf::mqtt {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using runtime::Task;
using testing_support::Mosquitto;

// Counts events from the session's tasks; the test thread waits for them.
class Counter {
 public:
  // The count changes under the lock, so a waiter cannot miss the event between testing the count
  // and going to sleep.
  void bump() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  // `n` is the total since the counter was made, not the number of new events: a reconnect is
  // awaited with 2. Returns false when the limit passes first, and at once when the count is
  // already there.
  bool wait_for(int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// The last argument stands in for the random number, so 0.0 and 1.0 give the two ends of the range
// that a wait can fall in.
TEST(ClientBackoff, DoublesUpToTheLongestWithJitterInTheUpperHalf) {
  MqttOptions o;
  struct Case {
    uint32_t failures;
    bool settings;
    Clock::duration low, high;
  };
  // The wait doubles from 1 s, is cut at 60 s, and jitter picks from its upper half. Three
  // failures: 4 s, so 2 to 4 s. Seven: 64 s cut to 60, so 30 to 60 s. The first wait would start
  // at 0.5 s but is held at the shortest, 1 s. Forty failures must stay at the limit and not
  // overflow the doubling. With `settings` true, the first failure already gets the longest range.
  const Case cases[] = {
      {1, false, 1s, 1s}, {2, false, 1s, 2s},   {3, false, 2s, 4s},
      {6, false, 16s, 32s}, {7, false, 30s, 60s}, {40, false, 30s, 60s},
      {1, true, 30s, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(Client::backoff(o, c.failures, c.settings, 0.0), c.low);
    EXPECT_EQ(Client::backoff(o, c.failures, c.settings, 1.0), c.high);
  }
}

TEST(MqttOptionsCheck, RefusesWhatTheProtocolCannotCarry) {
  MqttOptions good;
  good.transport.host = "b";
  good.transport.port = 1883;
  good.client_id = "a";
  EXPECT_TRUE(check_mqtt_options(good).ok());
  auto no_id = good;
  no_id.client_id.clear();
  EXPECT_TRUE(check_mqtt_options(no_id).ok());
  // Without an id the broker has no name to keep a session under, so MQTT allows an empty one only
  // together with a clean session.
  no_id.clean_session = false;
  EXPECT_FALSE(check_mqtt_options(no_id).ok());
  auto zero = good;
  zero.inflight = 0;
  EXPECT_FALSE(check_mqtt_options(zero).ok());
  auto bad_filter = good;
  // The wildcard '#' may only be the last level of a filter.
  bad_filter.subscriptions.push_back({"a/#/b", Qos::at_least_once});
  EXPECT_FALSE(check_mqtt_options(bad_filter).ok());

  testing_support::LogCapture logs;
  // The keep-alive travels in a 16-bit field, hence the limit of 65535. A value within it passes
  // through unchanged; one above it is cut and logged.
  EXPECT_EQ(clamp_keep_alive(30, "mqtt::client"), 30);
  EXPECT_EQ(clamp_keep_alive(100'000, "mqtt::client"), 65'535);
  EXPECT_EQ(logs.count("keep_alive_seconds 100000 is over the MQTT limit"), 1u);

  auto shown = good;
  shown.url = "mqtt://user:pw@b:1883?client_id=a";
  EXPECT_EQ(shown_broker(shown).find("pw"), std::string::npos);
}

// Scripted brokers on a manual clock: each attempt hands the test a new
// broker end.
class ClientBackoffTest : public ::testing::Test {
 protected:
  // The channel lives in the fixture because both sides need it: the connect function sends the
  // broker ends, and the test body takes them out one attempt at a time.
  ClientBackoffTest() {
    auto [tx, rx] = runtime::unbounded_channel<std::unique_ptr<Transport>>();
    ends_tx = std::move(tx);
    ends = std::move(rx);
  }

  ClientContext context() {
    ClientContext c;
    c.clock = clock;
    // Fixed at the upper end of the jitter, so the waits are exact: 1, 2, 4, 8 s and so on, up to
    // 60 s.
    c.random = [] { return 1.0; };
    // Stands in for the network: makes a connected pair, hands the broker's end to the test and
    // keeps the client's. It holds its own copy of the sender, so it does not depend on the
    // fixture's member.
    c.connect = [tx = ends_tx](TransportOptions) -> Task<TransportResult<std::unique_ptr<Transport>>> {
      auto [client, broker] = test::transport_pair();
      tx.send(std::move(broker));
      co_return std::move(client);
    };
    return c;
  }

  // Nothing is looked up under this host, since the connect function ignores its options. It
  // matters only for the log lines, where the tests search for "pipe:1883".
  static MqttOptions options() {
    MqttOptions o;
    o.transport.host = "pipe";
    o.transport.port = 1883;
    o.client_id = "agent-1";
    return o;
  }

  // Waits until the client sleeps between attempts; how long it will. The
  // wait is bounded in time, not in turns: a loaded machine may hold the
  // client's thread up for any number of them.
  Task<Clock::duration> backing_off(Client& c) {
    Client* cp = &c;
    runtime::ManualClock* ck = clock.get();
    // The state alone is not enough: the client may have set it and not be asleep on the clock
    // yet, and there would be no deadline to read. One sleeper means that its wait is registered.
    const bool asleep = co_await runtime::testing::yield_until(
        [cp, ck] { return cp->state() == MqttState::backing_off && ck->sleepers() == 1; });
    const auto next = clock->next_deadline();
    if (!asleep || !next) {
      ADD_FAILURE() << "the client did not go to sleep between attempts";
      // Zero lets the caller run on to its own checks, where the wrong wait shows up too.
      co_return Clock::duration::zero();
    }
    co_return *next - clock->now();
  }

  runtime::Runtime rt{runtime::Runtime::Options{2, 1}};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  runtime::UnboundedSender<std::unique_ptr<Transport>> ends_tx;
  runtime::Receiver<std::unique_ptr<Transport>> ends;
};

// Another client with our id takes the connection each time: the attempts
// back off as failures do, and only the first loss is logged.
TEST_F(ClientBackoffTest, ConnectionsTakenAwayAtOnceBackOff) {
  testing_support::LogCapture logs;
  Client client(options(), context());
  client.start(rt.executor());
  std::vector<Clock::duration> waits;
  rt.block_on([&]() -> Task<void> {
    for (int attempt = 0; attempt < 4; ++attempt) {
      auto end = co_await ends.recv();
      // gtest's ASSERT macros leave by a plain `return`, which a coroutine may not contain; hence
      // the CO_ form.
      CO_ASSERT_TRUE(end.has_value());
      test::ScriptedBroker broker(std::move(*end));
      (void)co_await broker.next();
      // Answers the packet just read, the client's CONNECT. The session is thus accepted before it
      // is cut, which separates this test from one of failed connects.
      co_await broker.send(Connack{false, ConnectReturnCode::accepted});
      broker.close();
      auto wait = co_await backing_off(client);
      waits.push_back(wait);
      // Advancing by just the wait that was read ends the client's sleep, and the next attempt
      // puts a new end into the channel.
      co_await clock->advance(wait);
    }
    // The last advance has set off a fifth attempt, whose CONNECT nobody answers; stop has to end
    // the client from there.
    co_await client.stop(1s);
  }());
  // An accepted connection that is lost at once does not start the back-off over, or all four
  // waits would be 1 s.
  EXPECT_EQ(waits, (std::vector<Clock::duration>{1s, 2s, 4s, 8s}));
  EXPECT_EQ(logs.count("MQTT connection to pipe:1883 lost"), 1u);
  EXPECT_EQ(logs.count("MQTT connection to pipe:1883 failed"), 0u);
  EXPECT_EQ(client.state(), MqttState::stopped);
}

TEST_F(ClientBackoffTest, RefusalThatNeedsNewSettingsWaitsTheLongest) {
  Client client(options(), context());
  client.start(rt.executor());
  auto wait = rt.block_on([&]() -> Task<Clock::duration> {
    auto end = co_await ends.recv();
    test::ScriptedBroker broker(std::move(*end));
    (void)co_await broker.next();
    co_await broker.send(Connack{false, ConnectReturnCode::not_authorized});
    auto w = co_await backing_off(client);
    co_await client.stop(1s);
    co_return w;
  }());
  // Reached after a single refusal, where a network failure would wait 1 s: trying again soon
  // cannot help while the settings are wrong.
  EXPECT_EQ(wait, 60s);
  ASSERT_TRUE(client.last_error().has_value());
  EXPECT_EQ(client.last_error()->return_code, ConnectReturnCode::not_authorized);
}

// A broker that is never there: the first failure is a line, the next ones
// a count once a minute, and a connection made reports what is left.
TEST_F(ClientBackoffTest, FailedConnectsLoggedOnceThenCountedEachMinute) {
  testing_support::LogCapture logs;
  auto c = context();
  // Read by the connect function on the runtime's side and changed by the test, hence atomic. It
  // is shared so that it lives as long as the function the client holds.
  auto refusing = std::make_shared<std::atomic<bool>>(true);
  c.connect = [tx = ends_tx, refusing](TransportOptions) -> Task<TransportResult<std::unique_ptr<Transport>>> {
    if (*refusing) co_return TransportError{TransportErrorKind::network, "pipe:1883: connection refused"};
    auto [client, broker] = test::transport_pair();
    tx.send(std::move(broker));
    co_return std::move(client);
  };
  Client client(options(), std::move(c));
  client.start(rt.executor());
  std::vector<Clock::duration> waits;
  std::vector<std::size_t> counted;  // count lines after each attempt
  rt.block_on([&]() -> Task<void> {
    // Waits of 1, 2, 4, 8, 16, 32, 60, 60 s: attempts at 0, 1, 3, 7, 15,
    // 31, 63, 123, 183 s.
    for (int attempt = 0; attempt < 9; ++attempt) {
      auto wait = co_await backing_off(client);
      waits.push_back(wait);
      // Read while the client sleeps, so whatever the attempt had to log is already there.
      counted.push_back(logs.count("failed attempts in the last minute"));
      // Switched before the clock moves, so that the attempt this advance starts, the tenth at 243
      // s, is the first to get through.
      if (attempt == 8) *refusing = false;
      co_await clock->advance(wait);
    }
    auto end = co_await ends.recv();
    CO_ASSERT_TRUE(end.has_value());
    test::ScriptedBroker broker(std::move(*end));
    (void)co_await broker.next();
    co_await broker.send(Connack{false, ConnectReturnCode::accepted});
    Client* cp = &client;
    EXPECT_TRUE(co_await runtime::testing::yield_until([cp] { return cp->state() == MqttState::connected; }));
    co_await client.stop(1s);
  }());
  EXPECT_EQ(waits, (std::vector<Clock::duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  // The failure at 0 s has a line of its own. The ones at 1, 3, 7, 15, 31 and 63 s make up the
  // first count, 6, told at 63 s once a minute has passed. From then on the attempts are 60 s
  // apart, so those at 123 and 183 s each give a count of 1.
  EXPECT_EQ(counted, (std::vector<std::size_t>{0, 0, 0, 0, 0, 0, 1, 2, 3}));
  EXPECT_EQ(logs.count("MQTT connection to pipe:1883 failed: pipe:1883: connection refused"), 1u);
  EXPECT_EQ(logs.count("pipe:1883: 6 failed attempts in the last minute, the last: pipe:1883: connection refused"),
            1u);
  EXPECT_EQ(logs.count("pipe:1883: 1 failed attempts in the last minute"), 2u);
  // The ninth failure was not due for a count yet; it is told at connect.
  EXPECT_EQ(logs.count("pipe:1883: 0 more failed attempts"), 0u);
  EXPECT_EQ(logs.count("established after 9 failed attempts"), 1u);
}

// Against mosquitto, on the real clock.
class ClientBrokerTest : public ::testing::Test {
 protected:
  // The back-off is cut to 100 to 200 ms because these tests run on the real clock and would
  // otherwise sit through waits of a second and more.
  static MqttOptions options_for(const Mosquitto& b, std::string id) {
    MqttOptions o;
    o.transport.host = b.host();
    o.transport.port = b.port();
    o.transport.connect_timeout = 2s;
    o.url = b.url();
    o.client_id = std::move(id);
    o.min_backoff = 100ms;
    o.max_backoff = 200ms;
    return o;
  }

  // The hooks keep the address of the counters, so these must outlive the client; the tests
  // declare them first for that reason. The client comes back already started, and `c` is left at
  // its default unless a test needs its own clock.
  std::unique_ptr<Client> client(MqttOptions o, Counter& connected, Counter* subscribed = nullptr,
                                 ClientContext c = {}) {
    SessionHooks h;
    h.on_connected = [&connected](bool) { connected.bump(); };
    if (subscribed) h.on_subscribed = [subscribed](const auto&, const auto&) { subscribed->bump(); };
    auto cl = std::make_unique<Client>(std::move(o), std::move(c), std::move(h));
    cl->start(rt.executor());
    return cl;
  }

  // Two ways to come back empty: the outer optional when the limit passes, the inner one when the
  // client has no message to give. The tests need no distinction, so both become nullopt.
  std::optional<IncomingMessage> receive(Client& c, Clock::duration limit = 5s) {
    auto got = rt.block_on(runtime::timeout(limit, c.receive()));
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }

  runtime::Runtime rt{runtime::Runtime::Options{2, 1}};
};

TEST_F(ClientBrokerTest, RoundTripAtEveryQos) {
  Mosquitto broker;
  Counter up, subscribed;
  auto o = options_for(broker, "sub");
  o.subscriptions = {{"rt/#", Qos::exactly_once}};
  auto sub = client(o, up, &subscribed);
  auto pub = client(options_for(broker, "pub"), up);
  // Both clients bump the same counter, hence 2. The subscription must be confirmed before
  // anything is published, because the broker drops a message that nobody is subscribed to.
  ASSERT_TRUE(up.wait_for(2) && subscribed.wait_for(1)) << broker.log();
  for (Qos q : {Qos::at_most_once, Qos::at_least_once, Qos::exactly_once}) {
    SCOPED_TRACE(static_cast<int>(q));
    OutgoingMessage m{"rt/" + std::to_string(static_cast<int>(q)), "payload", q, false};
    // The result is an optional error: empty means that the exchange which this QoS asks for is
    // complete.
    auto done = rt.block_on(pub->session().publish_and_wait(m));
    EXPECT_FALSE(done.has_value()) << done->message;
    auto got = receive(*sub);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic(), m.topic);
    EXPECT_EQ(got->payload(), "payload");
    // The broker delivers at the lower of the published and the subscribed QoS. The subscription
    // is at the highest, so each message keeps its own.
    EXPECT_EQ(got->qos(), q);
    got->ack();
  }
  rt.block_on(pub->stop(2s));
  rt.block_on(sub->stop(2s));
}

TEST_F(ClientBrokerTest, PasswordLoginRightAndWrong) {
  Mosquitto::Options bo;
  bo.users = {{"agent", "right-pw"}};
  bo.allow_anonymous = false;
  Mosquitto broker(bo);
  Counter up, never;
  auto right = options_for(broker, "good");
  right.credentials = MqttCredentials{"agent", "right-pw"};
  auto good = client(right, up);
  EXPECT_TRUE(up.wait_for(1)) << broker.log();

  auto wrong = options_for(broker, "bad");
  wrong.credentials = MqttCredentials{"agent", "wrong-pw"};
  auto bad = client(wrong, never);
  // A refused client never bumps its counter, so its failure count is polled instead, for up to 5
  // s.
  for (int i = 0; i < 500 && bad->failures() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(bad->last_error().has_value());
  EXPECT_EQ(bad->last_error()->kind, MqttErrorKind::refused);
  EXPECT_TRUE(bad->last_error()->needs_new_settings()) << bad->last_error()->message;
  // A refused login must not be reported as a connection, not even for a moment.
  EXPECT_EQ(never.value(), 0);
  rt.block_on(bad->stop(1s));
  rt.block_on(good->stop(1s));
}

// The publisher's back-off runs on a manual clock, so that the subscriber is
// back before the publisher sends again.
TEST_F(ClientBrokerTest, BrokerRestartAtQos1LosesNothing) {
  Mosquitto broker;
  Counter sub_up, subscribed, pub_up;
  auto so = options_for(broker, "restart-sub");
  so.subscriptions = {{"restart/#", Qos::at_least_once}};
  auto sub = client(so, sub_up, &subscribed);
  // This clock stands still until the test moves it, so once its connection is gone the publisher
  // stays in its back-off for as long as the test wants.
  auto clock = std::make_shared<runtime::ManualClock>();
  ClientContext pc;
  pc.clock = clock;
  auto pub = client(options_for(broker, "restart-pub"), pub_up, nullptr, pc);
  ASSERT_TRUE(sub_up.wait_for(1) && subscribed.wait_for(1) && pub_up.wait_for(1)) << broker.log();

  std::atomic<int> acked{0};
  auto send = [&](int i) {
    // An immediate error would be returned by publish itself; the outcome comes later through the
    // callback. An empty status is success, so `!s` adds 1 for each acknowledged message and 0 for
    // a failed one.
    EXPECT_FALSE(pub->publish(OutgoingMessage{"restart/m", std::to_string(i), Qos::at_least_once, false},
                              [&](MqttStatus s) { acked += !s; }));
  };
  for (int i = 0; i < 5; ++i) send(i);
  broker.stop();
  // Sent with the broker down. The client must hold these, and any of the first five still without
  // an acknowledgement, until it is connected again.
  for (int i = 5; i < 10; ++i) send(i);
  broker.start();
  // The second confirmation means the subscriber is back. If the publisher came back first, its
  // messages could reach the broker before there was anyone to pass them to.
  ASSERT_TRUE(subscribed.wait_for(2, 10s)) << broker.log();
  for (int i = 0; i < 100 && pub_up.value() < 2; ++i) {
    // Far more than the longest back-off of 200 ms, so any sleep ends. It is repeated because an
    // advance may come before the client has gone to sleep, or an attempt may fail; 100 rounds of
    // up to 100 ms bound the wait.
    rt.block_on(clock->advance(60s));
    pub_up.wait_for(2, 100ms);
  }
  ASSERT_EQ(pub_up.value(), 2) << broker.log();

  // A set, because QoS 1 allows a message to come twice after a reconnect. What counts is that
  // each of the ten payloads was seen; 5 s without a message ends the loop.
  std::set<std::string> seen;
  while (seen.size() < 10) {
    auto m = receive(*sub);
    if (!m) break;
    seen.insert(m->payload());
    m->ack();
  }
  EXPECT_EQ(seen.size(), 10u);
  // The subscriber can have a message before the publisher's own acknowledgement is in, so these
  // are waited for separately.
  for (int i = 0; i < 500 && acked < 10; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(acked, 10);
  rt.block_on(pub->stop(1s));
  rt.block_on(sub->stop(1s));
}

TEST_F(ClientBrokerTest, RetainedMessageArrivesOnce) {
  Mosquitto broker;
  testing_support::MqttClientOptions retained;
  retained.retain = true;
  retained.qos = 1;
  // Published before any client exists, so the message can only arrive because the broker retained
  // it.
  ASSERT_TRUE(testing_support::mosquitto_publish(broker, "ret/state", "kept", retained).status == 0);
  Counter up, subscribed;
  auto o = options_for(broker, "ret-sub");
  o.subscriptions = {{"ret/#", Qos::at_least_once}};
  auto sub = client(o, up, &subscribed);
  ASSERT_TRUE(subscribed.wait_for(1)) << broker.log();
  auto first = receive(*sub);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->payload(), "kept");
  // The broker sets this flag on a message that it sends because of a new subscription.
  EXPECT_TRUE(first->retain());
  first->ack();
  // A marker behind it: nothing else came first.
  ASSERT_TRUE(testing_support::mosquitto_publish(broker, "ret/marker", "m").status == 0);
  auto next = receive(*sub);
  ASSERT_TRUE(next.has_value());
  // Had the retained message been delivered a second time, it would be ahead of the marker and its
  // topic would show here.
  EXPECT_EQ(next->topic(), "ret/marker");
  rt.block_on(sub->stop(1s));
}

TEST_F(ClientBrokerTest, WillOnlyWhenTheClientDiesWithoutDisconnect) {
  Mosquitto broker;
  Counter watcher_up, subscribed, up;
  auto wo = options_for(broker, "will-watcher");
  wo.subscriptions = {{"will/#", Qos::at_least_once}};
  auto watcher = client(wo, watcher_up, &subscribed);
  // The watcher must be subscribed before either client ends: a will is published once and, not
  // being retained, would be lost.
  ASSERT_TRUE(subscribed.wait_for(1)) << broker.log();

  auto o = options_for(broker, "will-graceful");
  o.will = MqttWill{"will/graceful", "gone", Qos::at_least_once, false};
  auto graceful = client(o, up);
  ASSERT_TRUE(up.wait_for(1)) << broker.log();
  // A graceful stop sends DISCONNECT, on which the broker throws the will away. This client ends
  // first, so a will published for it by mistake would reach the watcher ahead of the other.
  rt.block_on(graceful->stop(1s));

  auto k = options_for(broker, "will-killed");
  k.will = MqttWill{"will/killed", "gone", Qos::at_least_once, false};
  auto killed = client(k, up);
  // The counter is shared with the graceful client, so 2 means that the second one is up. Killed
  // any earlier, it might not have left its will with the broker yet.
  ASSERT_TRUE(up.wait_for(2)) << broker.log();
  killed.reset();  // the connection closes without DISCONNECT

  // Only the killed one's will comes, and nothing before it.
  auto will = receive(*watcher);
  ASSERT_TRUE(will.has_value()) << broker.log();
  EXPECT_EQ(will->topic(), "will/killed");
  will->ack();
  rt.block_on(watcher->stop(1s));
}

}  // namespace
}  // namespace qf::mqtt
