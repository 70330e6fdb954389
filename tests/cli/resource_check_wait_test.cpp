// The start-up resource check through the binary, on a host the test makes
// "overloaded" for sure: a memory threshold of 0 %, which every reading
// reaches. The start waits out the threshold's sustained time, saying so
// and naming the setting, with nothing bound meanwhile (CONNECT proxy, MQTT
// broker, gRPC server, syslog listener); then it is refused naming the
// setting, or, told to stop while it waits, ends cleanly at once.

#include "cli/agent_process.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "support/loopback_dial.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::collectors::testing::free_port;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

bool accepts(uint16_t port) {
  const int fd = qf::testing_support::dial_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

struct Ports {
  uint16_t proxy = free_port(SOCK_STREAM);
  uint16_t broker = free_port(SOCK_STREAM);
  uint16_t grpc = free_port(SOCK_STREAM);
  uint16_t syslog = free_port(SOCK_STREAM);
  std::vector<uint16_t> all() const { return {proxy, broker, grpc, syslog}; }
};

std::string config_text(const Ports& p, uint64_t sustained_secs) {
  const auto at = [](uint16_t port) { return "\"127.0.0.1:" + std::to_string(port) + "\""; };
  return "logging:\n  level: info\n  dir: ./logs\n"
         "resources_threshold:\n  cpu: {threshold_percentage: 101}\n"
         "  memory: {threshold_percentage: 0, sustained_secs: " +
         std::to_string(sustained_secs) +
         "}\n"
         "sources:\n  syslog:\n    type: rsyslog\n    includes: [\"127.0.0.1\"]\n  ingest:\n    type: grpc\n"
         "sinks:\n  out:\n    type: file\n    inputs: [\"syslog\", \"ingest\"]\n    path: ./out\n"
         "rsyslog_server:\n  tcp_addr: " +
         at(p.syslog) + "\n  default_source: syslog\n" + "proxy_server:\n  addr: " + at(p.proxy) + "\n" +
         "mqtt_server:\n  server:\n    listen: " + at(p.broker) + "\n" + "grpc_server:\n  listen_addr: " + at(p.grpc) +
         "\n";
}

class ResourceCheckWait : public ::testing::Test {
 protected:
  std::string log() const { return read_file(dir / "logs/default.log"); }
  std::string all() const { return log() + "\n--- agent.out\n" + read_file(dir / "agent.out"); }

  // Starts the agent and waits for it to say it waits for the host.
  void start(uint64_t sustained_secs) {
    agent.emplace(dir.path(), dir.write("config.yml", config_text(ports, sustained_secs)));
    ASSERT_TRUE(agent->wait_for_log(dir / "logs/default.log",
                                    "waiting up to " + std::to_string(sustained_secs) +
                                        "s (resources_threshold.memory.sustained_secs) for it to come down before "
                                        "starting",
                                    30s))
        << all();
  }
  void expect_nothing_bound() {
    for (uint16_t port : ports.all()) EXPECT_FALSE(accepts(port)) << "port " << port << " is bound\n" << all();
    EXPECT_EQ(log().find("Entering main processing loop"), std::string::npos) << all();
  }

  TempDir dir{"qf-resource-wait"};
  Ports ports;
  std::optional<Agent> agent;
};

TEST_F(ResourceCheckWait, RefusedAfterTheSustainedTimeNamingTheSetting) {
  ASSERT_NO_FATAL_FAILURE(start(3));
  expect_nothing_bound();
  const auto status = agent->wait(40s);
  ASSERT_TRUE(status.has_value()) << all();
  EXPECT_EQ(*status, 1) << all();
  // The error report on standard error names the setting, after its time.
  const std::regex reason(R"(Cannot start orchestrator: system resources are overloaded\. Startup blocked due to )"
                          R"(resource constraints: Memory usage \([0-9.]+%\) is at or above threshold \(0\.00%\) and )"
                          R"(has been for [3-9]s \(resources_threshold\.memory\.sustained_secs: 3\))");
  EXPECT_TRUE(std::regex_search(read_file(dir / "agent.out"), reason)) << all();
  // Nothing listened at any time: the servers are started after the check.
  for (const char* never : {"Starting HTTP CONNECT proxy", "Starting embedded MQTT broker",
                            "Starting embedded gRPC log server"})
    EXPECT_EQ(log().find(never), std::string::npos) << never << "\n" << all();
}

TEST_F(ResourceCheckWait, ASigtermWhileWaitingEndsTheStartCleanly) {
  // Ten minutes to wait: only the signal can end it within the test.
  ASSERT_NO_FATAL_FAILURE(start(600));
  expect_nothing_bound();
  agent->signal(SIGTERM);
  const auto status = agent->wait(20s);
  ASSERT_TRUE(status.has_value()) << all();
  EXPECT_EQ(*status, 0) << all();
  EXPECT_NE(log().find("Shutdown signal received while waiting for system resources; nothing was started"),
            std::string::npos)
      << all();
  for (uint16_t port : ports.all()) EXPECT_FALSE(accepts(port)) << port;
}

}  // namespace
