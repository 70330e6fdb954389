// The agent under hostile syslog load: more senders than it has
// descriptors for are each refused or served, none left waiting.

#include "cli/agent_process.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;
using Client = qf::collectors::testing::Client;
using qf::collectors::testing::free_port;
using qf::cli::testing::Agent;
using qf::cli::testing::delivered;
using qf::cli::testing::write_syslog_file_config;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;

fs::path write_udp_config(const TempDir& dir, uint16_t port) {
  return dir.write("config.yml", R"(logging:
  level: info
  dir: ./logs
sources:
  syslog:
    type: rsyslog
sinks:
  out:
    type: file
    inputs: ["syslog"]
    path: ./out
    max_size_mb: 200
channel_buffers:
  orchestrator_capacity: 1
  shipper_capacity: 1
resources_threshold:
  cpu: {threshold_percentage: 101}
  memory: {threshold_percentage: 101}
rsyslog_server:
  udp_addr: "127.0.0.1:)" + std::to_string(port) + R"("
  default_source: syslog
)");
}

// Closed by the agent: reads EOF or a reset, without waiting.
bool refused(const Client& c) {
  char b;
  const ssize_t n = ::recv(c.fd(), &b, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(HostileSyslog, SendersBeyondTheDescriptorLimitAreRefusedOrServedNoneHang) {
  TempDir dir("qf-hostile");
  const uint16_t port = free_port(SOCK_STREAM);
  Agent agent(dir.path(), write_syslog_file_config(dir, port), 256);
  const fs::path log = dir / "logs/default.log";
  ASSERT_TRUE(wait_for([&] {
    return read_file(log).find("Entering main processing loop") != std::string::npos || !agent.alive();
  })) << read_file(dir / "agent.out");
  ASSERT_TRUE(agent.alive()) << read_file(dir / "agent.out");
  EXPECT_NE(read_file(log).find("Open-files limit is 256"), std::string::npos) << read_file(log);

  constexpr int kSenders = 400;
  std::vector<Client> clients;
  for (int i = 0; i < kSenders; ++i) {
    clients.push_back(Client::tcp("127.0.0.1", port));
    ASSERT_TRUE(clients.back().ok()) << i;
    try {
      clients.back().send(syslog_line(i));
    } catch (const std::exception&) {
      // Already refused.
    }
  }
  // Every sender's line arrives or its connection is closed; one neither
  // served nor closed waits in the backlog.
  std::set<int> served;
  std::vector<int> hanging;
  const bool settled = wait_for(
      [&] {
        const auto got = delivered(dir / "out");
        served = std::set<int>(got.begin(), got.end());
        hanging.clear();
        for (int i = 0; i < kSenders; ++i)
          if (!served.count(i) && !refused(clients[static_cast<std::size_t>(i)])) hanging.push_back(i);
        return hanging.empty();
      },
      15s);
  EXPECT_TRUE(settled) << hanging.size() << " senders neither served nor refused, first " << hanging.front();
  EXPECT_GT(served.size(), 0u);
  EXPECT_LT(served.size(), static_cast<std::size_t>(kSenders));
  EXPECT_NE(read_file(log).find("refused"), std::string::npos);

  // Once the flood leaves, a legitimate sender gets through.
  clients.clear();
  std::optional<Client> legit;
  ASSERT_TRUE(wait_for(
      [&] {
        legit.emplace(Client::tcp("127.0.0.1", port));
        if (!legit->ok()) return false;
        try {
          legit->send(syslog_line(kSenders));
        } catch (const std::exception&) {
          return false;
        }
        return wait_for(
            [&] {
              const auto got = delivered(dir / "out");
              return std::find(got.begin(), got.end(), kSenders) != got.end();
            },
            1s);
      },
      10s));
  EXPECT_TRUE(agent.alive());
}

// Losses of a UDP flood reach the log by themselves, the socket's as well
// as the channel's, within one report interval (10 s) of the flood.
TEST(HostileSyslog, UdpFloodLossesAreLoggedWithinAnInterval) {
  TempDir dir("qf-hostile");
  const uint16_t port = free_port(SOCK_DGRAM);
  Agent agent(dir.path(), write_udp_config(dir, port), 4096);
  const fs::path log = dir / "logs/default.log";
  ASSERT_TRUE(wait_for([&] {
    return read_file(log).find("UDP syslog listening on") != std::string::npos || !agent.alive();
  })) << read_file(dir / "agent.out");
  ASSERT_TRUE(agent.alive()) << read_file(dir / "agent.out");
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([port] {
      auto u = Client::udp("127.0.0.1", port);
      const std::string line(1000, 'u');
      for (int n = 0; n < 50000; ++n) (void)::send(u.fd(), line.data(), line.size(), MSG_DONTWAIT);
    });
  for (auto& th : senders) th.join();
  // The socket's count comes with the next datagram queued.
  std::this_thread::sleep_for(200ms);
  Client::udp("127.0.0.1", port).send("after the flood");
  EXPECT_TRUE(wait_for(
      [&] {
        const std::string text = read_file(log);
        return text.find("the socket's receive buffer was full") != std::string::npos &&
               text.find("UDP lines since the last report: the source channel was full") != std::string::npos;
      },
      12s))
      << read_file(log);
  EXPECT_TRUE(agent.alive());
}

}  // namespace
