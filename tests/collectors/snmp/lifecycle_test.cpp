// The collector's start, stop and losses: a full source channel holds the
// listener back instead of dropping, a stop hands on what was taken and frees
// the port, a taken port is retried, and a flood of junk is counted in
// summary lines only.

#include "snmp_collector_support.hpp"

#include "support/co_assert.hpp"

#include <fmt/format.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

namespace sn = qf::collectors::snmp;
namespace rt = qf::runtime;
namespace ct = qf::collectors::testing;
using rt::testing::LogCapture;
using rt::testing::run;
using namespace std::chrono_literals;

namespace {

std::string config(const std::string& trap_addr, const std::string& extra = "") {
  return "sources:\n"
         "  main: {type: snmp, version: v2c, poll_enabled: false, includes: [{target: 127.0.0.1}]}\n"
         "snmp_server:\n"
         "  trap_addr: \"" + trap_addr + "\"\n"
         "  default_source: main\n" + extra;
}

// Sends `n` datagrams from one socket as fast as sendmmsg goes.
void blast(uint16_t port, const std::vector<std::string>& datagrams) {
  auto u = ct::Client::udp("127.0.0.1", port);
  constexpr std::size_t kBatch = 64;
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  for (std::size_t at = 0; at < datagrams.size();) {
    const std::size_t n = std::min(kBatch, datagrams.size() - at);
    for (std::size_t i = 0; i < n; ++i) {
      iov[i] = {const_cast<char*>(datagrams[at + i].data()), datagrams[at + i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(u.fd(), msgs.data(), static_cast<unsigned>(n), 0);
    if (sent <= 0) continue;
    at += static_cast<std::size_t>(sent);
  }
}

std::vector<std::string> traps(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(sn::testing::v2c_trap("public", "t" + std::to_string(i)));
  return out;
}

class LifecycleTest : public sn::testing::SnmpFixture {};

TEST_F(LifecycleTest, StartRefusesWhatItCannotRun) {
  LogCapture logs;
  run(runtime_, [](LifecycleTest* t, LogCapture* logs) -> rt::Task<void> {
    auto none = t->make("sources: {a: {type: snmp, includes: [{target: 10.0.0.1}]}}\n", t->services());
    auto r = co_await none->start(t->registry_, 10, t->tickets_);
    CO_ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "SNMP server config required");
    EXPECT_FALSE(none->is_running());

    auto bad = t->make(
        "sources:\n"
        "  main: {type: snmp, poll_enabled: false, includes: [{target: 127.0.0.1}]}\n"
        "  weak: {type: snmp, includes: [{target: 10.0.0.2}], credentials: {v3: {username: u, auth: {protocol: sha, "
        "key: short}}}}\n"
        "snmp_server: {trap_addr: '127.0.0.1:0'}\n",
        t->services());
    r = co_await bad->start(t->registry_, 10, t->tickets_);
    CO_ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "SNMP source 'weak': SNMPv3 authentication key must be at least 8 characters");
    EXPECT_FALSE(bad->is_running());
    EXPECT_TRUE(bad->active_tasks().empty());

    auto idle = t->make("sources: {}\nsnmp_server: {}\n", t->services());
    CO_ASSERT_TRUE((co_await idle->start(t->registry_, 10, t->tickets_)).ok());
    EXPECT_FALSE(idle->is_running());
    EXPECT_TRUE(logs->contains("No SNMP sources configured, collector will remain idle"));

    // Sources that neither poll nor take traps: a dispatcher only.
    auto quiet = t->make("sources: {q: {type: snmp, poll_enabled: false, trap_enabled: false}}\nsnmp_server: {}\n",
                         t->services());
    CO_ASSERT_TRUE((co_await quiet->start(t->registry_, 10, t->tickets_)).ok());
    EXPECT_TRUE(quiet->is_running());
    EXPECT_TRUE(quiet->active_tasks().empty());
    EXPECT_EQ(quiet->status().counter, 1u);
    co_await quiet->stop();
  }(this, &logs));
}

TEST_F(LifecycleTest, FullSourceChannelLosesNothing) {
  auto c = make(config("127.0.0.1:0", "  trap_channel_capacity: 4\n"), services());
  run(runtime_, [](LifecycleTest* t, sn::SnmpCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 2, t->tickets_)).ok());
    auto rx = co_await t->registry_->subscribe("main");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->trap_port() != 0; }));
    blast(c->trap_port(), traps(500));
    // Nobody reads for a while: the channels fill and the listener waits.
    co_await rt::sleep_for(300ms);
    auto got = co_await ct::collect(*rx, 500, 10s);
    // The stop reads the socket's last drop count.
    co_await c->stop();
    const auto k = c->status().counts;
    // Only the kernel may drop (when its buffer is small); nothing taken is lost.
    EXPECT_EQ(got.size() + k.at("dropped_kernel"), 500u);
    EXPECT_EQ(k.at("events"), got.size());
    EXPECT_EQ(k.at("traps"), got.size());
    EXPECT_EQ(k.at("dropped_closed"), 0u);
    EXPECT_GT(got.size(), 100u);
  }(this, c.get()));
}

TEST_F(LifecycleTest, StopInFlightHandsOnWhatWasTakenAndFreesThePort) {
  const uint16_t port = ct::free_port(SOCK_DGRAM);
  auto c = make(config("127.0.0.1:" + std::to_string(port)), services());
  run(runtime_, [](LifecycleTest* t, sn::SnmpCollector* c, uint16_t port) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 100000, t->tickets_)).ok());
    auto rx = co_await t->registry_->subscribe("main");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->trap_port() != 0; }));
    blast(port, traps(3000));
    co_await c->stop();
    const auto k = c->status().counts;
    // Whatever the kernel kept was taken and handed on before the stop ended.
    EXPECT_EQ(k.at("traps") + k.at("dropped_kernel"), 3000u);
    EXPECT_EQ(k.at("events"), k.at("traps"));
    EXPECT_EQ(k.at("lost_at_stop"), 0u);
    auto got = co_await ct::collect(*rx, k.at("events"), 10s);
    EXPECT_EQ(got.size(), k.at("events"));
    // The port is free at once.
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 100000, t->tickets_)).ok());
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->trap_port() != 0; }, 2s));
    EXPECT_EQ(c->trap_port(), port);
    EXPECT_FALSE(c->status().last_error.has_value());
    co_await c->stop();
  }(this, c.get(), port));
}

TEST_F(LifecycleTest, TakenPortIsRetriedUntilItFrees) {
  const uint16_t port = ct::free_port(SOCK_DGRAM);
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto s = services();
  s.snmp.bind_retry_initial = 20ms;
  s.snmp.bind_retry_max = 100ms;
  LogCapture logs;
  auto c = make(config("127.0.0.1:" + std::to_string(port)), s);
  run(runtime_, [](LifecycleTest* t, sn::SnmpCollector* c, int* holder, uint16_t port) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 100, t->tickets_)).ok());
    auto rx = co_await t->registry_->subscribe("main");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->status().last_error.has_value(); }));
    EXPECT_NE(c->status().last_error->find("Failed to bind SNMP trap listener at 127.0.0.1:"), std::string::npos);
    co_await rt::sleep_for(300ms);
    ::close(*holder);
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->trap_port() != 0; }, 5s));
    EXPECT_EQ(c->trap_port(), port);
    EXPECT_FALSE(c->status().last_error.has_value());
    ct::Client::udp("127.0.0.1", port).send(sn::testing::v2c_trap("public", "after-retry"));
    EXPECT_EQ((co_await ct::collect(*rx, 1)).size(), 1u);
    co_await c->stop();
  }(this, c.get(), &holder, port));
  // Retries are logged at doubling intervals, not each one.
  EXPECT_GE(logs.count("Failed to bind SNMP trap listener at"), 1u);
  EXPECT_LT(logs.count("Failed to bind SNMP trap listener at"), 10u);
}

// The counts of the drop summaries, summed per reason.
std::map<std::string, uint64_t> summed(const std::vector<std::string>& lines) {
  std::map<std::string, uint64_t> out;
  const std::regex part("(dropped_[a-z_]+) ([0-9]+)");
  for (const auto& l : lines) {
    if (l.find("SNMP dropped") == std::string::npos) continue;
    for (std::sregex_iterator it(l.begin(), l.end(), part), end; it != end; ++it)
      out[(*it)[1]] += std::stoull((*it)[2]);
  }
  return out;
}

TEST_F(LifecycleTest, JunkFloodIsCountedInSummariesWithoutItsBytes) {
  LogCapture logs;
  auto c = make(config("127.0.0.1:0"), services());
  run(runtime_, [](LifecycleTest* t, sn::SnmpCollector* c, LogCapture* logs) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 100, t->tickets_)).ok());
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->trap_port() != 0; }));
    const uint16_t port = c->trap_port();
    std::vector<std::string> junk(100000, std::string("junk-c0mmunity-bytes"));
    std::thread sender([&junk, port] { blast(port, junk); });
    sender.join();
    // The socket's drop count rides on the next datagram it queues.
    co_await rt::sleep_for(100ms);
    ct::Client::udp("127.0.0.1", port).send("junk-c0mmunity-bytes");
    auto all_counted = [c] {
      const auto k = c->status().counts;
      return k.at("dropped_malformed") + k.at("dropped_kernel") == 100001;
    };
    EXPECT_TRUE(co_await rt::testing::yield_until(all_counted, 10s));
    co_await c->stop();
    const auto k = c->status().counts;
    auto sums = summed(logs->lines());
    EXPECT_EQ(sums["dropped_malformed"], k.at("dropped_malformed"));
    EXPECT_EQ(sums["dropped_kernel"], k.at("dropped_kernel"));
    EXPECT_EQ(sums["dropped_malformed"] + sums["dropped_kernel"], 100001u);
  }(this, c.get(), &logs));
  EXPECT_LT(logs.count("SNMP dropped"), 200u);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("c0mmunity"), std::string::npos) << line;
}

// The kernel drops a burst's tail while the listener is held up; nothing
// queued after it carries the socket's count, so it is read from the socket
// at the reports and at the stop.
TEST_F(LifecycleTest, KernelDropsOfABurstsTailAreCounted) {
  for (const bool read_before_stop : {true, false}) {
    SCOPED_TRACE(read_before_stop ? "read, then stop" : "stop while held up");
    LogCapture logs;
    auto s = services();
    s.snmp.receive_buffer_bytes = 1;  // the kernel's least
    s.snmp.stop_deadline = 300ms;
    auto c = make(config("127.0.0.1:0", "  trap_channel_capacity: 1\n"), s);
    run(runtime_, [](LifecycleTest* t, sn::SnmpCollector* c, bool read) -> rt::Task<void> {
      CO_ASSERT_TRUE((co_await c->start(t->registry_, 1, t->tickets_)).ok());
      auto rx = co_await t->registry_->subscribe("main");
      CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->trap_port() != 0; }));
      // Nobody reads: the channels fill, the listener waits, the socket overflows.
      constexpr std::size_t kSent = 2000;
      blast(c->trap_port(), traps(kSent));
      if (read) {
        std::size_t got = 0;
        while (std::size_t n = co_await ct::drain_for(*rx, 300ms)) got += n;
        co_await c->stop();
        const auto k = c->status().counts;
        EXPECT_GT(k.at("dropped_kernel"), 0u);
        EXPECT_EQ(k.at("traps") + k.at("dropped_kernel"), kSent);
        EXPECT_EQ(k.at("events"), got);
      } else {
        co_await c->stop();
        EXPECT_GT(c->status().counts.at("dropped_kernel"), 0u);
      }
    }(this, c.get(), read_before_stop));
    // What was counted was reported, the stop's own line included.
    EXPECT_EQ(summed(logs.lines())["dropped_kernel"], c->status().counts.at("dropped_kernel"));
  }
}

std::string two_sources(const std::string& trap_addr) {
  return "sources:\n"
         "  main: {type: snmp, version: v2c, poll_enabled: false, includes: [{target: 127.0.0.1}]}\n"
         "  extra: {type: snmp, version: v2c, poll_enabled: false, includes: [{target: 127.0.0.5}]}\n"
         "snmp_server:\n"
         "  trap_addr: \"" + trap_addr + "\"\n"
         "  default_source: main\n";
}

// An edit adding a source while numbered traps stream in: taken in place,
// every trap is stored, and the new route counts at once.
TEST_F(LifecycleTest, SourceAddedWhileTrapsStreamLosesNone) {
  auto c = make(config("127.0.0.1:0"), services());
  run(runtime_, [](LifecycleTest* t, sn::SnmpCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 100000, t->tickets_)).ok());
    auto rx = co_await t->registry_->subscribe("main");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->trap_port() != 0; }));
    const uint16_t port = c->trap_port();
    // About 4,000 a second for a second and a half.
    constexpr int kTraps = 6000;
    std::atomic<int> sent{0};
    std::thread sender([port, &sent] {
      auto u = ct::Client::udp("127.0.0.1", port);
      const auto begin = std::chrono::steady_clock::now();
      for (int i = 0; i < kTraps; ++i) {
        u.send(sn::testing::v2c_trap("public", "n" + std::to_string(i) + "."));
        sent.store(i + 1);
        std::this_thread::sleep_until(begin + std::chrono::microseconds(250) * (i + 1));
      }
    });
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([&sent] { return sent.load() > kTraps / 3; }));
    auto updated = co_await c->update_context(ct::context_from_yaml(two_sources("127.0.0.1:0")));
    sender.join();
    CO_ASSERT_TRUE(updated.ok());
    EXPECT_EQ(*updated, rt::UpdateOutcome::applied);
    EXPECT_EQ(c->trap_port(), port);
    auto got = co_await ct::collect(*rx, kTraps, 20s);
    std::set<std::string> numbers;
    for (const auto& ev : got) {
      const std::string raw = ct::raw_of(ev);
      const auto at = raw.find("\"n");
      if (at != std::string::npos) numbers.insert(raw.substr(at + 2, raw.find('.', at) - at - 2));
    }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kTraps));
    EXPECT_EQ(c->status().counts.at("dropped_kernel"), 0u);

    auto extra = co_await t->registry_->subscribe("extra");
    ct::Client::udp("127.0.0.1", port, "127.0.0.5").send(sn::testing::v2c_trap("public", "to-extra"));
    EXPECT_EQ((co_await ct::collect(*extra, 1)).size(), 1u);
    co_await c->stop();
  }(this, c.get()));
}

// A moved trap address: the new one is bound before the old one closes; a
// new address that cannot be bound keeps the listener where it is.
TEST_F(LifecycleTest, MovedTrapAddressIsBoundBeforeTheOldCloses) {
  const uint16_t first = ct::free_port(SOCK_DGRAM);
  uint16_t second = ct::free_port(SOCK_DGRAM);
  while (second == first) second = ct::free_port(SOCK_DGRAM);
  auto c = make(config("127.0.0.1:" + std::to_string(first)), services());
  run(runtime_, [](LifecycleTest* t, sn::SnmpCollector* c, uint16_t first, uint16_t second) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 100, t->tickets_)).ok());
    auto rx = co_await t->registry_->subscribe("main");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->trap_port() != 0; }));
    auto moved = co_await c->update_context(ct::context_from_yaml(config("127.0.0.1:" + std::to_string(second))));
    CO_ASSERT_TRUE(moved.ok());
    EXPECT_EQ(*moved, rt::UpdateOutcome::applied);
    EXPECT_EQ(c->trap_port(), second);
    ct::Client::udp("127.0.0.1", second).send(sn::testing::v2c_trap("public", "at-second"));
    EXPECT_EQ((co_await ct::collect(*rx, 1)).size(), 1u);
    // The old port is let go.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(first);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Held by that socket now: the move back fails and the listener stays.
    auto refused = co_await c->update_context(ct::context_from_yaml(config("127.0.0.1:" + std::to_string(first))));
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(c->trap_port(), second);
    ct::Client::udp("127.0.0.1", second).send(sn::testing::v2c_trap("public", "still-second"));
    EXPECT_EQ((co_await ct::collect(*rx, 1)).size(), 1u);
    // A later start (a resume) binds the address that went on listening.
    co_await c->stop();
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 100, t->tickets_)).ok());
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->trap_port() != 0; }));
    EXPECT_EQ(c->trap_port(), second);
    ::close(fd);
    co_await c->stop();
  }(this, c.get(), first, second));
}

}  // namespace
