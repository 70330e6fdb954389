// Hostile TCP clients: tricklers, partial-line floods and senders that
// reconnect per line must not shut others out or flood the log.

#include "collectors/rsyslog/collector.hpp"

#include "collector_fixture.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime_support.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

namespace rs = qf::collectors::rsyslog;
namespace rt = qf::runtime;
namespace ct = qf::collectors::testing;
using ct::Client;
using ct::FakeJoins;
using qf::types::ChannelRegistry;
using rt::testing::LogCapture;
using rt::testing::run;
using namespace std::chrono_literals;

namespace {

const std::string kConfig =
    "sources:\n"
    "  main:\n"
    "    type: rsyslog\n"
    "rsyslog_server:\n"
    "  tcp_addr: \"127.0.0.1:0\"\n"
    "  default_source: main\n";

class SlowClientTest : public ct::CollectorFixture {
 public:
  SlowClientTest() : CollectorFixture(kConfig, 4) {}
};

// Whether the collector closes `client` while the clock moves on by at most
// 1.9 s in small steps: a loaded machine may let the watch arm its next look
// only after the caller's last advance.
rt::Task<bool> closed_in_steps(const Client& client, rt::ManualClock& clock) {
  bool closed = client.closed_by_peer(300ms);
  for (int i = 0; i < 19 && !closed; ++i) {
    co_await clock.advance(100ms);
    closed = client.closed_by_peer(300ms);
  }
  co_return closed;
}

int count_lines(const LogCapture& logs, const std::string& part) {
  int n = 0;
  for (const auto& l : logs.lines())
    if (l.find(part) != std::string::npos) ++n;
  return n;
}

TEST_F(SlowClientTest, TricklersAreClosedAndALegitimateSenderGetsIn) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto s = ct::services(runtime_);
  s.clock = clock;
  s.rsyslog.max_connections = 3;
  s.rsyslog.partial_line_age = 5s;
  LogCapture logs;
  auto c = make(s);
  run(runtime_, [](SlowClientTest* t, rs::RsyslogCollector* c, std::shared_ptr<rt::ManualClock> clock) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    // A quiet host that sends whole lines keeps its connection.
    auto quiet = Client::tcp("127.0.0.1", c->tcp_port());
    quiet.send("quiet\n");
    CO_ASSERT_EQ((co_await ct::collect(*rx, 1)).size(), 1u);
    auto a = Client::tcp("127.0.0.1", c->tcp_port());
    auto b = Client::tcp("127.0.0.1", c->tcp_port());
    a.send("x");
    b.send("y");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->partial_bytes() == 2; }));
    co_await clock->wait_for_sleepers(1);  // the watch has armed its next look
    co_await clock->advance(3s);
    a.send("x");  // still the same line: its age counts from its first byte
    co_await clock->wait_for_sleepers(1);  // the watch has armed its next look
    co_await clock->advance(3s);
    // Never as far as 5 s after a's last byte, which would close it whatever
    // its line's age.
    EXPECT_TRUE(co_await closed_in_steps(a, *clock));
    EXPECT_TRUE(b.closed_by_peer());
    EXPECT_FALSE(quiet.closed_by_peer(100ms));
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->open_connections() == 1; }));
    EXPECT_EQ(c->partial_bytes(), 0u);
    EXPECT_EQ(c->counters().closed_partial, 2u);
    auto legit = Client::tcp("127.0.0.1", c->tcp_port());
    legit.send("legit\n");
    auto got = co_await ct::collect(*rx, 1);
    CO_ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ct::raw_of(got[0]), "legit");
    co_await c->stop();
  }(this, c.get(), clock));
  // One warning for both within the interval, naming the peer.
  EXPECT_EQ(count_lines(logs, "closed: a line was left unfinished for 5000 ms"), 1);
  EXPECT_TRUE(logs.contains("TCP connection from 127.0.0.1:"));
}

// The rest of an overlong line is dropped, not held, but the line is still
// unfinished: trickling it on does not keep the connection.
TEST_F(SlowClientTest, TricklingTheRestOfAnOverlongLineEndsTheConnection) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto s = ct::services(runtime_);
  s.clock = clock;
  s.rsyslog.max_line_bytes = 100;
  s.rsyslog.partial_line_age = 5s;
  auto c = make(s);
  run(runtime_, [](SlowClientTest* t, rs::RsyslogCollector* c, std::shared_ptr<rt::ManualClock> clock) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    auto client = Client::tcp("127.0.0.1", c->tcp_port());
    client.send(std::string(300, 'x'));
    CO_ASSERT_EQ((co_await ct::collect(*rx, 1)).size(), 1u);  // the line cut at the cap
    co_await clock->wait_for_sleepers(1);  // the watch has armed its next look
    co_await clock->advance(3s);
    client.send("x");
    co_await clock->wait_for_sleepers(1);  // the watch has armed its next look
    co_await clock->advance(3s);
    EXPECT_TRUE(co_await closed_in_steps(client, *clock));
    co_await c->stop();
  }(this, c.get(), clock));
}

TEST_F(SlowClientTest, PartialBytesPastTheCapCloseTheOldestOffender) {
  auto s = ct::services(runtime_);
  s.rsyslog.max_partial_bytes = 10000;
  LogCapture logs;
  auto c = make(s);
  run(runtime_, [](SlowClientTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    auto first = Client::tcp("127.0.0.1", c->tcp_port());
    first.send(std::string(6000, 'a'));
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->partial_bytes() == 6000; }));
    auto second = Client::tcp("127.0.0.1", c->tcp_port());
    second.send(std::string(3000, 'b'));
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->partial_bytes() == 9000; }));
    auto third = Client::tcp("127.0.0.1", c->tcp_port());
    third.send(std::string(3000, 'c'));
    EXPECT_TRUE(first.closed_by_peer());
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->partial_bytes() == 6000; }));
    EXPECT_EQ(c->counters().closed_partial, 1u);
    // The others go on and finish their lines.
    second.send("b\n");
    third.send("c\n");
    auto got = co_await ct::collect(*rx, 2);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(c->partial_bytes(), 0u);
    co_await c->stop();
  }(this, c.get()));
  EXPECT_TRUE(logs.contains("hold more than 10000 bytes"));
}

// Tricklers that send only line feeds (or blanks) at a full cap: each new
// connection closes the one that has sent no event for the longest, so a
// legitimate sender is served at once; quiet hosts that sent real lines
// keep their place, and with only those left a new one is refused.
TEST_F(SlowClientTest, EmptyLineTricklersMakeRoomForNewSenders) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto s = ct::services(runtime_);
  s.clock = clock;
  s.rsyslog.max_connections = 3;
  s.rsyslog.partial_line_age = 60s;
  LogCapture logs;
  auto c = make(s);
  run(runtime_, [](SlowClientTest* t, rs::RsyslogCollector* c, std::shared_ptr<rt::ManualClock> clock) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    auto quiet = Client::tcp("127.0.0.1", c->tcp_port());
    quiet.send("quiet\n");
    CO_ASSERT_EQ((co_await ct::collect(*rx, 1)).size(), 1u);
    // Two tricklers, the first one older; a blank seen is the sign each is
    // being read.
    auto t1 = Client::tcp("127.0.0.1", c->tcp_port());
    t1.send(" ");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->partial_bytes() == 1; }));
    co_await clock->advance(1s);
    auto t2 = Client::tcp("127.0.0.1", c->tcp_port());
    t2.send(" ");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->partial_bytes() == 2; }));
    t1.send("\n");
    t2.send("\n\r\n");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->partial_bytes() == 0; }));
    co_await clock->advance(1s);
    t1.send("\n");
    t2.send("\n");

    auto legit = Client::tcp("127.0.0.1", c->tcp_port());
    EXPECT_TRUE(t1.closed_by_peer());
    legit.send("legit\n");
    auto got = co_await ct::collect(*rx, 1);
    CO_ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ct::raw_of(got[0]), "legit");
    auto second = Client::tcp("127.0.0.1", c->tcp_port());
    EXPECT_TRUE(t2.closed_by_peer());
    second.send("second\n");
    CO_ASSERT_EQ((co_await ct::collect(*rx, 1)).size(), 1u);
    EXPECT_EQ(c->counters().evicted_connections, 2u);
    // Only hosts that sent real lines are left: they keep their place.
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->open_connections() == 3; }));
    auto refused = Client::tcp("127.0.0.1", c->tcp_port());
    EXPECT_TRUE(refused.closed_by_peer());
    EXPECT_FALSE(quiet.closed_by_peer(100ms));
    EXPECT_FALSE(legit.closed_by_peer(100ms));
    EXPECT_EQ(c->counters().refused_connections, 1u);
    co_await c->stop();
  }(this, c.get(), clock));
  EXPECT_EQ(count_lines(logs, "closed to make room for 127.0.0.1:"), 1);
  EXPECT_TRUE(logs.contains("TCP connection from 127.0.0.1:"));
}

// Lines with no content are no progress: a connection that sends only
// line feeds is closed once it has gone the partial-line age without an
// event, however often it sends them.
TEST_F(SlowClientTest, LineFeedsAloneDoNotResetTheAge) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto s = ct::services(runtime_);
  s.clock = clock;
  s.rsyslog.partial_line_age = 5s;
  auto c = make(s);
  run(runtime_, [](SlowClientTest* t, rs::RsyslogCollector* c, std::shared_ptr<rt::ManualClock> clock) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    auto quiet = Client::tcp("127.0.0.1", c->tcp_port());
    quiet.send("quiet\n");
    CO_ASSERT_EQ((co_await ct::collect(*rx, 1)).size(), 1u);
    auto feeds = Client::tcp("127.0.0.1", c->tcp_port());
    feeds.send(" ");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->partial_bytes() == 1; }));
    feeds.send("\n");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->partial_bytes() == 0; }));
    for (int i = 0; i < 2; ++i) {
      co_await clock->wait_for_sleepers(2);  // the watch and the report have armed their next look
      co_await clock->advance(2s);
      feeds.send("\n");
    }
    co_await clock->wait_for_sleepers(2);
    co_await clock->advance(1s);
    EXPECT_TRUE(co_await closed_in_steps(feeds, *clock));
    EXPECT_FALSE(quiet.closed_by_peer(100ms));
    EXPECT_EQ(c->counters().closed_partial, 1u);
    co_await c->stop();
  }(this, c.get(), clock));
}

// Refusals and closures past the first of an interval reach the log from
// the timer within one interval, and what is left at the stop.
TEST_F(SlowClientTest, RefusalsAreReportedWithinAnInterval) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto s = ct::services(runtime_);
  s.clock = clock;
  s.rsyslog.max_connections = 1;
  s.rsyslog.report_interval = 10s;
  s.rsyslog.partial_line_age = 0ms;
  LogCapture logs;
  auto c = make(s);
  run(runtime_, [](SlowClientTest* t, rs::RsyslogCollector* c, std::shared_ptr<rt::ManualClock> clock,
                  const LogCapture* logs) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    auto quiet = Client::tcp("127.0.0.1", c->tcp_port());
    quiet.send("quiet\n");
    CO_ASSERT_EQ((co_await ct::collect(*rx, 1)).size(), 1u);
    for (uint64_t i = 1; i <= 4; ++i) {
      auto more = Client::tcp("127.0.0.1", c->tcp_port());
      EXPECT_TRUE(more.closed_by_peer());
      CO_ASSERT_TRUE(co_await rt::testing::yield_until([c, i] { return c->counters().refused_connections == i; }));
    }
    EXPECT_TRUE(logs->contains("(1 refused since the last report)"));
    co_await clock->wait_for_sleepers(1);  // the report's timer
    co_await clock->advance(10s);
    EXPECT_TRUE(co_await rt::testing::yield_until(
        [logs] { return logs->contains("TCP connections refused: 3 since the last report"); }));
    for (int i = 0; i < 2; ++i) {
      auto more = Client::tcp("127.0.0.1", c->tcp_port());
      EXPECT_TRUE(more.closed_by_peer());
    }
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->counters().refused_connections == 6; }));
    co_await c->stop();
  }(this, c.get(), clock, &logs));
  // Those after the timer's report fall in its new interval: the stop
  // reports them.
  EXPECT_TRUE(logs.contains("TCP connections refused: 2 since the last report"));
}

// After long lines, idle connections give their grown buffers back: what
// the collector counts against the cap returns to zero, and a long
// unfinished line is counted while it waits.
TEST_F(SlowClientTest, IdleConnectionsGiveBackWhatLongLinesGrew) {
  auto s = ct::services(runtime_);
  auto c = make(s);
  run(runtime_, [](SlowClientTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    std::vector<Client> clients;
    for (int i = 0; i < 20; ++i) {
      clients.push_back(Client::tcp("127.0.0.1", c->tcp_port()));
      clients.back().send(std::string(65000, 'a' + i % 26) + "\n");
    }
    CO_ASSERT_EQ((co_await ct::collect(*rx, 20)).size(), 20u);
    EXPECT_TRUE(co_await rt::testing::yield_until([c] { return c->partial_bytes() == 0; }));
    clients.front().send(std::string(50000, 'z'));
    EXPECT_TRUE(co_await rt::testing::yield_until([c] { return c->partial_bytes() >= 50000; }));
    clients.front().send("\n");
    CO_ASSERT_EQ((co_await ct::collect(*rx, 1)).size(), 1u);
    EXPECT_TRUE(co_await rt::testing::yield_until([c] { return c->partial_bytes() == 0; }));
    co_await c->stop();
  }(this, c.get()));
}

TEST_F(SlowClientTest, JoinFailuresAreLimitedPerSenderAcrossReconnects) {
  joins_.set_mode(FakeJoins::Mode::refuse, "not allowed");
  LogCapture logs;
  auto c = make(ct::services(runtime_));
  run(runtime_, [](SlowClientTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    for (int i = 0; i < 8; ++i) {
      auto one = Client::tcp("127.0.0.1", c->tcp_port(), "127.0.0.7");
      one.send("refused line\n");
      const uint64_t want = static_cast<uint64_t>(i + 1);
      CO_ASSERT_TRUE(co_await rt::testing::yield_until([c, want] { return c->counters().dropped_join >= want; }));
    }
    co_await c->stop();
  }(this, c.get()));
  EXPECT_EQ(count_lines(logs, "Device join failed for 127.0.0.7, skipping event"), 1);
}

}  // namespace
