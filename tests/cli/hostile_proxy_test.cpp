// The agent's CONNECT proxy under hostile clients, through the binary: a
// refused client's log line says why; two absolute-URI requests for two
// hosts on one client connection never hand the second host, or the proxy
// credentials, to the first; the host's own addresses are no target on any
// port.
//
// The binary refuses loopback targets, so the two-host case runs in network
// namespaces of its own: the test re-runs itself under `unshare -rn`, where
// the agent and the client share one namespace and the targets listen in a
// second one behind a veth pair.

#include "cli/agent_process.hpp"
#include "cli/netns_rerun.hpp"
#include "cli/run_checks.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "support/temp_dir.hpp"
#include "supervisor/http_server/forwarder_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hostile_proxy {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::count_of;
using qf::cli::testing::rerun_in_netns;
using qf::cli::testing::sh;
using qf::cli::testing::wait_for;
using qf::collectors::testing::free_port;
using qf::forwarder::testing::Conn;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

// "agent:right-pw" and "agent:wrong-pw".
constexpr const char* kGood = "Basic YWdlbnQ6cmlnaHQtcHc=";
constexpr const char* kWrong = "Basic YWdlbnQ6d3JvbmctcHc=";
constexpr const char* kNetnsEnv = "QF_HOSTILE_PROXY_NETNS";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The agent with a proxy on 127.0.0.1 that asks for Basic credentials.
class ProxyAgent {
 public:
  explicit ProxyAgent(const std::string& extra = {}) {
    dir_.write("config.yml", qf::cli::testing::agent_preamble(false) + "proxy_server:\n  addr: \"127.0.0.1:" +
                                 std::to_string(port_) + "\"\n  username: agent\n  password: right-pw\n" + extra);
    agent_.emplace(dir_.path(), dir_ / "config.yml");
  }
  ~ProxyAgent() {
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->wait(), 0) << logs();
  }
  bool started() {
    return agent_->wait_for_log(log(), "HTTP CONNECT proxy listening on 127.0.0.1:" + std::to_string(port_), 40s) &&
           agent_->wait_for_log(log(), "Entering main processing loop", 40s);
  }
  fs::path log() const { return dir_ / "logs/default.log"; }
  std::string logs() const { return read_file(log()) + read_file(dir_ / "agent.out"); }
  bool logged(const std::string& text, std::chrono::milliseconds bound = 10s) {
    return agent_->wait_for_log(log(), text, bound);
  }
  uint16_t port() const { return port_; }
  Agent& agent() { return *agent_; }

 private:
  TempDir dir_{"qf-hostile-proxy"};
  uint16_t port_ = free_port(SOCK_STREAM);
  std::optional<Agent> agent_;
};

// Sends `head` to the proxy; true when it closes without a byte of answer.
bool closed_unanswered(uint16_t proxy, const std::string& head, std::string* got) {
  Conn c = Conn::open(proxy);
  if (!c.ok() || !c.send(head)) return false;
  *got = c.read_all(10s);
  return c.closed_within(0ms) && got->empty();
}

TEST(HostileProxy, RefusedClientsAreLoggedWithTheirReason) {
  ProxyAgent proxy("  auth_timeout_sec: 1\n");
  ASSERT_TRUE(proxy.started()) << proxy.logs();
  const std::string target = "CONNECT 10.0.0.1:443 HTTP/1.1\r\nHost: 10.0.0.1:443\r\n";
  struct Case {
    std::string head;
    std::string error;
  };
  const Case cases[] = {
      {target + "Proxy-Authorization: " + kWrong + "\r\n\r\n", "error=Authentication failed: Invalid credentials"},
      {target + "Proxy-Authorization: Basic !!not-base64!!\r\n\r\n",
       "error=Authentication failed: Invalid base64 encoding in auth header"},
      {target + "\r\n", "error=Authentication failed: Missing Proxy-Authorization header"},
      {"CONNECT\r\n\r\n", "error=Authentication failed: Invalid HTTP request line: CONNECT"},
      // A head that never ends.
      {target, "error=Authentication timeout"},
      // Right credentials, a target the binary never serves.
      {"CONNECT 127.0.0.1:9 HTTP/1.1\r\nProxy-Authorization: " + std::string(kGood) + "\r\n\r\n",
       "Target address not allowed: 127.0.0.1 is loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string answer;
    EXPECT_TRUE(closed_unanswered(proxy.port(), c.head, &answer)) << answer;
    EXPECT_TRUE(proxy.logged(c.error)) << proxy.logs();
  }
  // No failure of a client is logged without its reason.
  const std::string text = read_file(proxy.log());
  EXPECT_EQ(count_of(text, "error=\n"), 0u) << text;
  EXPECT_EQ(count_of(text, "error= "), 0u) << text;
  EXPECT_EQ(count_of(text, "Connection error"), std::size(cases)) << text;
  EXPECT_TRUE(proxy.agent().alive());
}

// The first address of this host's that is not loopback (nor link-local),
// in the form a CONNECT target gives it.
std::optional<std::string> own_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> v4, v6;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || !(p->ifa_flags & IFF_UP) || (p->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (p->ifa_addr->sa_family == AF_INET && !v4) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      const uint32_t a = ntohl(in->sin_addr.s_addr);
      if ((a >> 24) == 127 || (a >> 16) == 0xa9fe) continue;
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      v4 = text;
    } else if (p->ifa_addr->sa_family == AF_INET6 && !v6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      v6 = text;
    }
  }
  ::freeifaddrs(list);
  if (v4) return v4;
  return v6;
}

// A listener of the test's own on `address`, port chosen by the kernel.
int listen_on(const std::string& address, uint16_t& port) {
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// A service on one of the host's own addresses is no target, whatever the
// port and however the address is written; the service hears nothing.
TEST(HostileProxy, TheHostsOwnAddressIsRefusedOnAnotherPort) {
  const auto own = own_address();
  if (!own) GTEST_SKIP() << "this host has no address off loopback to aim a CONNECT at";
  uint16_t service_port = 0;
  const int service = listen_on(*own, service_port);
  ASSERT_GE(service, 0) << *own;
  ProxyAgent proxy;
  ASSERT_TRUE(proxy.started()) << proxy.logs();

  const bool v6 = own->find(':') != std::string::npos;
  const std::string port = std::to_string(service_port);
  const std::string authority = v6 ? "[" + *own + "]:" + port : *own + ":" + port;
  const std::string credentials = "Proxy-Authorization: " + std::string(kGood) + "\r\n";
  std::vector<std::string> heads = {
      "CONNECT " + authority + " HTTP/1.1\r\n" + credentials + "\r\n",
      "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n" + credentials + "\r\n",
  };
  // The same address, IPv4-mapped.
  if (!v6) heads.push_back("CONNECT [::ffff:" + *own + "]:" + port + " HTTP/1.1\r\n" + credentials + "\r\n");
  // The host's name, where it resolves to an address of its own.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    bool own_name = false;
    if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
      for (addrinfo* p = found; p; p = p->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* a = p->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
        ::inet_ntop(p->ai_family, a, text, sizeof text);
        own_name = own_name || text == *own;
      }
      ::freeaddrinfo(found);
    }
    if (own_name) heads.push_back("CONNECT " + std::string(name) + ":" + port + " HTTP/1.1\r\n" + credentials + "\r\n");
  }
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    std::string answer;
    EXPECT_TRUE(closed_unanswered(proxy.port(), head, &answer)) << answer;
  }
  EXPECT_TRUE(proxy.logged("Target address not allowed: " + *own + " is this host")) << proxy.logs();
  // (Refusals of one kind within a second share one line.)
  EXPECT_EQ(count_of(read_file(proxy.log()), "Connection established"), 0u) << proxy.logs();
  // Nothing reached the service.
  pollfd p{service, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0);
  ::close(service);
}

// An HTTP/1.1 server on a listener it is handed: answers every request of a
// connection with its name and closes after a request that asks it to. Keeps
// every byte it received.
class Target {
 public:
  Target(int listener, std::string name) : fd_(listener), name_(std::move(name)), thread_([this] { serve(); }) {}
  ~Target() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    received_.clear();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) serve_connection(c);
    }
  }
  void serve_connection(int c) {
    std::string pending;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name_.size()) + "\r\n\r\n" + name_;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char buf[4096];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mu_);
        received_.append(buf, static_cast<std::size_t>(n));
      }
      bool close_now = false;
      for (auto at = pending.find("\r\n\r\n"); at != std::string::npos; at = pending.find("\r\n\r\n")) {
        const std::string head = lower(pending.substr(0, at + 4));
        pending.erase(0, at + 4);
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (head.find("\r\nconnection: close\r\n") != std::string::npos) close_now = true;
        if (close_now) break;
      }
      if (close_now) break;
    }
    ::close(c);
  }

  int fd_;
  std::string name_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

// Inside the test's own namespaces: the agent and the client here, two
// targets on 10.99.0.2 in a second namespace behind a veth pair (so they
// are neither loopback nor this host's to the proxy). Two absolute-URI
// requests for the two on one client connection: the first target hears
// its own request only, without the proxy credentials, and never answers
// for the second host. A target whose connect is never answered is logged
// as the connect's time limit.
void off_loopback_targets() {
  if (!sh("ip link set lo up")) GTEST_SKIP() << "no `ip` command to set up the namespace";
  int listeners[2] = {-1, -1};
  uint16_t ports[2] = {0, 0};
  bool set_up = false;
  const std::string self = std::to_string(::getpid());
  std::thread([&] {
    // Only this thread moves to the new namespace; its sockets stay there.
    if (::unshare(CLONE_NEWNET) != 0) return;
    if (!sh("ip link set lo up && ip link add qfb type veth peer name qfa netns " + self +
            " && ip addr add 10.99.0.2/24 dev qfb && ip link set qfb up"))
      return;
    for (int i = 0; i < 2; ++i)
      if ((listeners[i] = listen_on("10.99.0.2", ports[i])) < 0) return;
    set_up = true;
  }).join();
  if (!set_up || !sh("ip addr add 10.99.0.1/24 dev qfa && ip link set qfa up"))
    GTEST_SKIP() << "could not set up a veth pair between two network namespaces";
  Target a(listeners[0], "from-A"), b(listeners[1], "from-B");
  ProxyAgent proxy("  connect_timeout_sec: 1\n");
  ASSERT_TRUE(proxy.started()) << proxy.logs();

  auto request = [&](int i, const std::string& path) {
    const std::string host = "10.99.0.2:" + std::to_string(ports[i]);
    return "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\nProxy-Authorization: " + kGood +
           "\r\nProxy-Authorization : " + kGood + "\r\nProxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n";
  };
  auto expect_kept_apart = [&](const std::string& second_answer) {
    // Target A heard the first request only, without the credentials in
    // either spelling; host B was not answered by A.
    const std::string heard = lower(a.received());
    EXPECT_EQ(count_of(heard, "get http://"), 1u) << heard;
    EXPECT_EQ(count_of(heard, "proxy-authorization"), 0u) << heard;
    EXPECT_EQ(count_of(heard, ":" + std::to_string(ports[1])), 0u) << heard;
    EXPECT_EQ(second_answer.find("from-A"), std::string::npos) << second_answer;
    EXPECT_EQ(count_of(lower(b.received()), "proxy-authorization"), 0u) << b.received();
  };

  {
    SCOPED_TRACE("one after the other, as a client reusing its proxy connection does");
    Conn c = Conn::open(proxy.port());
    ASSERT_TRUE(c.send(request(0, "/one")));
    std::string first;
    ASSERT_TRUE(wait_for([&] {
      first += c.read_all(100ms);
      return first.find("from-A") != std::string::npos;
    }, 10s)) << first << proxy.logs();
    (void)c.send(request(1, "/two"));
    const std::string second = c.read_all(3s);
    expect_kept_apart(second);
    // Either B answered it or the proxy closed after A's answer.
    EXPECT_TRUE(second.find("from-B") != std::string::npos || c.closed_within(0ms)) << second;
  }
  a.clear();
  b.clear();
  {
    SCOPED_TRACE("both in one write");
    Conn c = Conn::open(proxy.port());
    ASSERT_TRUE(c.send(request(0, "/one") + request(1, "/two")));
    const std::string answers = c.read_all(5s);
    EXPECT_EQ(count_of(answers, "from-A"), 1u) << answers;
    expect_kept_apart(answers.substr(std::min(answers.size(), answers.find("from-A") + 6)));
  }
  {
    SCOPED_TRACE("a connect nobody answers");
    // A link address nobody has: the SYNs to 10.99.0.3 go unanswered.
    ASSERT_TRUE(sh("ip neigh replace 10.99.0.3 lladdr 02:00:00:00:00:03 dev qfa nud permanent"));
    std::string answer;
    EXPECT_TRUE(closed_unanswered(
        proxy.port(), "CONNECT 10.99.0.3:80 HTTP/1.1\r\nProxy-Authorization: " + std::string(kGood) + "\r\n\r\n",
        &answer))
        << answer;
    EXPECT_TRUE(proxy.logged("error=Failed to connect to target: 10.99.0.3:80: Connection timeout")) << proxy.logs();
  }
  EXPECT_TRUE(proxy.agent().alive());
}

// Runs the namespaced body in a copy of this test binary under
// `unshare -rn`; skipped where namespaces cannot be had.
TEST(HostileProxy, OffLoopbackTargets) {
  if (std::getenv(kNetnsEnv)) {
    off_loopback_targets();
    return;
  }
  rerun_in_netns(kNetnsEnv, "HostileProxy.OffLoopbackTargets", "qf-hostile-proxy-netns");
}

}  // namespace hostile_proxy
