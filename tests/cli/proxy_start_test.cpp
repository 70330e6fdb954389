// The agent binary with a `proxy_server` section: what it refuses to start
// is logged at error level and the agent runs on; on loopback without
// credentials it serves; under a small open-files limit a connection flood
// neither spins its accept loop nor stops it serving.

#include "cli/agent_process.hpp"
#include "support/loopback_dial.hpp"
#include "support/ports.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace qf::cli::testing {
namespace {

using qf::testing_support::dial_loopback;
using qf::testing_support::free_port;

// Appends `section` directly below `proxy_server:`, so the caller must indent its keys by two
// spaces and end each line with a newline, or the YAML no longer nests under that key.
std::filesystem::path write_proxy_config(const qf::testing_support::TempDir& dir, const std::string& section) {
  return dir.write("config.yml", R"(logging:
  level: info
  dir: ./logs
resources_threshold:
  cpu: {threshold_percentage: 101}
  memory: {threshold_percentage: 101}
proxy_server:
)" + section);
}

// Joins all files in the log directory, in no particular order, and returns an empty string while
// the directory does not exist yet. That lets a poller call it before the agent has created its
// logs.
std::string log_of(const qf::testing_support::TempDir& dir) {
  std::string all;
  std::error_code ec;
  if (!std::filesystem::exists(dir.path() / "logs", ec)) return all;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "logs"))
    all += qf::testing_support::read_file(e.path());
  return all;
}

// Each poll rereads the whole log, so text written before the call counts too; this cannot show
// that something was logged again.
bool wait_for_text(const qf::testing_support::TempDir& dir, const std::string& text, std::chrono::milliseconds bound = 20s) {
  return wait_for([&] { return log_of(dir).find(text) != std::string::npos; }, bound);
}

TEST(ProxyStart, RefusedSectionsAreLoggedAndTheAgentRunsOn) {
  const uint16_t taken_port = free_port();
  // Stays bound and listening until the loop ends, so the agent's own bind to `taken_port` fails
  // in the last case.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(taken_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(holder, 1);
  }
  const std::string port = std::to_string(free_port());
  const std::pair<std::string, std::string> cases[] = {
      {"  addr: \"0.0.0.0:" + port + "\"\n", "open HTTP CONNECT proxy on 0.0.0.0:" + port},
      {"  addr: \"[::]:" + port + "\"\n", "open HTTP CONNECT proxy on [::]:" + port},
      {"  addr: \"127.0.0.1:" + port + "\"\n  username: agent\n", "`username` is set without `password`"},
      {"  addr: \"localhost:3128\"\n", "Failed to parse proxy server address"},
      {"  addr: \"127.0.0.1:" + std::to_string(taken_port) + "\"\n", "Failed to bind proxy listener"},
  };
  for (const auto& [section, error] : cases) {
    SCOPED_TRACE(section);
    qf::testing_support::TempDir dir;
    Agent agent(dir.path(), write_proxy_config(dir, section));
    // The log is read just once after this wait, so the refusal has to be written before the main
    // loop is announced.
    EXPECT_TRUE(wait_for_text(dir, "Entering main processing loop"));
    const std::string log = log_of(dir);
    const auto at = log.find(error);
    ASSERT_NE(at, std::string::npos) << log;
    // Cuts out the one line holding the error, so that an ERROR elsewhere in the log cannot
    // satisfy the check. With newlines at 119 and 200 it takes 80 characters from 120; without an
    // earlier newline it starts at 0, and without a later one `substr` stops at the end of the
    // log.
    const auto line_start = log.rfind('\n', at);
    const std::string line = log.substr(line_start == std::string::npos ? 0 : line_start + 1,
                                        log.find('\n', at) - (line_start == std::string::npos ? 0 : line_start + 1));
    EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
    EXPECT_TRUE(agent.alive());
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
  }
  ::close(holder);
}

// Loopback without credentials serves; its loopback neighbours are no
// targets. A flood past the open-files limit is waited out, and the proxy
// serves once it has gone.
TEST(ProxyStart, LoopbackProxyServesAndOutlivesADescriptorFlood) {
  qf::testing_support::TempDir dir;
  const uint16_t port = free_port();
  Agent agent(dir.path(), write_proxy_config(dir, "  addr: \"127.0.0.1:" + std::to_string(port) + "\"\n"), 64);
  ASSERT_TRUE(wait_for_text(dir, "HTTP CONNECT proxy listening on 127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(wait_for_text(dir, "Entering main processing loop"));

  // True only when the proxy takes the connection and ends it without sending a byte. A failed
  // dial, any answer byte or five seconds of silence gives false, so success also shows that the
  // accept loop is serving.
  auto refused_probe = [&] {
    const int fd = dial_loopback(port);
    if (fd < 0) return false;
    const std::string head = "CONNECT 127.0.0.1:" + std::to_string(port + 1) + " HTTP/1.1\r\n\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char b;
    const bool closed = ::poll(&p, 1, 5000) == 1 && ::recv(fd, &b, 1, 0) <= 0;
    ::close(fd);
    return closed;
  };
  EXPECT_TRUE(refused_probe());
  EXPECT_TRUE(wait_for_text(dir, "Target address not allowed: 127.0.0.1 is loopback"));

  std::vector<int> flood;
  // 300 connections far exceed the agent's limit of 64 descriptors. A dial can succeed before the
  // agent accepts it, because the kernel completes handshakes for the listen queue; failed dials
  // are left out.
  for (int i = 0; i < 300; ++i) {
    const int fd = dial_loopback(port);
    if (fd >= 0) flood.push_back(fd);
  }
  std::this_thread::sleep_for(1500ms);  // the flood stands a while: the accept loop must not spin meanwhile
  for (int fd : flood) ::close(fd);
  // Retried because the agent may still be working through the closed connections when the first
  // probe arrives.
  EXPECT_TRUE(wait_for([&] { return refused_probe(); }, 10s));
  EXPECT_TRUE(agent.alive());
  const std::string log = log_of(dir);
  // Counts every occurrence by resuming one character past the last match. A loop that retried and
  // logged without pausing would exceed five during the 1.5 seconds the flood stands.
  std::size_t accept_errors = 0;
  for (std::size_t at = log.find("Failed to accept connection"); at != std::string::npos;
       at = log.find("Failed to accept connection", at + 1))
    ++accept_errors;
  EXPECT_LE(accept_errors, 5u) << log;
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

}  // namespace
}  // namespace qf::cli::testing
