// UDP losses reach the log and the counters: the socket's own drops, a full
// channel, lines of a sender whose join failed; on a timer and at stop.

#include "collectors/rsyslog/collector.hpp"

#include "collector_fixture.hpp"
#include "runtime/runtime_support.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

// Port 0 lets the system pick a free port, so the tests ask udp_port() for the real one after
// start.
const std::string kConfig =
    "sources:\n"
    "  main:\n"
    "    type: rsyslog\n"
    "rsyslog_server:\n"
    "  udp_addr: \"127.0.0.1:0\"\n"
    "  default_source: main\n";

class UdpDropsTest : public ct::CollectorFixture {
 public:
  UdpDropsTest() : CollectorFixture(kConfig, 1) {}
};

// Floods the socket while nobody reads the channel, then waits for the periodic report to name
// both kinds of loss.
TEST_F(UdpDropsTest, FloodLogsKernelAndChannelDropsWithinAnInterval) {
  auto s = ct::services(runtime_);
  // Short enough for several reports to fall within the wait below, and set before make because
  // the collector is built from these services.
  s.rsyslog.report_interval = 300ms;
  LogCapture logs;
  auto c = make(s);
  // The coroutine takes pointers as parameters and captures nothing: parameters are copied into
  // its frame, while captures would stay in the lambda object.
  run(runtime_, [](UdpDropsTest* t, rs::RsyslogCollector* c, LogCapture* logs) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 4, t->joins_.sender())).ok());
    // Read once for the warm-up line and then left alone, so the flood has a channel to fill.
    auto rx = co_await t->registry_->subscribe("main");
    {
      auto warm = Client::udp("127.0.0.1", c->udp_port());
      warm.send("warm up");
      CO_ASSERT_EQ((co_await ct::collect(*rx, 1)).size(), 1u);
    }
    // Senders on threads of their own, faster than one listener thread.
    const uint16_t port = c->udp_port();
    // Four threads of 30000 datagrams with 1000 bytes each offer about 120 MB.
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
      senders.emplace_back([port] {
        auto u = Client::udp("127.0.0.1", port);
        const std::string line(1000, 'f');
        // MSG_DONTWAIT keeps a sender from blocking; the result is dropped because a failed send
        // does not matter here.
        for (int n = 0; n < 30000; ++n) (void)::send(u.fd(), line.data(), line.size(), MSG_DONTWAIT);
      });
    for (auto& th : senders) th.join();
    // The socket's count comes with the first datagram queued after the
    // drops; after it nothing more arrives, so the timer alone must report.
    co_await rt::sleep_for(200ms);
    Client::udp("127.0.0.1", port).send("after");
    auto reported = [logs] {
      return logs->contains("the socket's receive buffer was full") &&
             logs->contains("UDP lines since the last report: the source channel was full");
    };
    // Waits at most 60 times 50 ms, 3 s or ten report intervals, and leaves early once both
    // messages are logged.
    for (int i = 0; i < 60 && !reported(); ++i) co_await rt::sleep_for(50ms);
    EXPECT_TRUE(reported()) << "kernel " << c->counters().dropped_kernel << ", full " << c->counters().dropped_full;
    const auto k = c->counters();
    EXPECT_GT(k.dropped_kernel, 0u);
    EXPECT_GT(k.dropped_full, 0u);
    const auto counts = c->status().counts;
    // The status is read after the snapshot k and the counters may have grown in between, hence at
    // least and not equal.
    EXPECT_GE(counts.at("dropped_kernel"), k.dropped_kernel);
    EXPECT_GE(counts.at("dropped_full"), k.dropped_full);
    co_await c->stop();
    // Kept after the stop.
    EXPECT_EQ(c->counters().dropped_kernel, k.dropped_kernel);
    EXPECT_EQ(c->status().counts.at("dropped_kernel"), k.dropped_kernel);
    EXPECT_EQ(c->status().counts.at("lines"), c->counters().lines);
  }(this, c.get(), &logs));
}

// With refused joins and no timer report, the loss message can only come from stop.
TEST_F(UdpDropsTest, DropsSinceTheLastReportAreLoggedAtStop) {
  joins_.set_mode(FakeJoins::Mode::refuse, "no");
  auto s = ct::services(runtime_);
  // An hour outlasts the test, so the timer cannot write the report first.
  s.rsyslog.report_interval = 1h;
  LogCapture logs;
  auto c = make(s);
  run(runtime_, [](UdpDropsTest* t, rs::RsyslogCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 4, t->joins_.sender())).ok());
    auto u = Client::udp("127.0.0.1", c->udp_port());
    for (int i = 0; i < 20; ++i) u.send("refused");
    // Stopping before all 20 datagrams were handled could leave some uncounted. The sum of both
    // counters is awaited, so it does not matter which of them a line lands in.
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] {
      auto k = c->counters();
      return k.dropped_join + k.dropped_held >= 20;
    }));
    co_await c->stop();
  }(this, c.get()));
  EXPECT_TRUE(logs.contains("UDP lines since the last report: their sender's device join was refused"));
}

}  // namespace
