// The agent's embedded gRPC server under thousands of TCP connections that
// never speak HTTP/2, through the binary run under an open-files limit of
// 4,096 (less when the test itself cannot have the descriptors the flood
// needs: the bounds follow the limit): one address keeps only its share,
// many addresses together only
// the server's, each silent one is closed after the handshake time, and
// meanwhile a syslog line over TCP and an authorised gRPC Publish get
// through.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/agent_process.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "log_ingest.grpc.pb.h"
#include "servers/grpc/bound_client.hpp"
#include "support/instrumented.hpp"
#include "support/temp_dir.hpp"

namespace grpc_hostile_connections {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::agent_preamble;
using qf::cli::testing::delivered;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::collectors::testing::free_port;
using qf::servers::grpc::testing::connect_from;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr rlim_t kAgentFiles = 4096;
constexpr std::size_t kAddresses = 32;
// What the agent's gRPC server keeps under an open-files limit: a quarter
// of it in all, 128 per address but at most a quarter of that.
struct Bounds {
  rlim_t files;
  std::size_t in_all, per_address;
  // More than the agent keeps, from one address and from many.
  std::size_t one_address() const { return files / 2; }
  std::size_t many_addresses() const { return kAddresses * per_address; }
  // What the test itself holds at once, with room for its own files.
  std::size_t test_needs() const { return one_address() + many_addresses() + 512; }
};
Bounds bounds_under(rlim_t files) {
  const std::size_t in_all = files / 4;
  return Bounds{files, in_all, std::min<std::size_t>(128, in_all / 4)};
}
// The agent's handshake time.
constexpr auto kHandshake = 5s;

// A connection from `source` that says nothing; the time it was opened and
// the time the agent closed it.
struct Silent {
  int fd = -1;
  Clock::time_point opened{};
  std::optional<Clock::time_point> closed;
};

// Connects without blocking for long: an agent out of descriptors accepts
// nothing and its backlog fills.
constexpr std::chrono::milliseconds kConnectBound = 2s;

// Silent connections, watched from the moment each is opened: a thread
// notes when the agent closes each one.
class SilentFlood {
 public:
  SilentFlood() : watcher_([this] { watch(); }) {}
  ~SilentFlood() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    watcher_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  // Opens up to `n`; stops at the first that cannot connect (an agent out
  // of descriptors would make each wait).
  void open(const std::string& source, uint16_t port, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      Silent c;
      c.opened = Clock::now();
      c.fd = connect_from(source, port, kConnectBound);
      std::lock_guard lock(mu_);
      if (c.fd < 0) {
        failed_ += n - i;
        return;
      }
      conns_.push_back(c);
    }
  }
  bool all_closed() {
    std::lock_guard lock(mu_);
    return std::all_of(conns_.begin(), conns_.end(), [](const Silent& c) { return c.closed.has_value(); });
  }
  // Connections the agent closed only after `after` (or not yet): the ones
  // it kept until their handshake time ran out.
  std::size_t kept_longer_than(std::chrono::milliseconds after) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(
        conns_.begin(), conns_.end(), [&](const Silent& c) { return !c.closed || *c.closed - c.opened > after; }));
  }
  std::size_t open_now() {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(conns_.begin(), conns_.end(), [](const Silent& c) { return !c.closed; }));
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  std::size_t failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  void watch() {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (;;) {
      fds.clear();
      which.clear();
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (std::size_t i = 0; i < conns_.size(); ++i) {
          if (conns_[i].closed) continue;
          fds.push_back(pollfd{conns_[i].fd, POLLIN | POLLRDHUP, 0});
          which.push_back(i);
        }
      }
      if (fds.empty()) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      const auto now = Clock::now();
      std::lock_guard lock(mu_);
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) conns_[which[k]].closed = now;
      }
    }
  }

  std::mutex mu_;
  std::vector<Silent> conns_;  // only appended to: indexes stay valid
  std::size_t failed_ = 0;
  bool stop_ = false;
  std::thread watcher_;
};

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

bool send_line(uint16_t port, const std::string& line) {
  const int fd = connect_from("127.0.0.1", port, kConnectBound);
  if (fd < 0) return false;
  const bool sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return sent;
}

grpc::Status publish(uint16_t port, const std::string& log, std::chrono::milliseconds deadline,
                     orvk::mevo::LogResponse& resp) {
  auto stub = orvk::mevo::LogIngestService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-api-key", "k1");
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  ctx.set_wait_for_ready(true);
  orvk::mevo::LogRequest r;
  r.set_topic("app.logs");
  r.set_log(log);
  return stub->Publish(&ctx, r, &resp);
}

TEST(GrpcHostileConnections, SilentConnectionsAreBoundedAndClosedWhileOthersAreServed) {
  // The flood below needs descriptors of the test's own.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  // Together, more than the agent has descriptors; a lower limit of the
  // test's own makes the agent's lower too, down to what it needs to run.
  const rlim_t have = rl.rlim_cur;
  Bounds b = bounds_under(kAgentFiles);
  while (have != RLIM_INFINITY && b.test_needs() > have && b.files > 1024) b = bounds_under(b.files / 2);
  if (have != RLIM_INFINITY && b.test_needs() > have)
    GTEST_SKIP() << "the test needs " << b.test_needs() << " descriptors, has " << have;
  const std::size_t in_all = b.in_all, per_address = b.per_address;

  TempDir dir("qf-grpc-hostile-conns");
  const uint16_t grpc_port = free_port(SOCK_STREAM), syslog_port = free_port(SOCK_STREAM);
  const auto config = dir.write("config.yml", agent_preamble(false) + R"(sources:
  ingest:
    type: grpc
    includes: ["^app"]
  syslog:
    type: rsyslog
    includes: ["127.0.0.1"]
sinks:
  out:
    type: file
    inputs: ["ingest", "syslog"]
    path: ./out
    max_size_mb: 200
rsyslog_server:
  tcp_addr: "127.0.0.1:)" + std::to_string(syslog_port) +
                                                  R"("
  default_source: syslog
grpc_server:
  listen_addr: "127.0.0.1:)" + std::to_string(grpc_port) +
                                                  R"("
  auth:
    api_keys: ["k1"]
)");
  Agent agent(dir.path(), config, b.files);
  const fs::path log = dir / "logs/default.log";
  ASSERT_TRUE(agent.wait_for_log(log, "Entering main processing loop", 40s)) << read_file(dir / "agent.out");
  {
    orvk::mevo::LogResponse resp;
    const auto st = publish(grpc_port, "warm-up", 10s, resp);
    ASSERT_TRUE(st.ok() && resp.accepted()) << st.error_message() << read_file(log);
  }
  std::size_t peak_fds = 0;
  auto sample = [&] { peak_fds = std::max(peak_fds, open_descriptors(agent.pid())); };

  // One address: beyond its share each connection is closed at once, the
  // rest when their handshake time is up.
  {
    SilentFlood flood;
    flood.open("127.0.0.2", grpc_port, b.one_address());
    ASSERT_EQ(flood.failed(), 0u);
    sample();
    ASSERT_TRUE(send_line(syslog_port, syslog_line(1)));
    orvk::mevo::LogResponse resp;
    const auto st = publish(grpc_port, "beside one address", 10s, resp);
    EXPECT_TRUE(st.ok() && resp.accepted()) << st.error_message();
    EXPECT_TRUE(wait_for(
        [&] {
          sample();
          return flood.all_closed();
        },
        kHandshake + 20s))
        << flood.open_now() << " of " << flood.size() << " connections still open";
    // What lived for half the handshake time was kept (the refused go
    // within milliseconds): no more than the address's share.
    const std::size_t kept = flood.kept_longer_than(kHandshake / 2);
    EXPECT_LE(kept, per_address);
    EXPECT_GT(kept, 0u);
  }
  EXPECT_TRUE(wait_for([&] { return !delivered(dir / "out").empty(); })) << read_file(log);

  // Many addresses: together no more than the server's share of the
  // descriptors; the syslog listener keeps its own, and the gRPC client is
  // served once the silent ones are closed.
  {
    SilentFlood flood;
    for (std::size_t a = 0; a < kAddresses; ++a)
      flood.open("127.0.0." + std::to_string(10 + a), grpc_port, per_address);
    sample();
    EXPECT_EQ(flood.failed(), 0u);
    ASSERT_TRUE(send_line(syslog_port, syslog_line(2)));
    EXPECT_TRUE(wait_for([&] {
      const auto got = delivered(dir / "out");
      return std::find(got.begin(), got.end(), 2) != got.end();
    })) << read_file(log);
    orvk::mevo::LogResponse resp;
    const auto st = publish(grpc_port, "beside many addresses", 20s, resp);
    EXPECT_TRUE(st.ok() && resp.accepted()) << st.error_message() << read_file(dir / "agent.out") << read_file(log);
    EXPECT_TRUE(wait_for(
        [&] {
          sample();
          return flood.all_closed();
        },
        kHandshake + 20s))
        << flood.open_now() << " of " << flood.size() << " connections still open";
    EXPECT_LE(flood.kept_longer_than(kHandshake / 2), in_all);
  }
  // Well below the limit: the refused were closed as they came.
  EXPECT_LT(peak_fds, in_all + 512) << "of " << b.files;
  EXPECT_NE(read_file(log).find("gRPC server closed"), std::string::npos);
  EXPECT_TRUE(agent.alive());
}

}  // namespace grpc_hostile_connections
