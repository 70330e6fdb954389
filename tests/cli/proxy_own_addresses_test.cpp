// The CONNECT proxy through the binary: an address the host gains after the
// proxy has started is one of its own from then on, and no target; one it
// loses is no longer refused as its own.
//
// The test re-runs itself under `unshare -rn`, where it may add and remove
// addresses: the agent, the client and a service listening on every address
// share that namespace.

#include "cli/agent_process.hpp"
#include "cli/netns_rerun.hpp"
#include "cli/run_checks.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "support/temp_dir.hpp"
#include "supervisor/http_server/forwarder_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace proxy_own_addresses {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::count_of;
using qf::cli::testing::rerun_in_netns;
using qf::cli::testing::sh;
using qf::collectors::testing::free_port;
using qf::forwarder::testing::Conn;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

constexpr const char* kNetnsEnv = "QF_PROXY_OWN_ADDRESSES_NETNS";
// "agent:right-pw".
constexpr const char* kGood = "Basic YWdlbnQ6cmlnaHQtcHc=";
constexpr const char* kAdded = "10.77.0.1";

// A listener on every address (as a host's services often are), port
// chosen by the kernel.
int listen_any(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// What the proxy answers a CONNECT to `target` within a few seconds (empty
// when it closed without a word).
std::string answer_to(uint16_t proxy, const std::string& target) {
  Conn c = Conn::open(proxy);
  if (!c.ok()) return "no connection to the proxy";
  c.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Authorization: " + kGood + "\r\n\r\n");
  std::string got;
  qf::cli::testing::wait_for([&] {
    got += c.read_all(100ms);
    return got.find("\r\n\r\n") != std::string::npos || c.closed_within(0ms);
  }, 5s);
  return got;
}

void address_added_after_the_start() {
  if (!sh("ip link set lo up")) GTEST_SKIP() << "no `ip` command to set up the namespace";
  uint16_t service_port = 0;
  const int service = listen_any(service_port);
  ASSERT_GE(service, 0);
  TempDir dir("qf-proxy-own-addresses");
  const uint16_t port = free_port(SOCK_STREAM);
  dir.write("config.yml", qf::cli::testing::agent_preamble(false) + "proxy_server:\n  addr: \"127.0.0.1:" +
                              std::to_string(port) + "\"\n  username: agent\n  password: right-pw\n");
  Agent agent(dir.path(), dir / "config.yml");
  const fs::path log = dir / "logs/default.log";
  auto logs = [&] { return read_file(log) + read_file(dir / "agent.out"); };
  ASSERT_TRUE(agent.wait_for_log(log, "HTTP CONNECT proxy listening on 127.0.0.1:" + std::to_string(port), 40s))
      << logs();
  const std::string target = std::string(kAdded) + ":" + std::to_string(service_port);

  // The host gains an address after the start: it reaches the service, so
  // the proxy must not.
  ASSERT_TRUE(sh(std::string("ip addr add ") + kAdded + "/32 dev lo")) << "cannot add an address";
  const std::string refused = answer_to(port, target);
  EXPECT_EQ(refused.find("200 Connection Established"), std::string::npos) << refused;
  EXPECT_TRUE(agent.wait_for_log(log, std::string("Target address not allowed: ") + kAdded + " is this host", 10s))
      << logs();
  pollfd p{service, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "the service was reached";

  // Once it is gone, the address is no longer the host's own: the proxy
  // tries it like any other (and finds nothing there).
  ASSERT_TRUE(sh(std::string("ip addr del ") + kAdded + "/32 dev lo"));
  const std::string after = answer_to(port, target);
  EXPECT_EQ(after.find("200 Connection Established"), std::string::npos) << after;
  EXPECT_TRUE(agent.wait_for_log(log, std::string("Failed to connect to ") + target, 15s)) << logs();
  EXPECT_EQ(count_of(read_file(log), std::string(kAdded) + " is this host"), 1u) << logs();
  EXPECT_TRUE(agent.alive());
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << logs();
  ::close(service);
}

// Runs the namespaced body in a copy of this test binary under
// `unshare -rn`; skipped where namespaces cannot be had.
TEST(ProxyOwnAddresses, AnAddressAddedAfterTheStartIsNoTarget) {
  if (std::getenv(kNetnsEnv)) {
    address_added_after_the_start();
    return;
  }
  rerun_in_netns(kNetnsEnv, "ProxyOwnAddresses.AnAddressAddedAfterTheStartIsNoTarget", "qf-proxy-own-addresses-netns");
}

}  // namespace proxy_own_addresses
