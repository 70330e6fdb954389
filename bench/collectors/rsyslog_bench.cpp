// The syslog collector's hot path, in process:
// - LineCutting: cutting 200-byte lines out of a receive buffer (MB/s);
// - TcpToChannel/N: N loopback TCP connections → collector → source channel
//   → a counting consumer (lines/s, and the agent's CPU seconds per million
//   lines: the process's CPU time less the sending threads' own);
// - TcpPlainRead/N: the same bytes over N loopback connections read by a
//   plain loop and discarded, the reference to read TcpToChannel against;
// - UdpToChannel: datagrams from one sender (sendmmsg) → channel (lines/s;
//   what the kernel or a full channel dropped is reported as well).

#include "collectors/rsyslog/collector.hpp"
#include "collectors/rsyslog/line_cutter.hpp"
#include "runtime/runtime.hpp"
#include "support/loopback_dial.hpp"
#include "types/channel_registry.hpp"
#include "types/device_join_ticket.hpp"
#include "types/runtime_context.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace rt = qf::runtime;
namespace rs = qf::collectors::rsyslog;
using qf::testing_support::dial_loopback;
using qf::types::ChannelRegistry;
using qf::types::LogEventPtr;

// Measures the cutting of syslog lines in memory, then their way over loopback sockets into the
// source channel. The in-memory benchmarks push a block of identical lines through a LineCutter;
// those that need the collector share one Agent, built on first use, whose consumer task adds to a
// running total of received events. That total is not reset, so a run notes its value first and
// works with the difference. Senders and receivers live in one process, so CPU time is also taken
// per thread to keep the senders' share out of the results.
constexpr std::string_view kLine =
    "<134>1 2024-05-14T10:22:31.123Z fw-edge-01 kernel 2231 - - [UFW BLOCK] IN=eth0 OUT= "
    "SRC=203.0.113.45 DST=192.0.2.10 LEN=60 TOS=0x00 PREC=0x00 TTL=52 ID=0000000000 PROTO=TCP "
    "SPT=51514 DPT=443 WIN=64240";
// Block sizes and byte rates rest on this length: with its newline a line takes 201 bytes. Editing
// the text to another length stops the build instead of quietly shifting the figures.
static_assert(kLine.size() == 200);

// Every copy ends in a newline, so a block can be sent again and again without a partial line at
// the seam. The size is lines * 201 bytes: 4096 lines make 823,296. Zero lines give an empty
// string.
std::string line_block(std::size_t lines) {
  std::string s;
  s.reserve(lines * (kLine.size() + 1));
  for (std::size_t i = 0; i < lines; ++i) {
    s += kLine;
    s += '\n';
  }
  return s;
}

// Adds user and system time, whole seconds and microseconds apart, so 1 s and 250,000 us give
// 1.25. The caller picks the scope: RUSAGE_SELF covers all threads of the process, RUSAGE_THREAD
// just the calling one, so a thread has to measure itself.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_LineCutting(benchmark::State& state) {
  // As many whole lines as fit in 64 KiB: 65,536 / 201 gives 326 lines, or 65,526 bytes.
  const std::string block = line_block(64 * 1024 / (kLine.size() + 1));
  rs::LineCutter cutter(64 * 1024, 64 * 1024);
  std::size_t lines = 0, bytes = 0;
  for (auto _ : state) {
    std::size_t pos = 0;
    while (pos < block.size()) {
      auto room = cutter.writable();
      // The cutter may offer less room than the block still needs, so the copy goes in pieces and
      // a line can be split between two commits. The loop ends only if writable() keeps giving at
      // least one byte.
      const std::size_t n = std::min(room.size(), block.size() - pos);
      std::memcpy(room.data(), block.data() + pos, n);
      pos += n;
      // The callback runs for the lines that this commit completes. DoNotOptimize keeps the
      // compiler from dropping the work, as nothing else uses the text.
      cutter.commit(n, [&](std::string_view l) {
        benchmark::DoNotOptimize(l.data());
        ++lines;
      });
    }
    bytes += block.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LineCutting);

// Cutting plus the check and trim each line gets before it becomes an event.
void BM_LineCuttingAndText(benchmark::State& state) {
  const std::string block = line_block(64 * 1024 / (kLine.size() + 1));
  rs::LineCutter cutter(64 * 1024, 64 * 1024);
  // Declared outside the loop so that its storage can serve one line after another instead of
  // being allocated for each.
  std::string scratch;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::size_t pos = 0;
    while (pos < block.size()) {
      auto room = cutter.writable();
      const std::size_t n = std::min(room.size(), block.size() - pos);
      std::memcpy(room.data(), block.data() + pos, n);
      pos += n;
      // Differs from the plain cutting benchmark just in the line_text call, so the gap between
      // the two is the cost of that step.
      cutter.commit(n, [&](std::string_view l) { benchmark::DoNotOptimize(rs::line_text(l, scratch).data()); });
    }
    bytes += block.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LineCuttingAndText);

// One runtime and collector for the socket benchmarks, answering every
// device join.
struct Agent {
  // Declared first and so destroyed last, after the registry, the collector and the task handles
  // that work on it.
  rt::Runtime runtime{rt::Runtime::Options{4, 2}};
  std::shared_ptr<ChannelRegistry> registry = ChannelRegistry::create();
  std::unique_ptr<rs::RsyslogCollector> collector;
  // Running total over the agent's whole life, written by the consumer task and read by the
  // benchmark threads.
  std::atomic<uint64_t> received{0};
  rt::TaskHandle consumer, joiner;

  Agent() {
    // Port 0 lets the kernel choose free ports, so runs do not collide; the benchmarks ask the
    // collector for the real ones.
    auto cfg = qf::config::Config::from_yaml(
        "sources:\n  main: {type: rsyslog}\n"
        "rsyslog_server: {udp_addr: \"127.0.0.1:0\", tcp_addr: \"127.0.0.1:0\", default_source: main}\n");
    qf::types::RuntimeContext ctx;
    ctx.base_config = std::move(cfg.value());
    qf::collectors::CollectorContext s;
    s.runtime = &runtime;
    s.device_identity = [](const qf::types::RuntimeContext&) {
      return qf::collectors::DeviceIdentity{"bench-device", std::string("tenant"), std::string("tp")};
    };
    collector = std::make_unique<rs::RsyslogCollector>(ctx, s);
    auto [tx, rx] = rt::unbounded_channel<qf::types::DeviceJoinTicket>();
    // The receiver is a parameter and not a capture: parameters are moved into the coroutine's
    // frame, while captures would die with this temporary lambda. The loop ends when recv() yields
    // nothing.
    joiner = runtime.spawn([](rt::Receiver<qf::types::DeviceJoinTicket> rx) -> rt::Task<void> {
      while (auto t = co_await rx.recv()) {
        qf::types::DeviceJoinResponse yes{t->ticket_id, std::nullopt, true};
        co_await qf::types::respond_join_ticket(t->ticket_id, std::move(yes));
      }
    }(std::move(rx)));
    // Captures nothing for the same reason; the agent comes in as a pointer. block_on below holds
    // the constructor until this has finished, so the collector is started and the consumer
    // spawned before a benchmark can open a socket.
    auto start = [](Agent* a, qf::collectors::TicketSender tx) -> rt::Task<void> {
      auto r = co_await a->collector->start(a->registry, 100000, std::move(tx));
      if (!r) throw std::runtime_error(r.error().full());
      auto sub = co_await a->registry->subscribe("main");
      a->consumer = rt::spawn(co_await rt::current_executor(), count(std::move(*sub), &a->received));
    };
    runtime.block_on(start(this, std::move(tx)));
  }
  ~Agent() {
    // The collector is stopped while the consumer and joiner still run; after that the two tasks
    // are aborted and the collector is freed, with the runtime still alive.
    runtime.block_on(collector->stop());
    consumer.abort();
    joiner.abort();
    collector.reset();
  }

  // Takes up to 4096 events at a time and adds the batch size, so the shared counter is touched
  // once per batch and not once per line. A batch of zero ends the task. `n` must outlive it.
  static rt::Task<void> count(qf::types::EventReceiver rx, std::atomic<uint64_t>* n) {
    std::vector<LogEventPtr> batch;
    for (;;) {
      batch.clear();
      const std::size_t got = co_await rx.recv_many(batch, 4096);
      if (got == 0) co_return;
      // Relaxed order is enough, since the number itself is all that readers take from it.
      n->fetch_add(got, std::memory_order_relaxed);
    }
  }

  // Polls every 200 microseconds and has no time limit, so the target must be a total that will
  // really arrive. That suits TCP; the UDP benchmark, where datagrams can be dropped, waits for a
  // quiet spell instead.
  void wait_for(uint64_t target) const {
    while (received.load(std::memory_order_relaxed) < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
};

Agent& agent() {
  // Held by a pointer that is not deleted, so the collector and its threads last until the process
  // exits and later benchmarks find them running.
  static Agent* a = new Agent();
  return *a;
}

// Sends `rounds` copies of `block` on each connection, one thread per
// connection, in the writes the kernel takes; returns the sending threads'
// CPU seconds.
double send_blocks(const std::vector<int>& fds, const std::string& block, std::size_t rounds) {
  // The writers capture this and the block by reference, which holds because they are joined
  // before the function returns.
  std::atomic<double> client_cpu{0};
  std::vector<std::thread> writers;
  for (int fd : fds)
    writers.emplace_back([&, fd] {
      const double c0 = cpu_seconds(RUSAGE_THREAD);
      for (std::size_t r = 0; r < rounds; ++r) {
        std::size_t off = 0;
        while (off < block.size()) {
          // send() may take part of what is offered, hence the offset. MSG_NOSIGNAL turns a closed
          // peer into an error return instead of a SIGPIPE that would end the process.
          const ssize_t n = ::send(fd, block.data() + off, block.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += static_cast<std::size_t>(n);
        }
      }
      double add = cpu_seconds(RUSAGE_THREAD) - c0;
      // Adds to the atomic double by compare and swap: when another writer got in first, `cur` is
      // reloaded with its value and the sum is tried again, so no share is lost.
      double cur = client_cpu.load();
      while (!client_cpu.compare_exchange_weak(cur, cur + add)) {
      }
    });
  for (auto& w : writers) w.join();
  return client_cpu.load();
}

// 1,048,576 lines per connection, sent as 256 rounds of a 4096-line block. The count must stay a
// multiple of the block, or the rounds send fewer lines than the receiving side waits for.
constexpr std::size_t kLinesPerConn = 1 << 20;
constexpr std::size_t kLinesPerBlock = 4096;

void BM_TcpToChannel(benchmark::State& state) {
  Agent& a = agent();
  const int conns = static_cast<int>(state.range(0));
  const std::string block = line_block(kLinesPerBlock);
  const std::size_t rounds = kLinesPerConn / kLinesPerBlock;
  double cpu = 0, lines_total = 0;
  for (auto _ : state) {
    // Read before anything is sent. With four connections the target is this value plus 4,194,304.
    const uint64_t base = a.received.load();
    std::vector<int> fds;
    for (int i = 0; i < conns; ++i) fds.push_back(dial_loopback(a.collector->tcp_port()));
    // Both clocks start after dialling, so connection setup is not counted.
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    const double client_cpu = send_blocks(fds, block, rounds);
    const uint64_t target = base + static_cast<uint64_t>(conns) * kLinesPerConn;
    a.wait_for(target);
    const auto t1 = std::chrono::steady_clock::now();
    // The process total includes the sending threads, whose own time is taken off again. What
    // remains covers the collector, the channel and the consumer.
    cpu += cpu_seconds(RUSAGE_SELF) - cpu0 - client_cpu;
    for (int fd : fds) ::close(fd);
    // Reported by hand because dialling and closing also happen inside the loop but should not
    // count; UseManualTime makes the rates use this value.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    lines_total += static_cast<double>(conns) * kLinesPerConn;
  }
  state.counters["lines/s"] = benchmark::Counter(lines_total, benchmark::Counter::kIsRate);
  state.counters["cpu_s_per_M"] = cpu / (lines_total / 1e6);
}
BENCHMARK(BM_TcpToChannel)->Arg(1)->Arg(4)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The reference for TcpToChannel in the same run: the same bytes in the
// same writes over loopback TCP, read by a plain blocking loop (one thread
// per connection, into a buffer as large as a busy connection's) and
// thrown away. What the kernel and the sender cost, with nothing done with
// the lines; the ratio of the two holds on a loaded machine.
void BM_TcpPlainRead(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  const std::string block = line_block(kLinesPerBlock);
  const std::size_t rounds = kLinesPerConn / kLinesPerBlock;
  // The address below leaves the port at zero, so bind picks a free one and getsockname reads it
  // back for dialling.
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("cannot listen on loopback");
    ::close(lfd);
    return;
  }
  const uint16_t port = ntohs(addr.sin_port);
  double cpu = 0, lines_total = 0;
  for (auto _ : state) {
    std::vector<int> fds;
    std::vector<std::thread> readers;
    std::atomic<double> reader_cpu{0};
    for (int i = 0; i < conns; ++i) {
      // The connection completes in the listen backlog, so one thread can dial first and accept
      // afterwards. Doing so one at a time pairs each dialled socket with its own reader.
      fds.push_back(dial_loopback(port));
      const int rfd = ::accept(lfd, nullptr, nullptr);
      readers.emplace_back([rfd, &reader_cpu] {
        const double c0 = cpu_seconds(RUSAGE_THREAD);
        // A plain new char[] leaves the buffer unfilled, so the reader's CPU time holds no
        // clearing of memory.
        std::unique_ptr<char[]> buf(new char[rs::LineCutter::kMaxReadBuffer]);
        while (::read(rfd, buf.get(), rs::LineCutter::kMaxReadBuffer) > 0) benchmark::DoNotOptimize(buf[0]);
        ::close(rfd);
        double add = cpu_seconds(RUSAGE_THREAD) - c0;
        double cur = reader_cpu.load();
        while (!reader_cpu.compare_exchange_weak(cur, cur + add)) {
        }
      });
    }
    const auto t0 = std::chrono::steady_clock::now();
    send_blocks(fds, block, rounds);
    // Ends the stream so that read() returns 0 and the readers finish. Without it the joins would
    // wait for ever, as the sockets are closed only afterwards.
    for (int fd : fds) ::shutdown(fd, SHUT_WR);
    for (auto& r : readers) r.join();
    const auto t1 = std::chrono::steady_clock::now();
    for (int fd : fds) ::close(fd);
    // Just the readers' time; the senders' share, returned by send_blocks, is not used here.
    cpu += reader_cpu.load();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    lines_total += static_cast<double>(conns) * kLinesPerConn;
  }
  ::close(lfd);
  state.counters["lines/s"] = benchmark::Counter(lines_total, benchmark::Counter::kIsRate);
  state.counters["cpu_s_per_M"] = cpu / (lines_total / 1e6);
}
BENCHMARK(BM_TcpPlainRead)->Arg(1)->Arg(4)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_UdpToChannel(benchmark::State& state) {
  Agent& a = agent();
  constexpr std::size_t kDatagrams = 1 << 20;
  constexpr std::size_t kBatch = 64;
  const int fd = dial_loopback(a.collector->udp_port(), SOCK_DGRAM);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    // All 64 messages point at the same line. The cast is needed because iovec has no const form;
    // sending only reads the bytes.
    iov[i] = iovec{const_cast<char*>(kLine.data()), kLine.size()};
    std::memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  double received_total = 0, sent_total = 0;
  for (auto _ : state) {
    const uint64_t base = a.received.load();
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    while (sent < kDatagrams) {
      const int n = ::sendmmsg(fd, msgs.data(), kBatch, 0);
      // A call may take fewer than 64 messages. As they are identical, the next call simply starts
      // from the first again, so the last one can overshoot by up to 63. Rates therefore use the
      // real count.
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    // Whatever arrives within a short quiet spell after the last send.
    uint64_t last = a.received.load();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const uint64_t now = a.received.load();
      if (now == last) break;
      last = now;
    }
    // Takes off the final sleep, in which nothing came. If sending ends at 300 ms, events still
    // arrive in the first sleep and none in the second, the loop stops at 340 ms and the run
    // counts as 320 ms.
    const auto t1 = std::chrono::steady_clock::now() - std::chrono::milliseconds(20);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    received_total += static_cast<double>(last - base);
    sent_total += static_cast<double>(sent);
  }
  ::close(fd);
  state.counters["lines/s"] = benchmark::Counter(received_total, benchmark::Counter::kIsRate);
  state.counters["received_%"] = 100.0 * received_total / sent_total;
  // Read from the shared agent's collector, which also serves the TCP benchmarks when they run in
  // the same process.
  state.counters["channel_full_drops"] = static_cast<double>(a.collector->counters().dropped_full);
}
BENCHMARK(BM_UdpToChannel)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
