// The REST forwarder's limits through the binary, against a scripted
// registry on loopback: one device re-joining up to its limit leaves every
// other device its own joins, and refused requests (403, 413, 429, 431)
// each leave a log line, a few at most however many come.

#include "cli/agent_process.hpp"
#include "cli/device_record.hpp"
#include "cli/run_checks.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/temp_dir.hpp"
#include "supervisor/http_server/forwarder_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

namespace forwarder_limits {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::count_of;
using qf::cli::testing::record_json;
using qf::collectors::testing::free_port;
using qf::forwarder::testing::Conn;
using qf::forwarder::testing::exchange;
using qf::forwarder::testing::parse_reply;
using qf::testing_support::Answer;
using qf::testing_support::FakeRegistry;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

class ForwarderLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string yaml = qf::cli::testing::agent_preamble(false) + "registry:\n  api_url: " + reg_.url("/") +
                             "\n  api_key: key-1\n  config_update_interval: 1h\n  http_server:\n"
                             "    listen_addr: \"127.0.0.1:" + std::to_string(port_) +
                             "\"\n    request_timeout_sec: 5\n";
    reg_.on("GET", "/client/config", {Answer::json(200, record_json(yaml))});
    reg_.on("POST", "/devices/join", {Answer::json(200, R"({"token":"tok-7","_id":"dev-7","status":"active"})")});
    dir_.write("config.yml", yaml);
    agent_.emplace(dir_.path(), dir_ / "config.yml");
    ASSERT_TRUE(agent_->wait_for_log(log(), "Entering main processing loop", 40s)) << logs();
    ASSERT_TRUE(agent_->wait_for_log(log(), "Registry REST forwarder listening on 127.0.0.1:" + std::to_string(port_)))
        << logs();
  }
  void TearDown() override {
    if (!agent_) return;
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->wait(), 0) << logs();
  }

  fs::path log() const { return dir_ / "logs/default.log"; }
  std::string logs() const { return read_file(log()) + read_file(dir_ / "agent.out"); }

  // A join of `ip` through the forwarder, sent from that address.
  unsigned join(const std::string& ip) {
    return exchange(port_, "POST", "/devices/join", {{"content-type", "application/json"}},
                    R"({"name":"edge","ip_address":")" + ip + R"(","type":"agent"})", ip)
        .status;
  }

  FakeRegistry reg_;
  TempDir dir_{"qf-forwarder-limits"};
  uint16_t port_ = free_port(SOCK_STREAM);
  std::optional<Agent> agent_;
};

// 60 joins a minute are one device's; the next is refused, and the other
// devices join all the same.
TEST_F(ForwarderLimits, OneDevicesJoinsLeaveTheOthersTheirs) {
  for (int i = 0; i < 60; ++i) ASSERT_EQ(join("127.0.0.2"), 200u) << "join " << i << "\n" << logs();
  EXPECT_EQ(join("127.0.0.2"), 429u);
  for (const char* other : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) EXPECT_EQ(join(other), 200u) << other;
  EXPECT_EQ(reg_.count("POST", "/devices/join"), 63u);
  EXPECT_TRUE(agent_->alive());
}

// Each refusal is logged with its peer, status and reason; a flood of one
// kind is a line or two (the rest counted), not a line each.
TEST_F(ForwarderLimits, RefusalsAreLoggedRateLimited) {
  struct Case {
    const char* what;
    std::function<unsigned()> send;
    unsigned status;
    std::string line;
  };
  const Case cases[] = {
      {"another device's address",
       [&] { return exchange(port_, "GET", "/client/config", {{"x-device-ip-address", "127.0.0.9"}}).status; }, 403,
       "Refused a request from 127.0.0.1 with 403 (GET /client/config): device address 127.0.0.9 is not the "
       "address of this connection"},
      {"a body over the route's limit",
       [&] {
         Conn c = Conn::open(port_);
         c.send("PATCH /client/config HTTP/1.1\r\nHost: fwd\r\nx-device-ip-address: 127.0.0.1\r\n"
                "Content-Length: 9000000\r\n\r\n");
         return parse_reply(c.read_all(8s)).status;
       },
       413, "Refused a request from 127.0.0.1 with 413 (PATCH /client/config): request body exceeds 4194304 byte limit"},
      {"a head over the header limit",
       [&] { return exchange(port_, "GET", "/health", {{"x-filler", std::string(16 * 1024, 'a')}}).status; }, 431,
       "Refused a request from 127.0.0.1 with 431: request header fields too large"},
  };
  constexpr int kEach = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(c.send(), c.status) << i;
    EXPECT_TRUE(agent_->wait_for_log(log(), c.line, 10s)) << logs();
  }
  // A device over its join rate.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(join("127.0.0.6"), 200u) << i;
  for (int i = 0; i < kEach; ++i) ASSERT_EQ(join("127.0.0.6"), 429u) << i;
  EXPECT_TRUE(agent_->wait_for_log(
      log(), "Refused a request from 127.0.0.6 with 429 (POST /devices/join): device join rate limit of 60 per minute",
      10s))
      << logs();
  const std::string text = read_file(log());
  // The first of each kind at once, then one line per 10 s at most: the
  // test's requests take far less than a minute.
  for (unsigned status : {403u, 413u, 429u, 431u}) {
    const std::regex line_re("Refused a request from \\S+ with " + std::to_string(status) + "\\b");
    const auto lines = static_cast<unsigned>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), line_re), std::sregex_iterator()));
    EXPECT_GE(lines, 1u) << status;
    EXPECT_LE(lines, 7u) << status << "\n" << text;
  }
  EXPECT_EQ(count_of(text, "join failed"), 0u) << text;
  EXPECT_TRUE(agent_->alive());
}

}  // namespace forwarder_limits
