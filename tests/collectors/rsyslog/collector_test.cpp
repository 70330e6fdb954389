// The syslog collector over real loopback sockets.

#include "collectors/rsyslog/collector.hpp"

#include "collector_support.hpp"
#include "fake_joins.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime_support.hpp"
#include "support/co_assert.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace rs = qf::collectors::rsyslog;
namespace rt = qf::runtime;
namespace ct = qf::collectors::testing;
using ct::Client;
using ct::FakeJoins;
using qf::types::ChannelRegistry;
using qf::types::EventReceiver;
using qf::types::LogEventPtr;
using rt::testing::LogCapture;
using rt::testing::run;
using namespace std::chrono_literals;

namespace {

// An empty `udp` or `tcp` leaves that listener out; port 0 lets the kernel choose, and the tests
// read the port back from the collector. `extra_sources` lands inside the `sources` map, so it has
// to bring its own two-space indent and closing newline. Of the two built-in sources only `other`
// has includes: a sender outside them goes to `default_source`.
std::string yaml(const std::string& udp, const std::string& tcp, const std::string& extra_sources = "",
                 const std::string& default_source = "main") {
  std::string s = "sources:\n"
                  "  main:\n"
                  "    type: rsyslog\n"
                  "    index: syslog-idx\n"
                  "    sourcetype: fw\n"
                  "  other:\n"
                  "    type: rsyslog\n"
                  "    includes: [\"127.0.0.9\", \"10.0.0.0/8\"]\n" +
                  extra_sources + "rsyslog_server:\n";
  if (!udp.empty()) s += "  udp_addr: \"" + udp + "\"\n";
  if (!tcp.empty()) s += "  tcp_addr: \"" + tcp + "\"\n";
  s += "  default_source: " + default_source + "\n";
  return s;
}

// The registry's answer that lets the sender of `ip` in.
rt::Task<void> respond_yes(std::string ip) {
  // The ticket id follows from the address alone, so a test can answer a join without having seen
  // its ticket. This goes with FakeJoins in ignore mode, where the answer is left to the test.
  const auto id = qf::types::DeviceJoinTicket::for_address(ip).ticket_id;
  qf::types::DeviceJoinResponse yes{id, std::nullopt, true};
  co_await qf::types::respond_join_ticket(id, yes);
}

// Holds what the tests share. runtime_ is declared before joins_ because joins_ is built from it.
// Each test keeps its collector in a local, so the collector is destroyed before the runtime it
// points to.
class RsyslogCollectorTest : public ::testing::Test {
 public:
  RsyslogCollectorTest() : runtime_(rt::testing::workers(4)), joins_(runtime_) {}

  std::unique_ptr<rs::RsyslogCollector> make(const std::string& cfg, qf::collectors::CollectorContext s) {
    return std::make_unique<rs::RsyslogCollector>(ct::context_from_yaml(cfg), std::move(s));
  }
  std::unique_ptr<rs::RsyslogCollector> make(const std::string& cfg) { return make(cfg, ct::services(runtime_)); }

  rt::Runtime runtime_;
  FakeJoins joins_;
  std::shared_ptr<ChannelRegistry> registry_ = ChannelRegistry::create();
};

TEST_F(RsyslogCollectorTest, TcpLinesBecomeEventsOfTheSendersSource) {
  auto c = make(yaml("", "127.0.0.1:0"));
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    // What the task needs comes in as parameters, which a coroutine copies into its frame.
    // Captures would stay in the lambda object, which the frame does not keep alive.
    auto started = co_await c->start(t->registry_, 1000, t->joins_.sender());
    CO_ASSERT_TRUE(started.ok());
    auto rx = co_await t->registry_->subscribe("main");
    CO_ASSERT_TRUE(rx.has_value());
    auto wall_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    // Taken before the first byte is sent, so it is a lower bound for each published_at below; the
    // upper bound is read anew at each check.
    const int64_t sent_after = wall_ms();
    {
      auto client = Client::tcp("127.0.0.1", c->tcp_port());
      CO_ASSERT_TRUE(client.ok());
      // Three events come of these two writes. "first" loses its carriage return, the empty and
      // the blank line give nothing, "sec" and "ond" join across the writes, and the lone byte FF,
      // which is not valid UTF-8, arrives as U+FFFD, the bytes EF BF BD. The end of the scope then
      // closes the socket behind "unfinished".
      client.send("first\r\n\n  \nsec");
      client.send("ond\n\xFF\nunfinished");
    }
    auto got = co_await ct::collect(*rx, 3);
    CO_ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(ct::raw_of(got[0]), "first");
    EXPECT_EQ(ct::raw_of(got[1]), "second");
    EXPECT_EQ(ct::raw_of(got[2]), "\xEF\xBF\xBD");
    const auto& ev = *got[0];
    EXPECT_EQ(ev.ip(), "127.0.0.1");
    EXPECT_EQ(ev.log_source()->view(), "Rsyslog:127.0.0.1");
    EXPECT_EQ(ev.index()->view(), "syslog-idx");
    EXPECT_EQ(ev.sourcetype()->view(), "fw");
    EXPECT_EQ(ev.source_identifier()->view(), "main");
    EXPECT_EQ(ev.device_id(), "dev-1");
    EXPECT_EQ(ev.tenant(), "acme");
    EXPECT_EQ(ev.tenant_prefix(), "ac");
    // Wall-clock milliseconds of the read that brought the line.
    for (const auto& e : got) {
      EXPECT_GE(e->published_at(), sent_after);
      EXPECT_LE(e->published_at(), wall_ms());
    }
    // The unfinished tail never becomes a line.
    EXPECT_EQ(co_await ct::drain_for(*rx, 200ms), 0u);
    co_await c->stop();
  }(this, c.get()));
  EXPECT_EQ(joins_.tickets_for("127.0.0.1"), 1);
}

// Runs the `logger` command, which must be on the PATH, once per protocol. std::system blocks the
// worker it runs on; the runtime is made with four workers, so the collector's tasks can go on
// elsewhere.
TEST_F(RsyslogCollectorTest, LoggerOverUdpAndTcp) {
  auto c = make(yaml("127.0.0.1:0", "127.0.0.1:0"));
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    CO_ASSERT_TRUE(rx.has_value());
    // logger -d sends one message per datagram with no trailing newline.
    const auto udp = fmt::format("logger -d -n 127.0.0.1 -P {} --rfc3164 -t qftest 'hello over udp'", c->udp_port());
    const auto tcp = fmt::format("logger -T -n 127.0.0.1 -P {} --rfc3164 -t qftest 'hello over tcp'", c->tcp_port());
    CO_ASSERT_EQ(std::system(udp.c_str()), 0);
    CO_ASSERT_EQ(std::system(tcp.c_str()), 0);
    auto got = co_await ct::collect(*rx, 2);
    CO_ASSERT_EQ(got.size(), 2u);
    std::set<std::string> tails;
    for (const auto& ev : got) {
      const auto raw = ct::raw_of(ev);
      EXPECT_NE(raw.find("qftest"), std::string::npos) << raw;
      // Both messages are 14 characters long, so the last 14 of the raw line leave out the header
      // with its time and host. A set is compared because the two listeners have no order between
      // them.
      tails.insert(raw.substr(raw.size() - 14));
    }
    EXPECT_EQ(tails, (std::set<std::string>{"hello over udp", "hello over tcp"}));
    co_await c->stop();
  }(this, c.get()));
}

TEST_F(RsyslogCollectorTest, Ipv6AndIpv4MappedSenders) {
  auto c = make(yaml("", "[::]:0"));
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto main = co_await t->registry_->subscribe("main");
    auto other = co_await t->registry_->subscribe("other");
    CO_ASSERT_TRUE(main && other);
    {
      auto v6 = Client::tcp("::1", c->tcp_port());
      CO_ASSERT_TRUE(v6.ok());
      v6.send("from six\n");
      // An IPv4 sender on the dual-stack listener matches its IPv4 include.
      auto v4 = Client::tcp("127.0.0.9", c->tcp_port(), "127.0.0.9");
      CO_ASSERT_TRUE(v4.ok());
      v4.send("from four\n");
    }
    auto six = co_await ct::collect(*main, 1);
    auto four = co_await ct::collect(*other, 1);
    CO_ASSERT_EQ(six.size(), 1u);
    CO_ASSERT_EQ(four.size(), 1u);
    EXPECT_EQ(six[0]->ip(), "::1");
    EXPECT_EQ(six[0]->log_source()->view(), "Rsyslog:::1");
    EXPECT_EQ(four[0]->ip(), "127.0.0.9");
    EXPECT_EQ(four[0]->index()->view(), "rsyslog") << "a source without index";
    EXPECT_FALSE(four[0]->sourcetype().has_value());
    co_await c->stop();
  }(this, c.get()));
}

// Runs once per protocol against a socket that already holds the port. The other listener is given
// a free port, so only one of the two can fail, and the empty task list shows that the good one is
// not left running after the failed start.
TEST_F(RsyslogCollectorTest, TakenPortFailsStartWithItsAddress) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const bool is_tcp = type == SOCK_STREAM;
    const int holder = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one; getsockname reads it back for the
    // config.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (is_tcp) {
      ASSERT_EQ(::listen(holder, 1), 0);
    }
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string addr = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
    auto c = is_tcp ? make(yaml("127.0.0.1:0", addr)) : make(yaml(addr, "127.0.0.1:0"));
    run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c, std::string addr, bool is_tcp) -> rt::Task<void> {
      auto r = co_await c->start(t->registry_, 10, t->joins_.sender());
      CO_ASSERT_FALSE(r.ok());
      const std::string prefix = fmt::format("{} bind failed on {}: ", is_tcp ? "TCP" : "UDP", addr);
      // rfind from position 0 is a starts-with test. What follows the prefix, the reason for the
      // failure, is left open.
      EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
      EXPECT_EQ(c->status().last_error, r.error().message());
      EXPECT_FALSE(c->is_running());
      EXPECT_TRUE(c->active_tasks().empty());
    }(this, c.get(), addr, is_tcp));
    ::close(holder);
  }
}

TEST_F(RsyslogCollectorTest, StopEndsConnectionsAndTheSameAddressBindsAtOnce) {
  // Fixed ports, because with port 0 a restart could get a different one and would prove nothing
  // about binding the same address again.
  const uint16_t tport = ct::free_port(SOCK_STREAM);
  const uint16_t uport = ct::free_port(SOCK_DGRAM);
  const auto cfg = yaml(fmt::format("127.0.0.1:{}", uport), fmt::format("127.0.0.1:{}", tport));
  auto c = make(cfg);
  LogCapture logs;
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c, uint16_t tport) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    auto client = Client::tcp("127.0.0.1", tport);
    client.send("before stop\n");
    auto got = co_await ct::collect(*rx, 1);
    CO_ASSERT_EQ(got.size(), 1u);
    CO_ASSERT_EQ(c->open_connections(), 1u);
    EXPECT_EQ(c->active_tasks(), (std::vector<std::string>{"rsyslog_udp", "rsyslog_tcp"}));
    co_await c->stop();
    EXPECT_TRUE(client.closed_by_peer()) << "stop ends the connections it accepted";
    EXPECT_TRUE(c->active_tasks().empty());
    EXPECT_FALSE(c->is_running());
    // Restart on the same addresses at once.
    auto again = co_await c->start(t->registry_, 1000, t->joins_.sender());
    CO_ASSERT_TRUE(again.ok());
    auto client2 = Client::tcp("127.0.0.1", tport);
    client2.send("after restart\n");
    got = co_await ct::collect(*rx, 1);
    CO_ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ct::raw_of(got[0]), "after restart");
    // Starting while running stops first: still one pair of listeners.
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    // counter is the number of listeners, here one UDP and one TCP; four would mean that the
    // earlier pair was still counted.
    EXPECT_EQ(c->status().counter, 2u);
    co_await c->stop();
  }(this, c.get(), tport));
  // A start stops first, said only where something ran: the first start
  // and the restart after a stop say no stop.
  std::vector<std::string> order;
  for (const auto& l : logs.lines()) {
    if (l.find("Stopped RsyslogCollector") != std::string::npos) order.push_back("stop");
    if (l.find("Started RsyslogCollector") != std::string::npos) order.push_back("start");
  }
  // Traced through the task: the first start, the explicit stop, the restart, then the start on a
  // running collector, which logs a stop and a start, and the final stop. That makes six entries.
  EXPECT_EQ(order, (std::vector<std::string>{"start", "stop", "start", "stop", "start", "stop"}));
}

TEST_F(RsyslogCollectorTest, FullChannelSlowsTcpSenderWithoutLoss) {
  auto c = make(yaml("", "127.0.0.1:0"));
  constexpr int kLines = 150000;
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 8, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    const uint16_t port = c->tcp_port();
    std::atomic<bool> written{false};
    // The send blocks until the collector reads on, so it gets a thread of its own; inside the
    // task it would block before the collect below could start, and neither would ever finish.
    std::thread writer([port, &written] {
      auto client = Client::tcp("127.0.0.1", port);
      std::string chunk;
      for (int i = 0; i < kLines; ++i) chunk += fmt::format("line {:06d} {}\n", i, std::string(150, 'p'));
      client.send(chunk);
      written = true;
    });
    // Nobody reads for a while: the channel and then the socket fill up.
    co_await rt::sleep_for(300ms);
    EXPECT_FALSE(written.load()) << "the sender is held back";
    auto got = co_await ct::collect(*rx, kLines, 40s);
    // Joined only after the collect: the writer cannot finish until somebody empties the channel,
    // so joining first would wait forever.
    writer.join();
    CO_ASSERT_EQ(got.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i)
      if (ct::raw_of(got[i]).substr(0, 11) != fmt::format("line {:06d}", i)) {
        ADD_FAILURE() << "out of order at " << i;
        // One missing line shifts all the later ones, so the first mismatch is the one that tells;
        // going on would report thousands more.
        break;
      }
    auto k = c->counters();
    EXPECT_EQ(k.lines, static_cast<uint64_t>(kLines));
    EXPECT_EQ(k.dropped_full, 0u);
    co_await c->stop();
  }(this, c.get()));
}

TEST_F(RsyslogCollectorTest, BurstFromNewSenderIsDeliveredAfterOneJoin) {
  // With the answerer silent, the test itself decides when the join ends and can look at the
  // channel before that.
  joins_.set_mode(FakeJoins::Mode::ignore);
  auto c = make(yaml("127.0.0.1:0", "127.0.0.1:0"));
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 10000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    // Both clients send from the same address, so UDP and TCP wait on one join, as the single
    // ticket at the end shows.
    auto udp = Client::udp("127.0.0.1", c->udp_port(), "127.0.0.5");
    auto tcp = Client::tcp("127.0.0.1", c->tcp_port(), "127.0.0.5");
    for (int i = 0; i < 100; ++i) udp.send(fmt::format("u{:03d}", i));
    for (int i = 0; i < 100; ++i) tcp.send(fmt::format("t{:03d}\n", i));
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([t] { return t->joins_.tickets() >= 1; }));
    // Nothing passes before the answer.
    EXPECT_EQ(co_await ct::drain_for(*rx, 200ms), 0u);
    co_await respond_yes("127.0.0.5");
    auto got = co_await ct::collect(*rx, 200);
    CO_ASSERT_EQ(got.size(), 200u);
    // One running number per protocol: the two may interleave, but each must arrive complete and
    // in the order sent.
    int u = 0, tc = 0;
    for (const auto& ev : got) {
      const auto raw = ct::raw_of(ev);
      if (raw[0] == 'u') EXPECT_EQ(raw, fmt::format("u{:03d}", u++));
      else EXPECT_EQ(raw, fmt::format("t{:03d}", tc++));
    }
    EXPECT_EQ(u, 100);
    EXPECT_EQ(tc, 100);
    co_await c->stop();
  }(this, c.get()));
  EXPECT_EQ(joins_.tickets_for("127.0.0.5"), 1);
}

// Without a registry there is no join to wait for: a new sender's burst
// flows at once over both protocols, no ticket is sent and nothing is held
// (the join answerer here would never answer one).
TEST_F(RsyslogCollectorTest, WithoutRegistryNewSendersFlowAtOnceWithoutATicket) {
  joins_.set_mode(FakeJoins::Mode::ignore);
  auto s = ct::services(runtime_);
  s.device_joins = [] { return false; };
  auto c = make(yaml("127.0.0.1:0", "127.0.0.1:0"), s);
  constexpr int kDatagrams = 300, kPerDatagram = 10, kTcp = 200;
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 100000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    auto udp = Client::udp("127.0.0.1", c->udp_port(), "127.0.0.7");
    auto tcp = Client::tcp("127.0.0.1", c->tcp_port(), "127.0.0.8");
    for (int d = 0; d < kDatagrams; ++d) {
      std::string datagram;
      // The numbers run on across datagrams: the last one, d = 299, carries u02990 to u02999. With
      // the 200 TCP lines that makes 3200 events, well under the capacity of 100000 given to
      // start, so the test does not depend on reading quickly.
      for (int i = 0; i < kPerDatagram; ++i) datagram += fmt::format("u{:05d}\n", d * kPerDatagram + i);
      udp.send(datagram);
    }
    std::string lines;
    for (int i = 0; i < kTcp; ++i) lines += fmt::format("t{:05d}\n", i);
    tcp.send(lines);
    auto got = co_await ct::collect(*rx, kDatagrams * kPerDatagram + kTcp);
    CO_ASSERT_EQ(got.size(), static_cast<size_t>(kDatagrams * kPerDatagram + kTcp));
    int u = 0, tc = 0;
    for (const auto& ev : got) {
      const auto raw = ct::raw_of(ev);
      if (raw[0] == 'u') EXPECT_EQ(raw, fmt::format("u{:05d}", u++));
      else EXPECT_EQ(raw, fmt::format("t{:05d}", tc++));
    }
    const auto k = c->counters();
    EXPECT_EQ(k.dropped_held + k.dropped_join, 0u);
    co_await c->stop();
  }(this, c.get()));
  EXPECT_EQ(joins_.tickets(), 0);
}

// While a new UDP sender joins, its lines wait, counted in bytes (as events
// weigh in a channel): within its share and the total all of them arrive in
// order after the answer; beyond either the rest is dropped and counted.
TEST_F(RsyslogCollectorTest, JoiningUdpSendersHoldTheirLinesWithinTheirBytes) {
  // What one test line weighs, taken from an event whose raw text is ten bytes long like the lines
  // sent below. The limits in the table are in lines, and multiplying by this turns them into
  // bytes, so the cases need no change when the weight of an event does. Another line format must
  // keep the same length.
  const size_t weight = [] {
    qf::types::LogEventParts parts;
    parts.raw = qf::types::SharedBytes(std::string("h0000-0000"));
    return qf::types::channel_bytes_of(qf::types::LogEvent(std::move(parts)));
  }();
  struct Case {
    const char* name;
    size_t per_sender, total;  // in lines of `weight`; 0: the default
    int senders, lines_each;
    int held_each;  // arriving after the join, per sender (-1: as the total allows)
    int held_total;
    size_t channel = 100000;  // the source channel's capacity
  };
  // In the second case each sender may hold 100 of its 300 lines, so 200 arrive and 400 are
  // dropped. In the third the two could hold 200 by their shares, but the total stops at 150. How
  // these are split is left open, so held_each is -1 and only the sum is checked, with 450
  // dropped.
  const Case cases[] = {
      {"defaults hold far more than a thousand lines", 0, 0, 1, 5000, 5000, 5000},
      {"a sender's share", 100, 0, 2, 300, 100, 200},
      {"the total across senders", 100, 150, 2, 300, -1, 150},
      // What was held waits for room after the answer: none of it is lost.
      {"a channel smaller than what was held", 0, 0, 1, 2000, 2000, 2000, 50},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new registry for each case, so that a channel made with another capacity, or events left
    // in it, cannot carry over.
    registry_ = ChannelRegistry::create();
    joins_.set_mode(FakeJoins::Mode::ignore);
    auto s = ct::services(runtime_);
    if (tc.per_sender) s.rsyslog.held_bytes_per_sender = tc.per_sender * weight;
    if (tc.total) s.rsyslog.held_bytes_total = tc.total * weight;
    auto c = make(yaml("127.0.0.1:0", ""), s);
    run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c, const Case* tc) -> rt::Task<void> {
      CO_ASSERT_TRUE((co_await c->start(t->registry_, tc->channel, t->joins_.sender())).ok());
      auto rx = co_await t->registry_->subscribe("main");
      // A joined sender whose line, sent after the burst, tells that the
      // socket has been read up to there.
      const int tickets_before = t->joins_.tickets();
      auto marker = Client::udp("127.0.0.1", c->udp_port(), "127.0.2.1");
      marker.send("m-first");
      // joins_ counts tickets over all the cases, so the waits compare with the count taken at the
      // start of this one.
      CO_ASSERT_TRUE(co_await rt::testing::yield_until([&] { return t->joins_.tickets() >= tickets_before + 1; }));
      co_await respond_yes("127.0.2.1");
      CO_ASSERT_EQ((co_await ct::collect(*rx, 1)).size(), 1u);
      std::vector<std::string> ips;
      for (int n = 0; n < tc->senders; ++n) ips.push_back(fmt::format("127.0.1.{}", n + 1));
      for (int n = 0; n < tc->senders; ++n) {
        auto udp = Client::udp("127.0.0.1", c->udp_port(), ips[n]);
        // Ten lines go into a datagram, so 5000 lines take 500 datagrams. That leaves the socket's
        // receive buffer fewer packets to hold; one lost there would not be counted as
        // dropped_held and would fail the sum at the end.
        for (int i = 0; i < tc->lines_each; i += 10) {
          std::string datagram;
          for (int j = i; j < std::min(i + 10, tc->lines_each); ++j) datagram += fmt::format("h{:04d}-{:04d}\n", n, j);
          udp.send(datagram);
        }
      }
      const int total_lines = tc->senders * tc->lines_each;
      marker.send("m-after");
      // Everything before it has been read, held or dropped.
      auto seen = co_await ct::collect(*rx, 1);
      CO_ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(ct::raw_of(seen[0]), "m-after") << "nothing of a joining sender passes before its answer";
      // The answers go out only once each sender has its ticket, so that none comes before the
      // join it belongs to.
      CO_ASSERT_TRUE(co_await rt::testing::yield_until(
          [&] { return t->joins_.tickets() >= tickets_before + 1 + tc->senders; }));
      for (const auto& ip : ips) co_await respond_yes(ip);
      // In the last case 2000 held lines pass through a channel of 50, so most of them can arrive
      // only while this is reading.
      auto got = co_await ct::collect(*rx, static_cast<size_t>(tc->held_total));
      EXPECT_EQ(co_await ct::drain_for(*rx, 100ms), 0u) << "what was dropped stays dropped";
      std::map<int, std::vector<int>> per_sender;
      for (const auto& ev : got) {
        const auto raw = ct::raw_of(ev);
        // In "h0001-0042" characters 1 to 4 are the sender, here 1, and 6 to 9 the line, here 42.
        per_sender[std::atoi(raw.substr(1, 4).c_str())].push_back(std::atoi(raw.substr(6, 4).c_str()));
      }
      size_t arrived = 0;
      for (int n = 0; n < tc->senders; ++n) {
        // For a sender of whom nothing arrived, operator[] makes an empty list, so it counts as
        // zero lines in the checks below.
        const auto& seq = per_sender[n];
        arrived += seq.size();
        // The first ones, in order.
        for (size_t i = 0; i < seq.size(); ++i) EXPECT_EQ(seq[i], static_cast<int>(i)) << "sender " << n;
        if (tc->held_each >= 0) {
          EXPECT_EQ(seq.size(), static_cast<size_t>(tc->held_each)) << "sender " << n;
        }
      }
      EXPECT_EQ(arrived, static_cast<size_t>(tc->held_total));
      // Each line sent must be accounted for: in the second case 400 dropped and 200 arrived make
      // the 600 sent.
      EXPECT_EQ(c->counters().dropped_held + arrived, static_cast<uint64_t>(total_lines));
      co_await c->stop();
    }(this, c.get(), &tc));
  }
}

// Held lines still waiting for room when the stop deadline passes were
// taken in: they count as lost at the stop, with the lines held behind them,
// never as UDP drops of a full channel; those handed on before count too.
TEST_F(RsyslogCollectorTest, HeldLinesCutOffAtTheStopDeadlineAreLostAtTheStop) {
  joins_.set_mode(FakeJoins::Mode::ignore);
  LogCapture logs;
  auto s = ct::services(runtime_);
  // Nobody reads the channel after the marker's first line, so the held lines can never all be
  // handed on and the stop is bound to run into this deadline.
  s.rsyslog.stop_deadline = 200ms;
  auto c = make(yaml("127.0.0.1:0", ""), s);
  constexpr int kHeld = 1000, kBehind = 100;
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    // A channel far smaller than what is held, and nobody reading it.
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 50, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    auto marker = Client::udp("127.0.0.1", c->udp_port(), "127.0.2.1");
    marker.send("m-first");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([&] { return t->joins_.tickets() >= 1; }));
    co_await respond_yes("127.0.2.1");
    CO_ASSERT_EQ((co_await ct::collect(*rx, 1)).size(), 1u);

    auto udp = Client::udp("127.0.0.1", c->udp_port(), "127.0.1.1");
    for (int i = 0; i < kHeld; i += 10) {
      std::string datagram;
      for (int j = i; j < i + 10; ++j) datagram += fmt::format("h{:04d}\n", j);
      udp.send(datagram);
    }
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([&] { return t->joins_.tickets() >= 2; }));
    co_await respond_yes("127.0.1.1");
    // The held lines fill the channel and wait; what comes now is held
    // behind them.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // 50 is the capacity given to start. Only once the channel is that full do the remaining held
    // lines have to wait for room, which is the state the stop must meet. The time limit keeps a
    // failure from looping forever.
    while (co_await t->registry_->queued() < 50) {
      CO_ASSERT_TRUE(std::chrono::steady_clock::now() < until);
      co_await rt::sleep_for(1ms);
    }
    // The sender has its answer by now, yet handing these on directly would put them ahead of
    // older lines that are still held.
    for (int i = 0; i < kBehind; ++i) udp.send(fmt::format("b{:04d}", i));
    // The listener cannot wait: its own line finds the channel full. Read
    // after the others, it tells the socket has been read up to there.
    marker.send("m-after");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([&] { return c->counters().dropped_full >= 1; }));
    co_await c->stop();
  }(this, c.get()));
  // Read only after the stop, because lost_at_stop is not settled before the deadline has passed.
  const auto k = c->counters();
  EXPECT_EQ(k.dropped_full, 1u) << "only the listener's own line";
  // At least the b lines are lost, since they stand behind held lines that did not get through.
  // How many of the held ones were handed on first is left open.
  EXPECT_GE(k.lost_at_stop, static_cast<uint64_t>(kBehind));
  // The marker's 2 lines, the 1000 held and the 100 behind them make 1102, and each has to end up
  // in one of these three counters, without a gap or a double count.
  EXPECT_EQ(k.lines + k.lost_at_stop + k.dropped_full, static_cast<uint64_t>(2 + kHeld + kBehind));
  EXPECT_TRUE(logs.contains(fmt::format("Stop deadline passed: 1 tasks cut off, {} received lines not handed on",
                                        k.lost_at_stop)))
      << ::testing::PrintToString(logs.lines());
}

TEST_F(RsyslogCollectorTest, RefusedSenderIsDroppedAndCountedWithOneTicket) {
  joins_.set_mode(FakeJoins::Mode::refuse, "not allowed");
  LogCapture logs;
  auto c = make(yaml("127.0.0.1:0", ""));
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    auto udp = Client::udp("127.0.0.1", c->udp_port(), "127.0.0.6");
    for (int i = 0; i < 50; ++i) udp.send("refused line");
    // How the lines split between the two counters is left open, as some may come before the
    // refusal and some after; the sum has to reach the 50 sent.
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] {
      auto k = c->counters();
      return k.dropped_join + k.dropped_held >= 50;
    }));
    EXPECT_EQ(co_await ct::drain_for(*rx, 100ms), 0u);
    co_await c->stop();
  }(this, c.get()));
  // Fifty lines from one address lead to one ticket: neither the wait nor the refusal makes the
  // collector ask again during the test.
  EXPECT_EQ(joins_.tickets_for("127.0.0.6"), 1);
  EXPECT_TRUE(logs.contains("Device 127.0.0.6 join failed via ticket response: Some(\"not allowed\")"));
}

TEST_F(RsyslogCollectorTest, ManyConnectionsKeepTheirOwnOrder) {
  auto c = make(yaml("", "127.0.0.1:0"));
  constexpr int kConns = 64, kLines = 200;
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 100000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    const uint16_t port = c->tcp_port();
    std::vector<std::thread> writers;
    for (int k = 0; k < kConns; ++k)
      writers.emplace_back([port, k] {
        auto client = Client::tcp("127.0.0.1", port);
        std::string all;
        for (int i = 0; i < kLines; ++i) all += fmt::format("c{} {}\n", k, i);
        client.send(all);
      });
    // 64 connections of 200 lines give 12800 events, under the capacity of 100000 given to start,
    // so the writers can finish before anything is read. With a channel much smaller than that,
    // this join could hang, as in the test of the full channel.
    for (auto& w : writers) w.join();
    auto got = co_await ct::collect(*rx, kConns * kLines, 20s);
    CO_ASSERT_EQ(got.size(), static_cast<std::size_t>(kConns * kLines));
    // The expected number of a connection starts at 0, the map's default, and goes up with each of
    // its lines, so a gap, a repeat or a swap shows at that line.
    std::map<int, int> next;
    for (const auto& ev : got) {
      int k = 0, i = 0;
      // sscanf returns 2 when both numbers were read. A line mixed with that of another connection
      // would fail here or carry a number that fails the next check.
      CO_ASSERT_EQ(std::sscanf(ct::raw_of(ev).c_str(), "c%d %d", &k, &i), 2);
      EXPECT_EQ(i, next[k]++) << "connection " << k;
    }
    co_await c->stop();
  }(this, c.get()));
  // All 64 connections come from one address, and a join belongs to the address, not to the
  // connection.
  EXPECT_EQ(joins_.tickets_for("127.0.0.1"), 1);
}

TEST_F(RsyslogCollectorTest, ConnectionsBeyondTheLimitAreRefused) {
  auto s = ct::services(runtime_);
  s.rsyslog.max_connections = 2;
  LogCapture logs;
  auto c = make(yaml("", "127.0.0.1:0"), s);
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    // Hosts that send real lines keep their place.
    auto a = Client::tcp("127.0.0.1", c->tcp_port());
    auto b = Client::tcp("127.0.0.1", c->tcp_port());
    a.send("a\n");
    b.send("b\n");
    CO_ASSERT_EQ((co_await ct::collect(*rx, 2)).size(), 2u);
    // Both connections must be counted before the third one comes, or that one could still find a
    // free place.
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->open_connections() == 2; }));
    auto third = Client::tcp("127.0.0.1", c->tcp_port());
    // The kernel completes the connect before the collector decides, so a refusal shows as a close
    // by the peer and not as a failed ok().
    EXPECT_TRUE(third.closed_by_peer());
    EXPECT_EQ(c->counters().refused_connections, 1u);
    EXPECT_EQ(c->status().counts.at("refused_connections"), 1u);
    // A slot that frees up can be used again.
    a.close();
    // The collector has to notice the close before the place is free. Connecting while the count
    // is still 2 would run into the limit again.
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->open_connections() == 1; }));
    auto fourth = Client::tcp("127.0.0.1", c->tcp_port());
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->open_connections() == 2; }));
    co_await c->stop();
  }(this, c.get()));
  EXPECT_TRUE(logs.contains("refused: 2 connections are open, the limit"));
}

TEST_F(RsyslogCollectorTest, FullChannelDropsUdpLinesAndCountsThem) {
  LogCapture logs;
  auto c = make(yaml("127.0.0.1:0", ""));
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 4, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    auto udp = Client::udp("127.0.0.1", c->udp_port());
    // Sent alone and read back, so that the sender has joined and the channel is empty before the
    // burst. Lines of a sender still joining are held, and would not count as drops of a full
    // channel.
    udp.send("warm up");  // the join
    auto first = co_await ct::collect(*rx, 1);
    CO_ASSERT_EQ(first.size(), 1u);
    for (int i = 0; i < 200; ++i) udp.send(fmt::format("d{}", i));
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] {
      auto k = c->counters();
      // 201 is the warm-up line plus the 200 of the burst; each is either handed on or dropped, so
      // the sum tells when all have been read.
      return k.lines + k.dropped_full >= 201;
    }));
    // The channel takes 4 and nobody reads during the burst, so some lines must be dropped. The
    // exact number is left open.
    EXPECT_GT(c->counters().dropped_full, 0u);
    co_await c->stop();
  }(this, c.get()));
  EXPECT_TRUE(logs.contains("UDP lines since the last report: the source channel was full"));
}

TEST_F(RsyslogCollectorTest, OverlongTcpLineIsCutWithOneWarning) {
  auto s = ct::services(runtime_);
  s.rsyslog.max_line_bytes = 1000;
  LogCapture logs;
  auto c = make(yaml("", "127.0.0.1:0"), s);
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    auto client = Client::tcp("127.0.0.1", c->tcp_port());
    // The rest of a long line is thrown away up to its newline, so 5000 x's give a single event of
    // 1000 and "ok" comes out whole. The y's make a second overlong line.
    client.send(std::string(5000, 'x') + "\nok\n" + std::string(3000, 'y') + "\n");
    auto got = co_await ct::collect(*rx, 3);
    CO_ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(ct::raw_of(got[0]), std::string(1000, 'x'));
    EXPECT_EQ(ct::raw_of(got[1]), "ok");
    EXPECT_EQ(ct::raw_of(got[2]), std::string(1000, 'y'));
    EXPECT_EQ(c->counters().overlong, 2u);
    co_await c->stop();
  }(this, c.get()));
  int warnings = 0;
  for (const auto& l : logs.lines())
    if (l.find("longer than 1000 bytes") != std::string::npos) ++warnings;
  // Two lines were cut but only one warning is logged, so the counter, not the log, tells how many
  // there were.
  EXPECT_EQ(warnings, 1);
}

TEST_F(RsyslogCollectorTest, IdleConnectionIsClosedOnTheClock) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto s = ct::services(runtime_);
  // The collector's idle time moves only when the test advances this clock, so the five seconds
  // cost no real waiting.
  s.clock = clock;
  s.rsyslog.idle_timeout = 5s;
  auto c = make(yaml("", "127.0.0.1:0"), s);
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c, std::shared_ptr<rt::ManualClock> clock) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    auto client = Client::tcp("127.0.0.1", c->tcp_port());
    // One line through: the connection is being read.
    client.send("hello\n");
    CO_ASSERT_EQ((co_await ct::collect(*rx, 1)).size(), 1u);
    // The first step leaves the connection idle for 3 s, within the limit of 5 s; the second
    // brings it to 6 s. The 100 ms check in between waits in real time and does not move the
    // manual clock.
    co_await clock->advance(3s);
    EXPECT_FALSE(client.closed_by_peer(100ms));
    co_await clock->advance(3s);
    EXPECT_TRUE(client.closed_by_peer());
    co_await c->stop();
  }(this, c.get(), clock));
}

TEST_F(RsyslogCollectorTest, DeviceIdIsReadAgainUntilThereIsOne) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto s = ct::services(runtime_);
  s.clock = clock;
  s.rsyslog.partial_line_age = 0s;  // the sleepers on the clock: the identity's and the TCP report's
  // The first two reads give an empty id and the third gives "late-id", so the collector has to
  // ask again twice. The callback holds its own shared pointer, so the count lives as long as any
  // copy of the callback; it is atomic because the test reads it while the collector may be
  // calling.
  s.device_identity = [calls](const qf::types::RuntimeContext&) {
    return qf::collectors::DeviceIdentity{++*calls >= 3 ? "late-id" : "", std::nullopt, std::nullopt};
  };
  auto c = make(yaml("", "127.0.0.1:0"), s);
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c, std::shared_ptr<rt::ManualClock> clock,
                   std::shared_ptr<std::atomic<int>> calls) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    auto client = Client::tcp("127.0.0.1", c->tcp_port());
    client.send("one\n");
    auto got = co_await ct::collect(*rx, 1);
    CO_ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->device_id(), "");
    for (int i = 0; i < 2; ++i) {
      // Advancing before the identity's task has gone to sleep would be lost on it, as it would
      // then sleep from the later time. So each step first waits for both sleepers; each second
      // then brings one more read, the second and then the third.
      co_await clock->wait_for_sleepers(2);
      co_await clock->advance(1s);
    }
    std::atomic<int>* n = calls.get();
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([n] { return n->load() >= 3; }));
    EXPECT_EQ(calls->load(), 3) << "no further reads once the id is known";
    // Wait until the new identity is published, then send again.
    co_await rt::sleep_for(50ms);
    client.send("two\n");
    got = co_await ct::collect(*rx, 1);
    CO_ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->device_id(), "late-id");
    co_await c->stop();
  }(this, c.get(), clock, calls));
}

TEST_F(RsyslogCollectorTest, DefaultSourceIsReadAtEachStart) {
  auto c = make(yaml("", "127.0.0.1:0"));
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto main = co_await t->registry_->subscribe("main");
    auto other = co_await t->registry_->subscribe("other");
    // The client is a temporary and closes at the end of this statement. The line already has its
    // newline, so it still becomes an event.
    Client::tcp("127.0.0.1", c->tcp_port()).send("to main\n");
    CO_ASSERT_EQ((co_await ct::collect(*main, 1)).size(), 1u);
    (void)co_await c->update_context(ct::context_from_yaml(yaml("", "127.0.0.1:0", "", "other")));
    // A start on a running collector stops it first, so this is a restart. The port has to be
    // asked for again afterwards, because the config says port 0.
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    Client::tcp("127.0.0.1", c->tcp_port()).send("to other\n");
    auto got = co_await ct::collect(*other, 1);
    CO_ASSERT_EQ(got.size(), 1u);
    // The same source gives the index "rsyslog" in Ipv6AndIpv4MappedSenders, where the sender was
    // matched by its includes and not by the default.
    EXPECT_EQ(got[0]->index()->view(), "other") << "the default source's identifier is its index";
    co_await c->stop();
  }(this, c.get()));
}

// A running collector takes new sources in place: a connection that stays
// open sends its next lines where the new sources say.
TEST_F(RsyslogCollectorTest, NewSourcesReachAnOpenConnectionWithoutAReconnect) {
  auto c = make(yaml("", "127.0.0.1:0"));
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto main = co_await t->registry_->subscribe("main");
    auto client = Client::tcp("127.0.0.1", c->tcp_port());
    client.send("to main\n");
    CO_ASSERT_EQ((co_await ct::collect(*main, 1)).size(), 1u);
    const uint16_t port = c->tcp_port();
    // `late` has no includes and becomes the default source, so the next lines of this sender
    // change from the channel `main` to `late`.
    auto updated = co_await c->update_context(
        ct::context_from_yaml(yaml("", "127.0.0.1:0", "  late: {type: rsyslog}\n", "late")));
    CO_ASSERT_TRUE(updated.ok());
    EXPECT_EQ(*updated, rt::UpdateOutcome::applied);
    // The config asks for port 0 again, so a listener bound anew would be expected to show another
    // port.
    EXPECT_EQ(c->tcp_port(), port) << "same listener";
    auto late = co_await t->registry_->subscribe("late");
    CO_ASSERT_TRUE(late.has_value());
    client.send("to late\n");
    auto got = co_await ct::collect(*late, 1);
    CO_ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ct::raw_of(got[0]), "to late");
    EXPECT_FALSE(client.closed_by_peer(100ms));
    co_await c->stop();
  }(this, c.get()));
}

// Another listen address: the new one is bound before the old one closes;
// connections made to the old one go on. A bind that fails keeps the old.
TEST_F(RsyslogCollectorTest, AMovedListenAddressRebindsWithoutDroppingConnections) {
  const uint16_t first = ct::free_port(SOCK_STREAM);
  const auto addr = [](uint16_t p) { return fmt::format("127.0.0.1:{}", p); };
  auto c = make(yaml("", addr(first)));
  // Unlike the other tasks this one captures. That holds because the lambda object lives to the
  // end of the statement, and run() has finished the task by then.
  run(runtime_, [&addr, first](RsyslogCollectorTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    auto main = co_await t->registry_->subscribe("main");
    auto kept = Client::tcp("127.0.0.1", first);
    kept.send("before\n");
    CO_ASSERT_EQ((co_await ct::collect(*main, 1)).size(), 1u);

    const uint16_t second = ct::free_port(SOCK_STREAM);
    auto moved = co_await c->update_context(ct::context_from_yaml(yaml("", addr(second))));
    CO_ASSERT_TRUE(moved.ok());
    EXPECT_EQ(c->tcp_port(), second);
    // A refused connect makes Client close its socket at once, so ok() is false.
    EXPECT_FALSE(Client::tcp("127.0.0.1", first).ok()) << "the old address no longer listens";
    auto fresh = Client::tcp("127.0.0.1", second);
    CO_ASSERT_TRUE(fresh.ok());
    fresh.send("new port\n");
    kept.send("old connection\n");
    auto got = co_await ct::collect(*main, 2);
    CO_ASSERT_EQ(got.size(), 2u);
    // The two lines come over different connections, which have no order between them, so they are
    // compared as a set.
    std::set<std::string> raws{ct::raw_of(got[0]), ct::raw_of(got[1])};
    EXPECT_EQ(raws, (std::set<std::string>{"new port", "old connection"}));

    // An address that cannot be bound: the error says so, the listener stays.
    auto refused = co_await c->update_context(ct::context_from_yaml(yaml("", "256.1.1.1:1")));
    // 256 is out of range for an IPv4 octet, so this address cannot be bound on any machine.
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(c->tcp_port(), second);
    auto still = Client::tcp("127.0.0.1", second);
    CO_ASSERT_TRUE(still.ok());
    still.send("still\n");
    CO_ASSERT_EQ((co_await ct::collect(*main, 1)).size(), 1u);
    EXPECT_TRUE(c->is_running());
    // A later start (a resume) binds the address that went on listening.
    co_await c->stop();
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    EXPECT_EQ(c->tcp_port(), second);
    co_await c->stop();
  }(this, c.get()));
}

TEST_F(RsyslogCollectorTest, StatusAndTasksFollowTheListeners) {
  auto c = make(yaml("127.0.0.1:0", ""));
  EXPECT_TRUE(c->active_tasks().empty());
  EXPECT_FALSE(c->is_running());
  run(runtime_, [](RsyslogCollectorTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 1000, t->joins_.sender())).ok());
    // Only the UDP listener is configured, so there is one task and, below, a counter of 1.
    EXPECT_EQ(c->active_tasks(), (std::vector<std::string>{"rsyslog_udp"}));
    const auto a = c->status();
    co_await rt::sleep_for(2ms);
    const auto b = c->status();
    EXPECT_TRUE(a.running);
    EXPECT_EQ(a.counter, 1u);
    // updated_at moves with each status call, and the pause of 2 ms makes the second one strictly
    // later; started_at stays that of the start.
    EXPECT_LT(*a.updated_at, *b.updated_at);
    EXPECT_EQ(a.started_at, b.started_at);
    // Every count is there from the start, under its stable name.
    std::vector<std::string> names;
    for (const auto& [name, n] : a.counts) {
      names.push_back(name);
      EXPECT_EQ(n, 0u) << name;
    }
    // The names are compared in the order in which counts yields them, which is alphabetical, so
    // the name of a new counter belongs at its sorted place in this list.
    EXPECT_EQ(names, (std::vector<std::string>{"closed_partial", "dropped_full", "dropped_held", "dropped_join",
                                               "dropped_kernel", "dropped_no_channel", "evicted_connections",
                                               "lines", "lost_at_stop", "overlong", "refused_connections"}));
  }(this, c.get()));
  // The task ended without a stop, so the collector is still running here. The capture begins only
  // now, which means the line it finds comes from the destructor.
  LogCapture logs;
  c.reset();
  EXPECT_TRUE(logs.contains("Stopped RsyslogCollector")) << "destroying a running collector stops it";
}

}  // namespace
