// The agent's memory while its sink cannot take events and a sender sends
// long lines over UDP faster than the delivery queue stores them: what the
// agent neither stores nor drops waits in its channels, and those are
// bounded in bytes as well as in events, so the agent stays within a few
// hundred MB whatever their capacities in events (100000 each: 6.5 GB of
// 65 KB lines per channel).
//
// The test sends until the agent has had to hold or drop far more than the
// bound: what it received (sent, less what the socket dropped) less what it
// stored (the growth of the store's data file). A machine on which the
// store keeps up with the sender shows nothing and the test says so.

#include "cli/agent_process.hpp"
#include "cli/proc_checks.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace channel_bytes {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::udp_socket_drops;
using qf::cli::testing::wait_for;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// A line just under the largest the listener takes whole.
constexpr std::size_t kLineBytes = 65000;
// What the agent must have held or dropped before its memory tells: well
// past the bound, which an agent holding it all would then be over.
constexpr std::size_t kExcess = 1536 * kMiB;
// The channels' bytes (16 MiB each by default: the source's channel, one
// batch in the fan-out's hand, the sink's subscription, the forwarder's hand
// and the sink's lane), one sink batch, the delivery queue's writes under
// way, the rest of the agent and the allocator's slack: generous.
constexpr std::size_t kRssBound = 1024 * kMiB;
constexpr auto kSendLimit = 35s;

// A status line of /proc/<pid>/status, in bytes.
std::optional<std::size_t> status_bytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    return static_cast<std::size_t>(std::stoull(line.substr(key.size() + 1))) * 1024;
  }
  return std::nullopt;
}

std::size_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}

TEST(ChannelBytes, LongLinesIntoAStalledSinkKeepTheAgentWithinItsBound) {
  TempDir dir("qf-channel-bytes");
  const uint16_t port = qf::testing_support::free_port(SOCK_DGRAM);
  const uint16_t cluster = qf::testing_support::free_port(SOCK_STREAM);  // nothing listens: refused
  const fs::path config = dir.write(
      "config.yml", qf::cli::testing::agent_preamble(false) +
                        "sources:\n  syslog:\n    type: rsyslog\n    includes: [\"127.0.0.1\"]\n"
                        "sinks:\n  search:\n    type: quorlen\n    inputs: [\"syslog\"]\n"
                        "    url: \"http://127.0.0.1:" + std::to_string(cluster) + "\"\n"
                        "rsyslog_server:\n  udp_addr: \"127.0.0.1:" + std::to_string(port) +
                        "\"\n  default_source: syslog\n");
  const fs::path log = dir.path() / "logs/default.log";
  Agent agent(dir.path(), config);
  ASSERT_TRUE(agent.wait_for_log(log, "Entering main processing loop", 30s)) << read_file(log);
  const fs::path data = dir.path() / "quorlen-fwd.db/data.mdb";
  const std::size_t stored_before = size_of(data);
  const std::uint64_t drops_before = udp_socket_drops(port).value_or(0);

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string line = "<13>Dec 15 10:00:00 host app: " + std::string(kLineBytes, 'x') + "\n";

  std::size_t peak = 0;
  std::uint64_t sent = 0;
  std::size_t excess = 0;
  const auto sample = [&] {
    peak = std::max(peak, status_bytes(agent.pid(), "VmRSS").value_or(0));
    const std::uint64_t dropped = udp_socket_drops(port).value_or(drops_before) - drops_before;
    const std::size_t received = static_cast<std::size_t>(sent - std::min(sent, dropped)) * line.size();
    const std::size_t now = size_of(data);
    const std::size_t stored = now - std::min(now, stored_before);
    // The most it was at: the store catches up once the sender stops.
    excess = std::max(excess, received - std::min(received, stored));
  };
  const auto start = std::chrono::steady_clock::now();
  auto next_sample = start;
  while (std::chrono::steady_clock::now() - start < kSendLimit) {
    if (::sendto(fd, line.data(), line.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(line.size()))
      ++sent;
    else
      std::this_thread::sleep_for(100us);
    if (std::chrono::steady_clock::now() >= next_sample) {
      next_sample += 50ms;
      sample();
      if (excess >= kExcess) break;
    }
  }
  ::close(fd);
  // The channels stay full for a while after the sender stops.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    sample();
  }
  ASSERT_TRUE(agent.alive()) << read_file(dir.path() / "agent.out");
  if (excess < kExcess)
    GTEST_SKIP() << "the store kept up: the agent held or dropped only " << excess / kMiB << " MiB of "
                 << sent << " lines sent";
  EXPECT_LT(peak, kRssBound) << "held or dropped " << excess / kMiB << " MiB; peak VmRSS " << peak / kMiB
                             << " MiB, RssAnon now " << status_bytes(agent.pid(), "RssAnon").value_or(0) / kMiB
                             << " MiB";
}

}  // namespace channel_bytes
