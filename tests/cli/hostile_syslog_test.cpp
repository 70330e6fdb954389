// The agent under hostile syslog load: more senders than it has
// descriptors for are each refused or served, none left waiting, and a
// reload still works among them; a UDP flood's losses reach the log.

#include "cli/agent_process.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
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

// Syslog over TCP into a file sink at `sink_path`, the file watched for changes.
fs::path write_reloadable_config(const TempDir& dir, uint16_t port, const std::string& sink_path) {
  return qf::cli::testing::write_syslog_file_config(dir, port, sink_path, true);
}

// Gives this process at least `want` descriptors for itself (the agent,
// forked after, sets its own); the old soft limit comes back at the end.
class OpenFilesAtLeast {
 public:
  explicit OpenFilesAtLeast(rlim_t want) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    if (old_.rlim_cur >= want) return;
    if (old_.rlim_max != RLIM_INFINITY && old_.rlim_max < want) return;
    rlimit raised{want, old_.rlim_max};
    raised_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~OpenFilesAtLeast() {
    if (raised_) ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  rlim_t soft() const {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }

 private:
  rlimit old_{};
  bool raised_ = false;
};

// One sender of the flood: a non-blocking connection with one line to send.
struct Sender {
  int fd = -1;
  bool connected = false;
  bool closed = false;  // by the agent (EOF or reset), or never connected
  std::string unsent;
};

// Writes what is left once the connection is up; a failed send means the
// agent has closed it.
void push(Sender& s) {
  while (!s.unsent.empty()) {
    const ssize_t n = ::send(s.fd, s.unsent.data(), s.unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) s.closed = true;
      return;
    }
    s.unsent.erase(0, static_cast<std::size_t>(n));
  }
}

// Closed by the agent: reads EOF or a reset, without waiting.
bool peer_closed(int fd) {
  char b;
  const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Opens `n` connections at once, each sending one line, and follows them
// with poll until each is served (its line in the sink under `out`) or
// closed by the agent, or `bound` passes. Returns the senders neither.
std::vector<int> flood(std::vector<Sender>& senders, uint16_t port, int n, const fs::path& out, std::set<int>& served,
                       std::chrono::milliseconds bound) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  senders.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Sender& s = senders[static_cast<std::size_t>(i)];
    s.unsent = syslog_line(i);
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      s.connected = true;
      push(s);
    } else if (errno != EINPROGRESS) {
      s.closed = true;
    }
  }
  const auto end = std::chrono::steady_clock::now() + bound;
  auto next_look = std::chrono::steady_clock::now();
  std::vector<int> open;
  for (;;) {
    if (std::chrono::steady_clock::now() >= next_look) {
      const auto got = delivered(out);
      served = std::set<int>(got.begin(), got.end());
      next_look = std::chrono::steady_clock::now() + 100ms;
    }
    open.clear();
    std::vector<pollfd> fds;
    for (int i = 0; i < n; ++i) {
      const Sender& s = senders[static_cast<std::size_t>(i)];
      if (s.closed || served.count(i)) continue;
      open.push_back(i);
      const short want = static_cast<short>(POLLIN | (s.connected && s.unsent.empty() ? 0 : POLLOUT));
      fds.push_back({s.fd, want, 0});
    }
    if (open.empty() || std::chrono::steady_clock::now() >= end) return open;
    if (::poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    for (std::size_t k = 0; k < fds.size(); ++k) {
      Sender& s = senders[static_cast<std::size_t>(open[k])];
      const short got = fds[k].revents;
      if (got == 0) continue;
      if (!s.connected && (got & (POLLOUT | POLLERR | POLLHUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          s.closed = true;
          continue;
        }
        s.connected = true;
      }
      if (s.connected && (got & POLLOUT)) push(s);
      if (got & (POLLIN | POLLHUP | POLLERR)) s.closed = s.closed || peer_closed(s.fd);
    }
  }
}

// 1,500 senders at once against an agent held to 1,024 descriptors: those
// beyond its connection cap are refused at once, the others served, none
// left waiting in the backlog; a configuration reload while they stay
// connected still opens its files and takes effect.
TEST(HostileSyslog, SendersBeyondTheDescriptorLimitAreRefusedOrServedNoneHang) {
  constexpr int kSenders = 1500;
  OpenFilesAtLeast own(4096);
  if (own.soft() < kSenders + 200) GTEST_SKIP() << "this process may open only " << own.soft() << " descriptors";
  TempDir dir("qf-hostile");
  const uint16_t port = free_port(SOCK_STREAM);
  const fs::path config = write_reloadable_config(dir, port, "./out");
  Agent agent(dir.path(), config, 1024);
  const fs::path log = dir / "logs/default.log";
  ASSERT_TRUE(wait_for([&] {
    return read_file(log).find("Entering main processing loop") != std::string::npos || !agent.alive();
  })) << read_file(dir / "agent.out");
  ASSERT_TRUE(agent.alive()) << read_file(dir / "agent.out");
  EXPECT_NE(read_file(log).find("Open-files limit is 1024"), std::string::npos) << read_file(log);
  std::smatch m;
  const std::string started = read_file(log);
  ASSERT_TRUE(std::regex_search(started, m, std::regex(R"(TCP connections limited to (\d+) by the open-files limit)")))
      << started;
  const std::size_t cap = std::stoul(m[1]);
  ASSERT_LT(cap, static_cast<std::size_t>(kSenders));

  std::vector<Sender> senders;
  struct CloseAll {
    std::vector<Sender>& s;
    ~CloseAll() {
      for (auto& x : s)
        if (x.fd >= 0) ::close(x.fd);
      s.clear();
    }
  } close_all{senders};
  std::set<int> served;
  const auto hanging = flood(senders, port, kSenders, dir / "out", served, 15s);
  std::size_t refused = 0;
  for (int i = 0; i < kSenders; ++i)
    if (!served.count(i) && senders[static_cast<std::size_t>(i)].closed) ++refused;
  EXPECT_TRUE(hanging.empty()) << hanging.size() << " senders neither served nor refused, first " << hanging.front()
                               << " (" << served.size() << " served, " << refused << " refused)";
  // Every slot under the cap is taken; at the cap a newcomer may take the
  // place of one that had sent no line yet, so a few more may be served.
  EXPECT_GE(served.size(), cap);
  EXPECT_EQ(served.size() + refused, static_cast<std::size_t>(kSenders));
  EXPECT_NE(read_file(log).find("refused"), std::string::npos);

  // The sink moves while the served senders stay connected: the reload
  // opens its files within the descriptors kept for them.
  const auto still_open = std::find_if(served.begin(), served.end(), [&](int i) {
    return !peer_closed(senders[static_cast<std::size_t>(i)].fd);
  });
  ASSERT_NE(still_open, served.end()) << "no served sender is still connected";
  const auto reloads = [&] {
    const std::string text = read_file(log);
    std::size_t n = 0;
    for (auto at = text.find("Local config reloaded successfully"); at != std::string::npos;
         at = text.find("Local config reloaded successfully", at + 1))
      ++n;
    return n;
  };
  const std::size_t before = reloads();
  write_reloadable_config(dir, port, "./moved");
  ASSERT_TRUE(wait_for([&] { return reloads() > before || !agent.alive(); }, 15s)) << read_file(log);
  Sender& one = senders[static_cast<std::size_t>(*still_open)];
  one.unsent = syslog_line(kSenders);
  push(one);
  EXPECT_TRUE(one.unsent.empty() && !one.closed);
  EXPECT_TRUE(wait_for(
      [&] {
        const auto got = delivered(dir / "moved");
        return std::find(got.begin(), got.end(), kSenders) != got.end();
      },
      10s))
      << read_file(log);
  EXPECT_EQ(read_file(log).find("Too many open files"), std::string::npos) << read_file(log);

  // Once the flood leaves, a new sender gets a slot.
  for (auto& s : senders) {
    ::close(s.fd);
    s.fd = -1;
  }
  std::optional<Client> legit;
  ASSERT_TRUE(wait_for(
      [&] {
        legit.emplace(Client::tcp("127.0.0.1", port));
        if (!legit->ok()) return false;
        try {
          legit->send(syslog_line(kSenders + 1));
        } catch (const std::exception&) {
          return false;
        }
        return wait_for(
            [&] {
              const auto got = delivered(dir / "moved");
              return std::find(got.begin(), got.end(), kSenders + 1) != got.end();
            },
            1s);
      },
      10s));
  EXPECT_TRUE(agent.alive());
}

// Tricklers that send only line feeds fill every connection slot the
// agent has; legitimate senders that come after are served within
// seconds, each taking the place of a trickler.
TEST(HostileSyslog, LineFeedTricklersDoNotLockOutSenders) {
  TempDir dir("qf-hostile");
  const uint16_t port = free_port(SOCK_STREAM);
  const fs::path config = write_reloadable_config(dir, port, "./out");
  Agent agent(dir.path(), config, 512);
  const fs::path log = dir / "logs/default.log";
  ASSERT_TRUE(wait_for([&] {
    return read_file(log).find("Entering main processing loop") != std::string::npos || !agent.alive();
  })) << read_file(dir / "agent.out");
  ASSERT_TRUE(agent.alive()) << read_file(dir / "agent.out");
  std::smatch m;
  const std::string started = read_file(log);
  ASSERT_TRUE(std::regex_search(started, m, std::regex(R"(TCP connections limited to (\d+) by the open-files limit)")))
      << started;
  const std::size_t cap = std::stoul(m[1]);

  std::vector<Client> tricklers;
  for (std::size_t i = 0; i < cap; ++i) {
    tricklers.push_back(Client::tcp("127.0.0.1", port));
    ASSERT_TRUE(tricklers.back().ok());
    tricklers.back().send("\n");
  }
  // They keep sending line feeds while the senders come.
  auto feed = [&] {
    for (auto& t : tricklers)
      if (t.ok() && !peer_closed(t.fd())) (void)::send(t.fd(), "\n", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  };
  feed();
  const auto began = std::chrono::steady_clock::now();
  std::vector<Client> legit;
  for (int i = 0; i < 3; ++i) {
    legit.push_back(Client::tcp("127.0.0.1", port));
    ASSERT_TRUE(legit.back().ok());
    try {
      legit.back().send(syslog_line(i));
    } catch (const std::exception&) {
    }
    feed();
  }
  EXPECT_TRUE(wait_for(
      [&] {
        feed();
        return delivered(dir / "out").size() == 3;
      },
      10s))
      << read_file(log);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  for (auto& l : legit) EXPECT_FALSE(peer_closed(l.fd()));
  EXPECT_NE(read_file(log).find("closed to make room for 127.0.0.1:"), std::string::npos) << read_file(log);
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
