// Broker throughput: one publisher and one subscriber, 300-byte PUBLISH
// packets at QoS 0 and at QoS 1 (a window of 100 unacknowledged), through
// the embedded broker and through mosquitto. Each broker runs in a process
// of its own, so that the CPU counted per message is the broker's alone;
// the load tool (this process, raw sockets and the project's codec) is the
// same for both.
//
// Counters: msg/s as the subscriber received them, and the broker's CPU
// microseconds per message.

#include "mqtt/codec.hpp"
#include "runtime/runtime.hpp"
#include "servers/mqtt/broker.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace mq = qf::mqtt;
namespace sm = qf::servers::mqtt;
using Clock = std::chrono::steady_clock;

int dial(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// One side of the load: a socket, what it received and not yet decoded.
struct Peer {
  int fd = -1;
  std::string in;
  mq::Decoder decoder{mq::DecoderOptions{mq::Side::client, 1 << 20}};

  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  // Reads once (waiting up to `ms`); false on end or error.
  bool read(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Calls `f` for each whole packet received so far.
  template <typename F>
  bool each_packet(F&& f) {
    std::string_view rest = in;
    for (;;) {
      const mq::Decoded d = decoder.next(rest);
      if (d.status == mq::DecodeStatus::error) return false;
      if (d.status != mq::DecodeStatus::packet) break;
      f(d.packet);
      rest.remove_prefix(d.consumed);
    }
    in.erase(0, in.size() - rest.size());
    return true;
  }
  bool connect(uint16_t port, const char* id) {
    fd = dial(port);
    if (fd < 0) return false;
    std::string out;
    mq::Connect c;
    c.client_id = id;
    (void)mq::encode(out, c);
    return send_all(fd, out);
  }
  // Waits until `n` packets came (CONNACK, SUBACK).
  bool await_packets(int n) {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (n > 0 && Clock::now() < end) {
      if (!read(100) || !each_packet([&](const mq::Packet&) { --n; })) return false;
    }
    return n == 0;
  }
};

struct Load {
  double seconds = 0;
  uint64_t received = 0;
};

const std::string& payload() {
  static const std::string p = [] {
    const mq::Publish probe{false, mq::Qos::at_least_once, false, "bench/topic", 1, ""};
    return std::string(300 - mq::publish_wire_size(probe) - 1, 'x');
  }();
  return p;
}

Load run_load(uint16_t port, mq::Qos qos, uint64_t n) {
  Load out;
  Peer sub;
  if (!sub.connect(port, "bench-sub")) return out;
  {
    std::string s;
    mq::Subscribe req;
    req.packet_id = 1;
    req.subscriptions = {{"bench/#", qos}};
    (void)mq::encode(s, req);
    if (!send_all(sub.fd, s) || !sub.await_packets(2)) return out;
  }
  Peer pub;
  if (!pub.connect(port, "bench-pub") || !pub.await_packets(1)) return out;

  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  std::thread publisher([&] {
    std::string out_bytes;
    if (qos == mq::Qos::at_most_once) {
      std::string batch;
      const mq::Publish p{false, qos, false, "bench/topic", 0, payload()};
      for (int i = 0; i < 100; ++i) (void)mq::encode(batch, p);
      for (uint64_t sent = 0; sent < n; sent += 100)
        if (!send_all(pub.fd, batch)) return failed.store(true);
      return;
    }
    uint64_t sent = 0, acked = 0;
    while (acked < n) {
      out_bytes.clear();
      while (sent < n && sent - acked < 100) {
        const auto id = static_cast<uint16_t>(sent % 65535 + 1);
        (void)mq::encode(out_bytes, mq::Publish{false, qos, false, "bench/topic", id, payload()});
        ++sent;
      }
      if (!out_bytes.empty() && !send_all(pub.fd, out_bytes)) return failed.store(true);
      if (!pub.read(1000) || !pub.each_packet([&](const mq::Packet& p) { acked += std::holds_alternative<mq::Puback>(p); }))
        return failed.store(true);
    }
  });

  auto last = Clock::now();
  std::string acks;
  while (out.received < n && !failed.load()) {
    const uint64_t before = out.received;
    acks.clear();
    if (!sub.read(200)) break;
    const bool ok = sub.each_packet([&](const mq::Packet& p) {
      if (const auto* m = std::get_if<mq::Publish>(&p)) {
        ++out.received;
        if (m->qos == mq::Qos::at_least_once) (void)mq::encode(acks, mq::Puback{m->packet_id});
      }
    });
    if (!ok || (!acks.empty() && !send_all(sub.fd, acks))) break;
    if (out.received != before) last = Clock::now();
    if (Clock::now() - last > std::chrono::seconds(3)) break;  // the rest was dropped
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  publisher.join();
  return out;
}

double process_cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close_paren = s.rfind(')');
  if (close_paren == std::string::npos) return 0;
  // After the name: state, then fields 4..; utime and stime are 14 and 15.
  std::size_t at = close_paren + 2;
  for (int field = 3; field < 14; ++field) at = s.find(' ', at) + 1;
  unsigned long utime = 0, stime = 0;
  std::sscanf(s.c_str() + at, "%lu %lu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A broker in a child process, ended when this goes.
struct BrokerProcess {
  pid_t pid = -1;
  uint16_t port = 0;
  int keep = -1;  // the child runs until this closes (ours)

  BrokerProcess() = default;
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;
  ~BrokerProcess() {
    if (keep >= 0) ::close(keep);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  bool ready() const {
    for (int i = 0; i < 200; ++i) {
      const int fd = dial(port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
};

// The embedded broker on two workers, as the agent's runtime would give it.
bool start_ours(BrokerProcess& b) {
  int keep[2];
  if (::pipe(keep) != 0) return false;
  b.port = free_port();
  b.pid = ::fork();
  if (b.pid == 0) {
    ::close(keep[1]);
    qf::runtime::Runtime rt(qf::runtime::Runtime::Options{2, 2});
    sm::BrokerSettings s;
    s.listen = "127.0.0.1:" + std::to_string(b.port);
    s.next_connection_delay = std::chrono::milliseconds(0);
    s.auth.anonymous = sm::AuthSettings::Anonymous::anywhere;
    sm::Broker broker(s, sm::BrokerServices{&rt, nullptr, {}});
    if (!rt.block_on(broker.start()).ok()) ::_exit(2);
    char c;
    while (::read(keep[0], &c, 1) > 0) {
    }
    rt.block_on(broker.stop());
    ::_exit(0);
  }
  ::close(keep[0]);
  b.keep = keep[1];
  return b.pid > 0 && b.ready();
}

bool start_mosquitto(BrokerProcess& b) {
  b.port = free_port();
  const std::string conf = "/tmp/qf-bench-mosquitto-" + std::to_string(::getpid()) + ".conf";
  {
    std::ofstream f(conf);
    f << "listener " << b.port << " 127.0.0.1\nallow_anonymous true\n";
  }
  b.pid = ::fork();
  if (b.pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const bool up = b.pid > 0 && b.ready();
  std::remove(conf.c_str());
  return up;
}

// range(0): 0 the embedded broker, 1 mosquitto; range(1): the QoS.
void BM_BrokerThroughput(benchmark::State& state) {
  BrokerProcess broker;
  const bool ours = state.range(0) == 0;
  if (!(ours ? start_ours(broker) : start_mosquitto(broker))) {
    state.SkipWithError(ours ? "the embedded broker did not start" : "mosquitto did not start (installed?)");
    return;
  }
  const auto qos = state.range(1) == 0 ? mq::Qos::at_most_once : mq::Qos::at_least_once;
  const uint64_t n = qos == mq::Qos::at_most_once ? 300'000 : 200'000;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds(broker.pid);
    const Load load = run_load(broker.port, qos, n);
    const double cpu = process_cpu_seconds(broker.pid) - cpu0;
    state.SetIterationTime(load.seconds);
    state.counters["msg/s"] = load.seconds > 0 ? static_cast<double>(load.received) / load.seconds : 0;
    state.counters["lost"] = static_cast<double>(n - load.received);
    state.counters["broker_cpu_us_per_msg"] = load.received ? cpu * 1e6 / static_cast<double>(load.received) : 0;
  }
}

BENCHMARK(BM_BrokerThroughput)
    ->ArgNames({"mosquitto", "qos"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
