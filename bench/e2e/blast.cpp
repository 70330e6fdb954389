// Sends syslog lines over TCP as fast as the receiver takes them: the load
// of the end-to-end benchmark. Each connection sends its share of the lines
// in large writes; every line is 200 bytes with its own sequence number, so
// the receiving side can be checked for loss.
//
//   qf-syslog-blast HOST PORT LINES [CONNECTIONS]
//
// Prints the seconds the sending took.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// 199 bytes and a line feed; the ten digits after "seq=" are the number.
constexpr char kTemplate[] =
    "<134>1 2024-05-14T10:22:31.123Z fw-edge-01 kernel 2231 - - [UFW BLOCK] IN=eth0 OUT= "
    "SRC=203.0.113.45 DST=192.0.2.10 LEN=60 TOS=0x00 PREC=0x00 TTL=52 PROTO=TCP SPT=51514 DPT=443 "
    "WIN=642 seq=0000000000\n";
constexpr std::size_t kLine = sizeof kTemplate - 1;
static_assert(kLine == 200);
constexpr std::size_t kSeqAt = kLine - 11;

int connect_to(const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, port, &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool blast(const char* host, const char* port, std::uint64_t first, std::uint64_t count) {
  const int fd = connect_to(host, port);
  if (fd < 0) {
    std::perror("connect");
    return false;
  }
  constexpr std::size_t kPerWrite = 320;  // 64,000 bytes a write
  std::string buf;
  buf.reserve(kPerWrite * kLine);
  bool ok = true;
  for (std::uint64_t i = 0; i < count && ok;) {
    buf.clear();
    for (std::size_t k = 0; k < kPerWrite && i < count; ++k, ++i) {
      const std::size_t at = buf.size();
      buf.append(kTemplate, kLine);
      std::uint64_t seq = first + i;
      for (std::size_t d = 10; d-- > 0;) {
        buf[at + kSeqAt + d] = static_cast<char>('0' + seq % 10);
        seq /= 10;
      }
    }
    ok = send_all(fd, buf.data(), buf.size());
  }
  shutdown(fd, SHUT_WR);
  // Wait for the receiver to close or read what it has: a reset would drop
  // what is still in flight.
  timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char sink[256];
  while (read(fd, sink, sizeof sink) > 0) {
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HOST PORT LINES [CONNECTIONS]\n", argv[0]);
    return 2;
  }
  const std::uint64_t lines = std::strtoull(argv[3], nullptr, 10);
  const unsigned conns = argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : 1;
  if (conns == 0) return 2;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::vector<char> ok(conns, 0);
  const std::uint64_t share = lines / conns;
  for (unsigned c = 0; c < conns; ++c) {
    const std::uint64_t first = share * c;
    const std::uint64_t count = c + 1 == conns ? lines - first : share;
    threads.emplace_back([&, c, first, count] { ok[c] = blast(argv[1], argv[2], first, count) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.3f\n", secs);
  for (char o : ok) {
    if (!o) return 1;
  }
  return 0;
}
