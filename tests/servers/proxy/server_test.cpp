// The proxy on loopback against an echo server and the HTTP loopback
// server, with raw-socket and curl clients, as the client sees it: closed
// without a byte, or "200" once the target has accepted.

#include "servers/proxy/server.hpp"
#include "servers/proxy/targets.hpp"

#include "runtime/runtime.hpp"
#include "support/echo_server.hpp"
#include "support/fake_registry/loopback_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_dial.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace qf::servers::proxy {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing_support::EchoServer;

constexpr std::string_view k200 = "HTTP/1.1 200 Connection Established\r\n\r\n";

// A blocking client socket with bounded reads.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = testing_support::dial_loopback(port);
    connected_ = fd_ >= 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  void shut_send() { ::shutdown(fd_, SHUT_WR); }
  // Reads until `n` bytes, EOF or the bound; `closed` tells EOF (or reset).
  std::string recv(std::size_t n, std::chrono::milliseconds bound = 5000ms) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // True when the proxy closed the connection within the bound, having sent
  // nothing.
  bool closed_silently(std::chrono::milliseconds bound = 5000ms) {
    const std::string got = recv(1, bound);
    return got.empty() && closed_;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds bound = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

config::ProxyServerConfig loopback_config() {
  config::ProxyServerConfig c;
  c.addr = "127.0.0.1:0";
  return c;
}

class ProxyFixture {
 public:
  ProxyFixture() : rt_(runtime::Runtime::Options{2, 2}) {}
  ~ProxyFixture() { stop(); }
  void start(config::ProxyServerConfig c = loopback_config(), bool allow_loopback = true, ProxyLimits limits = {}) {
    ProxyServices s;
    s.runtime = &rt_;
    s.allow_loopback_targets = allow_loopback;
    s.limits = limits;
    server_ = std::make_unique<ProxyServer>(std::move(c), std::move(s));
    auto r = rt_.block_on(server_->start());
    ASSERT_TRUE(r.ok()) << r.error().full();
  }
  void stop() {
    if (server_) rt_.block_on(server_->stop());
    server_.reset();
  }
  uint16_t port() const { return server_->port(); }
  ProxyServer& server() { return *server_; }

 private:
  runtime::Runtime rt_;
  std::unique_ptr<ProxyServer> server_;
};

std::string connect_head(std::string_view target, std::string_view extra = "") {
  return "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) + "\r\n" + std::string(extra) +
         "\r\n";
}

std::string local(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(ProxyServer, ConnectForwardsEarlyBytesAndHalfCloses) {
  EchoServer echo;
  ProxyFixture f;
  f.start();
  Client c(f.port());
  ASSERT_TRUE(c.connected());
  // The first bytes of the tunnel travel with the CONNECT (TLS clients do this).
  const std::string early = "\x16\x03\x01\x00\xff binary \0 early"s;
  c.send(connect_head(local(echo.port())) + early);
  EXPECT_EQ(c.recv(k200.size()), k200);
  EXPECT_EQ(c.recv(early.size()), early);
  // A client that shuts its sending side still gets the whole answer.
  const std::string bulk(256 * 1024, 'z');
  c.send(bulk);
  c.shut_send();
  EXPECT_EQ(c.recv(bulk.size() + 1), bulk);
  EXPECT_TRUE(c.closed());
}

// Heads, credentials and targets that fail: the client gets no byte, the
// target no connection.
TEST(ProxyServer, FailuresCloseWithoutAnswer) {
  EchoServer echo;
  ProxyFixture f;
  auto cfg = loopback_config();
  cfg.username = "agent";
  cfg.password = "s3cret";
  f.start(cfg);
  const std::string target = local(echo.port());
  const std::string good = "Proxy-Authorization: Basic YWdlbnQ6czNjcmV0\r\n";  // agent:s3cret
  const std::string cases[] = {
      connect_head(target),                                                  // no credentials
      connect_head(target, "Proxy-Authorization: basic YWdlbnQ6czNjcmV0\r\n"),  // scheme word case
      connect_head(target, "Proxy-Authorization: Basic YWdlbnQ6d3Jvbmc=\r\n"),  // wrong password
      connect_head(target, "Proxy-Authorization: Basic YWdlbnQ\r\n"),           // unpadded
      "CONNECT " + target + "\r\n" + good + "\r\n",                          // two-part request line
      std::string("CONNECT ") + target + " HTTP/1.1\r\nX: \xff\r\n" + good + "\r\n",  // not UTF-8
      connect_head(":443", good),
      connect_head("broker1", good),
      connect_head("gopher://h", good),
  };
  for (const auto& head : cases) {
    Client c(f.port());
    c.send(head);
    EXPECT_TRUE(c.closed_silently()) << head;
  }
  EXPECT_EQ(echo.accepts(), 0u);

  // The header name in any case, and the tunnel works.
  Client c(f.port());
  c.send(connect_head(target, "proxy-AUTHORIZATION: Basic YWdlbnQ6czNjcmV0\r\n") + "ping");
  EXPECT_EQ(c.recv(k200.size() + 4), std::string(k200) + "ping");
}

TEST(ProxyServer, RefusedTargetsAreNeverConnected) {
  EchoServer echo;
  EchoServer echo6(true);
  ProxyFixture f;
  f.start(loopback_config(), /*allow_loopback=*/false);
  const std::string p = std::to_string(echo.port());
  const std::string targets[] = {
      "127.0.0.1:" + p, "localhost:" + p, "0.0.0.0:" + p, "[::1]:" + std::to_string(echo6.port()),
      "[::ffff:127.0.0.1]:" + p, "[::127.0.0.1]:" + p, "[64:ff9b::127.0.0.1]:" + p, "127.1.2.3:" + p,
      "169.254.169.254:80", "[fd00:ec2::254]:80", "[fe80::1]:80", "224.0.0.1:80", "255.255.255.255:80",
      "http://127.0.0.1:" + p + "/", "http://0x7f000001:" + p + "/", local(f.port()),
  };
  for (const auto& t : targets) {
    Client c(f.port());
    if (t.rfind("http://", 0) == 0) c.send("GET " + t + " HTTP/1.1\r\nHost: x\r\n\r\n");
    else c.send(connect_head(t));
    EXPECT_TRUE(c.closed_silently()) << t;
  }
  EXPECT_EQ(echo.accepts(), 0u);
  EXPECT_EQ(echo6.accepts(), 0u);
  EXPECT_GE(f.server().stats().refused_targets, std::size(targets) - 0u);
}

TEST(ProxyServer, OwnListenerRefusedEvenWithLoopbackAllowed) {
  ProxyFixture f;
  f.start();
  Client c(f.port());
  c.send(connect_head(local(f.port())));
  EXPECT_TRUE(c.closed_silently());
  EXPECT_EQ(f.server().stats().accepted, 1u);
}

TEST(ProxyServer, NoAnswerWhenTargetRefuses) {
  uint16_t dead_port;
  {
    EchoServer gone;
    dead_port = gone.port();
  }
  ProxyFixture f;
  testing_support::LogCapture logs;
  f.start();
  Client c(f.port());
  c.send(connect_head(local(dead_port)));
  EXPECT_TRUE(c.closed_silently());
  EXPECT_TRUE(wait_until([&] { return logs.contains("Failed to connect to target: 127.0.0.1:" + std::to_string(dead_port)); }));
}

TEST(ProxyServer, AbsoluteUriRequestsReachTheirOwnHosts) {
  using testing_support::Answer;
  using testing_support::LoopbackServer;
  std::mutex mu;  // the server's thread writes it, the test reads it
  std::string body_seen;
  LoopbackServer a({}, [](testing_support::IncomingRequest&) { return Answer::text(200, "from-a"); });
  LoopbackServer b({}, [&](testing_support::IncomingRequest& r) {
    std::lock_guard lock(mu);
    body_seen = r.body;
    return Answer::text(200, "from-b");
  });
  ProxyFixture f;
  f.start();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(f.port());
  // One curl, two hosts over one proxy connection.
  auto run = qf::cli::testing::run_child("/usr/bin/curl", {"-sS", "--max-time", "10", "-x", proxy, a.url("/x"), b.url("/y")},
                                         std::filesystem::temp_directory_path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "from-afrom-b");

  // A binary body arrives byte for byte.
  std::string body;
  for (int i = 0; i < 4096; ++i) body += static_cast<char>(i * 7 % 256);
  const auto dir = std::filesystem::temp_directory_path() / ("proxy-body-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "body.bin", std::ios::binary) << body; }
  run = qf::cli::testing::run_child("/usr/bin/curl", {"-sS", "--max-time", "10", "-x", proxy, "--data-binary", "@body.bin",
                                                     "-H", "Content-Type: application/octet-stream", b.url("/post")},
                                    dir);
  EXPECT_EQ(run.status, 0) << run.err;
  std::lock_guard lock(mu);
  EXPECT_EQ(body_seen, body);
  std::filesystem::remove_all(dir);
}

// A target that keeps its connection open (as keep-alive servers do, the
// forwarded "Connection: close" notwithstanding) never sees the client's
// next request, nor the credentials in it.
TEST(ProxyServer, OneAbsoluteUriRequestPerClientConnection) {
  EchoServer a;
  EchoServer b;
  ProxyFixture f;
  f.start();
  const std::string first = "POST http://" + local(a.port()) + "/x HTTP/1.1\r\nHost: a\r\n"
                            "Proxy-Authorization : Basic YWdlbnQ6czNjcmV0\r\nContent-Length: 4\r\n\r\nbody";
  const std::string second = "GET http://" + local(b.port()) + "/y HTTP/1.1\r\nHost: b\r\n"
                             "Proxy-Authorization: Basic YWdlbnQ6czNjcmV0\r\n\r\n";
  const std::string forwarded = "POST http://" + local(a.port()) + "/x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
                                "Connection: close\r\n\r\nbody";
  // Pipelined in one write, and sent after the first answer.
  for (bool pipelined : {true, false}) {
    Client c(f.port());
    c.send(pipelined ? first + second : first);
    EXPECT_EQ(c.recv(forwarded.size()), forwarded);
    if (!pipelined) c.send(second);
    const std::string more = c.recv(1, 500ms);
    EXPECT_EQ(more, "") << "the first target got more: " << more;
  }
  EXPECT_EQ(b.accepts(), 0u);
}

// The host's addresses as they are at each look: read again only once the
// kernel reports a change (so a look costs no listing while nothing
// changes), or at every look for a list of the test's own.
TEST(HostAddresses, AreTheCurrentOnesAtEveryLook) {
  using boost::asio::ip::make_address;
  {
    HostAddresses host;
    EXPECT_TRUE(host.contains(make_address("127.0.0.1")));
    EXPECT_TRUE(host.contains(make_address("::ffff:127.0.0.1")));
    EXPECT_FALSE(host.contains(make_address("192.0.2.200")));
    for (int i = 0; i < 1000; ++i) (void)host.contains(make_address("192.0.2.200"));
    // Nothing changed meanwhile (a change would mean a read or two more).
    EXPECT_LT(host.reads(), 10u);
  }
  std::mutex mu;
  std::vector<boost::asio::ip::address> listed;
  HostAddresses injected(
      [&] {
        std::lock_guard lock(mu);
        return listed;
      },
      false);
  const auto added = make_address("192.0.2.201");
  EXPECT_FALSE(injected.contains(added));
  {
    std::lock_guard lock(mu);
    listed.push_back(make_address("::ffff:192.0.2.201"));
  }
  EXPECT_TRUE(injected.contains(added));
  {
    std::lock_guard lock(mu);
    listed.clear();
  }
  EXPECT_FALSE(injected.contains(added));
}

// The host's own addresses other than loopback reach every service bound to
// them or to the wildcard, so they are refused on every port.
TEST(ProxyServer, HostAddressesRefusedOnEveryPort) {
  std::optional<boost::asio::ip::address> own;
  for (const auto& a : host_addresses())
    if (a.is_v4() && !a.is_loopback()) own = a;
  if (!own) GTEST_SKIP() << "no IPv4 address besides loopback";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof any;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len);
  const std::string target = own->to_string() + ":" + std::to_string(ntohs(any.sin_port));
  ProxyFixture f;
  testing_support::LogCapture logs;
  f.start();
  Client c(f.port());
  c.send(connect_head(target));
  EXPECT_TRUE(c.closed_silently());
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "the proxy connected to " << target;
  EXPECT_TRUE(logs.contains("is this host")) << target;
  ::close(fd);
}

// Each early failure is logged with its own reason, under its own count.
TEST(ProxyServer, EarlyFailuresLogTheirReason) {
  EchoServer echo;
  ProxyFixture f;
  auto cfg = loopback_config();
  cfg.username = "agent";
  cfg.password = "s3cret";
  testing_support::LogCapture logs;
  f.start(cfg);
  const std::string target = local(echo.port());
  const std::pair<std::string, std::string> cases[] = {
      {connect_head(target, "Proxy-Authorization: Basic YWdlbnQ6d3Jvbmc=\r\n"), "Invalid credentials"},
      {connect_head(target, "Proxy-Authorization: Basic YWdlbnQ\r\n"), "Invalid base64 encoding in auth header"},
      {"CONNECT " + target + "\r\n\r\n", "Invalid HTTP request line"},
      {connect_head(target), "Missing Proxy-Authorization header"},
  };
  for (const auto& [head, reason] : cases) {
    Client c(f.port());
    c.send(head);
    EXPECT_TRUE(c.closed_silently()) << head;
    EXPECT_TRUE(wait_until([&, &reason = reason] { return logs.contains(reason); })) << reason;
  }
  for (const auto& line : logs.lines()) {
    if (line.find("Connection error") == std::string::npos) continue;
    EXPECT_NE(line.find("Authentication failed"), std::string::npos) << line;
    EXPECT_EQ(line.find("error=\n"), std::string::npos) << line;
  }
}

TEST(ProxyServer, CurlTunnelsWithCredentialsAndTls) {
  using testing_support::Answer;
  using testing_support::LoopbackServer;
  const auto dir = std::filesystem::temp_directory_path() / ("proxy-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pki = testing_support::TestPki::create(dir);
  LoopbackServer::Options o;
  o.tls = pki;
  LoopbackServer s(o, [](testing_support::IncomingRequest&) { return Answer::text(200, "secure"); });
  ProxyFixture f;
  auto cfg = loopback_config();
  cfg.username = "agent";
  cfg.password = "pw:with:colons";
  testing_support::LogCapture logs;
  f.start(cfg);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(f.port());
  auto run = qf::cli::testing::run_child("/usr/bin/curl",
                                         {"-sS", "--max-time", "10", "-p", "-x", proxy, "--proxy-user",
                                          "agent:pw:with:colons", "--cacert", pki.ca_cert.string(), s.url("/t")},
                                         dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "secure");
  run = qf::cli::testing::run_child("/usr/bin/curl",
                                    {"-sS", "--max-time", "10", "-p", "-x", proxy, "--proxy-user", "agent:nope",
                                     "--cacert", pki.ca_cert.string(), s.url("/t")},
                                    dir);
  EXPECT_NE(run.status, 0);
  std::filesystem::remove_all(dir);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("pw:with:colons"), std::string::npos) << line;
    EXPECT_EQ(line.find("nope"), std::string::npos) << line;
  }
}

TEST(ProxyServer, ThirdClientWaitsForAPermit) {
  EchoServer echo;
  ProxyFixture f;
  auto cfg = loopback_config();
  cfg.max_connections = 2;
  f.start(cfg);
  auto first = std::make_unique<Client>(f.port());
  Client second(f.port());
  first->send(connect_head(local(echo.port())));
  second.send(connect_head(local(echo.port())));
  EXPECT_EQ(first->recv(k200.size()), k200);
  EXPECT_EQ(second.recv(k200.size()), k200);
  Client third(f.port());
  ASSERT_TRUE(third.connected());  // the kernel's backlog takes it
  third.send(connect_head(local(echo.port())));
  EXPECT_EQ(third.recv(1, 300ms), "");
  EXPECT_FALSE(third.closed());
  first.reset();
  EXPECT_EQ(third.recv(k200.size()), k200);
}

TEST(ProxyServer, SlowAndCrowdedHeadsAndLockout) {
  EchoServer echo;
  ProxyFixture f;
  auto cfg = loopback_config();
  cfg.auth_timeout_sec = 1;
  cfg.username = "agent";
  cfg.password = "s3cret";
  testing_support::LogCapture logs;
  f.start(cfg);

  // A head sent one byte at a time ends at the limit, counted from the accept.
  {
    Client slow(f.port());
    const auto began = std::chrono::steady_clock::now();
    const std::string head = connect_head(local(echo.port()));
    for (std::size_t i = 0; i < head.size() && !slow.closed(); ++i) {
      slow.send(head.substr(i, 1));
      (void)slow.recv(1, 200ms);
    }
    EXPECT_TRUE(slow.closed() || slow.closed_silently());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    // Logged as the limit, not as the read the limit cut.
    EXPECT_TRUE(wait_until([&] { return logs.contains("error=Authentication timeout"); }));
    EXPECT_FALSE(logs.contains("Operation canceled"));
  }
  // Sixteen heads under way from one address; the seventeenth is closed.
  {
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 16; ++i) {
      held.push_back(std::make_unique<Client>(f.port()));
      held.back()->send("CONNECT ");
    }
    ASSERT_TRUE(wait_until([&] { return f.server().stats().accepted >= 17; }));  // the slow one, and these
    Client extra(f.port());
    EXPECT_TRUE(extra.closed_silently(500ms));
  }
  ASSERT_TRUE(wait_until([&] { return f.server().stats().open_connections == 0; }));
  // Ten failures lock the address out: even the right credentials are closed.
  const auto failing = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    Client bad(f.port());
    bad.send(connect_head(local(echo.port()), "Proxy-Authorization: Basic YWdlbnQ6d3Jvbmc=\r\n"));
    EXPECT_TRUE(bad.closed_silently());
  }
  Client good(f.port());
  good.send(connect_head(local(echo.port()), "Proxy-Authorization: Basic YWdlbnQ6czNjcmV0\r\n"));
  EXPECT_TRUE(good.closed_silently());
  EXPECT_EQ(echo.accepts(), 0u);
  // Failures of one kind are logged once a second, not once each: a line,
  // and one more for each second the failures took on a slow machine.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - failing);
  EXPECT_LE(logs.count("Invalid credentials"), 2u + static_cast<std::size_t>(seconds.count()));
  EXPECT_GE(logs.count("Invalid credentials"), 1u);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST(ProxyServer, IdleTunnelEnds) {
  EchoServer echo;
  ProxyFixture f;
  auto cfg = loopback_config();
  cfg.idle_timeout_sec = 1;
  testing_support::LogCapture logs;
  f.start(cfg);
  Client c(f.port());
  c.send(connect_head(local(echo.port())));
  EXPECT_EQ(c.recv(k200.size()), k200);
  // Traffic keeps it open past the limit; silence ends it.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(500ms);
    c.send("x");
    EXPECT_EQ(c.recv(1), "x");
  }
  EXPECT_TRUE(c.closed_silently(4000ms));
  EXPECT_TRUE(wait_until([&] { return logs.contains("Idle timeout during data transfer"); }));
}

TEST(ProxyServer, StartRefusesOpenRelaysAndBadAddresses) {
  runtime::Runtime rt(runtime::Runtime::Options{1, 1});
  struct Case {
    std::string addr;
    std::optional<std::string> user, pass;
    std::string error;  // empty: starts
  };
  const Case cases[] = {
      {"0.0.0.0:0", {}, {}, "open HTTP CONNECT proxy on 0.0.0.0:0"},
      {"[::]:0", {}, {}, "open HTTP CONNECT proxy on [::]:0"},
      {"127.0.0.1:0", std::string("u"), {}, "`username` is set without `password`"},
      {"0.0.0.0:0", {}, std::string("p"), "`password` is set without `username`"},
      {"localhost:3128", {}, {}, "Failed to parse proxy server address"},
      {"::1:3128", {}, {}, "Failed to parse proxy server address"},
      {"127.0.0.1:0", {}, {}, ""},
      {"[::1]:0", {}, {}, ""},
      {"0.0.0.0:0", std::string("u"), std::string("p"), ""},
  };
  for (const auto& c : cases) {
    config::ProxyServerConfig cfg;
    cfg.addr = c.addr;
    cfg.username = c.user;
    cfg.password = c.pass;
    ProxyServices s;
    s.runtime = &rt;
    ProxyServer server(cfg, s);
    auto r = rt.block_on(server.start());
    if (c.error.empty()) EXPECT_TRUE(r) << c.addr << ": " << r.error().full();
    else {
      ASSERT_FALSE(r) << c.addr;
      EXPECT_NE(r.error().full().find(c.error), std::string::npos) << r.error().full();
    }
    rt.block_on(server.stop());
  }
  // A taken port: no second listener, whatever SO_REUSEPORT would allow.
  config::ProxyServerConfig cfg;
  cfg.addr = "127.0.0.1:0";
  ProxyServices s;
  s.runtime = &rt;
  ProxyServer first(cfg, s);
  ASSERT_TRUE(rt.block_on(first.start()));
  cfg.addr = local(first.port());
  ProxyServer second(cfg, s);
  auto r = rt.block_on(second.start());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to bind proxy listener");
  rt.block_on(first.stop());
}

}  // namespace
}  // namespace qf::servers::proxy
