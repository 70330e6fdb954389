// Memory per idle connection of the embedded broker: resident bytes added
// by N connected MQTT clients (CONNECT done, one subscription each), beside
// the same N connections parked by a bare Asio acceptor that only waits
// for a byte (sockets and a read each, no MQTT state), in the same run.

#include "mqtt/codec.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "servers/mqtt/broker.hpp"
#include "support/loopback_dial.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace mq = qf::mqtt;
namespace sm = qf::servers::mqtt;
using qf::testing_support::dial_loopback;

// The second field of statm is the resident set in pages: 2,500 pages of 4,096 bytes give
// 10,240,000. It covers the whole process but not the kernel's socket buffers. Gives 0 if the file
// cannot be read.
long resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// Sends CONNECT and SUBSCRIBE and waits for both answers.
bool mqtt_handshake(int fd, int i) {
  std::string out;
  const std::string id = "idle-" + std::to_string(i);
  mq::Connect c;
  c.client_id = id;
  (void)mq::encode(out, c);
  // SUBSCRIBE goes out in the same send as CONNECT, without waiting for CONNACK, which MQTT
  // allows.
  mq::Subscribe s;
  s.packet_id = 1;
  // Ten topic filters in all, so 1,000 connections put 100 subscribers on each.
  s.subscriptions = {{"idle/" + std::to_string(i % 10), mq::Qos::at_least_once}};
  (void)mq::encode(out, s);
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return false;
  // The answers are counted in bytes, not decoded: 4 for CONNACK, then 5 for SUBACK (2 of header,
  // 2 of packet id, 1 code). They may arrive together or in pieces.
  std::size_t got = 0;
  char buf[64];
  while (got < 4 + 5) {  // CONNACK, SUBACK with one code
    // The 5 s limit is for each wait, not for the whole handshake.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

constexpr int kConnections = 1000;

void BM_BrokerIdleConnection(benchmark::State& state) {
  qf::runtime::Runtime rt(qf::runtime::Runtime::Options{2, 2});
  sm::BrokerSettings s;
  // Port 0 lets the system choose; broker.port() is read once the broker has started.
  s.listen = "127.0.0.1:0";
  s.next_connection_delay = std::chrono::milliseconds(0);
  s.auth.anonymous = sm::AuthSettings::Anonymous::anywhere;
  // The broker holds a pointer to rt, so it is declared after it and destroyed before it.
  sm::Broker broker(s, sm::BrokerServices{&rt, nullptr, {}});
  if (!rt.block_on(broker.start()).ok()) {
    state.SkipWithError("broker did not start");
    return;
  }
  for (auto _ : state) {
    std::vector<int> fds;
    // Taken with the broker already running, so its fixed cost stays out of the difference.
    const long before = resident_bytes();
    for (int i = 0; i < kConnections; ++i) {
      const int fd = dial_loopback(broker.port());
      if (fd < 0 || !mqtt_handshake(fd, i)) break;
      fds.push_back(fd);
    }
    const long after = resident_bytes();
    state.counters["connections"] = static_cast<double>(fds.size());
    // Averages over the connections that were made: 8,192,000 bytes more for 1,000 of them is
    // 8,192 each. With none, it avoids dividing by zero.
    state.counters["bytes_per_connection"] = fds.empty() ? 0.0 : double(after - before) / double(fds.size());
    for (int fd : fds) ::close(fd);
  }
  rt.block_on(broker.stop());
}

// The reference: a bare acceptor parking each connection in one read.
void BM_BareAcceptorIdleConnection(benchmark::State& state) {
  qf::runtime::Runtime rt(qf::runtime::Runtime::Options{2, 2});
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      rt.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor->local_endpoint().port();
  // Static functions rather than capturing lambdas: their arguments live in the coroutine frame,
  // so a parked connection depends on no closure.
  struct Parked {
    static qf::runtime::Task<void> hold(asio::ip::tcp::socket sock) {
      char byte;
      // Ends when a byte arrives or the client closes; as_tuple returns an error as a value
      // instead of throwing it.
      co_await sock.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    }
    static qf::runtime::Task<void> accept(std::shared_ptr<asio::ip::tcp::acceptor> acc) {
      for (;;) {
        auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Spawned rather than awaited, so the loop can accept the next connection while this one
        // stays parked.
        qf::runtime::spawn(acc->get_executor(), hold(std::move(sock)));
      }
    }
  };
  auto accept_task = rt.spawn(Parked::accept(acceptor));
  for (auto _ : state) {
    std::vector<int> fds;
    const long before = resident_bytes();
    for (int i = 0; i < kConnections; ++i) {
      // A dial can succeed while the connection is still in the kernel's backlog, before the
      // acceptor has taken it. The MQTT handshake has no such gap, as it waits for the broker's
      // answers.
      const int fd = dial_loopback(port);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the accepts land
    const long after = resident_bytes();
    state.counters["connections"] = static_cast<double>(fds.size());
    state.counters["bytes_per_connection"] = fds.empty() ? 0.0 : double(after - before) / double(fds.size());
    for (int fd : fds) ::close(fd);
  }
  // The accept loop ends only on an error, so it has to be aborted.
  accept_task.abort();
}

// One iteration each: memory freed by a first pass can stay resident and be reused, so a second
// would show less growth.
BENCHMARK(BM_BareAcceptorIdleConnection)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrokerIdleConnection)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
