// The agent's REST forwarder under hostile clients, through the binary and
// a scripted registry on loopback: a declared body over a route's limit is
// refused on its head (nothing reaches the registry, nothing is waited
// for), and a join through it is answered with the registry's own answer.

#include "cli/agent_process.hpp"
#include "cli/device_record.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/temp_dir.hpp"
#include "supervisor/http_server/forwarder_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace hostile_forwarder {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::record_json;
using qf::collectors::testing::free_port;
using qf::forwarder::testing::Conn;
using qf::forwarder::testing::exchange;
using qf::forwarder::testing::parse_reply;
using qf::testing_support::Answer;
using qf::testing_support::FakeRegistry;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

// A registry's join answer as it might come: its own member order and
// spacing, and none of the members a record written back would add.
constexpr const char* kJoined = R"({"token": "tok-7", "_id":"dev-7",  "status":"active"})";

class HostileForwarder : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string yaml = qf::cli::testing::agent_preamble(false) + "registry:\n  api_url: " + reg_.url("/") +
                             "\n  api_key: key-1\n  config_update_interval: 1h\n  http_server:\n"
                             "    listen_addr: \"127.0.0.1:" + std::to_string(port_) +
                             "\"\n    request_timeout_sec: 5\n";
    // The registry knows the agent (its device id is the joins' forwarder
    // id) and holds this same configuration for it.
    reg_.on("GET", "/client/config", {Answer::json(200, record_json(yaml))});
    reg_.on("PATCH", "/client/config", {Answer::json(200, R"({"patched":true})")});
    reg_.on("POST", "/devices/join", {Answer::json(200, kJoined)});
    reg_.on("POST", "/client/alerts", {Answer::json(200, "{}")});
    dir_.write("config.yml", yaml);
    agent_.emplace(dir_.path(), dir_ / "config.yml");
    ASSERT_TRUE(agent_->wait_for_log(log(), "Entering main processing loop", 40s)) << logs();
    ASSERT_TRUE(agent_->wait_for_log(log(), "Registry REST forwarder listening on 127.0.0.1:" + std::to_string(port_)))
        << logs();
    // What the agent itself asked of the registry is not the forwarder's.
    ASSERT_TRUE(qf::cli::testing::wait_for([&] { return reg_.count("GET", "/client/config") >= 1; }));
  }
  void TearDown() override {
    if (!agent_) return;
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->wait(), 0) << logs();
  }

  fs::path log() const { return dir_ / "logs/default.log"; }
  // Requests that reached the registry through the forwarder: all but the
  // agent's own fetches (which carry its own token).
  std::size_t relayed() const {
    std::size_t n = 0;
    for (const auto& r : reg_.requests()) n += r.header("x-device-token") != std::optional<std::string>("tok-1");
    return n;
  }
  std::string logs() const { return read_file(log()) + read_file(dir_ / "agent.out"); }

  // The last request of that route.
  qf::testing_support::RecordedRequest last(const std::string& method, const std::string& path) const {
    const auto all = reg_.requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->method == method && it->path == path) return *it;
    ADD_FAILURE() << "no " << method << " " << path;
    return {};
  }

  // A join of `ip` through the forwarder, sent from that address.
  qf::forwarder::testing::HttpReply join(const std::string& ip) {
    return exchange(port_, "POST", "/devices/join", {{"content-type", "application/json"}},
                    R"({"name":"edge-1","ip_address":")" + ip + R"(","type":"agent"})", ip);
  }

  FakeRegistry reg_;
  TempDir dir_{"qf-hostile-forwarder"};
  uint16_t port_ = free_port(SOCK_STREAM);
  std::optional<Agent> agent_;
};

// Each route's limit holds for a declared length: the answer comes on the
// head alone, the connection closes, and the registry sees none of it; a
// body sent after such a head does not reach it either. A body within the
// limit still goes through, byte for byte.
TEST_F(HostileForwarder, DeclaredLengthOverTheRouteLimitIsRefusedOnItsHead) {
  // A joined device, so that its alerts get as far as their size check.
  ASSERT_EQ(join("127.0.0.1").status, 200u) << logs();
  const std::size_t seen_before = relayed();

  struct Case {
    const char* method;
    const char* target;
    std::size_t length;
    const char* message;
  };
  const Case cases[] = {
      {"PATCH", "/client/config", 5'000'000, "request body exceeds 4194304 byte limit"},
      {"POST", "/devices/join", 200'000, "join body exceeds 65536 byte limit"},
      {"GET", "/health", 1'000'000, "request body exceeds 65536 byte limit"},
      {"GET", "/client/config", 70'000, "request body exceeds 65536 byte limit"},
      {"POST", "/client/alerts", 1'048'577, "alert body exceeds 1048576 byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const std::string head = std::string(c.method) + " " + c.target +
                             " HTTP/1.1\r\nHost: fwd\r\nx-device-ip-address: 127.0.0.1\r\n"
                             "content-type: application/json\r\nContent-Length: " +
                             std::to_string(c.length) + "\r\n\r\n";
    {
      // The head alone: the answer must not wait for a body that never comes.
      Conn conn = Conn::open(port_);
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn.send(head));
      const auto started = std::chrono::steady_clock::now();
      const auto reply = parse_reply(conn.read_all(8s));
      EXPECT_EQ(reply.status, 413u) << reply.head << reply.body;
      EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    {
      // The head and then the whole declared body: refused all the same.
      Conn conn = Conn::open(port_);
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn.send(head));
      (void)conn.send(std::string(c.length, 'x'));  // may fail once the forwarder has closed
      const auto reply = parse_reply(conn.read_all(8s));
      if (reply.status != 0) {
        EXPECT_EQ(reply.status, 413u) << reply.head;
      }
    }
  }
  {
    // No declared length: a chunked body is cut at the limit all the same.
    Conn conn = Conn::open(port_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send("PATCH /client/config HTTP/1.1\r\nHost: fwd\r\nx-device-ip-address: 127.0.0.1\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
    for (int i = 0; i < 5 && conn.send(chunk); ++i) {
    }
    (void)conn.send("0\r\n\r\n");
    const auto reply = parse_reply(conn.read_all(8s));
    if (reply.status != 0) {
      EXPECT_EQ(reply.status, 413u) << reply.head;
    }
  }
  EXPECT_TRUE(agent_->alive());
  EXPECT_EQ(relayed(), seen_before);

  // Within the limit: relayed as sent.
  const std::string body = R"({"sinks":{}})" + std::string(1000, ' ');
  const auto patched = exchange(port_, "PATCH", "/client/config",
                                {{"x-device-ip-address", "127.0.0.1"}, {"content-type", "application/json"}}, body);
  EXPECT_EQ(patched.status, 200u) << patched.body;
  EXPECT_EQ(patched.body, R"({"patched":true})");
  ASSERT_EQ(relayed(), seen_before + 1);
  ASSERT_EQ(reg_.count("PATCH", "/client/config"), 1u);
  const auto patch = last("PATCH", "/client/config");
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.body, body);
  EXPECT_EQ(patch.header("x-device-token"), "tok-7");
}

// A join through the forwarder, and a fetch that joins on the device's
// behalf, are answered with the registry's answer byte for byte: no base
// configuration or null members it never sent. The registry hears the
// join with the agent's own key and device id.
TEST_F(HostileForwarder, JoinIsAnsweredWithWhatTheRegistrySent) {
  const auto joined = join("127.0.0.1");
  EXPECT_EQ(joined.status, 200u);
  EXPECT_EQ(joined.body, kJoined);
  EXPECT_EQ(joined.body.find("baseConfig"), std::string::npos);
  ASSERT_EQ(reg_.count("POST", "/devices/join"), 1u);
  const auto sent = boost::json::parse(last("POST", "/devices/join").body).as_object();
  EXPECT_EQ(sent.at("api_key").as_string(), "key-1");
  EXPECT_EQ(sent.at("forwarder_id").as_string(), "dev-1");
  EXPECT_EQ(sent.at("ip_address").as_string(), "127.0.0.1");
  EXPECT_EQ(sent.at("type").as_string(), "agent");

  // The registry does not know 127.0.0.2: the forwarder joins it and hands
  // on the join's answer as it came.
  reg_.on("GET", "/client/config", {Answer::json(404, R"({"error":"unknown device"})")});
  const auto fetched = exchange(port_, "GET", "/client/config",
                                {{"x-device-ip-address", "127.0.0.2"}, {"x-device-name", "edge-2"}}, {}, "127.0.0.2");
  EXPECT_EQ(fetched.status, 200u) << fetched.body;
  EXPECT_EQ(fetched.body, kJoined);
  EXPECT_EQ(reg_.count("POST", "/devices/join"), 2u);
  EXPECT_TRUE(agent_->alive());
}

}  // namespace hostile_forwarder
