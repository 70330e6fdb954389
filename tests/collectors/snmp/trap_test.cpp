// The trap listener against net-snmp's own tools: every version and v3
// protocol pair, refused v3 messages counted by reason, informs answered,
// routing of IPv4 senders on a dual-stack socket.

#include "snmp_collector_support.hpp"
#include "trap_capture.hpp"

#include "runtime/manual_clock.hpp"
#include "support/co_assert.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <set>

namespace sn = qf::collectors::snmp;
namespace rt = qf::runtime;
namespace ct = qf::collectors::testing;
using sn::testing::run_snmp_tool;
using rt::testing::LogCapture;
using rt::testing::run;
using namespace std::chrono_literals;

namespace {

constexpr const char* kEngine = "0x8000000001020304";
const std::string kCommunity = "tr4p-community";

struct V3Case {
  std::string auth;  // net-snmp's name; empty: noAuthNoPriv
  std::string priv;  // empty: no privacy
  std::string config_auth, config_priv;
};

// Every auth protocol with every privacy protocol, and no auth at all.
std::vector<V3Case> v3_cases() {
  const std::vector<std::pair<std::string, std::string>> auths{{"MD5", "md5"},       {"SHA", "sha"},
                                                               {"SHA-224", "sha224"}, {"SHA-256", "sha256"},
                                                               {"SHA-384", "sha384"}, {"SHA-512", "sha512"}};
  const std::vector<std::pair<std::string, std::string>> privs{
      {"", ""}, {"DES", "des"}, {"AES", "aes128"}, {"AES-192", "aes192"}, {"AES-256", "aes256"}};
  std::vector<V3Case> out{{"", "", "", ""}};
  for (const auto& a : auths)
    for (const auto& p : privs) out.push_back({a.first, p.first, a.second, p.second});
  return out;
}

std::string user_of(std::size_t i) { return "user" + std::to_string(i); }

// One trap-only source per user (none of them routes 127.0.0.1), and "main"
// for 127.0.0.1 with a user of its own.
std::string trap_config(uint16_t port, const std::vector<V3Case>& cases) {
  std::string y = "sources:\n";
  y += "  main:\n    type: snmp\n    poll_enabled: false\n    index: traps\n    includes: [{target: 127.0.0.1}]\n";
  y += "    credentials: {v3: {username: strict, auth: {protocol: sha256, key: strict-auth-1}, "
       "privacy: {protocol: aes128, key: strict-priv-1}}}\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    y += fmt::format("  s{}:\n    type: snmp\n    poll_enabled: false\n    includes: [{{target: 198.51.100.{}}}]\n", i,
                     i + 1);
    y += "    credentials: {v3: {username: " + user_of(i);
    if (!c.config_auth.empty()) y += ", auth: {protocol: " + c.config_auth + ", key: auth-key-" + std::to_string(i) + "}";
    if (!c.config_priv.empty()) y += ", privacy: {protocol: " + c.config_priv + ", key: priv-key-" + std::to_string(i) + "}";
    y += "}}\n";
  }
  y += fmt::format("snmp_server:\n  trap_addr: \"127.0.0.1:{}\"\n  default_source: main\n", port);
  return y;
}

std::vector<std::string> v3_options(std::size_t i, const V3Case& c) {
  std::vector<std::string> o{"-v", "3", "-e", kEngine, "-u", user_of(i)};
  if (c.auth.empty()) {
    o.insert(o.end(), {"-l", "noAuthNoPriv"});
  } else if (c.priv.empty()) {
    o.insert(o.end(), {"-l", "authNoPriv", "-a", c.auth, "-A", "auth-key-" + std::to_string(i)});
  } else {
    o.insert(o.end(), {"-l", "authPriv", "-a", c.auth, "-A", "auth-key-" + std::to_string(i), "-x", c.priv, "-X",
                       "priv-key-" + std::to_string(i)});
  }
  return o;
}

std::vector<std::string> trap_fields(const std::string& text) {
  return {"", "1.3.6.1.4.1.8072.2.3.0.1", "1.3.6.1.4.1.8072.2.3.2.1", "s", text};
}

std::string payload_of(const qf::types::LogEventPtr& ev) { return ct::raw_of(ev); }

class TrapTest : public sn::testing::SnmpFixture {};

TEST_F(TrapTest, EveryVersionAndV3ProtocolPairArrives) {
  if (!sn::testing::have_tool("/usr/bin/snmptrap")) GTEST_SKIP() << "snmptrap is not installed";
  const auto cases = v3_cases();
  const uint16_t port = ct::free_port(SOCK_DGRAM);
  LogCapture logs;
  qf::log::set_filter("debug");
  auto c = make(trap_config(port, cases), services());
  run(runtime_, [](TrapTest* t, sn::SnmpCollector* c, const std::vector<V3Case>* cases, uint16_t port) -> rt::Task<void> {
    auto started = co_await c->start(t->registry_, 1000, t->tickets_);
    if (!started.ok()) ADD_FAILURE() << started.error().full();
    CO_ASSERT_TRUE(started.ok());
    CO_ASSERT_EQ(c->active_tasks(), (std::vector<std::string>{"snmp_trap"}));
    auto rx = co_await t->registry_->subscribe("main");
    CO_ASSERT_TRUE(rx.has_value());
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->trap_port() != 0; }));

    auto v1 = run_snmp_tool("snmptrap", {"-v", "1", "-c", kCommunity}, port,
                            {"1.3.6.1.4.1.8072", "127.0.0.1", "6", "17", "", "1.3.6.1.4.1.8072.2.1", "s", "v1-text"});
    EXPECT_EQ(v1.status, 0) << v1.err;
    auto v2 = run_snmp_tool("snmptrap", {"-v", "2c", "-c", kCommunity}, port, trap_fields("v2c-text"));
    EXPECT_EQ(v2.status, 0) << v2.err;
    for (std::size_t i = 0; i < cases->size(); ++i) {
      auto r = run_snmp_tool("snmptrap", v3_options(i, (*cases)[i]), port, trap_fields("v3-text-" + std::to_string(i)));
      EXPECT_EQ(r.status, 0) << r.err;
    }
    const std::size_t want = 2 + cases->size();
    auto got = co_await ct::collect(*rx, want, 15s);
    CO_ASSERT_EQ(got.size(), want);

    std::set<std::string> texts;
    for (const auto& ev : got) {
      const std::string raw = payload_of(ev);
      EXPECT_EQ(ev->ip().view(), "127.0.0.1");
      EXPECT_EQ(ev->index()->view(), "traps");
      EXPECT_EQ(ev->log_source()->view(), "snmp:main");
      EXPECT_EQ(ev->device_id().view(), "dev-1");
      EXPECT_NE(raw.find("\"endpoint\":\"127.0.0.1:"), std::string::npos) << raw;
      for (const std::string tag : {"v1-text", "v2c-text"})
        if (raw.find(tag) != std::string::npos) texts.insert(tag);
      for (std::size_t i = 0; i < cases->size(); ++i)
        if (raw.find("\"v3-text-" + std::to_string(i) + "\"") != std::string::npos) texts.insert(std::to_string(i));
      if (raw.find("v1-text") != std::string::npos) {
        EXPECT_NE(raw.find(R"("snmp_version":"V1","message_type":"TrapV1","trap":{"enterprise":"1.3.6.1.4.1.8072","generic":6,"specific":17,"agent":"127.0.0.1")"),
                  std::string::npos)
            << raw;
      }
    }
    EXPECT_EQ(texts.size(), want);
    EXPECT_EQ(c->status().counts.at("traps"), want);
    co_await c->stop();
  }(this, c.get(), &cases, port));
  // Neither the community nor a key reaches the log, even at debug level.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(kCommunity), std::string::npos) << line;
    EXPECT_EQ(line.find("auth-key-"), std::string::npos) << line;
    EXPECT_EQ(line.find("priv-key-"), std::string::npos) << line;
    EXPECT_EQ(line.find("strict-"), std::string::npos) << line;
  }
}

TEST_F(TrapTest, WrongKeyDowngradeAndReplayAreDroppedAndCounted) {
  if (!sn::testing::have_snmptrap()) GTEST_SKIP() << "snmptrap is not installed";
  auto clock = std::make_shared<rt::ManualClock>();
  auto s = services();
  s.clock = clock;
  const std::vector<std::string> strict{"-v", "3", "-e", kEngine, "-u", "strict", "-l", "authPriv", "-a", "SHA-256"};
  auto with_keys = [&](std::string auth, std::string priv) {
    auto o = strict;
    o.insert(o.end(), {"-A", auth, "-x", "AES", "-X", priv});
    for (auto& f : trap_fields("replayed")) o.push_back(f);
    return o;
  };
  // The captures come from snmptrap itself; the test replays them.
  auto good = sn::testing::capture_snmptrap(with_keys("strict-auth-1", "strict-priv-1"));
  auto wrong_auth = sn::testing::capture_snmptrap(with_keys("strict-auth-X", "strict-priv-1"));
  auto wrong_priv = sn::testing::capture_snmptrap(with_keys("strict-auth-1", "strict-priv-X"));
  auto downgrade = sn::testing::capture_snmptrap({"-v", "3", "-e", kEngine, "-u", "strict", "-l", "authNoPriv", "-a",
                                                  "SHA-256", "-A", "strict-auth-1", "", "1.3.6.1.4.1.8072.2.3.0.1"});
  auto unknown = sn::testing::capture_snmptrap({"-v", "3", "-e", kEngine, "-u", "nobody", "-l", "authNoPriv", "-a",
                                                "SHA", "-A", "whatever-1", "", "1.3.6.1.4.1.8072.2.3.0.1"});
  ASSERT_TRUE(good && wrong_auth && wrong_priv && downgrade && unknown);
  const uint16_t port = ct::free_port(SOCK_DGRAM);
  auto c = make(trap_config(port, {}), s);
  run(runtime_, [](TrapTest* t, sn::SnmpCollector* c, rt::ManualClock* clock, uint16_t port,
                   std::vector<std::string> d) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 100, t->tickets_)).ok());
    auto rx = co_await t->registry_->subscribe("main");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->trap_port() != 0; }));
    auto client = ct::Client::udp("127.0.0.1", port);
    for (const auto& bytes : d) client.send(bytes);
    auto counted = [c] {
      const auto k = c->status().counts;
      return k.at("traps") + k.at("dropped_wrong_digest") + k.at("dropped_undecryptable") +
                 k.at("dropped_level_below_user") + k.at("dropped_unknown_user") >=
             5;
    };
    CO_ASSERT_TRUE(co_await rt::testing::yield_until(counted));
    auto k = c->status().counts;
    EXPECT_EQ(k.at("traps"), 1u);
    EXPECT_EQ(k.at("dropped_wrong_digest"), 1u);
    EXPECT_EQ(k.at("dropped_undecryptable"), 1u);
    EXPECT_EQ(k.at("dropped_level_below_user"), 1u);
    EXPECT_EQ(k.at("dropped_unknown_user"), 1u);
    CO_ASSERT_EQ((co_await ct::collect(*rx, 1)).size(), 1u);

    // The same datagram once more, 200 s later: outside the window.
    co_await clock->advance(200s);
    client.send(d[0]);
    CO_ASSERT_TRUE(co_await rt::testing::yield_until(
        [c] { return c->status().counts.at("dropped_not_in_time_window") == 1; }));
    EXPECT_EQ(c->status().counts.at("traps"), 1u);
    co_await c->stop();
  }(this, c.get(), clock.get(), port, {*good, *wrong_auth, *wrong_priv, *downgrade, *unknown}));
}

TEST_F(TrapTest, V2cInformIsAnsweredOnce) {
  if (!sn::testing::have_tool("/usr/bin/snmpinform")) GTEST_SKIP() << "snmpinform is not installed";
  const uint16_t port = ct::free_port(SOCK_DGRAM);
  auto c = make(trap_config(port, {}), services());
  run(runtime_, [](TrapTest* t, sn::SnmpCollector* c, uint16_t port) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 100, t->tickets_)).ok());
    auto rx = co_await t->registry_->subscribe("main");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->trap_port() != 0; }));
    auto r = run_snmp_tool("snmpinform", {"-v", "2c", "-c", kCommunity, "-t", "1", "-r", "5"}, port,
                           trap_fields("inform-text"));
    EXPECT_EQ(r.status, 0) << r.err;
    auto got = co_await ct::collect(*rx, 2, 1s);
    CO_ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(payload_of(got[0]).find(R"("message_type":"InformRequest")"), std::string::npos);
    EXPECT_EQ(c->status().counts.at("informs_answered"), 1u);
    co_await c->stop();
  }(this, c.get(), port));
}

TEST_F(TrapTest, DualStackSocketRoutesIpv4SendersAsIpv4) {
  const std::string yaml =
      "sources:\n"
      "  v4: {type: snmp, poll_enabled: false, includes: [{target: 127.0.0.1}]}\n"
      "  v6: {type: snmp, poll_enabled: false, includes: [{target: '::1'}]}\n"
      "snmp_server: {trap_addr: '[::]:0', default_source: v6}\n";
  auto c = make(yaml, services());
  run(runtime_, [](TrapTest* t, sn::SnmpCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 100, t->tickets_)).ok());
    auto rx4 = co_await t->registry_->subscribe("v4");
    auto rx6 = co_await t->registry_->subscribe("v6");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->trap_port() != 0; }));
    ct::Client::udp("127.0.0.1", c->trap_port()).send(sn::testing::v2c_trap("public", "over-v4"));
    ct::Client::udp("::1", c->trap_port()).send(sn::testing::v2c_trap("public", "over-v6"));
    auto got4 = co_await ct::collect(*rx4, 1);
    auto got6 = co_await ct::collect(*rx6, 1);
    CO_ASSERT_EQ(got4.size(), 1u);
    CO_ASSERT_EQ(got6.size(), 1u);
    EXPECT_EQ(got4[0]->ip().view(), "127.0.0.1");
    EXPECT_NE(payload_of(got4[0]).find("\"endpoint\":\"127.0.0.1:"), std::string::npos);
    EXPECT_EQ(got6[0]->ip().view(), "::1");
    EXPECT_NE(payload_of(got6[0]).find("\"endpoint\":\"[::1]:"), std::string::npos);
    co_await c->stop();
  }(this, c.get()));
}

}  // namespace
