// A burst of syslog lines over UDP from a sender the agent has not heard
// from, right after a fresh start: without a registry there is no join to
// wait for and every line arrives at once, nothing joined or stored for the
// sender; with one, the sender's lines wait for its one join (slow here) and
// every line arrives after it. The burst fits the socket's own buffer, so
// only the agent could lose a line. What the agent logs says only what
// happened: no device "joined" where nothing was, and no collector
// "stopped" that had not started.

#include "cli/agent_process.hpp"
#include "cli/device_record.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace udp_join_burst {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::delivered;
using qf::cli::testing::record_json;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::testing_support::Answer;
using qf::testing_support::FakeRegistry;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

// 2,000 datagrams of ten lines (about 900 bytes each): some 4 MB of the
// socket's buffer, which is asked for 4 MiB (the kernel doubles it).
constexpr int kDatagrams = 2000;
constexpr int kLinesPer = 10;
constexpr int kLines = kDatagrams * kLinesPer;

struct Scenario {
  const char* name;
  bool registry;
};

class UdpJoinBurst : public ::testing::TestWithParam<Scenario> {
 protected:
  fs::path log() const { return dir_.path() / "logs/default.log"; }

  std::string yaml() const {
    std::string s = "logging:\n  level: info\n  dir: ./logs\n";
    if (GetParam().registry)
      s += "registry:\n  api_url: " + reg_.url("/") +
           "\n  api_key: key-1\n  config_update_interval: 1h\n  http_server:\n    enabled: false\n";
    s += "sources:\n  s_syslog:\n    type: rsyslog\n    includes: [\"127.0.0.1\"]\n"
         "sinks:\n  s_out:\n    type: file\n    inputs: [\"s_syslog\"]\n    path: ./s_out\n    max_size_mb: 200\n"
         "resources_threshold:\n  cpu: {threshold_percentage: 101}\n  memory: {threshold_percentage: 101}\n"
         "rsyslog_server:\n  udp_addr: \"127.0.0.1:" +
         std::to_string(port_) + "\"\n  default_source: s_syslog\n";
    return s;
  }

  TempDir dir_{"qf-udp-join"};
  FakeRegistry reg_;
  uint16_t port_ = qf::testing_support::free_port(SOCK_DGRAM);
};

TEST_P(UdpJoinBurst, EveryLineOfANewSendersBurstArrives) {
  const std::string config = yaml();
  dir_.write("config.yml", config);
  if (GetParam().registry) {
    reg_.on("GET", "/client/config", {Answer::json(200, record_json(config))});
    reg_.on("PATCH", "/client/config", {Answer::json(200, "{}")});
    // The sender's join takes a while: its whole burst arrives meanwhile.
    reg_.on("POST", "/devices/join",
            {Answer::json(200, R"({"_id":"dev-lo","token":"tok-lo","status":"active"})").after(800ms)});
  }
  Agent agent(dir_.path(), dir_.path() / "config.yml");
  ASSERT_TRUE(agent.wait_for_log(log(), "Entering main processing loop", 30s)) << read_file(log());

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int d = 0; d < kDatagrams; ++d) {
    std::string datagram;
    for (int i = 0; i < kLinesPer; ++i) datagram += syslog_line(d * kLinesPer + i);
    ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }
  ::close(fd);

  const fs::path out = dir_.path() / "s_out";
  wait_for([&] { return delivered(out).size() >= static_cast<std::size_t>(kLines); }, 30s);
  std::vector<int> got = delivered(out);
  std::sort(got.begin(), got.end());
  got.erase(std::unique(got.begin(), got.end()), got.end());
  const std::string text = read_file(log());
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kLines)) << text;
  EXPECT_EQ(text.find("the socket's receive buffer was full"), std::string::npos)
      << "the burst was meant to fit the socket";
  if (GetParam().registry) {
    EXPECT_EQ(reg_.count("POST", "/devices/join"), 1u);
    EXPECT_NE(text.find("Device 127.0.0.1 successfully joined"), std::string::npos) << text;
  } else {
    // Nothing to join with: no ticket, no join, and no line that says one.
    EXPECT_EQ(text.find("Device join ticket sent for IP"), std::string::npos) << text;
    EXPECT_EQ(text.find("No registry configured, skipping device join"), std::string::npos) << text;
    EXPECT_EQ(text.find("successfully joined"), std::string::npos) << text;
  }
  EXPECT_EQ(text.find("while their sender was joining"), std::string::npos) << text;

  // The collector is said to stop once it has run, and only then: once, at
  // the agent's stop.
  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.wait().has_value());
  const std::string all = read_file(log());
  const auto started = all.find("Started RsyslogCollector");
  ASSERT_NE(started, std::string::npos) << all;
  const auto stopped = all.find("Stopped RsyslogCollector");
  EXPECT_GT(stopped, started) << "stopped before it started:\n" << all;
  EXPECT_NE(stopped, std::string::npos) << all;
  EXPECT_EQ(all.find("Stopped RsyslogCollector", stopped + 1), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(Registry, UdpJoinBurst,
                         ::testing::Values(Scenario{"without_registry", false}, Scenario{"with_slow_registry", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace udp_join_burst
