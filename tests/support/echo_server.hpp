/*
 * Accepts loopback connections on one thread and gives each a worker thread that writes back what
 * it reads. The accept thread fills the lists of sockets and workers, and the destructor empties
 * the server in a fixed order: stop accepting, wake the workers, join them, then close their
 * sockets.
 */
#pragma once
// A TCP echo server on loopback for relay tests: one thread per connection,
// echoes until the peer's EOF, then shuts its own sending side. Counts
// accepted connections, so a test can tell a refused target was never
// connected.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qf::testing_support {

class EchoServer {
 public:
  // `v6`: listens on [::1] instead of 127.0.0.1.
  explicit EchoServer(bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    }
    ::listen(fd_, 128);
    // Large enough for an address of either family. The bind used port 0, so the port the system
    // chose is read back here.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // Started last, when the port is known and all members exist.
    acceptor_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    // Set before the shutdown, which wakes the blocked accept, so that the loop sees the flag and
    // returns.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    // Shutdown wakes workers blocked in read without freeing the descriptor. Closing waits until
    // they are joined, so that a number still in use by a worker cannot be given to another file.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  uint16_t port() const { return port_; }
  std::size_t accepts() const { return accepts_.load(); }

 private:
  void run() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      accepts_.fetch_add(1);
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([c] {
        char buf[16384];
        for (;;) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          // A write may take only part of the data, so it repeats from the offset until all n
          // bytes are sent.
          for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(c, buf + off, static_cast<size_t>(n - off));
            if (w <= 0) return;
            off += w;
          }
        }
        ::shutdown(c, SHUT_WR);
      });
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepts_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace qf::testing_support
