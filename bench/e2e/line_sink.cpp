// A TCP listener that counts the lines it receives: the peer a syslog
// daemon's network destination drains its queue into, in the delivery-queue
// benchmark (bench/e2e/queue.sh).
//
//   qf-line-sink PORT EXPECT IDLE_SECS [START_SECS]
//
// Listens on 127.0.0.1:PORT until EXPECT lines have come, or nothing has
// come for IDLE_SECS after the first line, or none within START_SECS
// (default 300) of the start; then prints "LINES FIRST LAST CPU": the count,
// the wall-clock times (Unix seconds) at which the first and the last line
// were seen (polled every 5 ms), and its own CPU seconds (a peer near one
// core is the bottleneck). Exit status 0 when EXPECT lines came. Each
// connection is read by a thread of its own with blocking reads, the
// cheapest way to keep up with a sender.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

double wall() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::atomic<std::uint64_t> lines{0};

void drain(int fd) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    lines.fetch_add(static_cast<std::uint64_t>(std::count(buf.begin(), buf.begin() + n, '\n')),
                    std::memory_order_relaxed);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT EXPECT IDLE_SECS [START_SECS]\n", argv[0]);
    return 2;
  }
  using clock = std::chrono::steady_clock;
  const auto port = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10));
  const std::uint64_t expect = std::strtoull(argv[2], nullptr, 10);
  const auto idle = std::chrono::duration<double>(std::strtod(argv[3], nullptr));
  const auto start_limit = std::chrono::duration<double>(argc > 4 ? std::strtod(argv[4], nullptr) : 300.0);

  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 64) != 0) {
    std::perror("qf-line-sink: bind");
    return 1;
  }
  // Readers are detached: the process ends with whatever they still hold.
  std::thread([lfd] {
    for (;;) {
      const int c = ::accept(lfd, nullptr, nullptr);
      if (c >= 0) std::thread(drain, c).detach();
    }
  }).detach();

  std::uint64_t seen = 0;
  double first = 0, last = 0;
  const auto began = clock::now();
  auto changed = began;
  while (seen < expect) {
    const auto now = clock::now();
    if (seen > 0 ? now - changed > idle : now - began > start_limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::uint64_t n = lines.load(std::memory_order_relaxed);
    if (n != seen) {
      if (seen == 0) first = wall();
      seen = n;
      last = wall();
      changed = clock::now();
    }
  }
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                     static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  std::printf("%llu %.3f %.3f %.2f\n", static_cast<unsigned long long>(seen), first, last, cpu);
  std::fflush(stdout);
  std::_Exit(seen >= expect ? 0 : 1);
}
