// The MQTT source fed ready PUBLISH packets: a feeder thread plays the
// broker on a loopback socket (CONNACK, SUBACK, then 300-byte PUBLISH
// packets as fast as the source takes them; at QoS 1 at most 5,000 waiting
// for their PUBACK), and a task counts the events in the source's channel.
// The reference of the same run is the feeder writing the same bytes to a
// socket whose reader only drains them.
//
// Counters: msg/s (events in the channel per second) and the process's CPU
// microseconds per message, the feeder's included.

#include "collectors/collector_context.hpp"
#include "collectors/mqtt/collector.hpp"
#include "config/config.hpp"
#include "mqtt/codec.hpp"
#include "runtime/runtime.hpp"
#include "types/channel_registry.hpp"
#include "types/runtime_context.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

namespace mq = qf::mqtt;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// User plus system CPU of the whole process, summed over its threads. The absolute value means
// little, so callers subtract two readings taken around the measured span, and the feeder thread's
// work falls inside that difference.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // The socket may take just part of the bytes, so the loop drops what went out and offers the
    // rest. MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
    // SIGPIPE would end the benchmark process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const std::string& payload() {
  static const std::string p = [] {
    const mq::Publish probe{false, mq::Qos::at_least_once, false, "feed/topic", 1, ""};
    // The probe with its empty payload is short enough for a one-byte remaining length. The filled
    // packet is past 127 and needs a second byte, which the extra 1 accounts for.
    return std::string(300 - mq::publish_wire_size(probe) - 1, 'x');
  }();
  return p;
}

// Plays the broker for one client: `n` PUBLISH packets at `qos`.
class Feeder {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname reads it back. The socket
  // listens before the constructor ends, so a client may connect before the thread reaches accept:
  // the backlog holds it.
  Feeder() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Feeder() {
    // serve() uses listen_ and the other members, so the thread has to end before the socket
    // closes. It ends once the client has closed its connection, so the client must be stopped
    // before the Feeder goes out of scope.
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }

  // Serves one connection in a thread of its own.
  void run(mq::Qos qos, uint64_t n) {
    // Call it once per Feeder: assigning to thread_ while it is still joinable would terminate the
    // program. The lambda keeps `this`, so the object must stay in place until the join.
    thread_ = std::thread([this, qos, n] { serve(qos, n); });
  }
  // Set by the serving thread and polled by the benchmark thread, which then stops waiting for
  // events that won't come.
  std::atomic<bool> failed{false};

 private:
  // Reads until `f` has seen `want` packets (or the socket ends).
  template <typename F>
  bool read_packets(int fd, std::string& in, mq::Decoder& d, int timeout_ms, F&& f) {
    pollfd p{fd, POLLIN, 0};
    // One call does one poll and at most one recv. A timeout returns true with `f` not called, so
    // callers loop on a condition of their own; false means the connection ended or the bytes did
    // not decode.
    if (::poll(&p, 1, timeout_ms) <= 0) return true;
    char buf[65536];
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return false;
    in.append(buf, static_cast<std::size_t>(got));
    std::string_view rest = in;
    for (;;) {
      const mq::Decoded one = d.next(rest);
      if (one.status == mq::DecodeStatus::error) return false;
      if (one.status != mq::DecodeStatus::packet) break;
      f(one.packet);
      rest.remove_prefix(one.consumed);
    }
    // Keeps the tail of a packet that is still incomplete for the next call. With 700 bytes
    // holding two 300-byte packets, `rest` is 100 long and the first 600 are erased. Erasing once
    // after the loop also keeps `rest` valid while it is in use.
    in.erase(0, in.size() - rest.size());
    return true;
  }

  void serve(mq::Qos qos, uint64_t n) {
    const int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return failed.store(true);
    std::string in, out;
    mq::Decoder d(mq::DecoderOptions{mq::Side::broker, 1 << 20});
    bool subscribed = false;
    uint16_t sub_id = 0;
    const auto give_up = Clock::now() + 10s;
    while (!subscribed && Clock::now() < give_up) {
      // Cleared each round so that no reply goes out twice. CONNECT and SUBSCRIBE may arrive in
      // one read, and then both replies leave in one send; with nothing to answer, send_all
      // returns true at once.
      out.clear();
      const bool ok = read_packets(fd, in, d, 100, [&](const mq::Packet& p) {
        if (std::holds_alternative<mq::Connect>(p)) (void)mq::encode(out, mq::Connack{});
        if (const auto* s = std::get_if<mq::Subscribe>(&p)) {
          sub_id = s->packet_id;
          (void)mq::encode(out, mq::Suback{sub_id, {static_cast<mq::SubackCode>(qos)}});
          subscribed = true;
        }
      });
      if (!ok || !send_all(fd, out)) return failed.store(true), void(::close(fd));
    }
    // Chunks of 1,000 packets, built once; QoS 1 ids cycle below 65,535.
    constexpr uint64_t kChunk = 1000, kWindow = 5000;
    std::vector<std::string> chunks;
    // At QoS 0 the packet id is 0 throughout, so one chunk can be repeated. At QoS 1 the 60 chunks
    // carry ids 1 to 60,000: chunk 59 ends at 59 * 1000 + 999 + 1. This building happens after the
    // SUBACK, inside the span the benchmarks time.
    for (uint64_t c = 0; c < (qos == mq::Qos::at_most_once ? 1 : 60); ++c) {
      std::string wire;
      for (uint64_t i = 0; i < kChunk; ++i) {
        const auto id = qos == mq::Qos::at_most_once ? uint16_t{0} : static_cast<uint16_t>(c * kChunk + i + 1);
        (void)mq::encode(wire, mq::Publish{false, qos, false, "feed/topic", id, payload()});
      }
      chunks.push_back(std::move(wire));
    }
    uint64_t sent = 0, acked = 0;
    while (sent < n) {
      if (qos == mq::Qos::at_least_once) {
        // A chunk leaves whenever fewer than 5,000 packets are unacknowledged, so up to 4,999 +
        // 1,000 can be outstanding. That is far below the 60,000 ids of a full cycle, so an id is
        // not reused while its PUBACK is pending.
        while (sent - acked >= kWindow) {
          if (!read_packets(fd, in, d, 1000, [&](const mq::Packet& p) { acked += std::holds_alternative<mq::Puback>(p); }))
            return failed.store(true), void(::close(fd));
        }
      }
      // `sent` grows by whole chunks, so the division gives the chunk's number and the modulo
      // wraps it: at 61,000 sent, chunk 61 % 60 = 1 goes next. `n` has to be a multiple of 1,000
      // for exactly `n` packets to be sent.
      if (!send_all(fd, chunks[(sent / kChunk) % chunks.size()])) return failed.store(true), void(::close(fd));
      sent += kChunk;
    }
    // The source ends the connection at its stop.
    char buf[4096];
    // Reads and discards the remaining PUBACKs until the client closes. Closing first with unread
    // data could reset the connection and lose packets the client has not read yet.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Ends when recv_many yields nothing; otherwise the benchmark aborts it. Relaxed order is enough
// because the counter guards no other data.
qf::runtime::Task<void> count(qf::types::EventReceiver rx, std::atomic<uint64_t>* n) {
  std::vector<qf::types::LogEventPtr> batch;
  for (;;) {
    batch.clear();
    if (co_await rx.recv_many(batch, 4096) == 0) co_return;
    n->fetch_add(batch.size(), std::memory_order_relaxed);
  }
}

void BM_MqttSource(benchmark::State& state) {
  const auto qos = state.range(0) == 0 ? mq::Qos::at_most_once : mq::Qos::at_least_once;
  const uint64_t n = 500'000;
  qf::runtime::Runtime rt(qf::runtime::Runtime::Options{4, 2});
  for (auto _ : state) {
    Feeder feeder;
    feeder.run(qos, n);
    const std::string yaml = std::string("sources:\n  feed:\n    type: mqtt\n    topics: [\"feed/#\"]\n") +
                             "    subscription_qos: " + (qos == mq::Qos::at_most_once ? "at_most_once" : "at_least_once") +
                             "\n    broker:\n      url: \"mqtt://127.0.0.1:" + std::to_string(feeder.port()) +
                             "?client_id=bench-source\"\n";
    auto cfg = qf::config::Config::from_yaml(yaml);
    if (!cfg) {
      state.SkipWithError(cfg.error().full().c_str());
      return;
    }
    qf::types::RuntimeContext ctx;
    ctx.base_config = std::move(*cfg);
    qf::collectors::CollectorContext services;
    services.runtime = &rt;
    services.device_identity = [](const qf::types::RuntimeContext&) {
      return qf::collectors::DeviceIdentity{"dev-1", std::string("acme"), std::string("ac")};
    };
    auto channels = qf::types::ChannelRegistry::create();
    (void)rt.block_on(channels->get_or_create_sender("feed", 100'000));
    // The channel, its receiver and the counting task are set up before the collector starts, so
    // the count covers the first event too.
    auto rx = rt.block_on(channels->subscribe("feed"));
    std::atomic<uint64_t> counted{0};
    auto reader = rt.spawn(count(std::move(*rx), &counted));
    qf::collectors::mqtt::MqttCollector collector(ctx, services);
    const double cpu0 = cpu_seconds();
    // The clock starts before the source does, so connecting, the handshake and the feeder's chunk
    // building are part of the time. The raw reference includes the same steps.
    const auto t0 = Clock::now();
    if (!rt.block_on(collector.start(channels, 100'000, qf::collectors::TicketSender{})).ok()) {
      state.SkipWithError("the source did not start");
      return;
    }
    auto last_change = Clock::now();
    uint64_t last = 0;
    // Ends when all events are counted, the feeder fails, or the count stands still for 5 seconds.
    // A slow run that still advances goes on; a stalled one has those 5 seconds in its time.
    while (counted.load() < n && !feeder.failed.load() && Clock::now() - last_change < 5s) {
      std::this_thread::sleep_for(1ms);
      if (const uint64_t c = counted.load(); c != last) last = c, last_change = Clock::now();
    }
    // Time and CPU are read before the stop, which keeps the shutdown out of both figures.
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    // Stopping the source closes its connection, which ends the feeder's last read loop and lets
    // its destructor join.
    rt.block_on(collector.stop());
    reader.abort();
    state.SetIterationTime(seconds);
    state.counters["msg/s"] = static_cast<double>(counted.load()) / seconds;
    state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(std::max<uint64_t>(counted.load(), 1));
    // The min keeps the unsigned subtraction from wrapping should more than `n` events arrive, as
    // a QoS 1 redelivery could cause.
    state.counters["lost"] = static_cast<double>(n - std::min(n, counted.load()));
  }
}

// The reference: a client of raw sockets and the codec that only counts
// (and acknowledges) what the feeder sends.
void BM_RawClientReference(benchmark::State& state) {
  const auto qos = state.range(0) == 0 ? mq::Qos::at_most_once : mq::Qos::at_least_once;
  const uint64_t n = 500'000;
  for (auto _ : state) {
    Feeder feeder;
    feeder.run(qos, n);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(feeder.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      state.SkipWithError("no feeder");
      return;
    }
    std::string out;
    mq::Connect c;
    c.client_id = "bench-raw";
    (void)mq::encode(out, c);
    (void)mq::encode(out, mq::Subscribe{1, {{"feed/#", qos}}});
    // CONNECT and SUBSCRIBE go out together without waiting for the CONNACK; the feeder answers
    // each as it decodes it.
    send_all(fd, out);
    mq::Decoder d(mq::DecoderOptions{mq::Side::client, 1 << 20});
    std::string in;
    uint64_t got = 0;
    char buf[65536];
    while (got < n) {
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      in.append(buf, static_cast<std::size_t>(r));
      out.clear();
      std::string_view rest = in;
      for (;;) {
        const mq::Decoded one = d.next(rest);
        if (one.status != mq::DecodeStatus::packet) break;
        if (const auto* p = std::get_if<mq::Publish>(&one.packet)) {
          ++got;
          if (qos == mq::Qos::at_least_once) (void)mq::encode(out, mq::Puback{p->packet_id});
        }
        rest.remove_prefix(one.consumed);
      }
      in.erase(0, in.size() - rest.size());
      // The PUBACKs for everything decoded from one recv share one send, which saves a system call
      // per message.
      if (!out.empty()) send_all(fd, out);
    }
    // Measured before the close, which then releases the feeder from its final read loop so that
    // it can be joined.
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    ::close(fd);
    state.SetIterationTime(seconds);
    state.counters["msg/s"] = static_cast<double>(got) / seconds;
    state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(std::max<uint64_t>(got, 1));
  }
}

// One iteration is a full run of 500,000 messages. Manual time makes the reported figure the span
// passed to SetIterationTime, leaving out the setup and shutdown inside the loop.
BENCHMARK(BM_RawClientReference)->ArgName("qos")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MqttSource)->ArgName("qos")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
