// The syslog collector under the inputs' admission: while the events it
// handed on are held past the bound, TCP connections read nothing more
// (the lines wait in the socket) and are not closed for it; once the events
// are let go, the rest comes. UDP is never held back.

#include "collectors/rsyslog/collector.hpp"

#include "collector_fixture.hpp"
#include "runtime/admission.hpp"
#include "runtime/runtime_support.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace rs = qf::collectors::rsyslog;
namespace rt = qf::runtime;
namespace ct = qf::collectors::testing;
using ct::Client;
using rt::testing::run;
using namespace std::chrono_literals;

namespace {

const std::string kAdmissionConfig =
    "sources:\n"
    "  main:\n"
    "    type: rsyslog\n"
    "rsyslog_server:\n"
    "  tcp_addr: \"127.0.0.1:0\"\n"
    "  udp_addr: \"127.0.0.1:0\"\n"
    "  default_source: main\n";

class RsyslogAdmissionTest : public ct::CollectorFixture {
 public:
  RsyslogAdmissionTest() : CollectorFixture(kAdmissionConfig, 4) {}
};

std::string admission_lines(const std::string& prefix, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

TEST_F(RsyslogAdmissionTest, TcpWaitsWhileHeldEventsFillTheBoundAndGoesOnOnceTheyAreLetGo) {
  auto gauge = std::make_shared<rt::AdmissionGauge>(rt::AdmissionGauge::Bound{100, std::size_t{1} << 30});
  auto s = ct::services(runtime_);
  s.admission = gauge;
  // An unfinished line ages while it is the sender's fault, not while the
  // agent makes the connection wait.
  s.rsyslog.partial_line_age = 300ms;
  auto c = make(s);
  run(runtime_, [](RsyslogAdmissionTest* t, rs::RsyslogCollector* c,
                   std::shared_ptr<rt::AdmissionGauge> gauge) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 100000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    CO_ASSERT_TRUE(rx.has_value());
    auto tcp = Client::tcp("127.0.0.1", c->tcp_port());
    // The read that reaches the bound ends in an unfinished line.
    tcp.send(admission_lines("first-", 100) + "unfinished");
    // Held as a sink holds what it has not delivered.
    auto held = co_await ct::collect(*rx, 100);
    CO_ASSERT_EQ(held.size(), 100u);
    EXPECT_EQ(gauge->events(), 100u);
    EXPECT_TRUE(gauge->over());

    // The sender goes on; nothing of it is read.
    tcp.send(" now\n" + admission_lines("second-", 50));
    auto* g = gauge.get();
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([g] { return g->waiting() >= 1; }));
    EXPECT_EQ(co_await ct::drain_for(*rx, 800ms), 0u) << "read while the bound was reached";
    EXPECT_FALSE(tcp.closed_by_peer(10ms)) << "closed for its unfinished line while the agent held it back";

    // UDP is not held back, and its events count for nothing.
    auto udp = Client::udp("127.0.0.1", c->udp_port());
    udp.send("datagram\n");
    auto from_udp = co_await ct::collect(*rx, 1);
    CO_ASSERT_EQ(from_udp.size(), 1u);
    EXPECT_EQ(ct::raw_of(from_udp[0]), "datagram");
    EXPECT_EQ(gauge->events(), 100u);

    // Let go: every waiting line comes, in order.
    held.clear();
    auto rest = co_await ct::collect(*rx, 51);
    CO_ASSERT_EQ(rest.size(), 51u);
    EXPECT_EQ(ct::raw_of(rest[0]), "unfinished now");
    for (int i = 0; i < 50; ++i)
      EXPECT_EQ(ct::raw_of(rest[static_cast<std::size_t>(i) + 1]), "second-" + std::to_string(i));
    EXPECT_EQ(gauge->events(), 51u);
    rest.clear();
    EXPECT_EQ(gauge->events(), 0u);
    EXPECT_GE(gauge->waits(), 1u);
    co_await c->stop();
  }(this, c.get(), gauge));
}

// A stop while a connection waits for room ends it at once.
TEST_F(RsyslogAdmissionTest, AStopEndsAConnectionWaitingForRoom) {
  auto gauge = std::make_shared<rt::AdmissionGauge>(rt::AdmissionGauge::Bound{1, std::size_t{1} << 30});
  auto s = ct::services(runtime_);
  s.admission = gauge;
  auto c = make(s);
  run(runtime_, [](RsyslogAdmissionTest* t, rs::RsyslogCollector* c,
                   std::shared_ptr<rt::AdmissionGauge> gauge) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 100000, t->joins_.sender())).ok());
    auto rx = co_await t->registry_->subscribe("main");
    CO_ASSERT_TRUE(rx.has_value());
    auto tcp = Client::tcp("127.0.0.1", c->tcp_port());
    tcp.send("one\n");
    auto held = co_await ct::collect(*rx, 1);
    CO_ASSERT_EQ(held.size(), 1u);
    tcp.send("two\n");
    auto* g = gauge.get();
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([g] { return g->waiting() >= 1; }));
    const auto t0 = rt::Clock::now();
    co_await c->stop();
    EXPECT_LT(rt::Clock::now() - t0, 5s);
    EXPECT_EQ(gauge->waiting(), 0u);
    EXPECT_TRUE(tcp.closed_by_peer());
  }(this, c.get(), gauge));
}

}  // namespace
