// Broker throughput: one publisher and one subscriber, 300-byte PUBLISH
// packets at QoS 0 and at QoS 1 (a window of 100 unacknowledged), through
// the embedded broker and through mosquitto. Each broker runs in a process
// of its own, so that the CPU counted per message is the broker's alone;
// the load tool (this process, raw sockets and the project's codec) is the
// same for both.
//
// Counters: msg/s as the subscriber received them, and the broker's CPU
// microseconds per message.

#include "broker_process.hpp"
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
using namespace qf::bench_mqtt;
using Clock = std::chrono::steady_clock;

bool send_all(int fd, const std::string& bytes) { return qf::bench_mqtt::send_all(fd, bytes.data(), bytes.size()); }

// One side of the load: its socket (closed with it) and what it received.
struct Peer : qf::bench_mqtt::PacketReader {
  ~Peer() {
    if (fd >= 0) ::close(fd);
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
      if (!read_packets(100, [&](const mq::Packet&) { --n; })) return false;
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
      if (!pub.read_packets(1000, [&](const mq::Packet& p) { acked += std::holds_alternative<mq::Puback>(p); }))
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

// range(0): 0 the embedded broker, 1 mosquitto; range(1): the QoS.
void BM_BrokerThroughput(benchmark::State& state) {
  BrokerProcess broker(state.range(0) == 0 ? BrokerKind::ours : BrokerKind::mosquitto);
  if (!broker.up()) {
    state.SkipWithError(broker.start_error());
    return;
  }
  const auto qos = state.range(1) == 0 ? mq::Qos::at_most_once : mq::Qos::at_least_once;
  const uint64_t n = qos == mq::Qos::at_most_once ? 300'000 : 200'000;
  for (auto _ : state) {
    const double cpu0 = broker.cpu_seconds();
    const Load load = run_load(broker.port(), qos, n);
    const double cpu = broker.cpu_seconds() - cpu0;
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

// The broker child of BrokerProcess runs this same executable.
int main(int argc, char** argv) {
  if (int code = 0; qf::bench_mqtt::run_broker_child(argc, argv, code)) return code;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
