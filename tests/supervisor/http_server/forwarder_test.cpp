// The REST forwarder on loopback against the fake registry, with raw
// sockets and curl as its clients.

#include "runtime/manual_clock.hpp"
#include "runtime/runtime_support.hpp"
#include "supervisor/http_server/cache.hpp"
#include "supervisor/http_server/forward.hpp"
#include "supervisor/http_server/forwarder_support.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

namespace qf::forwarder::testing {
namespace {

using qf::runtime::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Answer;
using testing_support::FakeRegistry;

// Compared byte for byte with what clients receive, and its token is later expected in the store
// and upstream.
constexpr const char* kJoined = R"({"token":"dev-token-1","_id":"dev-1","status":"active"})";

// Text that is not a JSON object throws, which fails the calling test.
boost::json::object json_of(const std::string& text) { return boost::json::parse(text).as_object(); }

// The values are pasted in without JSON escaping, so callers pass plain text only.
std::string join_body(const std::string& ip, const std::string& type = "agent") {
  return R"({"name":"fw-1","ip_address":")" + ip + R"(","type":")" + type + R"("})";
}

TEST(ForwarderRoutes, TheServersOwnAnswersAndHealth) {
  // The registry is declared before the harness, which keeps a reference to it and so has to be
  // destroyed first.
  FakeRegistry reg;
  ForwarderHarness h(reg);
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  };
  // A known path with the wrong method gives 405 and an unknown path 404; a query string does not
  // stop /health from matching.
  const Case cases[] = {
      {"GET", "/health", 200},        {"GET", "/health?x=1", 200},  {"PUT", "/client/config", 405},
      {"GET", "/devices/join", 405},  {"GET", "/unknown", 404},     {"DELETE", "/client/alerts", 405},
  };
  for (const auto& c : cases) {
    auto r = exchange(h.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
  }
  auto health = exchange(h.port(), "GET", "/health");
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_TRUE(health.has_header("content-type"));
  // The forwarder answered all seven requests itself, the refused ones included.
  EXPECT_EQ(reg.requests().size(), 0u);
}

// The device names itself; the socket says who it is.
TEST(ForwarderSenderCheck, AddressesAreComparedAsAddressesOnADualStackListener) {
  FakeRegistry reg;
  reg.on("GET", "/api/client/config", {Answer::json(200, R"({"status":"active"})")});
  ForwarderSetup setup;
  setup.listen = "[::]:0";
  // With caching on, repeated requests could be answered without the registry and the count at the
  // end would not hold.
  setup.settings.cache_max_entries = 0;
  ForwarderHarness h(reg, setup);
  struct Case {
    const char* source;  // curl --interface
    const char* named;
    unsigned status;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 200},        {"127.0.0.2", "127.0.0.2", 200},
      {"127.0.0.2", "127.0.0.1", 403},        {"127.0.0.1", "::ffff:127.0.0.1", 200},
      {"127.0.0.1", "localhost", 403},
  };
  for (const auto& c : cases) {
    auto r = curl(fmt::format("--interface {} -H 'x-device-ip-address: {}' http://127.0.0.1:{}/client/config",
                              c.source, c.named, h.port()));
    EXPECT_EQ(r.status, c.status) << c.source << " naming '" << c.named << "': " << r.body;
  }
  // The one sender here that is IPv6 natively; it must pass the same comparison.
  auto v6 = curl(fmt::format("-H 'x-device-ip-address: ::1' 'http://[::1]:{}/client/config'", h.port()));
  EXPECT_EQ(v6.status, 200u) << v6.body;
  // Refused requests reach nothing.
  EXPECT_EQ(reg.count("GET", "/api/client/config"), 4u);
}

TEST(ForwarderJoin, JoinsOnTheDevicesBehalfAndKeepsItsToken) {
  // Capturing starts before the harness exists, so lines written during its setup are searched
  // too.
  LogCapture logs;
  FakeRegistry reg;
  reg.on("POST", "/api/devices/join", {Answer::json(200, kJoined)});
  ForwarderHarness h(reg);
  auto r = exchange(h.port(), "POST", "/devices/join", {{"content-type", "application/json"}},
                    join_body("127.0.0.1", "security-device"));
  ASSERT_EQ(r.status, 200u) << r.body;
  // The registry's answer as it sent it: no members added.
  EXPECT_EQ(r.body, kJoined);
  ASSERT_EQ(reg.count("POST", "/api/devices/join"), 1u);
  auto sent = json_of(reg.requests().back().body);
  // The type is translated on the way up: the device said "security-device", the registry is told
  // "security".
  EXPECT_EQ(sent.at("type").as_string(), "security");
  EXPECT_EQ(sent.at("platform").as_string(), "linux");
  // The client sent no forwarder_id, so the forwarder's own agent id is filled in.
  EXPECT_EQ(sent.at("forwarder_id").as_string(), kAgentId);
  EXPECT_EQ(sent.at("api_key").as_string(), kApiKey);
  EXPECT_EQ(sent.at("version").as_string(), "Debian 12");
  // A join is authorised by the API key in the body, not by a device token.
  EXPECT_FALSE(reg.requests().back().header("x-device-token"));
  // The token is filed under the device's address, the key by which later requests find it.
  auto stored = h.tokens().load("127.0.0.1");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->token, "dev-token-1");
  EXPECT_TRUE(h.tokens().is_issued("dev-token-1"));

  auto with_id = exchange(h.port(), "POST", "/devices/join", {},
                          R"({"name":"n","ip_address":"127.0.0.1","type":"agent","forwarder_id":"fw-9"})");
  EXPECT_EQ(with_id.status, 200u);
  // An id the client supplies is kept and not replaced by the agent id.
  EXPECT_EQ(json_of(reg.requests().back().body).at("forwarder_id").as_string(), "fw-9");
  EXPECT_TRUE(logs.contains("joining device 127.0.0.1"));
  // Both joins are covered, the second of which already had a stored token to deal with.
  for (const auto& line : logs.lines()) {
    EXPECT_THAT(line, Not(HasSubstr(kApiKey)));
    EXPECT_THAT(line, Not(HasSubstr("dev-token-1")));
  }
}

TEST(ForwarderJoin, RefusedBodiesAndTypes) {
  FakeRegistry reg;
  reg.on("POST", "/api/devices/join", {Answer::json(200, kJoined)});
  ForwarderHarness h(reg);
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  // Bodies that cannot be used give 502 and an address that is not the sender's gives 403.
  // "security" is refused because it is the registry's spelling; a device has to say
  // "security-device".
  const Case cases[] = {
      {join_body("127.0.0.1", "security"), 502, "invalid join type: security"},
      {R"({"name":"n","ip_address":"127.0.0.1"})", 502, "invalid join type: unknown"},
      {R"({"ip_address":"127.0.0.1"})", 502, "missing field `name`"},
      {"not json", 502, "invalid join body"},
      {join_body("127.0.0.9"), 403, "127.0.0.9"},
      {join_body("10.0.0.07"), 403, "10.0.0.07"},
  };
  for (const auto& c : cases) {
    auto r = exchange(h.port(), "POST", "/devices/join", {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_THAT(r.body, HasSubstr(c.error)) << c.body;
    EXPECT_THAT(r.body, Not(HasSubstr(kApiKey)));
  }
  // The checks come before the upstream call, so even with a join answer ready the registry saw
  // none of the six.
  EXPECT_EQ(reg.count("POST", "/api/devices/join"), 0u);
  // A join answer without a token stores nothing; alerts then have none.
  reg.on("POST", "/api/devices/join", {Answer::json(200, R"({"_id":"d"})")});
  // The device still gets the registry's 200; the lack of a token shows only when an alert needs
  // one.
  EXPECT_EQ(exchange(h.port(), "POST", "/devices/join", {}, join_body("127.0.0.1")).status, 200u);
  auto alert = exchange(h.port(), "POST", "/client/alerts", {{"x-device-ip-address", "127.0.0.1"}}, "{}");
  EXPECT_EQ(alert.status, 502u);
  EXPECT_THAT(alert.body, HasSubstr("no device token for ip 127.0.0.1 (device not joined)"));
}

TEST(ForwarderJoin, ConcurrentJoinsOfOneAddressMakeOneRegistryJoin) {
  FakeRegistry reg;
  // The 300 ms delay keeps the first join open while the others arrive, so they meet a join under
  // way and have to share its result.
  reg.on("POST", "/api/devices/join", {Answer::json(200, kJoined).after(300ms)});
  ForwarderHarness h(reg);
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < 10; ++i)
    replies.push_back(std::async(std::launch::async, [&] {
      return exchange(h.port(), "POST", "/devices/join", {}, join_body("127.0.0.1"));
    }));
  // get() waits for each client thread, so the count below is read after all ten have finished.
  for (auto& r : replies) EXPECT_EQ(r.get().status, 200u);
  EXPECT_EQ(reg.count("POST", "/api/devices/join"), 1u);
}

// Each address has its own budget: one device re-joining up to its limit
// leaves the others theirs, however it spells its address. All addresses
// together stay under a ceiling of their own, and a minute later the
// budgets are back; addresses are not held longer than that.
TEST(ForwarderJoin, TheJoinRateIsBoundedPerAddressAndInAll) {
  FakeRegistry reg;
  reg.on("POST", "/api/devices/join", {Answer::json(200, kJoined)});
  // Time moves only when the test advances this clock, so the steps below fall within one minute
  // however slowly they run.
  auto clock = std::make_shared<runtime::ManualClock>();
  ForwarderSetup setup;
  setup.limits.joins_per_minute = 3;
  setup.limits.joins_per_minute_all = 5;
  setup.clock = clock;
  ForwarderHarness h(reg, setup);
  // `from` is the address the socket is bound to and `named` the one written in the body; together
  // they can show one device under two spellings.
  auto join = [&](const std::string& from, const std::string& named) {
    return exchange(h.port(), "POST", "/devices/join", {}, join_body(named), from);
  };
  struct Step {
    const char* from;
    const char* named;
    unsigned status;
    const char* message;
  };
  const Step steps[] = {
      {"127.0.0.1", "127.0.0.1", 200, ""},
      {"127.0.0.1", "127.0.0.1", 200, ""},
      {"127.0.0.1", "127.0.0.1", 200, ""},
      {"127.0.0.1", "127.0.0.1", 429, "per minute reached for this device"},
      // The same device in another spelling has no budget of its own.
      {"127.0.0.1", "::ffff:127.0.0.1", 429, "per minute reached for this device"},
      // Another device is not held up by the first.
      {"127.0.0.2", "127.0.0.2", 200, ""},
      {"127.0.0.3", "127.0.0.3", 200, ""},
      // The ceiling for all devices.
      {"127.0.0.4", "127.0.0.4", 429, "per minute for all devices reached"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(std::string(st.from) + " naming " + st.named);
    const auto r = join(st.from, st.named);
    EXPECT_EQ(r.status, st.status) << r.body;
    // An empty message marks an accepted step, whose body is not examined.
    if (*st.message) {
      EXPECT_THAT(r.body, HasSubstr(st.message));
    }
  }
  EXPECT_EQ(reg.count("POST", "/api/devices/join"), 5u);
  EXPECT_EQ(h.state().joins->tracked_addresses(), 3u);
  // A minute on, every budget is back, and the addresses of the last
  // minute are swept out at the next join.
  h.rt().block_on(clock->advance(std::chrono::seconds(61)));
  EXPECT_EQ(join("127.0.0.4", "127.0.0.4").status, 200u);
  EXPECT_EQ(join("127.0.0.1", "127.0.0.1").status, 200u);
  // Only the two that joined after the advance remain; .2 and .3 were dropped although they never
  // came back.
  EXPECT_EQ(h.state().joins->tracked_addresses(), 2u);
  // Five from the first minute and two from the second.
  EXPECT_EQ(reg.count("POST", "/api/devices/join"), 7u);
}

// Refused requests leave a line each, at most one per status and interval,
// the later ones counted into the next line; the client's own bytes in it
// are cut short and escaped.
TEST(ForwarderRefusals, AreLoggedOncePerIntervalWithACount) {
  FakeRegistry reg;
  reg.on("POST", "/api/devices/join", {Answer::json(200, kJoined)});
  auto clock = std::make_shared<runtime::ManualClock>();
  ForwarderSetup setup;
  // One join a minute means that, after the first, each further join from this address is a 429.
  setup.limits.joins_per_minute = 1;
  // Small enough for the 2000-byte filler header below to exceed it.
  setup.limits.max_header_bytes = 1024;
  setup.clock = clock;
  LogCapture logs;
  ForwarderHarness h(reg, setup);
  auto refused_403 = [&] { return exchange(h.port(), "GET", "/client/config", {{"x-device-ip-address", "127.0.0.9"}}); };
  // Written on a raw connection because exchange() computes Content-Length from the real body,
  // while here 900000 bytes are declared and none sent.
  auto refused_413 = [&] {
    Conn c = Conn::open(h.port());
    c.send("POST /devices/join HTTP/1.1\r\nHost: fwd\r\nContent-Length: 900000\r\n\r\n");
    return parse_reply(c.read_all(5s));
  };
  auto refused_431 = [&] { return exchange(h.port(), "GET", "/health", {{"x-filler", std::string(2000, 'a')}}); };
  auto refused_429 = [&] { return exchange(h.port(), "POST", "/devices/join", {}, join_body("127.0.0.1")); };
  ASSERT_EQ(refused_429().status, 200u);  // the one join of the minute
  struct Case {
    std::function<HttpReply()> send;
    unsigned status;
    const char* line;
  };
  // Each line names status, method, path and reason, except for 431, which carries no method or
  // path.
  const Case cases[] = {
      {refused_403, 403, "with 403 (GET /client/config): device address 127.0.0.9 is not the address"},
      {refused_413, 413, "with 413 (POST /devices/join): join body exceeds 65536 byte limit"},
      {refused_431, 431, "with 431: request header fields too large"},
      {refused_429, 429, "with 429 (POST /devices/join): device join rate limit of 1 per minute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Of three equal refusals the first is logged and two are held back. Each status has its own
    // interval, so the 403 line does not silence the 413 one.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.send().status, c.status);
    EXPECT_EQ(logs.count("Refused a request from 127.0.0.1 " + std::string(c.line)), 1u);
  }
  EXPECT_EQ(logs.count("join failed"), 0u);  // a rate refusal is not a failed join
  // The next interval's first refusal carries the count of those held back.
  h.rt().block_on(clock->advance(std::chrono::seconds(11)));
  // Eleven seconds open a new logging interval but stay within the join minute, so the 429 case is
  // still refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(c.send().status, c.status);
    // The two held back earlier and the one now being logged make three.
    EXPECT_EQ(logs.count("(3 refused with " + std::to_string(c.status) + " since the last report)"), 1u);
  }
  // What the client named reaches the line escaped and cut short.
  h.rt().block_on(clock->advance(std::chrono::seconds(11)));
  // In the raw literal, \n is a JSON escape that becomes a real newline once the forwarder parses
  // the body. The address is checked before the join budget: that budget is spent, yet the answer
  // is 403 and not 429.
  const auto r = exchange(h.port(), "POST", "/devices/join", {},
                          R"({"name":"x","ip_address":"zz\nFAKE LINE)" + std::string(400, 'z') + R"(","type":"agent"})");
  EXPECT_EQ(r.status, 403u);
  // The newline is written as "?", so the client cannot start a log line of its own.
  EXPECT_EQ(logs.count("with 403 (POST /devices/join): device address zz?FAKE LINE"), 1u);
  EXPECT_EQ(logs.count("\nFAKE"), 0u);
  // The three dots mark where the 400 z's were cut.
  EXPECT_EQ(logs.count("zzz..."), 1u);
  EXPECT_EQ(reg.count("POST", "/api/devices/join"), 1u);
}

TEST(ForwarderJoin, AStalledJoinGives502InTime) {
  FakeRegistry reg;
  reg.on("POST", "/api/devices/join", {Answer::stalled()});
  ForwarderSetup setup;
  // The shortest whole-second timeout keeps the test brief; 0 would select the harness's 30
  // seconds.
  setup.settings.request_timeout_sec = 1;
  ForwarderHarness h(reg, setup);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = exchange(h.port(), "POST", "/devices/join", {}, join_body("127.0.0.1"));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 502u);
  EXPECT_THAT(r.body, HasSubstr("upstream request timeout"));
  // Leaves room above the one-second timeout, yet stays well below the ten seconds read_all would
  // wait.
  EXPECT_LT(took, 3s);
  reg.release_stalls();
}

// Starts with a token placed straight in the store, so the alert tests need no join. `reg` is
// declared before `h` because the harness is built on it.
class ForwarderAlerts : public ::testing::Test {
 protected:
  void SetUp() override {
    reg.on("POST", "/api/client/alerts", {Answer::json(202, R"({"ok":true})")});
    ASSERT_TRUE(h.tokens().store("127.0.0.1", "fw-1", "stored-token").ok());
  }
  // Sends a token of the device's own, so that a test can tell whether it or the stored one goes
  // upstream.
  HttpReply post(const std::string& body, const std::string& ip = "127.0.0.1") {
    return exchange(h.port(), "POST", "/client/alerts",
                    {{"x-device-ip-address", ip}, {"x-device-token", "devices-own"}, {"content-type", "text/x"}},
                    body);
  }
  FakeRegistry reg;
  ForwarderHarness h{reg};
};

TEST_F(ForwarderAlerts, RelayedWithTheStoredTokenOnly) {
  auto r = post(R"({"a":1})");
  EXPECT_EQ(r.status, 202u);
  EXPECT_EQ(r.body, R"({"ok":true})");
  ASSERT_EQ(reg.count("POST", "/api/client/alerts"), 1u);
  // `seen` refers into this copy, which therefore has to stay alive until the checks are done.
  const auto all = reg.requests();
  const auto& seen = all.back();
  // The client's "devices-own" was replaced, not passed on beside the stored token.
  EXPECT_EQ(seen.header("x-device-token"), "stored-token");
  EXPECT_EQ(seen.header("x-device-ip-address"), "127.0.0.1");
  // An unusual type shows that the client's value is relayed and no JSON default put in its place.
  EXPECT_EQ(seen.header("content-type"), "text/x");
  EXPECT_EQ(seen.body, R"({"a":1})");
}

TEST_F(ForwarderAlerts, SizeLimitAfterTheHeadsChecks) {
  // The limit is inclusive: 1048576 bytes pass and 1048577 are refused.
  const std::string at_limit(kAlertBodyLimit, 'a');
  const std::string over(kAlertBodyLimit + 1, 'a');
  EXPECT_EQ(post(at_limit).status, 202u);
  auto big = post(over);
  EXPECT_EQ(big.status, 413u);
  EXPECT_THAT(big.body, HasSubstr("alert body exceeds 1048576 byte limit"));
  // Without a record the missing token is told first.
  ASSERT_TRUE(h.tokens().store("127.0.0.2", std::nullopt, "t2").ok());
  auto other = exchange(h.port(), "POST", "/client/alerts", {{"x-device-ip-address", "127.0.0.3"}}, over, "127.0.0.3");
  EXPECT_EQ(other.status, 502u);
  auto missing = exchange(h.port(), "POST", "/client/alerts", {}, "{}");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_THAT(missing.body, HasSubstr("missing required header x-device-ip-address"));

  // Chunked: cut once past the limit.
  for (std::size_t size : {kAlertBodyLimit, kAlertBodyLimit + 1}) {
    Conn c = Conn::open(h.port());
    std::string req =
        "POST /client/alerts HTTP/1.1\r\nHost: f\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
        "x-device-ip-address: 127.0.0.1\r\n\r\n";
    // The chunk size is written in hex: 1048576 becomes "100000" and one byte more "100001". The
    // zero-size chunk ends the body.
    req += fmt::format("{:x}\r\n", size) + std::string(size, 'b') + "\r\n0\r\n\r\n";
    c.send(req);
    EXPECT_EQ(parse_reply(c.read_all()).status, size == kAlertBodyLimit ? 202u : 413u) << size;
  }
  // The accepted ones are the plain and the chunked body of exactly the limit.
  EXPECT_EQ(reg.count("POST", "/api/client/alerts"), 2u);
}

// A declared length over the route's limit is answered on the head alone:
// the client has sent no byte of the body, and nothing reaches the registry.
TEST(ForwarderLimits, DeclaredLengthOverTheRouteLimitIsRefusedAtOnce) {
  FakeRegistry reg;
  reg.on("PATCH", "/api/client/config", {Answer::json(200, "{}")});
  reg.on("POST", "/api/devices/join", {Answer::json(200, kJoined)});
  ForwarderHarness h(reg);
  struct Case {
    const char* method;
    const char* target;
    std::size_t length;
    const char* message;
  };
  // The limit depends on method and path together: /client/config allows 4194304 bytes for PATCH
  // but 65536 for GET, so 70000 is too much for the GET alone. /health has a limit too, though it
  // needs no body.
  const Case cases[] = {
      {"PATCH", "/client/config", 5'000'000, "request body exceeds 4194304 byte limit"},
      {"POST", "/devices/join", 200'000, "join body exceeds 65536 byte limit"},
      {"GET", "/health", 1'000'000, "request body exceeds 65536 byte limit"},
      {"GET", "/client/config", 70'000, "request body exceeds 65536 byte limit"},
  };
  for (const auto& c : cases) {
    Conn conn = Conn::open(h.port());
    conn.send(fmt::format("{} {} HTTP/1.1\r\nHost: f\r\nx-device-ip-address: 127.0.0.1\r\n"
                          "Content-Length: {}\r\n\r\n",
                          c.method, c.target, c.length));
    // The body never follows, so a forwarder that waited for it would not produce this 413.
    auto r = parse_reply(conn.read_all(5s));
    EXPECT_EQ(r.status, 413u) << c.method << " " << c.target;
    EXPECT_THAT(r.body, HasSubstr(c.message)) << c.target;
  }
  EXPECT_EQ(reg.requests().size(), 0u);
}

TEST(ForwarderConfig, CacheRejoinAndPatch) {
  FakeRegistry reg;
  // The answers are given out in order: the first GET finds no device, the next one does.
  reg.on("GET", "/api/client/config", {Answer::json(404, "{}"), Answer::json(200, R"({"status":"active","v":1})")});
  reg.on("POST", "/api/devices/join", {Answer::json(200, kJoined)});
  reg.on("PATCH", "/api/client/config", {Answer::json(200, "{}")});
  ForwarderHarness h(reg);
  // The name header matters on the 404 path, where the forwarder has to compose a join from the
  // headers alone.
  const std::vector<std::pair<std::string, std::string>> dev = {{"x-device-ip-address", "127.0.0.1"},
                                                               {"x-device-name", "edge"}};
  // 404: joined on its behalf (type unknown), answered with the new record.
  auto first = exchange(h.port(), "GET", "/client/config", dev);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.body, kJoined);
  EXPECT_EQ(json_of(reg.requests().back().body).at("type").as_string(), "unknown");
  // Cached: no registry request.
  auto second = exchange(h.port(), "GET", "/client/config", dev);
  EXPECT_EQ(second.body, first.body);
  // Still one: after the 404 the join's answer was used directly, without a second GET, and the
  // repeat came from the cache.
  EXPECT_EQ(reg.count("GET", "/api/client/config"), 1u);
  // A successful PATCH drops the entry; the next GET carries the new token.
  auto patched = exchange(h.port(), "PATCH", "/client/config",
                          {{"x-device-ip-address", "127.0.0.1"}, {"content-type", "application/json"}},
                          R"({"config":{}})");
  EXPECT_EQ(patched.status, 200u);
  EXPECT_EQ(reg.requests().back().body, R"({"config":{}})");
  auto third = exchange(h.port(), "GET", "/client/config", dev);
  EXPECT_EQ(third.status, 200u);
  // Without the drop the third GET would have been served from the cache and the count would have
  // stayed at one.
  EXPECT_EQ(reg.count("GET", "/api/client/config"), 2u);
  // The token comes from the join made during the first GET; the client itself never sent one.
  EXPECT_EQ(reg.requests().back().header("x-device-token"), "dev-token-1");
}

TEST(ForwarderConfig, RegistryAnswersAreReplayedNeverFollowed) {
  // A local service the registry points at: it must see nothing.
  FakeRegistry bystander;
  bystander.on("GET", "/steal", {Answer::json(200, "{}")});
  FakeRegistry reg;
  ForwarderSetup setup;
  // Each case changes the registry's answer for the same device, so a cached reply would hide the
  // next one.
  setup.settings.cache_max_entries = 0;
  // With no status listed for retry, the 500 is passed on as it came.
  setup.settings.retry_on_statuses = {};
  ForwarderHarness h(reg, setup);
  struct Case {
    Answer answer;
    unsigned status;
    std::string body;
    bool content_type;
  };
  // The redirect keeps its 307 but loses its target, since passing Location on would send the
  // device there. No join answer is set up here, and the 404 comes back unchanged.
  Case cases[] = {
      {Answer::redirect(307, bystander.url("/steal")), 307, "", false},
      {Answer::text(500, "boom"), 500, "boom", true},
      {Answer::json(204, ""), 204, "", true},
      {Answer::json(404, "{}"), 404, "{}", true},
  };
  for (auto& c : cases) {
    reg.on("GET", "/api/client/config", {c.answer});
    auto r = exchange(h.port(), "GET", "/client/config", {{"x-device-ip-address", "127.0.0.1"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, HasSubstr(c.body)) << c.status;
    EXPECT_FALSE(r.has_header("location"));
    EXPECT_EQ(r.has_header("content-type"), c.content_type) << c.status;
  }
  EXPECT_EQ(bystander.requests().size(), 0u);
}

TEST(ForwarderConfig, InFlightCapAndUpstreamTimeout) {
  FakeRegistry reg;
  // This answer never completes by itself, so the request holds its upstream slot until the
  // timeout.
  reg.on("GET", "/api/client/config", {Answer::stalled()});
  ForwarderSetup setup;
  setup.settings.request_timeout_sec = 1;
  setup.settings.cache_max_entries = 0;
  // A single slot makes the second request exceed the cap.
  setup.limits.max_upstream_in_flight = 1;
  ForwarderHarness h(reg, setup);
  auto slow = std::async(std::launch::async, [&] {
    return exchange(h.port(), "GET", "/client/config", {{"x-device-ip-address", "127.0.0.1"}});
  });
  // Waits until the first request has reached the registry and so holds the slot; otherwise either
  // of the two could be the one refused.
  ASSERT_TRUE(reg.wait_for_requests(1));
  auto busy = exchange(h.port(), "GET", "/client/config", {{"x-device-ip-address", "127.0.0.1"}});
  // Over the cap the request is refused while the first is still waiting, not queued behind it.
  EXPECT_EQ(busy.status, 503u);
  auto timed_out = slow.get();
  EXPECT_EQ(timed_out.status, 502u);
  EXPECT_EQ(json_of(timed_out.body).at("error").as_string(), "upstream request timeout");
  reg.release_stalls();
}

TEST(ResponseCacheBounds, EntriesBytesBodyLimitAndExpiry) {
  auto clock = std::make_shared<runtime::ManualClock>();
  // At most 3 entries, 1000 bytes in all, 400 bytes for one body and a life of 30 seconds.
  ResponseCache cache(3, 1000, 400, std::chrono::seconds(30), clock);
  auto answer = [](std::size_t n) { return UpstreamResponse{200, "application/json", std::string(n, 'x')}; };
  cache.put("a", answer(300));
  cache.put("b", answer(300));
  EXPECT_EQ(cache.size(), 2u);
  // Three bodies of 300 make 900, yet the cap of 1000 is passed, so an entry is charged for more
  // than its body.
  cache.put("c", answer(300));  // over the byte cap: "a" goes
  EXPECT_FALSE(cache.get("a"));
  EXPECT_TRUE(cache.get("b") && cache.get("c"));
  EXPECT_LE(cache.bytes(), 1000u);
  cache.put("d", answer(401));  // over the body limit: not kept
  EXPECT_FALSE(cache.get("d"));
  // Replacing keeps the count at two, and the short body frees bytes, so the next evictions come
  // from the entry cap alone.
  cache.put("c", answer(10));  // replaced
  cache.put("e", answer(10));
  cache.put("f", answer(10));  // over the entry cap: the oldest, "b", goes
  EXPECT_FALSE(cache.get("b"));
  // The entries left are "c", "e" and "f".
  EXPECT_EQ(cache.size(), 3u);
  runtime::Runtime rt{runtime::Runtime::Options{1, 1}};
  // Exactly the lifetime, which already counts as expired.
  rt.block_on(clock->advance(std::chrono::seconds(30)));
  EXPECT_FALSE(cache.get("c"));
  // Only "c" was asked for, yet "e" and "f" are gone too: expired entries are swept, not just
  // hidden from the lookup.
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ForwarderLimitsTest, SlowClientsAreClosedAtTheirDeadlineAndTheCapHolds) {
  FakeRegistry reg;
  ForwarderSetup setup;
  setup.limits.head_timeout = 500ms;
  setup.limits.idle_timeout = 700ms;
  setup.limits.max_connections = 4;
  ForwarderHarness h(reg, setup);

  // The head breaks off inside a field name, so this client can be ended only by a deadline.
  // Together with the three silent ones it fills all four places.
  Conn slow_head = Conn::open(h.port());
  slow_head.send("GET /health HTTP/1.1\r\nHo");
  std::vector<Conn> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(Conn::open(h.port()));
  // The cap: more clients wait in the backlog and are served once room is made.
  const auto t0 = std::chrono::steady_clock::now();
  // The kernel completes this fifth connection in the backlog, but it is answered only after a
  // deadline has freed a place; the 3 s bound shows that the wait ends.
  auto health = exchange(h.port(), "GET", "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(slow_head.closed_within(2s));
  for (auto& c : silent) EXPECT_TRUE(c.closed_within(2s));
  EXPECT_LE(h.forwarder().connections(), 4u);

  // A kept-alive connection idles out.
  Conn keep = Conn::open(h.port());
  // Without "Connection: close" the connection stays open after the answer, until the idle timeout
  // of 700 ms ends it.
  keep.send("GET /health HTTP/1.1\r\nHost: f\r\n\r\n");
  EXPECT_TRUE(keep.closed_within(3s));

  // Headers beyond 8 KiB are refused.
  Conn big = Conn::open(h.port());
  // This harness leaves the header limit at its default, and 9000 bytes exceed 8192.
  big.send("GET /health HTTP/1.1\r\nHost: f\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n");
  EXPECT_EQ(parse_reply(big.read_all(3s)).status, 431u);
}

TEST(ForwarderStop, DrainsRequestsUnderWayAndClosesIdleConnections) {
  FakeRegistry reg;
  // The delay keeps the request unanswered at the moment stop() is called.
  reg.on("GET", "/api/client/config", {Answer::json(200, "{}").after(400ms)});
  ForwarderHarness h(reg);
  Conn idle = Conn::open(h.port());
  // This request is answered locally and never reaches the registry, so the wait below counts only
  // the config request.
  idle.send("GET /health HTTP/1.1\r\nHost: f\r\n\r\n");
  auto under_way = std::async(std::launch::async, [&] {
    return exchange(h.port(), "GET", "/client/config", {{"x-device-ip-address", "127.0.0.1"}});
  });
  ASSERT_TRUE(reg.wait_for_requests(1));
  // Copied now because stop() destroys the forwarder that port() asks.
  const uint16_t port = h.port();
  const auto t0 = std::chrono::steady_clock::now();
  h.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // The request under way was finished, not cut off: its client still gets the registry's answer.
  EXPECT_EQ(under_way.get().status, 200u);
  EXPECT_TRUE(idle.closed_within(1s));
  // The listener is gone as well, so a new connect fails and leaves no descriptor.
  EXPECT_FALSE(Conn::open(port).ok());
}

TEST(ForwarderStart, ABindFailureIsLoggedAndTheRestRuns) {
  LogCapture logs;
  FakeRegistry reg;
  ForwarderHarness taken(reg);
  ForwarderState& st = taken.state();
  config::HttpServerTlsConfig tls;
  tls.enabled = true;
  tls.cert_path = "/nonexistent.pem";
  struct Case {
    std::string listen;
    std::optional<config::HttpServerTlsConfig> tls;
    std::string message;
  };
  // The first case asks for a port already in use, the second enables TLS without a key path. Both
  // must end in a log line and not in an exception.
  const Case cases[] = {
      {fmt::format("127.0.0.1:{}", taken.port()), std::nullopt, "Registry REST forwarder exited:"},
      {"127.0.0.1:0", tls, "tls.key_path is required when tls.enabled=true"},
  };
  for (const auto& c : cases) {
    // The harness owns this state, so the deleter does nothing; a normal one would free it while
    // the harness's own forwarder still uses it.
    auto shared = std::shared_ptr<ForwarderState>(&st, [](ForwarderState*) {});
    RestForwarder other(c.listen, c.tls, shared);
    // Unlike listen(), which the harness uses and whose result it checks, start() hands nothing
    // back here, so the log is where the failure shows.
    other.start();
    // Waits for the forwarder to finish before the log is searched.
    taken.rt().block_on(other.stop());
    EXPECT_TRUE(logs.contains(c.message)) << c.message;
  }
  EXPECT_EQ(exchange(taken.port(), "GET", "/health").status, 200u);
}

TEST(ForwarderStart, PlainHttpBeyondLoopbackIsWarnedAbout) {
  LogCapture logs;
  FakeRegistry reg;
  ForwarderSetup setup;
  // Listens on all interfaces, and the setup has no TLS, the combination that triggers the
  // warning.
  setup.listen = "0.0.0.0:0";
  ForwarderHarness h(reg, setup);
  EXPECT_TRUE(logs.contains("cross the network in clear"));
}

class ForwarderTls : public ::testing::Test {
 protected:
  // The certificates are written under `dir`, so `dir` has to stay declared before `pki`; in the
  // other order its path would be read before it is constructed.
  ForwarderTls() : pki(testing_support::TestPki::create(dir.path(), "fwd")) {}
  ForwarderSetup setup() {
    ForwarderSetup s;
    config::HttpServerTlsConfig tls;
    tls.enabled = true;
    tls.cert_path = pki.server_cert.string();
    tls.key_path = pki.server_key.string();
    s.settings.tls = tls;
    // Shortened so that a client that says nothing is dropped well within the 3 s the test allows.
    s.limits.head_timeout = 600ms;
    return s;
  }
  std::string s_client(uint16_t port, const std::string& alpn) {
    // The shell's printf turns the escapes into line breaks. -quiet also keeps s_client open when
    // its input ends; otherwise it could quit before the answer arrives. Error output is merged
    // in, so a failed handshake returns its message and not the health body.
    const std::string cmd = fmt::format(
        "printf 'GET /health HTTP/1.0\\r\\n\\r\\n' | timeout 10 openssl s_client -quiet -connect 127.0.0.1:{} -alpn {} "
        "-CAfile '{}' 2>&1",
        port, alpn, pki.ca_cert.string());
    std::FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  testing_support::TempDir dir;
  testing_support::TestPki pki;
};

TEST_F(ForwarderTls, AlpnOffersHttp1OnlyAndSilentClientsAreClosed) {
  LogCapture logs;
  FakeRegistry reg;
  ForwarderHarness h(reg, setup());
  EXPECT_THAT(s_client(h.port(), "http/1.1"), HasSubstr(R"({"status":"ok"})"));
  EXPECT_THAT(s_client(h.port(), "http/1.0"), HasSubstr(R"({"status":"ok"})"));
  // A client that offers h2 alone shares no protocol with the server and gets no answer.
  EXPECT_THAT(s_client(h.port(), "h2"), Not(HasSubstr(R"({"status":"ok"})")));
  // Checked before the silent client connects, so the line cannot be that client's.
  EXPECT_TRUE(logs.contains("TLS handshake failed"));

  // Plain TCP with no TLS greeting, so the server is left waiting in the handshake.
  Conn silent = Conn::open(h.port());
  EXPECT_TRUE(silent.closed_within(3s));
  // After a failed handshake and a dropped client the listener still serves, to a client that
  // verifies the certificate against the test CA.
  auto r = curl(fmt::format("--cacert '{}' https://127.0.0.1:{}/health", pki.ca_cert.string(), h.port()));
  EXPECT_EQ(r.status, 200u);
}

}  // namespace
}  // namespace qf::forwarder::testing
