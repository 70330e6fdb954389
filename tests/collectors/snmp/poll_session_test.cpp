// Sessions on the process's SNMP engine against Debian's snmpd: every
// version and every v3 auth × priv pair, the USM user table kept equal to
// the open sessions, and two agents sharing one engine id.

#include "collectors/snmp/discovery.hpp"
#include "collectors/snmp/engine.hpp"
#include "collectors/snmp/session.hpp"
#include "runtime/runtime.hpp"
#include "support/snmpd.hpp"
#include "poll_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf::collectors::snmp {
namespace {

using testing_support::Snmpd;
using namespace std::chrono_literals;

// Opens real sessions against local snmpd processes and reads system OIDs through them. Each test
// starts an agent, builds a SessionTarget, and runs open and get to completion on the fixture's
// runtime. The sessions share the process-wide engine, so the tests also watch its count of USM
// users: a user must exist while a session needs it and be gone after the last one closes. That
// makes the lifetime of each session part of what is tested. The last two tests cover discovery
// against a silent port and host name resolution.
const Oid kSysUpTime{{1, 3, 6, 1, 2, 1, 1, 3, 0}};
const Oid kSysDescr{{1, 3, 6, 1, 2, 1, 1, 1, 0}};

// An empty optional means the protocol is not used. Privacy without authentication is not a valid
// USM security level, so priv is set only together with auth.
struct V3Case {
  std::string name;
  std::optional<AuthProtocol> auth;
  std::optional<PrivProtocol> priv;
};

// Gives the spelling used in the agent's user setup. An enumerator added without a case here would
// reach the final return and yield an empty name.
std::string snmpd_auth(AuthProtocol p) {
  switch (p) {
    case AuthProtocol::Md5: return "MD5";
    case AuthProtocol::Sha: return "SHA";
    case AuthProtocol::Sha224: return "SHA-224";
    case AuthProtocol::Sha256: return "SHA-256";
    case AuthProtocol::Sha384: return "SHA-384";
    case AuthProtocol::Sha512: return "SHA-512";
  }
  return "";
}

std::string snmpd_priv(PrivProtocol p) {
  switch (p) {
    case PrivProtocol::Des: return "DES";
    // The 128-bit cipher is plain AES here, while the longer keys carry their length in the name.
    case PrivProtocol::Aes128: return "AES";
    case PrivProtocol::Aes192: return "AES192";
    case PrivProtocol::Aes256: return "AES256";
  }
  return "";
}

// Yields 31 cases: one without security, then for each of 6 auth protocols one without privacy and
// 4 with it. The names come from the current size, so MD5 alone is u1, MD5 with DES is u2 and SHA
// alone is u6. They must differ because one agent holds all these users at once.
std::vector<V3Case> all_v3_cases() {
  std::vector<V3Case> out{{"noauth", std::nullopt, std::nullopt}};
  for (auto a : {AuthProtocol::Md5, AuthProtocol::Sha, AuthProtocol::Sha224, AuthProtocol::Sha256,
                 AuthProtocol::Sha384, AuthProtocol::Sha512}) {
    out.push_back({"u" + std::to_string(out.size()), a, std::nullopt});
    for (auto p : {PrivProtocol::Des, PrivProtocol::Aes128, PrivProtocol::Aes192, PrivProtocol::Aes256})
      out.push_back({"u" + std::to_string(out.size()), a, p});
  }
  return out;
}

std::string describe(const V3Case& c) {
  return fmt::format("{}/{}", c.auth ? auth_protocol_name(*c.auth) : "none",
                     c.priv ? priv_protocol_name(*c.priv) : "none");
}

// The default passwords match those of keys_for, so a case passed to both gives an agent and a
// session that agree. Tests create a mismatch by overriding one side.
Snmpd::User snmpd_user(const V3Case& c, const std::string& auth_pw = "auth-pass-1", const std::string& priv_pw = "priv-pass-1") {
  Snmpd::User u;
  u.name = c.name;
  if (c.auth) {
    u.auth = snmpd_auth(*c.auth);
    u.auth_password = auth_pw;
  }
  if (c.priv) {
    u.priv = snmpd_priv(*c.priv);
    u.priv_password = priv_pw;
  }
  return u;
}

// A failed derivation throws, which gtest reports as a failure of the running test, so callers
// need not check for a null pointer.
std::shared_ptr<const UserKeys> keys_for(const V3Case& c, const std::string& auth_pw = "auth-pass-1",
                                         const std::string& priv_pw = "priv-pass-1") {
  auto k = derive_user_keys(c.name, c.auth, auth_pw, c.priv, priv_pw);
  if (!k) throw std::runtime_error(k.error().full());
  return std::make_shared<const UserKeys>(std::move(*k));
}

class PollSession : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the tests need no check of their
  // own.
  void SetUp() override {
    if (!Snmpd::available()) GTEST_SKIP() << "snmpd is not installed (apt-get install snmpd)";
  }

  // Uses the one engine of the process, not one per test, so a session left open in one test would
  // show up in the user counts of the next.
  Result<std::unique_ptr<SnmpSession>> open(SessionTarget t) {
    return rt.block_on(open_snmp_session(SnmpEngine::process(), std::move(t), runtime::real_time()));
  }
  Result<GetAnswer> get(const SnmpSession& s, std::vector<Oid> oids) {
    return rt.block_on(s.get(std::move(oids)));
  }
  SnmpEngine::Stats stats() { return rt.block_on(SnmpEngine::process()->stats()); }

  // The device label matters beyond logging: when two devices clash over a user, the refusal names
  // the one that holds it.
  static SessionTarget v3_target(std::uint16_t port, std::shared_ptr<const UserKeys> keys, std::string device = "dev") {
    SessionTarget t;
    t.device = std::move(device);
    t.host = "127.0.0.1";
    t.port = port;
    t.version = SnmpWireVersion::V3;
    t.keys = std::move(keys);
    t.timeout = 1000ms;
    return t;
  }

  runtime::Runtime rt{runtime::Runtime::Options{2, 2}};
};

TEST_F(PollSession, CommunityVersionsAnswerAGet) {
  Snmpd agent;
  for (auto v : {SnmpWireVersion::V1, SnmpWireVersion::V2C}) {
    SessionTarget t;
    t.device = "dev";
    t.host = "127.0.0.1";
    t.port = agent.port();
    t.version = v;
    t.community = "public";
    auto s = open(t);
    ASSERT_TRUE(s) << s.error().full();
    auto a = get(**s, {kSysUpTime, kSysDescr});
    ASSERT_TRUE(a) << a.error().full();
    EXPECT_EQ(a->error_status, 0);
    ASSERT_EQ(a->varbinds.size(), 2u);
    EXPECT_EQ(a->varbinds[0].oid, kSysUpTime);
    EXPECT_EQ(a->varbinds[0].value.kind, ValueKind::TimeTicks);
    EXPECT_EQ(a->varbinds[1].value.kind, ValueKind::OctetString);
    EXPECT_FALSE(a->varbinds[1].value.bytes.empty());
  }
}

// One agent holding a user per pair; every pair discovers, opens and reads.
TEST_F(PollSession, EveryV3AuthPrivPairReads) {
  const auto cases = all_v3_cases();
  Snmpd::Options o;
  for (const auto& c : cases) o.users.push_back(snmpd_user(c));
  Snmpd agent(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c));
    // Ciphers that this build cannot provide are left out on the session side; the agent still has
    // their users.
    if (c.priv && !priv_available(*c.priv)) continue;
    // The session lives for one pass of the loop only, so its user can leave before the next pair
    // opens. The count of 0 after the loop relies on this.
    auto s = open(v3_target(agent.port(), keys_for(c)));
    ASSERT_TRUE(s) << s.error().full();
    auto a = get(**s, {kSysUpTime});
    ASSERT_TRUE(a) << a.error().full();
    ASSERT_EQ(a->varbinds.size(), 1u);
    EXPECT_EQ(a->varbinds[0].value.kind, ValueKind::TimeTicks);
  }
  EXPECT_EQ(stats().usm_users, 0u) << "every user left with its session";
}

// net-snmp never replaces the keys of a user it holds: the engine must drop
// the user with its last session, or the corrected key would fail until a
// restart.
TEST_F(PollSession, WrongKeyThenTheRightOne) {
  const V3Case c{"ops", AuthProtocol::Sha256, PrivProtocol::Aes128};
  Snmpd agent(Snmpd::Options::with_users({snmpd_user(c)}));
  {
    // Opening succeeds even with the wrong key; the mismatch shows up at the first get, as
    // invalid_input. The inner block closes this session before the right key is tried.
    auto s = open(v3_target(agent.port(), keys_for(c, "wrong-pass-1")));
    ASSERT_TRUE(s) << s.error().full();
    auto a = get(**s, {kSysUpTime});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), ErrorKind::invalid_input) << a.error().full();
  }
  auto s = open(v3_target(agent.port(), keys_for(c)));
  ASSERT_TRUE(s) << s.error().full();
  auto a = get(**s, {kSysUpTime});
  ASSERT_TRUE(a) << a.error().full();
  EXPECT_EQ(stats().usm_users, 1u);
  // Resets the unique_ptr held inside the Result, which destroys the session; the count must fall
  // from 1 to 0 by the time the stats are read.
  s->reset();
  EXPECT_EQ(stats().usm_users, 0u);
}

// Two agents with one engine id and one user name: with the same keys they
// share the user; with other keys the second is refused, naming the first.
TEST_F(PollSession, SharedEngineIdAndUser) {
  const V3Case c{"ops", AuthProtocol::Sha, PrivProtocol::Aes128};
  const std::string eid = "8000aabbccdd0011";
  Snmpd a(Snmpd::Options::with_users({snmpd_user(c)}, eid));
  Snmpd b(Snmpd::Options::with_users({snmpd_user(c, "other-pass-2", "other-priv-2")}, eid));
  // A third agent with the same engine id and the same passwords as the first, to show that
  // sharing depends on the keys and not on the address.
  Snmpd same(Snmpd::Options::with_users({snmpd_user(c)}, eid));

  auto first = open(v3_target(a.port(), keys_for(c), "edge-a (127.0.0.1)"));
  ASSERT_TRUE(first) << first.error().full();
  // The clash is caught at open, before any get. The message must name both the device holding the
  // user and the engine id.
  auto refused = open(v3_target(b.port(), keys_for(c, "other-pass-2", "other-priv-2"), "edge-b"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().full().find("edge-a (127.0.0.1)"), std::string::npos) << refused.error().full();
  EXPECT_NE(refused.error().full().find("8000aabbccdd0011"), std::string::npos) << refused.error().full();

  auto shared = open(v3_target(same.port(), keys_for(c), "edge-c"));
  ASSERT_TRUE(shared) << shared.error().full();
  EXPECT_TRUE(get(**first, {kSysUpTime}));
  EXPECT_TRUE(get(**shared, {kSysUpTime}));
  // Two open sessions, but one user between them.
  EXPECT_EQ(stats().usm_users, 1u);

  // Once the first device's sessions are gone, the other keys may have it.
  first->reset();
  // Both holders have to close, since the shared user stays until its last session is gone. Only
  // then can edge-b bring different keys for the same name and engine id.
  shared->reset();
  auto now_b = open(v3_target(b.port(), keys_for(c, "other-pass-2", "other-priv-2"), "edge-b"));
  ASSERT_TRUE(now_b) << now_b.error().full();
  EXPECT_TRUE(get(**now_b, {kSysUpTime}));
}

TEST_F(PollSession, DiscoveryOfASilentPortTimesOutOnTheRuntime) {
  // A null handler makes the peer read datagrams and answer nothing. The port is still bound, so
  // the sender gets no port-unreachable error and has to wait for its timeout.
  testing::UdpPeer silent(nullptr);
  const auto start = runtime::Clock::now();
  // One retry after the first attempt means two waits of 200 ms, hence the lower bound of 400 ms
  // below.
  auto r = rt.block_on(discover_engine(DiscoveryTarget{"127.0.0.1", silent.port(), 200ms, 1}, runtime::real_time()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
  EXPECT_GE(runtime::Clock::now() - start, 400ms);
}

TEST_F(PollSession, LocalhostResolvesToTheLoopbackAddress) {
  Snmpd agent;
  SessionTarget t;
  t.device = "dev";
  t.host = "localhost";
  t.port = agent.port();
  t.version = SnmpWireVersion::V2C;
  t.community = "public";
  auto s = open(t);
  ASSERT_TRUE(s) << s.error().full();
  // address() gives the resolved numeric address, not the configured host name.
  EXPECT_EQ((*s)->address(), "127.0.0.1");
}

}  // namespace
}  // namespace qf::collectors::snmp
