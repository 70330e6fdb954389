// The CONNECT proxy on loopback, each figure beside its reference in the
// same run:
// - Bulk/0..2: one stream of bytes to a discarding sink, directly (0),
//   through a plain blocking read/write relay (1) and through the proxy (2):
//   GB/s, and the relay's CPU seconds per GB (the process's CPU time less
//   the sender's and the sink's threads);
// - Setup: CONNECT, connect, 200, close, one after another from 16 client
//   threads, the proxy on 2 workers (tunnels/s);
// - Concurrent/N: N tunnels open at once, a tenth of them echoing 4 KiB
//   each; all must be served; RSS growth per tunnel.

#include "runtime/open_files.hpp"
#include "runtime/runtime.hpp"
#include "servers/proxy/server.hpp"
#include "support/loopback_dial.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = qf::runtime;
namespace px = qf::servers::proxy;
using qf::testing_support::dial_loopback;

constexpr std::string_view k200 = "HTTP/1.1 200 Connection Established\r\n\r\n";

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::size_t rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

int listen_loopback(uint16_t& port, bool nonblocking = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4096);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// An epoll server on one thread: discards (sink), echoes, or accepts and
// closes at once.
class Peer {
 public:
  enum class Mode { sink, echo, close };
  explicit Peer(Mode mode) : mode_(mode) {
    lfd_ = listen_loopback(port_, true);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    ::pipe2(stop_, O_CLOEXEC);
    add(lfd_);
    add(stop_[0]);
    thread_ = std::thread([this] { run(); });
  }
  ~Peer() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(lfd_);
    ::close(ep_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  uint16_t port() const { return port_; }
  double cpu() const { return cpu_.load(); }

 private:
  void add(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  void run() {
    std::vector<char> buf(256 * 1024);
    epoll_event evs[256];
    const double c0 = cpu_seconds(RUSAGE_THREAD);
    for (;;) {
      const int n = ::epoll_wait(ep_, evs, 256, 100);
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        if (fd == stop_[0]) {
          cpu_ = cpu_seconds(RUSAGE_THREAD) - c0;
          return;
        }
        if (fd == lfd_) {
          for (;;) {
            const int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) break;
            if (mode_ == Mode::close) {
              ::close(c);
              continue;
            }
            conns_.push_back(c);
            add(c);
          }
          continue;
        }
        const ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r <= 0) {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
          ::shutdown(fd, SHUT_WR);
          continue;
        }
        if (mode_ == Mode::echo) write_all(fd, buf.data(), static_cast<std::size_t>(r));
      }
      cpu_ = cpu_seconds(RUSAGE_THREAD) - c0;
    }
  }
  Mode mode_;
  int lfd_ = -1, ep_ = -1, stop_[2]{};
  uint16_t port_ = 0;
  std::vector<int> conns_;
  std::atomic<double> cpu_{0};
  std::thread thread_;
};

// A blocking copy relay: one thread per direction, the reference the proxy
// is read against.
class PlainRelay {
 public:
  explicit PlainRelay(uint16_t target) : target_(target) {
    lfd_ = listen_loopback(port_);
    thread_ = std::thread([this] {
      const int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      const int t = dial_loopback(target_);
      auto copy = [](int from, int to) {
        std::vector<char> buf(64 * 1024);  // the proxy's relay read size
        for (;;) {
          const ssize_t r = ::read(from, buf.data(), buf.size());
          if (r <= 0) break;
          if (!write_all(to, buf.data(), static_cast<std::size_t>(r))) break;
        }
        ::shutdown(to, SHUT_WR);
      };
      std::thread back([&] { copy(t, c); });
      copy(c, t);
      back.join();
      ::close(c);
      ::close(t);
    });
  }
  ~PlainRelay() {
    thread_.join();
    ::close(lfd_);
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t target_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::unique_ptr<px::ProxyServer> start_proxy(rt::Runtime& r, uint64_t max_connections = 0) {
  qf::config::ProxyServerConfig c;
  c.addr = "127.0.0.1:0";
  c.max_connections = max_connections;
  c.idle_timeout_sec = 0;
  px::ProxyServices s;
  s.runtime = &r;
  s.allow_loopback_targets = true;
  auto p = std::make_unique<px::ProxyServer>(c, s);
  if (!r.block_on(p->start())) return nullptr;
  return p;
}

bool open_tunnel(int fd, uint16_t target) {
  const std::string head = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
  if (!write_all(fd, head.data(), head.size())) return false;
  char got[k200.size()];
  return read_exact(fd, got, sizeof got) && std::string_view(got, sizeof got) == k200;
}

void BM_Bulk(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  rt::Runtime r(rt::Runtime::Options{2, 2});
  auto proxy = kind == 2 ? start_proxy(r) : nullptr;
  constexpr std::size_t kBytes = std::size_t(1) << 30;
  std::vector<char> chunk(256 * 1024, 'x');
  double relay_cpu = 0, bytes = 0;
  for (auto _ : state) {
    Peer sink(Peer::Mode::sink);
    std::unique_ptr<PlainRelay> plain;
    uint16_t port = sink.port();
    if (kind == 1) {
      plain = std::make_unique<PlainRelay>(sink.port());
      port = plain->port();
    }
    if (kind == 2) port = proxy->port();
    const double p0 = cpu_seconds(RUSAGE_SELF);
    double sender_cpu = 0;
    {
      const double t0 = cpu_seconds(RUSAGE_THREAD);
      const int fd = dial_loopback(port);
      if (kind == 2 && !open_tunnel(fd, sink.port())) state.SkipWithError("no tunnel");
      for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) write_all(fd, chunk.data(), chunk.size());
      ::shutdown(fd, SHUT_WR);
      char b;
      (void)::read(fd, &b, 1);  // the sink's EOF, relayed back: everything arrived
      ::close(fd);
      sender_cpu = cpu_seconds(RUSAGE_THREAD) - t0;
    }
    plain.reset();
    const double sink_cpu = sink.cpu();
    relay_cpu += cpu_seconds(RUSAGE_SELF) - p0 - sender_cpu - sink_cpu;
    bytes += static_cast<double>(kBytes);
  }
  if (proxy) r.block_on(proxy->stop());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["relay_cpu_s_per_GB"] = kind == 0 ? 0 : relay_cpu / (bytes / 1e9);
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_Bulk)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Setup(benchmark::State& state) {
  rt::Runtime r(rt::Runtime::Options{2, 2});
  auto proxy = start_proxy(r);
  Peer target(Peer::Mode::echo);
  std::atomic<uint64_t> done{0}, failed{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t)
      clients.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          const int fd = dial_loopback(proxy->port());
          if (fd >= 0 && open_tunnel(fd, target.port())) done.fetch_add(1);
          else failed.fetch_add(1);
          if (fd >= 0) ::close(fd);
        }
      });
    for (auto& c : clients) c.join();
  }
  r.block_on(proxy->stop());
  state.counters["tunnels/s"] = benchmark::Counter(static_cast<double>(done.load()), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed.load());
}
BENCHMARK(BM_Setup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The clients and the echo peer run in a child process: the tunnels' three
// descriptor pairs would not fit one process's open-files limit.
void BM_Concurrent(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto limit = rt::raise_open_files_limit();
  if (limit.soft < n * 2 + 256) {
    state.SkipWithError("open-files limit too low");
    return;
  }
  rt::Runtime r(rt::Runtime::Options{2, 2});
  // A cap, not the pause near the open-files limit, which would hold the
  // last tunnels back.
  auto proxy = start_proxy(r, n);
  const uint16_t proxy_port = proxy->port();
  double served = 0, echoed = 0, growth_kib = 0;
  for (auto _ : state) {
    int up[2], down[2];
    ::pipe2(up, O_CLOEXEC);
    ::pipe2(down, O_CLOEXEC);
    const std::size_t before = rss_kib();
    const pid_t pid = ::fork();
    if (pid == 0) {
      uint64_t counts[2] = {0, 0};
      {
        Peer target(Peer::Mode::echo);
        std::vector<int> fds;
        fds.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          const int fd = dial_loopback(proxy_port);
          if (fd >= 0 && open_tunnel(fd, target.port())) ++counts[0];
          fds.push_back(fd);
        }
        std::string block(4096, 'e'), back(4096, '\0');
        for (std::size_t i = 0; i < n; i += 10)
          if (write_all(fds[i], block.data(), block.size()) && read_exact(fds[i], back.data(), back.size())) ++counts[1];
        write_all(up[1], reinterpret_cast<const char*>(counts), sizeof counts);
        char go;
        (void)::read(down[0], &go, 1);  // held open until the parent has measured
        for (int fd : fds) ::close(fd);
      }
      ::_exit(0);
    }
    uint64_t counts[2] = {0, 0};
    read_exact(up[0], reinterpret_cast<char*>(counts), sizeof counts);
    growth_kib = static_cast<double>(rss_kib()) - static_cast<double>(before);
    ::write(down[1], "x", 1);
    int st = 0;
    ::waitpid(pid, &st, 0);
    for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
    served = static_cast<double>(counts[0]);
    echoed = static_cast<double>(counts[1]);
  }
  r.block_on(proxy->stop());
  state.counters["served"] = served;
  state.counters["echoed"] = echoed;
  state.counters["rss_KiB_per_tunnel"] = growth_kib / static_cast<double>(n);
}
// 10,000 tunnels need 20,000 descriptors in the proxy's process; the
// argument is cut to what the open-files limit allows (20,000 here).
BENCHMARK(BM_Concurrent)->Arg(1000)->Arg(9000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
