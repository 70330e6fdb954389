// The agent's embedded MQTT broker against clients that take connections
// or memory and give nothing back: sockets that never send CONNECT and idle
// logged-in sessions, all from one address, lock out no client of another
// address (the one with the right password included); packets sent all
// but their last byte, by many connections at once, hold no more memory
// than one shared budget.

#include "cli/broker_hostile_agent.hpp"
#include "cli/run_checks.hpp"
#include "support/loopback_dial.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qf::cli::testing::BrokerAgent;
using qf::cli::testing::count_of;
using qf::cli::testing::resident_kib;
using qf::cli::testing::wait_for;
using qf::servers::mqtt::testing::publish_packet;
using qf::servers::mqtt::testing::RawClient;
namespace mq = qf::mqtt;

mq::Connect login(std::string_view id, std::string_view user, std::string_view password) {
  mq::Connect c;
  c.client_id = id;
  c.username = user;
  c.password = password;
  return c;
}

bool accepted(RawClient& c, const mq::Connect& connect) {
  auto ack = c.connect(connect);
  return ack && ack->return_code == mq::ConnectReturnCode::accepted;
}

TEST(BrokerHostileConnections, OneAddressTakesOnlyItsShare) {
  // A limit of 100: a share of 16 per address.
  BrokerAgent b(
      "  router:\n    max_connections: 100\n"
      "  auth:\n    - type: basic\n      username: dev\n      password: s3cret\n");
  ASSERT_TRUE(b.started()) << b.out();

  // As many silent sockets from one address as the whole limit.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<RawClient>(b.port()));
  EXPECT_TRUE(wait_for([&] {
    return b.log_text().find("Embedded MQTT broker refuses 127.0.0.1: that address holds 16 connections, its share "
                             "of the 100 allowed") != std::string::npos;
  }, 10s)) << b.out();

  // A device of another address with the right password gets in at once.
  RawClient device(b.port(), 0, "127.0.0.2");
  ASSERT_TRUE(accepted(device, login("device", "dev", "s3cret"))) << b.out();

  // The silent ones are closed within the connect window, far below the
  // 60 s connection timeout.
  const auto began = std::chrono::steady_clock::now();
  for (auto& s : silent) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(began + 15s - std::chrono::steady_clock::now());
    EXPECT_TRUE(s->closed_by_peer(std::max(left, 1ms))) << b.out();
  }
  // The log is written behind the close: wait for it.
  EXPECT_TRUE(wait_for([&] { return b.log_text().find("sent no CONNECT within 5000 ms; closed") != std::string::npos; },
                       5s))
      << b.out();
  // Said once per address and interval, not once per socket.
  EXPECT_LE(count_of(b.log_text(), "sent no CONNECT within"), 2u);
  EXPECT_LE(count_of(b.log_text(), "Embedded MQTT broker refuses 127.0.0.1"), 2u);

  // Idle sessions that did log in count against their address's share too.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<RawClient>(b.port(), 0, "127.0.0.3"));
    ASSERT_TRUE(accepted(*idle.back(), login("idle-" + std::to_string(i), "dev", "s3cret"))) << i << "\n" << b.out();
  }
  RawClient one_more(b.port(), 0, "127.0.0.3");
  EXPECT_FALSE(accepted(one_more, login("idle-16", "dev", "s3cret")));
  RawClient elsewhere(b.port(), 0, "127.0.0.4");
  EXPECT_TRUE(accepted(elsewhere, login("elsewhere", "dev", "s3cret"))) << b.out();
  // Those logged in stay, the device among them.
  EXPECT_FALSE(device.closed_by_peer(100ms));
  EXPECT_FALSE(idle.front()->closed_by_peer(100ms));
  EXPECT_TRUE(b.agent().alive());
}

// A raw client that logs in and then pushes bytes without waiting for the
// broker to read them.
struct Pusher {
  int fd = -1;
  ~Pusher() {
    if (fd >= 0) ::close(fd);
  }
  bool open(uint16_t port, const std::string& id) {
    fd = qf::testing_support::dial_loopback(port);
    if (fd < 0) return false;
    std::string out;
    mq::Connect c;
    c.client_id = id;
    (void)mq::encode(out, c);
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return false;
    char ack[4];
    std::size_t got = 0;
    while (got < sizeof ack) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      const ssize_t n = ::recv(fd, ack + got, sizeof ack - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
  }
  // Sends `bytes` until all went, the peer closed, or `until` passed. True
  // once the broker closed the connection.
  bool push(std::string_view bytes, std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
      if (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 1 << 20), MSG_NOSIGNAL);
        if (n > 0) {
          bytes.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
      }
      pollfd p{fd, static_cast<short>(POLLIN | (bytes.empty() ? 0 : POLLOUT)), 0};
      if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        char c;
        if (::recv(fd, &c, 1, 0) <= 0) return true;
      }
    }
    return false;
  }
};

TEST(BrokerHostileConnections, UnfinishedPacketsStayWithinOneBudget) {
  BrokerAgent b;
  ASSERT_TRUE(b.started()) << b.out();
  // Every connection sends a 30 MB PUBLISH but its last byte: 24 of them
  // would hold 720 MB; the budget is 256 MiB.
  constexpr int kClients = 24;
  std::string frame;
  ASSERT_TRUE(mq::encode(frame, publish_packet("big/x", std::string(30'000'000, 'u'), mq::Qos::at_most_once)).ok());
  const std::string_view all_but_last(frame.data(), frame.size() - 1);
  std::vector<std::unique_ptr<Pusher>> pushers;
  for (int i = 0; i < kClients; ++i) {
    pushers.push_back(std::make_unique<Pusher>());
    ASSERT_TRUE(pushers.back()->open(b.port(), "big-" + std::to_string(i))) << i;
  }
  const long before = resident_kib(b.agent().pid());
  ASSERT_GT(before, 0);
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::atomic<int> closed{0};
  std::vector<std::thread> threads;
  for (auto& p : pushers)
    threads.emplace_back([&, p = p.get()] {
      if (p->push(all_but_last, until)) ++closed;
    });
  // The agent's memory while they push, sampled.
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), resident_kib(b.agent().pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  // Meanwhile a small message still goes through.
  std::this_thread::sleep_for(1s);
  RawClient small(b.port(), 0, "127.0.0.5");
  ASSERT_TRUE(small.connect("small"));
  ASSERT_TRUE(small.send(publish_packet("small", "x", mq::Qos::at_least_once, 7)));
  auto ack = small.recv(5000ms);
  EXPECT_TRUE(ack && ack->as<mq::Puback>()) << b.out();
  for (auto& t : threads) t.join();
  sampling = false;
  sampler.join();
  // Those that waited for room in vain, and those that held room and then
  // stopped, were closed.
  EXPECT_EQ(closed.load(), kClients) << b.out();
  const std::string text = b.log_text();
  EXPECT_NE(text.find("no room within 5000 ms for a packet of"), std::string::npos) << text;
  EXPECT_NE(text.find("then nothing for 5000 ms"), std::string::npos) << text;
  EXPECT_LT(peak.load() - before, 400L * 1024) << "resident KiB before " << before << ", peak " << peak.load();
  EXPECT_TRUE(b.agent().alive());
}

}  // namespace
