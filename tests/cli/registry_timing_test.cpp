// The agent against a registry that is slow or hangs: a start waits for it
// no longer than one request deadline (the section's
// `http_server.request_timeout_sec`, short here), a slow device join loses
// none of the device's lines, and the credentials in `api_url` never reach
// a log line.

#include "cli/agent_process.hpp"
#include "cli/device_record.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "config/config.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/temp_dir.hpp"
#include "types/runtime_context.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace registry_timing {

namespace fs = std::filesystem;
using qf::cli::testing::record_json;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::delivered;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::testing_support::Answer;
using qf::testing_support::FakeRegistry;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;
using Client = qf::collectors::testing::Client;
using qf::collectors::testing::free_port;

constexpr const char* kStarted = "Entering main processing loop";
constexpr const char* kSecret = "qfs3cret";

class RegistryTiming : public ::testing::Test {
 protected:
  fs::path log() const { return dir_ / "logs/default.log"; }

  // The registry's address with a user and password in it.
  std::string api_url() const {
    return "http://qfuser:" + std::string(kSecret) + "@127.0.0.1:" + std::to_string(reg_.port()) + "/";
  }

  std::string pipeline_yaml(uint16_t port, const std::string& sinks_extra = {}) const {
    return "logging:\n  level: info\n  dir: ./logs\n"
           "registry:\n  api_url: " + api_url() +
           "\n  api_key: key-1\n  config_update_interval: 1s\n"
           "  http_server:\n    enabled: false\n    request_timeout_sec: 2\n"
           "sources:\n  s_syslog:\n    type: rsyslog\n    includes: [\"127.0.0.1\"]\n"
           "sinks:\n  s_out:\n    type: file\n    inputs: [\"s_syslog\"]\n    path: ./s_out\n" +
           sinks_extra +
           "resources_threshold:\n  cpu: {threshold_percentage: 101}\n  memory: {threshold_percentage: 101}\n"
           "rsyslog_server:\n  tcp_addr: \"127.0.0.1:" + std::to_string(port) + "\"\n  default_source: s_syslog\n";
  }


  void send(int first, int count) const {
    std::optional<Client> client;
    ASSERT_TRUE(wait_for([&] {
      client.emplace(Client::tcp("127.0.0.1", port_));
      return client->ok();
    })) << read_file(log());
    std::string lines;
    for (int i = first; i < first + count; ++i) lines += syslog_line(i);
    client->send(lines);
  }

  void stop(std::optional<Agent>& agent) {
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << read_file(dir_ / "agent.out");
    agent.reset();
  }

  // No text of the log directory nor the agent's output holds the password.
  void expect_no_secret() const {
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "logs")) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(read_file(entry.path()).find(kSecret), std::string::npos) << entry.path();
    }
    EXPECT_EQ(read_file(dir_ / "agent.out").find(kSecret), std::string::npos);
  }

  TempDir dir_{"qf-registry-timing"};
  FakeRegistry reg_;
  uint16_t port_ = free_port(SOCK_STREAM);
};

TEST_F(RegistryTiming, HungRegistryHoldsAStartForOneDeadlineAndItsLaterAnswerIsAnUpdate) {
  const std::string yaml = pipeline_yaml(port_);
  dir_.write("config.yml", yaml);
  reg_.on("GET", "/client/config", {Answer::json(200, record_json(yaml))});
  reg_.on("PATCH", "/client/config", {Answer::json(200, "{}")});
  // A new device's join is slow, though within the deadline: its lines wait
  // for it and none is lost.
  reg_.on("POST", "/devices/join",
          {Answer::json(200, R"({"_id":"dev-lo","token":"tok-lo","status":"active"})").after(1500ms)});
  std::optional<Agent> agent;
  agent.emplace(dir_.path(), dir_ / "config.yml");
  ASSERT_TRUE(agent->wait_for_log(log(), kStarted, 30s)) << read_file(log());
  ASSERT_NO_FATAL_FAILURE(send(0, 20));
  EXPECT_TRUE(wait_for([&] { return delivered(dir_ / "s_out").size() >= 20; }, 20s)) << read_file(log());
  EXPECT_EQ(delivered(dir_ / "s_out").size(), 20u);
  EXPECT_EQ(read_file(log()).find("lines skipped"), std::string::npos) << read_file(log());
  stop(agent);

  // The registry hangs: the start goes on with the stored configuration
  // after one deadline (2 s), not after every attempt's.
  reg_.on("GET", "/client/config", {Answer::stalled()});
  fs::remove(log());
  const auto started = std::chrono::steady_clock::now();
  agent.emplace(dir_.path(), dir_ / "config.yml");
  ASSERT_TRUE(agent->wait_for_log(log(), kStarted, 30s)) << read_file(log());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 10s) << read_file(log());
  EXPECT_NE(read_file(log()).find("Failed to pull remote config: "), std::string::npos) << read_file(log());
  EXPECT_EQ(read_file(log()).find("Retry attempt #2"), std::string::npos) << read_file(log());
  ASSERT_NO_FATAL_FAILURE(send(20, 5));
  EXPECT_TRUE(wait_for([&] { return delivered(dir_ / "s_out").size() >= 25; }, 20s)) << read_file(log());

  // Once it answers, the poller brings its configuration as an update.
  reg_.release_stalls();
  const std::string second =
      "  s_second:\n    type: file\n    inputs: [\"s_syslog\"]\n    path: ./second\n";
  reg_.on("GET", "/client/config", {Answer::json(200, record_json(pipeline_yaml(port_, second)))});
  ASSERT_TRUE(agent->wait_for_log(log(), "Sink diff computed added=1", 30s)) << read_file(log());
  ASSERT_NO_FATAL_FAILURE(send(25, 5));
  EXPECT_TRUE(wait_for([&] { return delivered(dir_ / "second").size() >= 5; }, 20s)) << read_file(log());
  stop(agent);
  EXPECT_EQ(delivered(dir_ / "s_out").size(), 30u);
  expect_no_secret();
}

// A refused address names the fault without its credentials.
TEST_F(RegistryTiming, AddressWithAQueryIsRefusedWithoutShowingItsPassword) {
  std::string yaml = pipeline_yaml(port_);
  const std::string url = api_url();
  yaml.replace(yaml.find(url), url.size(), url + "api?tenant=a");
  dir_.write("config.yml", yaml);
  fs::create_directories(dir_ / "logs");
  Agent agent(dir_.path(), dir_ / "config.yml");
  auto status = agent.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  const std::string out = read_file(dir_ / "agent.out");
  EXPECT_NE(out.find("query"), std::string::npos) << out;
  expect_no_secret();
  EXPECT_EQ(reg_.requests().size(), 0u);
}

}  // namespace registry_timing
