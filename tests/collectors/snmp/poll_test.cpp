// Pollers end to end: snmpd behind a relay that counts and drops requests,
// a scripted agent for the error-statuses, silent devices, v3 keys across
// starts, and the pure helpers.

#include "collectors/snmp/poller.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/log_capture.hpp"
#include "support/snmpd.hpp"
#include "poll_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

namespace qf::collectors::snmp {
namespace {

using testing_support::Snmpd;
using namespace std::chrono_literals;

// Runs whole pollers as tasks and looks at what comes out: events on a channel, requests at the
// agent, and log lines. A test builds a device, start spawns its poller, next waits for an event
// with a time limit, and finish stops the task and waits for its end. The peer is snmpd, a relay
// in front of it that can drop requests, a scripted agent that returns chosen error-statuses, or a
// socket that stays silent. The tests at the end call the jitter, saturation and naming helpers
// directly, without a runtime.
Oid oid_of(std::initializer_list<std::uint32_t> arcs) { return Oid{std::vector<std::uint32_t>(arcs)}; }

// A device that polls once and does not retry, unless a test changes it. The OIDs are named o0, o1
// and so on by position, so a name in an event shows which configured entry it came from.
SnmpDevice community_device(std::uint16_t port, std::vector<Oid> oids, config::SnmpVersion v = config::SnmpVersion::V2c) {
  SnmpDevice d;
  d.identifier = "core";
  d.host = "127.0.0.1";
  d.port = port;
  d.version = v;
  d.credentials = SnmpCommunity{SecretText("public")};
  d.route = SnmpRoute{"core", std::string("net"), std::nullopt};
  // An hour between cycles keeps a second one out of the test, so the request counts belong to a
  // single cycle.
  d.interval_secs = 3600;
  d.timeout_ms = 1000;
  d.retries = 0;
  for (std::size_t i = 0; i < oids.size(); ++i) d.oids.push_back(SnmpPollOid{fmt::format("o{}", i), oids[i]});
  return d;
}

// Linux lists each thread of the process as a directory under /proc/self/task; skipping names that
// start with a dot leaves out the . and .. entries.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

class Poller : public ::testing::Test {
 protected:
  // Keeps the stop source next to the task it stops, because finish needs both.
  struct Running {
    runtime::StopSource stop;
    runtime::TaskHandle task;
  };

  // Each call makes its own semaphore, so the permits limit one poller and are not shared between
  // pollers of the same test.
  std::unique_ptr<Running> start(SnmpDevice d, std::size_t permits = 4) {
    auto r = std::make_unique<Running>();
    auto sem = std::make_shared<const runtime::Semaphore>(permits);
    r->task = rt.spawn(run_snmp_poller(std::make_shared<const SnmpDevice>(std::move(d)), tx, sem, r->stop.token(),
                                       PollerServices{}));
    return r;
  }
  // The stop request has to come before the join, as the poller otherwise goes on to its next
  // cycle. The 5 s limit turns a poller that ignores the stop into a failed expectation instead of
  // a hung test.
  void finish(Running& r) {
    r.stop.request_stop();
    auto ended = rt.block_on(runtime::timeout(5s, r.task.join()));
    EXPECT_TRUE(ended.has_value()) << "the poller did not end on stop";
  }
  // Both a timeout and a closed channel come back as nullopt, so a test that expects silence can
  // simply check for false.
  std::optional<SnmpEvent> next(runtime::Clock::duration limit = 5s) {
    auto r = rt.block_on(runtime::timeout(limit, rx.recv()));
    // The outer check is for the timeout, the inner one for recv ending without an event; only
    // past both may the event be moved out.
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  // Returns a reference into the event's payload, so the event must outlive its use.
  static const boost::json::array& varbinds(const SnmpEvent& ev) { return ev.payload->at("varbinds").as_array(); }

  runtime::Runtime rt{runtime::Runtime::Options{2, 2}};
  runtime::Sender<SnmpEvent> tx;
  runtime::Receiver<SnmpEvent> rx;

  void SetUp() override { std::tie(tx, rx) = runtime::channel<SnmpEvent>(16); }
};

TEST_F(Poller, FortyFiveOidsAtTwentyPerRequestMakeThreeRequestsAndOneEvent) {
  if (!Snmpd::available()) GTEST_SKIP() << "snmpd is not installed";
  Snmpd agent;
  testing::UdpRelay relay(agent.port());
  std::vector<Oid> oids{oid_of({1, 3, 6, 1, 2, 1, 1, 3, 0})};
  // Adds instances 1 to 44 after instance 0, for 45 OIDs. sysUpTime has only instance 0, but v2c
  // reports a missing instance as a value in its own varbind and not as an error for the request,
  // so the chunks stay whole: 20, 20 and 5.
  for (std::uint32_t i = 1; oids.size() < 45; ++i) oids.push_back(oid_of({1, 3, 6, 1, 2, 1, 1, 3, i}));
  auto d = community_device(relay.port(), oids);
  d.max_oids_per_request = 20;
  auto p = start(d);
  auto ev = next();
  ASSERT_TRUE(ev);
  finish(*p);
  EXPECT_EQ(relay.requests(), 3);
  EXPECT_EQ(ev->address, "127.0.0.1");
  EXPECT_EQ(ev->source_identifier, "core");
  EXPECT_EQ(ev->route.index, std::optional<std::string>("net"));
  EXPECT_EQ(ev->payload->at("event_type").as_string(), "poll");
  EXPECT_EQ(ev->payload->at("endpoint").as_string(), fmt::format("127.0.0.1:{}", relay.port()));
  ASSERT_EQ(varbinds(*ev).size(), 45u);
  const auto& first = varbinds(*ev)[0].as_object();
  EXPECT_EQ(first.at("oid").as_string(), "1.3.6.1.2.1.1.3.0");
  EXPECT_EQ(first.at("type").as_string(), "timeticks");
  EXPECT_EQ(first.at("name").as_string(), "o0");
  // The last name shows that the three answers were joined in configured order.
  EXPECT_EQ(varbinds(*ev)[44].as_object().at("name").as_string(), "o44");
}

// net-snmp retransmits the same request (same request id) after each
// timeout, so one lost datagram costs a timeout, not the interval's data.
TEST_F(Poller, RetriesRecoverADroppedRequest) {
  if (!Snmpd::available()) GTEST_SKIP() << "snmpd is not installed";
  Snmpd agent;
  // Drops request number 1 only; the relay still records it, so seen() holds both the lost request
  // and its repeat.
  testing::UdpRelay relay(agent.port(), {1});
  auto d = community_device(relay.port(), {oid_of({1, 3, 6, 1, 2, 1, 1, 3, 0})});
  d.retries = 1;
  auto p = start(d);
  // The repeat goes out after the 1000 ms timeout, so the event arrives about a second in, within
  // the 4 s allowed.
  auto ev = next(4s);
  ASSERT_TRUE(ev) << "the retransmission was not answered";
  finish(*p);
  const auto seen = relay.seen();
  ASSERT_EQ(seen.size(), 2u);
  auto a = decode_message(seen[0], nullptr);
  auto b = decode_message(seen[1], nullptr);
  ASSERT_TRUE(a && b);
  // Equal request ids tell a retransmission apart from a fresh request made by a new cycle or
  // session.
  EXPECT_EQ(a->pdu.request_id, b->pdu.request_id);
  EXPECT_EQ(varbinds(*ev).size(), 1u);
}

// tooBig splits the chunk down to single OIDs; the event holds every
// binding in the configured order.
TEST_F(Poller, TooBigSplitsTheChunk) {
  testing::ScriptedAgent agent([](const Message& m) -> std::optional<Pdu> {
    Pdu out;
    out.varbinds = m.pdu.varbinds;
    // Refuses anything with more than one binding, so five OIDs produce an event only if the
    // poller keeps splitting until each is asked for alone.
    if (m.pdu.varbinds.size() > 1) {
      out.error_status = kErrorTooBig;
      return out;
    }
    for (auto& vb : out.varbinds) vb.value = testing::scripted_value(vb.oid);
    return out;
  });
  std::vector<Oid> oids;
  for (std::uint32_t i = 1; i <= 5; ++i) oids.push_back(oid_of({1, 3, 6, 1, 4, 1, 9, i}));
  for (auto v : {config::SnmpVersion::V1, config::SnmpVersion::V2c}) {
    SCOPED_TRACE(static_cast<int>(v));
    auto p = start(community_device(agent.port(), oids, v));
    auto ev = next();
    ASSERT_TRUE(ev);
    finish(*p);
    ASSERT_EQ(varbinds(*ev).size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(varbinds(*ev)[i].as_object().at("oid").as_string(), oids[i].text());
      // scripted_value returns the last arc of the OID, and the OIDs end in 1 to 5, so position i
      // must hold i + 1. A swapped or repeated chunk would break this.
      EXPECT_EQ(varbinds(*ev)[i].as_object().at("value").as_int64(), static_cast<std::int64_t>(i + 1));
    }
  }
}

// noSuchName: the request goes again without the OID at error-index, and
// the event leaves it out (no NULLs).
TEST_F(Poller, NoSuchNameResendsWithoutTheNamedOid) {
  const Oid missing = oid_of({1, 3, 6, 1, 4, 1, 9, 2});
  testing::ScriptedAgent agent([&](const Message& m) -> std::optional<Pdu> {
    Pdu out;
    out.varbinds = m.pdu.varbinds;
    for (std::size_t i = 0; i < out.varbinds.size(); ++i)
      if (out.varbinds[i].oid == missing) {
        out.error_status = kErrorNoSuchName;
        // error-index counts from 1. The missing OID is at i = 1 in the first request, so the
        // agent reports 2; using it as a zero-based index would remove the wrong OID.
        out.error_index = static_cast<std::int32_t>(i + 1);
        return out;
      }
    for (auto& vb : out.varbinds) vb.value = testing::scripted_value(vb.oid);
    return out;
  });
  auto p = start(community_device(agent.port(),
                                  {oid_of({1, 3, 6, 1, 4, 1, 9, 1}), missing, oid_of({1, 3, 6, 1, 4, 1, 9, 3})},
                                  config::SnmpVersion::V1));
  auto ev = next();
  ASSERT_TRUE(ev);
  finish(*p);
  // The first request carries three OIDs and is refused; the second carries the remaining two and
  // is answered.
  EXPECT_EQ(agent.requests().size(), 2u);
  ASSERT_EQ(varbinds(*ev).size(), 2u);
  EXPECT_EQ(varbinds(*ev)[0].as_object().at("oid").as_string(), "1.3.6.1.4.1.9.1");
  EXPECT_EQ(varbinds(*ev)[1].as_object().at("oid").as_string(), "1.3.6.1.4.1.9.3");
}

// Any other status fails the cycle: no event, one log line per device and
// status however often it comes.
TEST_F(Poller, OtherStatusesFailTheCycleLoggedOnce) {
  testing_support::LogCapture logs;
  testing::ScriptedAgent agent([](const Message& m) -> std::optional<Pdu> {
    Pdu out;
    out.varbinds = m.pdu.varbinds;
    out.error_status = 5;  // genErr
    out.error_index = 1;
    return out;
  });
  auto d = community_device(agent.port(), {oid_of({1, 3, 6, 1, 4, 1, 9, 1})});
  // An interval of 0 is treated as one second, which gives repeated cycles without a long test.
  d.interval_secs = 0;  // every second
  auto p = start(d);
  // 2500 ms leaves room for at least two cycles at one per second. The request count checked below
  // proves that they happened, so a single log line means the repeat was suppressed and not that
  // there was only one failure.
  EXPECT_FALSE(next(2500ms)) << "a refused cycle gave an event";
  finish(*p);
  EXPECT_GE(agent.requests().size(), 2u);
  EXPECT_EQ(logs.count("SNMP poll refused by the device"), 1u);
  EXPECT_TRUE(logs.contains("genErr"));
}

// While 32 devices say nothing, a live one is polled at once, and no thread
// is added for the waits.
TEST_F(Poller, SilentDevicesHoldNoThread) {
  if (!Snmpd::available()) GTEST_SKIP() << "snmpd is not installed";
  Snmpd agent;
  (void)SnmpEngine::process();  // its thread exists from here on
  std::vector<int> silent;
  std::vector<std::unique_ptr<Running>> pollers;
  for (int i = 0; i < 32; ++i) {
    // The socket is bound but never read. A closed port could answer with an ICMP error and end
    // the wait early, so these descriptors stay open until the pollers have finished.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = testing::loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    silent.push_back(fd);
    auto d = community_device(ntohs(a.sin_port), {oid_of({1, 3, 6, 1, 2, 1, 1, 3, 0})});
    d.identifier = fmt::format("silent-{}", i);
    // Three attempts of 1000 ms keep each silent device waiting for about 3 s, longer than the
    // time in which the live one must answer.
    d.retries = 2;
    pollers.push_back(start(d, 64));
  }
  // Counted after the 32 pollers have been spawned and the engine's thread exists, so a later rise
  // could only come from the waits or from the live poller.
  const std::size_t threads = thread_count();
  std::this_thread::sleep_for(200ms);  // every silent request is out
  const auto t0 = runtime::Clock::now();
  auto live = start(community_device(agent.port(), {oid_of({1, 3, 6, 1, 2, 1, 1, 3, 0})}), 64);
  auto ev = next(2s);
  ASSERT_TRUE(ev);
  // The limit of 1 s is below a single timeout of a silent device, so passing it means the live
  // poll did not queue behind one.
  EXPECT_LT(runtime::Clock::now() - t0, 1s) << "the live device waited for the silent ones";
  EXPECT_EQ(thread_count(), threads);
  finish(*live);
  for (auto& p : pollers) finish(*p);
  for (int fd : silent) ::close(fd);
}

TEST_F(Poller, LocalhostGivesTheLoopbackAddressAsIp) {
  if (!Snmpd::available()) GTEST_SKIP() << "snmpd is not installed";
  Snmpd agent;
  auto d = community_device(agent.port(), {oid_of({1, 3, 6, 1, 2, 1, 1, 3, 0})});
  d.host = "localhost";
  auto p = start(d);
  auto ev = next();
  ASSERT_TRUE(ev);
  finish(*p);
  EXPECT_EQ(ev->address, "127.0.0.1");
  // The endpoint keeps the host as configured, while the address above is the resolved one.
  EXPECT_EQ(ev->payload->at("endpoint").as_string(), fmt::format("localhost:{}", agent.port()));
}

// A wrong key fails every cycle; the corrected key works at the next start
// (net-snmp would keep the first key for the process's life).
TEST_F(Poller, WrongKeyThenTheRightOneByANewStart) {
  if (!Snmpd::available()) GTEST_SKIP() << "snmpd is not installed";
  Snmpd agent(Snmpd::Options::with_users({{"ops", "SHA-256", "right-pass-1", "AES", "right-priv-1"}}));
  // Only the auth key varies between the two starts; user name, privacy key and agent stay the
  // same, so the second result depends on that key alone.
  auto device = [&](const std::string& auth_key) {
    auto d = community_device(agent.port(), {oid_of({1, 3, 6, 1, 2, 1, 1, 3, 0})}, config::SnmpVersion::V3);
    d.interval_secs = 0;
    SnmpV3Credentials v3;
    v3.username = "ops";
    v3.auth = SnmpAuthKey{SecretText(auth_key), AuthProtocol::Sha256};
    v3.privacy = SnmpPrivKey{SecretText("right-priv-1"), PrivProtocol::Aes128};
    // Replaces the community that community_device put in.
    d.credentials = v3;
    return d;
  };
  {
    testing_support::LogCapture logs;
    auto p = start(device("wrong-pass-1"));
    EXPECT_FALSE(next(1500ms));
    // The first poller must be finished before the second starts, because a user with the old key
    // stays in the engine as long as a session holds it.
    finish(*p);
    EXPECT_TRUE(logs.contains("SNMP poll failed, recreating session")) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
  }
  auto p = start(device("right-pass-1"));
  auto ev = next();
  ASSERT_TRUE(ev) << "the corrected key did not reach the device";
  finish(*p);
  EXPECT_EQ(varbinds(*ev).size(), 1u);
}

TEST(PollHelpers, JitterIsBoundedAndSaturates) {
  // A fixed seed makes the bounds below repeatable from run to run.
  std::mt19937_64 random(7);
  EXPECT_EQ(poll_jitter(60, std::nullopt, random), 0ms);
  EXPECT_EQ(poll_jitter(60, 0, random), 0ms);
  std::chrono::milliseconds top{0};
  // 150 percent of 60 s would be 90 s, so the upper bound shows that the percentage is capped at
  // the full interval. The check for more than 50 s shows that the draws do reach the upper part
  // of that range.
  for (int i = 0; i < 2000; ++i) top = std::max(top, poll_jitter(60, 150, random));
  EXPECT_LE(top, 60000ms);
  EXPECT_GT(top, 50000ms);
  EXPECT_LE(poll_jitter(0, 100, random), 1000ms);  // interval 0 counts as 1 s
  const auto huge = poll_jitter(~std::uint64_t{0}, 100, random);
  // A period too large for the duration type could wrap to a negative count, so a value of 0 or
  // more shows that it saturated.
  EXPECT_GE(huge.count(), 0);
  // Saturated periods still add to now without overflowing.
  const auto far = runtime::saturating_add(runtime::Clock::now(), saturated_seconds(~std::uint64_t{0}));
  EXPECT_GT(far, runtime::Clock::now());
  EXPECT_GT(saturated_millis(~std::uint64_t{0}), std::chrono::hours(24 * 365));
}

TEST(PollHelpers, NamesAndEndpoint) {
  std::vector<SnmpPollOid> oids{{"uptime", oid_of({1, 3, 6, 1, 2, 1, 1, 3, 0})},
                                {"descr", oid_of({1, 3, 6, 1, 2, 1, 1, 1, 0})},
                                {"uptime-again", oid_of({1, 3, 6, 1, 2, 1, 1, 3, 0})}};
  // Three entries give two names, because the first and the last share an OID; the later entry
  // wins.
  const auto names = oid_name_map(oids);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names.at("1.3.6.1.2.1.1.3.0"), "uptime-again");
  SnmpDevice d;
  d.host = "2001:db8::1";
  d.port = 1161;
  // The device's endpoint joins host and port with a colon and adds no brackets, even for an IPv6
  // host.
  EXPECT_EQ(d.endpoint(), "2001:db8::1:1161");
}

}  // namespace
}  // namespace qf::collectors::snmp
