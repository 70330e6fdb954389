// The registry client against the fake registry: what goes on the wire, how
// answers and failures read, retries, timeouts, redirects and TLS.

#include "supervisor/gateway/gateway_client.hpp"

#include "config/config.hpp"
#include "runtime/blocking.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_support.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qf::gateway {
namespace {

using namespace std::chrono_literals;
using qf::runtime::testing::LogCapture;
using testing::HasSubstr;
using testing::Not;
using testing_support::Answer;
using testing_support::FakeRegistry;
using testing_support::RecordedRequest;
using testing_support::TempDir;
using testing_support::TestPki;

constexpr const char* kRecord = R"({"token":"tok-1","_id":"dev-7","status":"active"})";

// No waiting between attempts unless a test asks for it.
GatewayOptions quick() {
  GatewayOptions o;
  o.jitter = [] { return 0.0; };
  o.connect_timeout = 2s;
  o.request_timeout = 5s;
  return o;
}

class GatewayClientTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(runtime::Task<T> task) {
    return rt.block_on(std::move(task));
  }

  GatewayClient make(const std::string& api_url, GatewayOptions o = quick(),
                     const config::RegistryTlsConfig& tls = {},
                     const std::optional<config::ProxyConnectionConfig>& proxy = std::nullopt) {
    auto c = GatewayClient::create(api_url, proxy, tls, std::move(o));
    if (!c.ok()) throw std::runtime_error(c.error().full());
    return std::move(c).value();
  }

  runtime::Runtime rt{runtime::Runtime::Options{2, 2}};
  FakeRegistry reg;
};

// ---- What goes on the wire ----

TEST_F(GatewayClientTest, FetchSendsTheDeviceHeadersInOrderAndReadsTheRecord) {
  reg.on("GET", "/api/client/config", {Answer::json(200, kRecord)});
  auto client = make(reg.url("/api"));
  auto r = run(client.fetch_config("tok-1", "10.0.0.5", DeviceType::Forwarder, std::string("edge-1")));
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->device_token, "tok-1");
  EXPECT_EQ(r->device_id, "dev-7");
  EXPECT_EQ(r->device_status, types::DeviceStatus::Active);

  auto seen = reg.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/client/config");
  EXPECT_EQ(seen[0].body, "");
  std::vector<std::pair<std::string, std::string>> device;
  for (const auto& h : seen[0].headers)
    if (h.first.rfind("x-", 0) == 0) device.push_back(h);
  EXPECT_EQ(device, (std::vector<std::pair<std::string, std::string>>{{"x-device-token", "tok-1"},
                                                                       {"x-device-ip-address", "10.0.0.5"},
                                                                       {"x-device-type", "forwarder"},
                                                                       {"x-device-name", "edge-1"}}));
  // Nothing the transport would add on its own accord.
  EXPECT_FALSE(seen[0].header("expect"));
  EXPECT_FALSE(seen[0].header("proxy-authorization"));
}

TEST_F(GatewayClientTest, FetchWithoutNameSendsAnEmptyNameHeader) {
  reg.on("GET", "/client/config", {Answer::json(200, kRecord)});
  auto client = make(reg.url("/"));
  auto r = run(client.fetch_config("t", "10.0.0.5", DeviceType::Agent, std::nullopt));
  ASSERT_TRUE(r.ok()) << r.error().full();
  auto seen = reg.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-device-name"), "");
  EXPECT_EQ(seen[0].header("x-device-type"), "agent");
}

TEST_F(GatewayClientTest, BaseAddressWithOrWithoutTrailingSlashGivesTheSamePaths) {
  reg.on("GET", "/api/v2/client/config", {Answer::json(200, kRecord)});
  for (const std::string& base : {reg.url("/api/v2"), reg.url("/api/v2/")}) {
    auto client = make(base);
    EXPECT_EQ(client.base_url(), reg.url("/api/v2/"));
    auto r = run(client.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
    EXPECT_TRUE(r.ok()) << base << ": " << r.error().full();
  }
  EXPECT_EQ(reg.count("GET", "/api/v2/client/config"), 2u);
}

TEST_F(GatewayClientTest, PushPatchesTheRegistryFormOfTheConfiguration) {
  reg.on("PATCH", "/api/client/config", {Answer::json(200, "{}")});
  config::Config c;
  config::SnmpSourceConfig snmp;
  snmp.credentials.v3 = config::SnmpV3Security{"ops", config::SnmpV3Auth{config::SnmpAuthProtocol::Sha512, "auth-s3cret"},
                                               config::SnmpV3Privacy{config::SnmpPrivProtocol::Aes256, "priv-s3cret"},
                                               {}, {}};
  c.sources.entries["core"] = snmp;
  auto client = make(reg.url("/api/"));
  auto r = run(client.push_config("tok-1", "10.0.0.5", c));
  ASSERT_TRUE(r.ok()) << r.error().full();

  auto seen = reg.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].target, "/api/client/config");
  EXPECT_EQ(seen[0].header("x-device-token"), "tok-1");
  EXPECT_EQ(seen[0].header("x-device-ip-address"), "10.0.0.5");
  EXPECT_FALSE(seen[0].header("x-device-type"));
  EXPECT_FALSE(seen[0].header("x-device-name"));
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, "{\"config\":" + c.to_registry_json() + "}");
  EXPECT_THAT(seen[0].body, testing::Not(HasSubstr("s3cret")));
}

TEST_F(GatewayClientTest, JoinPostsTheMembersInOrderWithoutDeviceHeaders) {
  reg.on("POST", "/api/devices/join", {Answer::json(201, R"({"token":"dev-token","_id":"d-1"})")});
  auto client = make(reg.url("/api"));
  struct Case {
    std::optional<std::string> forwarder;
    const char* body;
  };
  const Case cases[] = {
      {std::nullopt,
       R"({"name":"device-10.1.1.1","ip_address":"10.1.1.1","api_key":"key-1","type":"security","platform":"linux","version":"Debian 12 [64-bit]","forwarder_id":null})"},
      {"fwd-9",
       R"({"name":"device-10.1.1.1","ip_address":"10.1.1.1","api_key":"key-1","type":"security","platform":"linux","version":"Debian 12 [64-bit]","forwarder_id":"fwd-9"})"},
  };
  for (const Case& c : cases) {
    JoinRequest j{"device-10.1.1.1", "10.1.1.1", "Debian 12 [64-bit]", c.forwarder, types::Platform::Linux,
                  DeviceType::Security};
    auto r = run(client.join("key-1", j));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->device_token, "dev-token");
  }
  auto seen = reg.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].body, cases[i].body);
    EXPECT_EQ(seen[i].header("content-type"), "application/json");
    for (const char* h : {"x-device-token", "x-device-ip-address", "x-device-type", "x-device-name"})
      EXPECT_FALSE(seen[i].header(h)) << h;
  }
}

TEST_F(GatewayClientTest, RelayedRequestKeepsItsHeadersInOrder) {
  reg.on("POST", "/api/client/alerts", {Answer::json(202, "{}")});
  auto client = make(reg.url("/api"));
  HttpRequest req;
  req.method = "POST";
  req.target = "client/alerts?source=fwd";
  req.headers = {{"x-device-token", "t"}, {"content-type", "application/json"}, {"x-b", "2"}, {"x-a", "1"}};
  req.body = R"({"alert":1})";
  auto r = run(client.send(req));
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->status, 202u);
  EXPECT_EQ(r->body, "{}");
  auto seen = reg.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/client/alerts?source=fwd");
  std::vector<std::string> names;
  for (const auto& n : seen[0].header_names())
    if (n == "x-device-token" || n == "content-type" || n == "x-a" || n == "x-b") names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"x-device-token", "content-type", "x-b", "x-a"}));

  // A target may not leave the registry's address.
  for (const char* target : {"//elsewhere.example/x", "http://elsewhere.example/x", "https://127.0.0.1:1/x"}) {
    HttpRequest away = req;
    away.target = target;
    auto refused = run(client.send(away));
    ASSERT_FALSE(refused.ok()) << target;
    EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_input);
  }
  EXPECT_EQ(reg.requests().size(), 1u);
}

// ---- How answers read ----

TEST_F(GatewayClientTest, UnsuccessfulStatusesFailAtOnceWithTheirTexts) {
  reg.on("GET", "/client/config", {Answer::text(404, "no such device")});
  reg.on("PATCH", "/client/config", {Answer::text(400, "bad config")});
  reg.on("POST", "/devices/join", {Answer::text(403, "key revoked")});
  auto client = make(reg.url("/"));

  auto f = run(client.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "client/config failed: 404 Not Found");
  EXPECT_EQ(f.error().kind(), ErrorKind::not_found);

  auto p = run(client.push_config("t", "ip", config::Config{}));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "push config failed (400 Bad Request): bad config");

  auto j = run(client.join("k", JoinRequest{}));
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().message(), "join device failed: 403 Forbidden key revoked");

  EXPECT_EQ(reg.requests().size(), 3u);  // none retried
}

TEST_F(GatewayClientTest, AnswerBodiesInErrorsAreCappedAndEscaped) {
  std::string body = "first line\nsecond\r\n\x1b[2J";
  body += std::string(5000, 'z');
  reg.on("PATCH", "/client/config", {Answer::text(422, body)});
  auto client = make(reg.url("/"));
  auto p = run(client.push_config("t", "ip", config::Config{}));
  ASSERT_FALSE(p.ok());
  const std::string& m = p.error().message();
  EXPECT_LT(m.size(), 700u);
  EXPECT_THAT(m, HasSubstr("422 Unprocessable Entity"));
  EXPECT_THAT(m, HasSubstr("first line\\nsecond\\r\\n\\x1b[2J"));
  EXPECT_THAT(m, HasSubstr("bytes in all"));
  EXPECT_EQ(m.find('\n'), std::string::npos);
  EXPECT_EQ(m.find('\x1b'), std::string::npos);
}

TEST_F(GatewayClientTest, SuccessfulAnswerThatIsNotARecordIsAnError) {
  reg.on("GET", "/client/config", {Answer::json(200, "[not json")});
  auto client = make(reg.url("/"));
  auto r = run(client.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);

  // A decoder error that quotes a long value back stays bounded.
  reg.on("GET", "/client/config", {Answer::json(200, "{\"token\":{\"x\":\"" + std::string(5000, 'q') + "\n\"}}")});
  auto quoted = run(client.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
  ASSERT_FALSE(quoted.ok());
  EXPECT_LT(quoted.error().full().size(), 700u);
  EXPECT_EQ(quoted.error().full().find('\n'), std::string::npos);
}

TEST_F(GatewayClientTest, OverlongAnswerIsRefusedNotHeld) {
  reg.on("GET", "/client/config", {Answer::json(200, std::string(64 * 1024, ' ') + kRecord)});
  GatewayOptions o = quick();
  o.max_answer_bytes = 4096;
  auto client = make(reg.url("/"), o);
  auto r = run(client.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
  EXPECT_THAT(r.error().message(), HasSubstr("longer than 4096 bytes"));
  EXPECT_EQ(reg.requests().size(), 1u);
}

// ---- Retries ----

TEST_F(GatewayClientTest, RetriesTransientStatusesUpToThreeTimes) {
  struct Case {
    unsigned status;
    const char* text;
  };
  for (const Case& c : {Case{500, "500 Internal Server Error"}, Case{503, "503 Service Unavailable"},
                        Case{408, "408 Request Timeout"}, Case{429, "429 Too Many Requests"}}) {
    SCOPED_TRACE(c.status);
    FakeRegistry r;
    auto client = make(r.url("/"));
    // Twice, then an answer: the call succeeds on its third attempt.
    r.on("GET", "/client/config", {Answer::text(c.status, "busy"), Answer::text(c.status, "busy"),
                                   Answer::json(200, kRecord)});
    auto ok = run(client.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(r.requests().size(), 3u);

    // Always: one attempt and three retries, then the status is the error.
    r.on("GET", "/client/config", {Answer::text(c.status, "busy")});
    LogCapture logs;
    auto failed = run(client.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), std::string("client/config failed: ") + c.text);
    EXPECT_EQ(r.requests().size(), 3u + 4u);
    EXPECT_TRUE(logs.contains("Retry attempt #3. Sleeping 0ns before the next attempt"));
    EXPECT_FALSE(logs.contains("Retry attempt #4"));
  }
}

TEST_F(GatewayClientTest, OtherStatusesAreNotRetried) {
  for (unsigned status : {301u, 400u, 401u, 403u, 404u, 409u}) {
    FakeRegistry r;
    r.on("GET", "/client/config", {Answer::text(status, "no")});
    auto client = make(r.url("/"));
    auto failed = run(client.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(r.requests().size(), 1u) << status;
  }
}

TEST_F(GatewayClientTest, ConnectionRefusedIsRetriedThenReported) {
  // Reserved, so no other test's listener can appear on it.
  const uint16_t port = testing_support::free_port(SOCK_STREAM);
  auto client = make("http://127.0.0.1:" + std::to_string(port) + "/api");
  LogCapture logs;
  auto r = run(client.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::unavailable);
  EXPECT_THAT(r.error().message(), HasSubstr("127.0.0.1"));
  EXPECT_TRUE(logs.contains("Retry attempt #3."));
  EXPECT_FALSE(logs.contains("Retry attempt #4"));
}

TEST_F(GatewayClientTest, ConnectionClosedWithoutAnswerIsRetried) {
  reg.on("GET", "/client/config", {Answer::closed(), Answer::json(200, kRecord)});
  auto client = make(reg.url("/"));
  auto r = run(client.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
  EXPECT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(reg.requests().size(), 2u);
}

TEST_F(GatewayClientTest, BackoffDoublesOnTheClientsClock) {
  auto clock = std::make_shared<runtime::ManualClock>();
  reg.on("GET", "/client/config", {Answer::text(503, "busy")});
  GatewayOptions o = quick();
  o.request_timeout = 30s;  // the three sleeps fit in the call's deadline
  o.clock = clock;
  o.jitter = [] { return 1.0; };  // the ceiling itself
  auto client = make(reg.url("/"), o);
  LogCapture logs;
  auto result = std::make_shared<std::optional<Result<types::RuntimeContext>>>();
  auto call = [](GatewayClient c, std::shared_ptr<std::optional<Result<types::RuntimeContext>>> out) -> runtime::Task<void> {
    out->emplace(co_await c.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
  };
  auto handle = rt.spawn(call(client, result));
  auto drive = [](std::shared_ptr<runtime::ManualClock> clock, FakeRegistry* reg) -> runtime::Task<void> {
    for (auto expected : {1s, 2s, 4s}) {
      co_await clock->wait_for_sleepers(1);
      auto next = clock->next_deadline();
      EXPECT_TRUE(next.has_value());
      if (next) {
        EXPECT_EQ(*next - clock->now(), expected);
      }
      EXPECT_EQ(reg->requests().size(), static_cast<size_t>(expected == 1s ? 1 : expected == 2s ? 2 : 3));
      co_await clock->advance(expected);
    }
  };
  run(runtime::timeout(20s, drive(clock, &reg)));
  run(runtime::timeout(20s, handle.join()));
  ASSERT_TRUE(result->has_value());
  EXPECT_FALSE((*result)->ok());
  EXPECT_EQ(reg.requests().size(), 4u);
  EXPECT_TRUE(logs.contains("Retry attempt #1. Sleeping 1s before the next attempt"));
  EXPECT_TRUE(logs.contains("Retry attempt #2. Sleeping 2s before the next attempt"));
  EXPECT_TRUE(logs.contains("Retry attempt #3. Sleeping 4s before the next attempt"));
}

// ---- Timeouts and stalls ----

// The request timeout is the whole call's: attempts and back-off together.
TEST_F(GatewayClientTest, OneDeadlineCoversEveryAttemptOfACall) {
  struct Case {
    const char* what;
    std::vector<Answer> script;
    std::chrono::milliseconds min_interval;
    size_t requests;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"stalled: no retry after the deadline", {Answer::stalled()}, 100ms, 1, ErrorKind::timed_out},
      {"503 then stalled: the retry gets what is left", {Answer::text(503, "busy"), Answer::stalled()}, 200ms, 2,
       ErrorKind::timed_out},
      {"back-off longer than what is left: the 503 is the answer", {Answer::text(503, "busy")}, 5s, 1,
       ErrorKind::unavailable},
  };
  for (const Case& c : cases) {
    FakeRegistry peer;
    peer.on("GET", "/client/config", c.script);
    GatewayOptions o = quick();
    o.request_timeout = 800ms;
    o.retry.min_interval = c.min_interval;
    o.jitter = [] { return 1.0; };
    auto client = make(peer.url("/"), o);
    auto start = std::chrono::steady_clock::now();
    auto r = run(client.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().full();
    peer.wait_for_requests(c.requests, 5s);  // a stalled request may still be in the peer's thread
    EXPECT_EQ(peer.requests().size(), c.requests) << c.what;
    EXPECT_LT(took, 800ms + 400ms) << c.what;
    peer.release_stalls();
  }
}

TEST_F(GatewayClientTest, SectionsRequestTimeoutBoundsTheCall) {
  reg.on("GET", "/client/config", {Answer::stalled()});
  config::RegistryConfig section;
  section.api_url = reg.url("/");
  section.http_server = config::HttpServer::defaults();
  section.http_server->enabled = false;
  section.http_server->request_timeout_sec = 1;
  auto client = GatewayClient::create(section);
  ASSERT_TRUE(client.ok()) << client.error().full();
  auto start = std::chrono::steady_clock::now();
  auto r = run(client->fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  reg.release_stalls();
}

TEST_F(GatewayClientTest, StalledRegistryHoldsNoRuntimeOrBlockingThread) {
  runtime::Runtime small{runtime::Runtime::Options{1, 1}};
  reg.on("GET", "/client/config", {Answer::stalled()});
  reg.on("GET", "/ok/client/config", {Answer::json(200, kRecord)});
  GatewayOptions o = quick();
  o.request_timeout = 30s;
  o.retry.max_retries = 0;
  auto stalled_client = make(reg.url("/"), o);
  std::vector<runtime::TaskHandle> stalled;
  for (int i = 0; i < 4; ++i) {
    auto call = [](GatewayClient c) -> runtime::Task<void> {
      (void)co_await c.fetch_config("t", "ip", DeviceType::Agent, std::nullopt);
    };
    stalled.push_back(small.spawn(call(stalled_client)));
  }
  ASSERT_TRUE(reg.wait_for_requests(4));
  // The one worker and the one blocking thread are both free.
  auto job = [] { return 7; };
  auto blocking = small.block_on(runtime::spawn_blocking(small.blocking_pool(), job));
  EXPECT_EQ(blocking, 7);
  auto other = make(reg.url("/ok"), quick());
  auto r = small.block_on(other.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
  EXPECT_TRUE(r.ok());
  // An aborted call lets go of its transfer at once.
  for (auto& h : stalled) h.abort();
  for (auto& h : stalled) {
    auto end = small.block_on(runtime::timeout(5s, h.join()));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->is_aborted());
  }
  reg.release_stalls();
}

// ---- Redirects, schemes and hostile input ----

TEST_F(GatewayClientTest, RedirectIsNotFollowed) {
  FakeRegistry elsewhere;
  elsewhere.on("GET", "/steal/client/config", {Answer::json(200, kRecord)});
  auto client = make(reg.url("/"));
  for (unsigned status : {301u, 302u, 307u, 308u}) {
    reg.on("GET", "/client/config", {Answer::redirect(status, elsewhere.url("/steal/client/config"))});
    auto r = run(client.fetch_config("secret-token", "ip", DeviceType::Agent, std::nullopt));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "client/config failed: " + status_text(status));
  }
  EXPECT_EQ(reg.requests().size(), 4u);
  EXPECT_EQ(elsewhere.requests().size(), 0u);
}

TEST_F(GatewayClientTest, OnlyHttpAndHttpsAddressesAreAccepted) {
  struct Case {
    const char* url;
    bool ok;
  };
  for (const Case& c : {Case{"http://127.0.0.1:1/api", true}, Case{"https://registry.example.com/api", true},
                        Case{"HTTPS://registry.example.com", true}, Case{"ftp://registry.example.com/api", false},
                        Case{"file:///etc/passwd", false}, Case{"gopher://registry.example.com/", false},
                        Case{"dict://registry.example.com/", false}, Case{"registry.example.com/api", false},
                        Case{"http:///nohost", false}, Case{"not a url", false}, Case{"", false}}) {
    auto r = GatewayClient::create(c.url, std::nullopt, {}, quick());
    EXPECT_EQ(r.ok(), c.ok) << c.url;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input) << c.url;
    }
  }
}

TEST_F(GatewayClientTest, HostileHeaderValuesAreRefusedBeforeSending) {
  auto client = make(reg.url("/"));
  struct Case {
    std::string token, ip;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"tok\r\nx-injected: 1", "10.0.0.1", std::nullopt},
      {"tok", "10.0.0.1\nx-injected: 1", std::nullopt},
      {"tok", "10.0.0.1", std::string("name\0x", 6)},
      {"tok", "10.0.0.1", std::string("name\rx")},
  };
  for (const Case& c : cases) {
    auto r = run(client.fetch_config(c.token, c.ip, DeviceType::Agent, c.name));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    EXPECT_THAT(r.error().message(), HasSubstr("CR, LF or NUL"));
    EXPECT_EQ(r.error().full().find("tok\r"), std::string::npos);
  }
  auto p = run(client.push_config("tok\n", "ip", config::Config{}));
  EXPECT_FALSE(p.ok());
  EXPECT_EQ(reg.requests().size(), 0u);
}

// ---- TLS ----

class GatewayTlsTest : public GatewayClientTest {
 protected:
  TempDir dir{"qf-gateway-tls"};
  TestPki pki = TestPki::create(dir.path(), "main");
  FakeRegistry secure{FakeRegistry::Options{pki}};
};

TEST_F(GatewayTlsTest, CustomCaIsTrusted) {
  secure.on("GET", "/api/client/config", {Answer::json(200, kRecord)});
  config::RegistryTlsConfig tls;
  tls.ca_cert_path = pki.ca_cert.string();
  LogCapture logs;
  auto client = make(secure.url("/api"), quick(), tls);
  EXPECT_TRUE(logs.contains("adding 1 root certificate(s)"));
  auto r = run(client.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
  ASSERT_TRUE(r.ok()) << r.error().full();
  auto seen = secure.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].tls);
  EXPECT_FALSE(logs.contains("verification is switched off"));
}

TEST_F(GatewayTlsTest, UnknownIssuerIsRefusedWithoutRetries) {
  secure.on("GET", "/client/config", {Answer::json(200, kRecord)});
  auto client = make(secure.url("/"));
  auto r = run(client.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
  EXPECT_EQ(secure.requests().size(), 0u);
  EXPECT_EQ(secure.connections(), 1u);
}

TEST_F(GatewayTlsTest, InsecureSwitchSkipsVerificationAndWarns) {
  secure.on("GET", "/client/config", {Answer::json(200, kRecord)});
  config::RegistryTlsConfig tls;
  tls.insecure_skip_verify_https = true;
  LogCapture logs;
  auto client = make(secure.url("/"), quick(), tls);
  EXPECT_TRUE(logs.contains("TLS certificate verification is switched off"));
  auto r = run(client.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
  EXPECT_TRUE(r.ok()) << r.error().full();
}

TEST_F(GatewayTlsTest, CustomCaIsTrustedBesidesTheDefaultRoots) {
  // The "system" roots are the main CA; the extra one is another CA.
  TestPki other = TestPki::create(dir.path(), "other");
  FakeRegistry other_registry{FakeRegistry::Options{other}};
  secure.on("GET", "/client/config", {Answer::json(200, kRecord)});
  other_registry.on("GET", "/client/config", {Answer::json(200, kRecord)});
  GatewayOptions o = quick();
  o.default_roots_file = pki.ca_cert.string();
  config::RegistryTlsConfig tls;
  tls.ca_cert_path = other.ca_cert.string();

  for (FakeRegistry* r : {&secure, &other_registry}) {
    auto client = make(r->url("/"), o, tls);
    auto answer = run(client.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
    EXPECT_TRUE(answer.ok()) << r->url("/") << ": " << answer.error().full();
  }
  // Without the extra CA, only the default roots count.
  auto plain = make(other_registry.url("/"), o);
  EXPECT_FALSE(run(plain.fetch_config("t", "ip", DeviceType::Agent, std::nullopt)).ok());
}

TEST_F(GatewayTlsTest, CaFileErrorsNameThePath) {
  config::RegistryTlsConfig missing;
  missing.ca_cert_path = (dir / "absent.pem").string();
  auto m = GatewayClient::create(secure.url("/"), std::nullopt, missing, quick());
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.error().message(),
              HasSubstr("failed to read registry TLS ca_cert_path '" + *missing.ca_cert_path + "': "));

  for (const char* text : {"not a certificate at all\n",
                           "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n"}) {
    config::RegistryTlsConfig garbage;
    garbage.ca_cert_path = dir.write("garbage.pem", text).string();
    auto g = GatewayClient::create(secure.url("/"), std::nullopt, garbage, quick());
    ASSERT_FALSE(g.ok()) << text;
    EXPECT_THAT(g.error().message(),
                HasSubstr("failed to parse registry TLS ca_cert_path '" + *garbage.ca_cert_path + "' as PEM bundle: "));
  }

  // A bundle with a key beside the certificate: the key is skipped.
  config::RegistryTlsConfig mixed;
  std::ifstream key(pki.ca_key), cert(pki.ca_cert);
  std::stringstream both;
  both << key.rdbuf() << cert.rdbuf();
  mixed.ca_cert_path = dir.write("mixed.pem", both.str()).string();
  EXPECT_TRUE(GatewayClient::create(secure.url("/"), std::nullopt, mixed, quick()).ok());

  // Over plain HTTP the TLS settings are not read at all.
  EXPECT_TRUE(GatewayClient::create(reg.url("/"), std::nullopt, missing, quick()).ok());
}

// ---- Warnings and proxies ----

TEST_F(GatewayClientTest, PlainHttpToAnotherHostIsWarnedAbout) {
  struct Case {
    const char* url;
    bool warned;
  };
  for (const Case& c : {Case{"http://registry.example.com/api", true}, Case{"http://10.1.2.3:8080/", true},
                        Case{"http://127.0.0.1:8080/", false}, Case{"http://127.9.9.9/", false},
                        Case{"http://localhost:8080/", false}, Case{"http://[::1]:8080/", false},
                        Case{"https://registry.example.com/api", false}}) {
    LogCapture logs;
    auto client = GatewayClient::create(c.url, std::nullopt, {}, quick());
    ASSERT_TRUE(client.ok()) << c.url;
    EXPECT_EQ(logs.contains("plain HTTP"), c.warned) << c.url;
  }
}

TEST_F(GatewayClientTest, PlainHttpWarningIsGivenOncePerAddress) {
  LogCapture logs;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(GatewayClient::create("http://once.example.com/api", std::nullopt, {}, quick()).ok());
  ASSERT_TRUE(GatewayClient::create("http://twice.example.com/api", std::nullopt, {}, quick()).ok());
  EXPECT_EQ(logs.count("plain HTTP"), 2u);
  config::RegistryTlsConfig insecure;
  insecure.insecure_skip_verify_https = true;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(GatewayClient::create("https://once.example.com/api", std::nullopt, insecure, quick()).ok());
  EXPECT_EQ(logs.count("verification is switched off"), 1u);
}

TEST_F(GatewayClientTest, RefusedAddressesNeverShowTheirCredentials) {
  for (const char* url : {"http://user:s3cr3t@registry.example.com/api?x=1", "http://user:s3cr3t@registry.example.com/api#top",
                          "ftp://user:s3cr3t@registry.example.com/api", "http://user:s3cr3t@/api",
                          "http://user:s3cr3t@bad host/api", "http://user:s3/cr3t@registry.example.com/api?x"}) {
    auto c = GatewayClient::create(url, std::nullopt, {}, quick());
    ASSERT_FALSE(c.ok()) << url;
    EXPECT_THAT(c.error().full(), Not(HasSubstr("s3cr3t"))) << url;
    EXPECT_THAT(c.error().full(), Not(HasSubstr("cr3t"))) << url;
    EXPECT_THAT(c.error().full(), HasSubstr("invalid registry api_url")) << url;
  }
  auto q = GatewayClient::create("http://registry.example.com/api?tenant=a", std::nullopt, {}, quick());
  ASSERT_FALSE(q.ok());
  EXPECT_THAT(q.error().full(), HasSubstr("query"));
  auto f = GatewayClient::create("http://registry.example.com/api#x", std::nullopt, {}, quick());
  ASSERT_FALSE(f.ok());
  EXPECT_THAT(f.error().full(), HasSubstr("fragment"));
}

TEST_F(GatewayClientTest, ProxyCarriesTheRequestsWithItsCredentials) {
  // The fake answers the proxied request itself: it sees the absolute target.
  FakeRegistry proxy;
  proxy.on("GET", "http://registry.invalid/api/client/config", {Answer::json(200, kRecord)});
  config::ProxyConnectionConfig p;
  p.enable = true;
  p.http = "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(proxy.port());
  auto client = make("http://registry.invalid/api", quick(), {}, p);
  auto r = run(client.fetch_config("t", "ip", DeviceType::Agent, std::nullopt));
  ASSERT_TRUE(r.ok()) << r.error().full();
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://registry.invalid/api/client/config");
  // "us@er:p:ss", decoded, in Basic form.
  EXPECT_EQ(seen[0].header("proxy-authorization"), "Basic dXNAZXI6cDpzcw==");

  // A disabled proxy section means a direct connection.
  p.enable = false;
  reg.on("GET", "/client/config", {Answer::json(200, kRecord)});
  auto direct = make(reg.url("/"), quick(), {}, p);
  EXPECT_TRUE(run(direct.fetch_config("t", "ip", DeviceType::Agent, std::nullopt)).ok());
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace qf::gateway
