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
// The log check searches every line for this text, so it must not occur in anything logged for
// another reason.
const std::string kCommunity = "tr4p-community";

// One protocol pair under two spellings: auth and priv go to the command line, config_auth and
// config_priv into the YAML. Both must mean the same protocols, or the listener refuses the trap.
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
  // The unauthenticated case comes first. Privacy needs authentication, so it gets no partner
  // here, and the total is 1 + 6 * 5 = 31 cases.
  std::vector<V3Case> out{{"", "", "", ""}};
  for (const auto& a : auths)
    for (const auto& p : privs) out.push_back({a.first, p.first, a.second, p.second});
  return out;
}

// The configuration and the command line both derive user, address and keys from the same index,
// which is what makes them match.
std::string user_of(std::size_t i) { return "user" + std::to_string(i); }

// The sender address of case i: each case's source includes its own.
std::string case_addr(std::size_t i) { return "127.0.0." + std::to_string(i + 2); }

// One trap-only source per user, each with an address of its own, and
// "main" (v2c) for 127.0.0.1 with a community and a user of its own.
std::string trap_config(uint16_t port, const std::vector<V3Case>& cases) {
  std::string y = "sources:\n";
  // The source is v2c and still names a v3 user below, so it takes its community as well as that
  // user's v3 traps.
  y += "  main:\n    type: snmp\n    version: v2c\n    poll_enabled: false\n    index: traps\n"
       "    includes: [{target: 127.0.0.1}]\n";
  y += "    credentials: {community: " + kCommunity +
       ", v3: {username: strict, auth: {protocol: sha256, key: strict-auth-1}, "
       "privacy: {protocol: aes128, key: strict-priv-1}}}\n";
  // No version is written for these sources, which makes them SNMPv3. An empty list leaves only
  // main.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Doubled braces come out as single ones, since fmt reads a single brace as a placeholder.
    y += fmt::format("  s{}:\n    type: snmp\n    poll_enabled: false\n    index: traps\n    includes: [{{target: {}}}]\n",
                     i, case_addr(i));
    // Opens the credentials and v3 mappings; the auth and privacy parts are added only when the
    // case has them, and both mappings are closed after them.
    y += "    credentials: {v3: {username: " + user_of(i);
    // With the index appended the key has at least 10 characters, above the minimum of 8 that
    // validation asks for.
    if (!c.config_auth.empty()) y += ", auth: {protocol: " + c.config_auth + ", key: auth-key-" + std::to_string(i) + "}";
    if (!c.config_priv.empty()) y += ", privacy: {protocol: " + c.config_priv + ", key: priv-key-" + std::to_string(i) + "}";
    y += "}}\n";
  }
  // With main as the default, a trap from an address that no source includes would turn up there
  // and not at the source of its case.
  y += fmt::format("snmp_server:\n  trap_addr: \"127.0.0.1:{}\"\n  default_source: main\n", port);
  return y;
}

std::vector<std::string> v3_options(std::size_t i, const V3Case& c) {
  // --clientaddr makes snmptrap send from the case's own address, which routes the trap to its
  // source. These options suit run_snmp_tool, which puts the destination after all of them.
  // capture_snmptrap steps over options in pairs, and the single word --clientaddr=... would make
  // it insert the destination in the wrong place.
  std::vector<std::string> o{"--clientaddr=" + case_addr(i), "-v", "3", "-e", kEngine, "-u", user_of(i)};
  // The level follows from which names are set and has to equal the one configured: a trap below
  // its user's level is dropped.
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
  // In snmptrap's order: uptime, trap OID, then one varbind as OID, type and value. The first
  // field does not begin with a dash, so capture_snmptrap puts the destination right before it.
  return {"", "1.3.6.1.4.1.8072.2.3.0.1", "1.3.6.1.4.1.8072.2.3.2.1", "s", text};
}

std::string payload_of(const qf::types::LogEventPtr& ev) { return ct::raw_of(ev); }

// The coroutines below get a pointer to the test and reach the registry and the tickets through
// it, which works because the fixture keeps them public.
class TrapTest : public sn::testing::SnmpFixture {};

TEST_F(TrapTest, EveryVersionAndV3ProtocolPairArrives) {
  if (!sn::testing::have_tool("/usr/bin/snmptrap")) GTEST_SKIP() << "snmptrap is not installed";
  const auto cases = v3_cases();
  // The port is picked beforehand because it has to be written into the configuration.
  const uint16_t port = ct::free_port(SOCK_DGRAM);
  LogCapture logs;
  // Without the debug level the search for secrets at the end would not cover the most detailed
  // lines.
  qf::log::set_filter("debug");
  auto c = make(trap_config(port, cases), services());
  // What the coroutine needs comes in as parameters, which are kept in its frame; captures would
  // live in the lambda object instead. The pointers refer to locals of the test, which must
  // outlive the task.
  run(runtime_, [](TrapTest* t, sn::SnmpCollector* c, const std::vector<V3Case>* cases, uint16_t port) -> rt::Task<void> {
    auto started = co_await c->start(t->registry_, 1000, t->tickets_);
    // Reports the error text first, because the assertion after it ends the coroutine. The plain
    // gtest ASSERT macros use return, which a coroutine may not contain.
    if (!started.ok()) ADD_FAILURE() << started.error().full();
    CO_ASSERT_TRUE(started.ok());
    // Every source has polling off, so the trap listener is the only task.
    CO_ASSERT_EQ(c->active_tasks(), (std::vector<std::string>{"snmp_trap"}));
    auto rx = co_await t->registry_->subscribe("main");
    CO_ASSERT_TRUE(rx.has_value());
    std::vector<qf::types::EventReceiver> per_case;
    // One receiver per source, taken before anything is sent, so a trap routed to the wrong source
    // shows as a missing event in its own channel.
    for (std::size_t i = 0; i < cases->size(); ++i) {
      auto r = co_await t->registry_->subscribe("s" + std::to_string(i));
      CO_ASSERT_TRUE(r.has_value());
      per_case.push_back(std::move(*r));
    }
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->trap_port() != 0; }));

    // A v1 trap has other fields: enterprise, agent address, generic and specific number, uptime,
    // then the varbind. Generic 6 means enterprise-specific, which is what gives the 17 its
    // meaning.
    auto v1 = run_snmp_tool("snmptrap", {"-v", "1", "-c", kCommunity}, port,
                            {"1.3.6.1.4.1.8072", "127.0.0.1", "6", "17", "", "1.3.6.1.4.1.8072.2.1", "s", "v1-text"});
    // A trap is not acknowledged, so status 0 shows only that the tool sent it; the events below
    // show that it arrived.
    EXPECT_EQ(v1.status, 0) << v1.err;
    auto v2 = run_snmp_tool("snmptrap", {"-v", "2c", "-c", kCommunity}, port, trap_fields("v2c-text"));
    EXPECT_EQ(v2.status, 0) << v2.err;
    // Case i sends from its own address as its own user; only the matching source knows that user.
    for (std::size_t i = 0; i < cases->size(); ++i) {
      auto r = run_snmp_tool("snmptrap", v3_options(i, (*cases)[i]), port, trap_fields("v3-text-" + std::to_string(i)));
      EXPECT_EQ(r.status, 0) << r.err;
    }
    auto got = co_await ct::collect(*rx, 2, 15s);
    CO_ASSERT_EQ(got.size(), 2u);
    for (const auto& ev : got) {
      const std::string raw = payload_of(ev);
      EXPECT_EQ(ev->ip().view(), "127.0.0.1");
      EXPECT_EQ(ev->index()->view(), "traps");
      EXPECT_EQ(ev->log_source()->view(), "snmp:main");
      EXPECT_EQ(ev->device_id().view(), "dev-1");
      EXPECT_NE(raw.find("\"endpoint\":\"127.0.0.1:"), std::string::npos) << raw;
      // UDP does not promise the order of the two traps, so each event is told apart by its text.
      if (raw.find("v1-text") != std::string::npos) {
        // The fields are compared as one run of JSON, so their order and the lack of blanks
        // between them are checked as well.
        EXPECT_NE(raw.find(R"("snmp_version":"V1","message_type":"TrapV1","trap":{"enterprise":"1.3.6.1.4.1.8072","generic":6,"specific":17,"agent":"127.0.0.1")"),
                  std::string::npos)
            << raw;
      } else {
        EXPECT_NE(raw.find("v2c-text"), std::string::npos) << raw;
      }
    }
    for (std::size_t i = 0; i < cases->size(); ++i) {
      auto one = co_await ct::collect(per_case[i], 1, 5s);
      if (one.size() != 1) ADD_FAILURE() << "case " << i;
      CO_ASSERT_EQ(one.size(), 1u);
      EXPECT_EQ(one[0]->ip().view(), case_addr(i));
      EXPECT_EQ(one[0]->log_source()->view(), "snmp:s" + std::to_string(i));
      // The quotes around the text keep case 1 from matching v3-text-10.
      EXPECT_NE(payload_of(one[0]).find("\"v3-text-" + std::to_string(i) + "\""), std::string::npos);
    }
    // Two traps to main and one for each of the 31 cases make 33.
    EXPECT_EQ(c->status().counts.at("traps"), 2 + cases->size());
    co_await c->stop();
  }(this, c.get(), &cases, port));
  // Neither the community nor a key reaches the log, even at debug level.
  for (const auto& line : logs.lines()) {
    // The collector has been stopped by now, so its shutdown lines are searched too.
    EXPECT_EQ(line.find(kCommunity), std::string::npos) << line;
    EXPECT_EQ(line.find("auth-key-"), std::string::npos) << line;
    EXPECT_EQ(line.find("priv-key-"), std::string::npos) << line;
    // The dash matters: it matches the keys strict-auth-1 and strict-priv-1 but not the user name
    // strict, which may be logged.
    EXPECT_EQ(line.find("strict-"), std::string::npos) << line;
  }
}

TEST_F(TrapTest, WrongKeyDowngradeAndReplayAreDroppedAndCounted) {
  if (!sn::testing::have_snmptrap()) GTEST_SKIP() << "snmptrap is not installed";
  // The collector gets a clock that moves only when the test advances it, so the time window can
  // be passed without waiting.
  auto clock = std::make_shared<rt::ManualClock>();
  auto s = services();
  s.clock = clock;
  const std::vector<std::string> strict{"-v", "3", "-e", kEngine, "-u", "strict", "-l", "authPriv", "-a", "SHA-256"};
  // Completes the options with the two keys and the trap's fields. The copy keeps the shared
  // options unchanged between calls.
  auto with_keys = [&](std::string auth, std::string priv) {
    auto o = strict;
    o.insert(o.end(), {"-A", auth, "-x", "AES", "-X", priv});
    for (auto& f : trap_fields("replayed")) o.push_back(f);
    return o;
  };
  // The captures come from snmptrap itself; the test replays them.
  auto good = sn::testing::capture_snmptrap(with_keys("strict-auth-1", "strict-priv-1"));
  // The digest is made with the wrong key, so the message is refused before decryption matters.
  auto wrong_auth = sn::testing::capture_snmptrap(with_keys("strict-auth-X", "strict-priv-1"));
  // The digest covers the encrypted data and the auth key is right, so this one passes
  // authentication and fails only when it is decrypted.
  auto wrong_priv = sn::testing::capture_snmptrap(with_keys("strict-auth-1", "strict-priv-X"));
  // User, auth protocol and auth key are right, but the message is not encrypted although the user
  // is configured with privacy.
  auto downgrade = sn::testing::capture_snmptrap({"-v", "3", "-e", kEngine, "-u", "strict", "-l", "authNoPriv", "-a",
                                                  "SHA-256", "-A", "strict-auth-1", "", "1.3.6.1.4.1.8072.2.3.0.1"});
  auto unknown = sn::testing::capture_snmptrap({"-v", "3", "-e", kEngine, "-u", "nobody", "-l", "authNoPriv", "-a",
                                                "SHA", "-A", "whatever-1", "", "1.3.6.1.4.1.8072.2.3.0.1"});
  // A capture is empty when no datagram came within its time limit; all five are dereferenced
  // below.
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
    // Sums all the outcomes expected here, so the wait ends once five messages are handled, even
    // if one landed in the wrong counter; the exact checks after it then show which.
    auto counted = [c] {
      const auto k = c->status().counts;
      return k.at("traps") + k.at("dropped_wrong_digest") + k.at("dropped_undecryptable") +
                 k.at("dropped_level_below_user") + k.at("dropped_unknown_user") >=
             5;
    };
    CO_ASSERT_TRUE(co_await rt::testing::yield_until(counted));
    auto k = c->status().counts;
    // Each of the five datagrams has to end in a counter of its own.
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
    // The replay must not have been counted as a trap as well.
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
    // snmpinform waits for a response and resends after a second without one. The call blocks its
    // thread until the tool exits, so the listener needs another one to answer on; the fixture
    // runs two workers.
    auto r = run_snmp_tool("snmpinform", {"-v", "2c", "-c", kCommunity, "-t", "1", "-r", "5"}, port,
                           trap_fields("inform-text"));
    // Unlike snmptrap, the tool succeeds only if the response reached it.
    EXPECT_EQ(r.status, 0) << r.err;
    // Two events are asked for though one is expected, so the full second is waited and a
    // duplicate would be seen.
    auto got = co_await ct::collect(*rx, 2, 1s);
    CO_ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(payload_of(got[0]).find(R"("message_type":"InformRequest")"), std::string::npos);
    EXPECT_EQ(c->status().counts.at("informs_answered"), 1u);
    co_await c->stop();
  }(this, c.get(), port));
}

TEST_F(TrapTest, DualStackSocketRoutesIpv4SendersAsIpv4) {
  // Port 0 lets the system choose, so the senders read the real port from trap_port(). The default
  // is v6: an IPv4 sender left in its ::ffff: form that missed v4's include would land there and
  // fail the test.
  const std::string yaml =
      "sources:\n"
      "  v4: {type: snmp, version: v2c, poll_enabled: false, includes: [{target: 127.0.0.1}]}\n"
      "  v6: {type: snmp, version: v2c, poll_enabled: false, includes: [{target: '::1'}]}\n"
      "snmp_server: {trap_addr: '[::]:0', default_source: v6}\n";
  auto c = make(yaml, services());
  run(runtime_, [](TrapTest* t, sn::SnmpCollector* c) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 100, t->tickets_)).ok());
    auto rx4 = co_await t->registry_->subscribe("v4");
    auto rx6 = co_await t->registry_->subscribe("v6");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->trap_port() != 0; }));
    // Neither source names credentials and both are v2c, so they take any community.
    ct::Client::udp("127.0.0.1", c->trap_port()).send(sn::testing::v2c_trap("public", "over-v4"));
    ct::Client::udp("::1", c->trap_port()).send(sn::testing::v2c_trap("public", "over-v6"));
    auto got4 = co_await ct::collect(*rx4, 1);
    auto got6 = co_await ct::collect(*rx6, 1);
    CO_ASSERT_EQ(got4.size(), 1u);
    CO_ASSERT_EQ(got6.size(), 1u);
    // The sender is reported as plain IPv4, not in the mapped form in which a dual-stack socket
    // delivers it.
    EXPECT_EQ(got4[0]->ip().view(), "127.0.0.1");
    EXPECT_NE(payload_of(got4[0]).find("\"endpoint\":\"127.0.0.1:"), std::string::npos);
    EXPECT_EQ(got6[0]->ip().view(), "::1");
    // An IPv6 endpoint is written with brackets, so that its port can be told from the address.
    EXPECT_NE(payload_of(got6[0]).find("\"endpoint\":\"[::1]:"), std::string::npos);
    co_await c->stop();
  }(this, c.get()));
}

// A v3 trap as snmptrap sends it.
std::optional<std::string> capture_v3(const std::string& user, const std::string& level, const std::string& auth = "",
                                      const std::string& key = "", const std::string& text = "checked") {
  std::vector<std::string> o{"-v", "3", "-e", kEngine, "-u", user, "-l", level};
  // Without an auth protocol both options are left out, as noAuthNoPriv needs no key. No sender
  // address is set either: only the bytes are kept, and each test chooses the address it replays
  // them from.
  if (!auth.empty()) o.insert(o.end(), {"-a", auth, "-A", key});
  for (auto& f : trap_fields(text)) o.push_back(f);
  return sn::testing::capture_snmptrap(o);
}

// Counts of one kind summed to `n`, waited for.
rt::Task<bool> counted(sn::SnmpCollector* c, const std::vector<std::string>& keys, uint64_t n) {
  // The keys are held by reference, so the caller's vector must live until this has been awaited.
  // An unknown name makes at() throw. The test for at least n keeps an overshoot from waiting
  // until the time limit; callers check the exact counts afterwards.
  co_return co_await rt::testing::yield_until([c, &keys, n] {
    const auto k = c->status().counts;
    uint64_t sum = 0;
    for (const auto& key : keys) sum += k.at(key);
    return sum >= n;
  });
}

// What a source names is all its senders get in with: an SNMPv3 source its
// own user at its level and no v1/v2c trap (none at all when it names no
// user); a v1/v2c source naming nothing takes what it always took.
// Discovery probes never become events.
TEST_F(TrapTest, SourceCredentialsAreCheckedOnEveryTrap) {
  if (!sn::testing::have_snmptrap()) GTEST_SKIP() << "snmptrap is not installed";
  const uint16_t port = ct::free_port(SOCK_DGRAM);
  // Each source has an address of its own, so the sender alone chooses the rules: main takes a
  // community and a user, other a user only, open anything, comm a community only. v3none and
  // v3comm are SNMPv3 sources without a user.
  const std::string yaml = fmt::format(
      "sources:\n"
      "  main: {{type: snmp, version: v2c, poll_enabled: false, includes: [{{target: 127.0.0.1}}],\n"
      "         credentials: {{community: {}, v3: {{username: strict, auth: {{protocol: sha256, key: strict-auth-1}}}}}}}}\n"
      "  other: {{type: snmp, poll_enabled: false, includes: [{{target: 127.0.0.2}}],\n"
      "          credentials: {{v3: {{username: otheruser, auth: {{protocol: sha, key: other-auth-1}}}}}}}}\n"
      "  open: {{type: snmp, version: v2c, poll_enabled: false, includes: [{{target: 127.0.0.3}}]}}\n"
      "  comm: {{type: snmp, version: v1, poll_enabled: false, includes: [{{target: 127.0.0.4}}],\n"
      "         credentials: {{community: c0mm-only}}}}\n"
      "  v3none: {{type: snmp, poll_enabled: false, includes: [{{target: 127.0.0.5}}]}}\n"
      "  v3comm: {{type: snmp, version: v3, poll_enabled: false, includes: [{{target: 127.0.0.6}}],\n"
      "           credentials: {{community: {}}}}}\n"
      "snmp_server: {{trap_addr: '127.0.0.1:{}', default_source: main}}\n",
      kCommunity, kCommunity, port);
  // Four captures cover the v3 cases: the right key, the same user without authentication, the
  // same user with a wrong key, and a user that no source names. They are sent from several
  // addresses to show that the verdict depends on the source.
  auto other = capture_v3("otheruser", "authNoPriv", "SHA", "other-auth-1");
  auto other_noauth = capture_v3("otheruser", "noAuthNoPriv");
  auto other_wrong = capture_v3("otheruser", "authNoPriv", "SHA", "other-auth-X");
  auto made_up = capture_v3("madeup", "noAuthNoPriv");
  ASSERT_TRUE(other && other_wrong && made_up && other_noauth);
  const std::string probe = sn::encode_discovery_request(11, 12);
  // One datagram, the address it comes from and the single counter it must raise.
  struct Case {
    const char* what;
    std::string from, bytes, count;
  };
  const std::vector<Case> cases{
      {"v2c, the source's community", "127.0.0.1", sn::testing::v2c_trap(kCommunity, "a"), "traps"},
      {"v2c, a wrong community", "127.0.0.1", sn::testing::v2c_trap("public", "b"), "dropped_wrong_community"},
      {"v3, a made-up user without auth", "127.0.0.1", *made_up, "dropped_unknown_user"},
      {"v3, another source's user", "127.0.0.1", *other, "dropped_unknown_user"},
      {"v3, the source's user", "127.0.0.2", *other, "traps"},
      {"v2c to a v3 source", "127.0.0.2", sn::testing::v2c_trap(kCommunity, "c"), "dropped_not_v3"},
      {"v3, the source's user below its level", "127.0.0.2", *other_noauth, "dropped_level_below_user"},
      {"v3 source without a user, any community", "127.0.0.5", sn::testing::v2c_trap("anything", "f"),
       "dropped_not_v3"},
      {"v3 source without a user, a made-up user without auth", "127.0.0.5", *made_up, "dropped_unknown_user"},
      {"v3 source without a user, another source's user", "127.0.0.5", *other, "dropped_unknown_user"},
      {"v3 source naming a community, that community", "127.0.0.6", sn::testing::v2c_trap(kCommunity, "g"),
       "dropped_not_v3"},
      {"v2c to a community-only source, another community", "127.0.0.4", sn::testing::v2c_trap(kCommunity, "d"),
       "dropped_wrong_community"},
      {"v3 to a community-only source", "127.0.0.4", *made_up, "dropped_unknown_user"},
      {"discovery probe", "127.0.0.1", probe, "dropped_discovery"},
      {"discovery probe, open source", "127.0.0.3", probe, "dropped_discovery"},
      {"open source, any community", "127.0.0.3", sn::testing::v2c_trap("anything", "e"), "traps"},
      {"open source, a made-up user without auth", "127.0.0.3", *made_up, "traps"},
      {"open source, a configured user", "127.0.0.3", *other, "traps"},
      {"open source, a configured user's wrong key", "127.0.0.3", *other_wrong, "dropped_wrong_digest"},
  };
  // The names here are also the counters that the wait below sums, so an outcome missing from this
  // list would leave the wait hanging until it gives up.
  std::map<std::string, uint64_t> want;
  for (const auto& k : {"traps", "dropped_wrong_community", "dropped_unknown_user", "dropped_discovery",
                        "dropped_wrong_digest", "dropped_not_v3", "dropped_level_below_user"})
    want[k] = 0;
  // The 19 cases add up to 5 traps, 5 unknown users, 3 not v3, 2 wrong communities, 2 discoveries,
  // 1 wrong digest and 1 level below the user's.
  for (const auto& cs : cases) ++want[cs.count];
  auto c = make(yaml, services());
  run(runtime_, [](TrapTest* t, sn::SnmpCollector* c, const std::vector<Case>* cases,
                   std::map<std::string, uint64_t> want, uint16_t port) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 100, t->tickets_)).ok());
    auto main_rx = co_await t->registry_->subscribe("main");
    auto other_rx = co_await t->registry_->subscribe("other");
    auto open_rx = co_await t->registry_->subscribe("open");
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->trap_port() != 0; }));
    std::vector<std::string> keys;
    for (const auto& [k, n] : want) keys.push_back(k);
    for (std::size_t i = 0; i < cases->size(); ++i) {
      const auto& cs = (*cases)[i];
      // The third argument is the address the client sends from, which picks the source under
      // test.
      auto from = ct::Client::udp("127.0.0.1", port, cs.from);
      CO_ASSERT_TRUE(from.ok());
      from.send(cs.bytes);
      // One at a time, so a wrong count names its case.
      const bool arrived = co_await counted(c, keys, i + 1);
      if (!arrived) ADD_FAILURE() << cs.what;
      CO_ASSERT_TRUE(arrived);
      // The expected value is the number of cases so far that name this counter: after the fifth
      // case traps must be 2, from the first and the fifth.
      EXPECT_EQ(c->status().counts.at(cs.count), [&] {
        uint64_t n = 0;
        for (std::size_t j = 0; j <= i; ++j) n += (*cases)[j].count == cs.count;
        return n;
      }()) << cs.what;
    }
    // The loop looks only at the counter each case names; this compares all of them, so one raised
    // by mistake is found too.
    for (const auto& [k, n] : want) EXPECT_EQ(c->status().counts.at(k), n) << k;
    // One event more than expected is asked for each time, so the wait runs its full length and a
    // surplus event would be caught. Together the three sources hold the 5 accepted traps.
    EXPECT_EQ((co_await ct::collect(*main_rx, 2, 500ms)).size(), 1u);
    EXPECT_EQ((co_await ct::collect(*other_rx, 2, 500ms)).size(), 1u);
    EXPECT_EQ((co_await ct::collect(*open_rx, 4, 500ms)).size(), 3u);

    // snmpinform -v 3 learns the engine id first: its probes are counted,
    // never stored.
    if (sn::testing::have_tool("/usr/bin/snmpinform")) {
      const uint64_t before = c->status().counts.at("dropped_discovery");
      // No engine id is given, so the tool has to ask for it first. It gets no answer, and the
      // short timeout with a single retry makes it give up quickly.
      auto r = run_snmp_tool("snmpinform", {"-v", "3", "-u", "strict", "-l", "noAuthNoPriv", "-t", "0.2", "-r", "1"},
                             port, trap_fields("inform-v3"));
      EXPECT_NE(r.status, 0);
      // How many probes the tool sends is its own affair, so only an increase is required.
      EXPECT_GT(c->status().counts.at("dropped_discovery"), before);
      EXPECT_TRUE((co_await ct::collect(*main_rx, 1, 300ms)).empty());
    }
    co_await c->stop();
  }(this, c.get(), &cases, want, port));
}

// Each auth protocol's digest is checked in the listener: a wrong key and a
// flipped bit are counted, the right one is taken.
TEST_F(TrapTest, WrongDigestOfEveryAuthProtocolIsCounted) {
  if (!sn::testing::have_snmptrap()) GTEST_SKIP() << "snmptrap is not installed";
  const std::vector<std::pair<std::string, std::string>> auths{{"MD5", "md5"},       {"SHA", "sha"},
                                                               {"SHA-224", "sha224"}, {"SHA-256", "sha256"},
                                                               {"SHA-384", "sha384"}, {"SHA-512", "sha512"}};
  const uint16_t port = ct::free_port(SOCK_DGRAM);
  std::string yaml = "sources:\n";
  struct Send {
    std::string from, bytes;
  };
  std::vector<Send> sends;
  for (std::size_t i = 0; i < auths.size(); ++i) {
    const std::string addr = "127.0.0." + std::to_string(20 + i);
    const std::string user = "an-" + auths[i].second;
    yaml += fmt::format("  a{}: {{type: snmp, poll_enabled: false, includes: [{{target: {}}}], credentials: {{v3: "
                        "{{username: {}, auth: {{protocol: {}, key: auth-key-{}}}}}}}}}\n",
                        i, addr, user, auths[i].second, i);
    // The good trap proves that protocol and key are configured alike on both sides; without it a
    // mismatch would pass for a detected wrong key.
    auto good = capture_v3(user, "authNoPriv", auths[i].first, "auth-key-" + std::to_string(i));
    auto wrong = capture_v3(user, "authNoPriv", auths[i].first, "wrong-key-" + std::to_string(i));
    ASSERT_TRUE(good && wrong) << user;
    std::string flipped = *good;
    // At this level the message is not encrypted and ends with the trap's text, so the flip turns
    // the final d of "checked" into e. The encoding stays well formed, and only the digest can
    // reveal the change.
    flipped.back() ^= 0x01;
    sends.push_back({addr, *good});
    sends.push_back({addr, *wrong});
    sends.push_back({addr, flipped});
  }
  yaml += fmt::format("snmp_server: {{trap_addr: '127.0.0.1:{}', default_source: a0}}\n", port);
  auto c = make(yaml, services());
  run(runtime_, [](TrapTest* t, sn::SnmpCollector* c, const std::vector<Send>* sends, uint16_t port) -> rt::Task<void> {
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 100, t->tickets_)).ok());
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([c] { return c->trap_port() != 0; }));
    // All are sent without waiting in between. The checks use totals only, so the order of arrival
    // does not matter.
    for (const auto& s : *sends) ct::Client::udp("127.0.0.1", port, s.from).send(s.bytes);
    // The unknown-user count is included so that a trap reaching the wrong source still ends the
    // wait and fails the checks below.
    const std::vector<std::string> keys{"traps", "dropped_wrong_digest", "dropped_unknown_user"};
    CO_ASSERT_TRUE(co_await counted(c, keys, sends->size()));
    const auto k = c->status().counts;
    // Of the 18 messages one in three is good: 6 are taken, and the other 12 must all count as
    // wrong digests.
    EXPECT_EQ(k.at("traps"), sends->size() / 3);
    EXPECT_EQ(k.at("dropped_wrong_digest"), 2 * sends->size() / 3);
    co_await c->stop();
  }(this, c.get(), &sends, port));
}

}  // namespace
