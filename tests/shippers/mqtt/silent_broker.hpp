#pragma once
// An MQTT broker that takes messages and never acknowledges them: accepts
// clients on loopback, answers CONNECT and PINGREQ, counts every PUBLISH and
// notes a DISCONNECT.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qf::testing_support {

class SilentBroker {
 public:
  SilentBroker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentBroker() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  uint16_t port() const { return port_; }
  int publishes() const { return publishes_; }
  bool disconnected() const { return disconnects_ > 0; }

 private:
  void serve() {
    std::vector<int> peers;
    std::map<int, std::string> bufs;
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int p : peers) fds.push_back({p, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) peers.push_back(c);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char chunk[65536];
        ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        if (n <= 0) {
          ::close(fds[i].fd);
          std::erase(peers, fds[i].fd);
          continue;
        }
        auto& b = bufs[fds[i].fd];
        b.append(chunk, static_cast<size_t>(n));
        take_packets(fds[i].fd, b);
      }
    }
    for (int p : peers) ::close(p);
  }

  void take_packets(int fd, std::string& b) {
    for (;;) {
      size_t at = 1, len = 0, shift = 0;
      for (;; ++at, shift += 7) {
        if (at >= b.size()) return;
        len |= (static_cast<unsigned char>(b[at]) & 0x7f) << shift;
        if (!(static_cast<unsigned char>(b[at]) & 0x80)) break;
      }
      if (b.size() < at + 1 + len) return;
      const unsigned type = static_cast<unsigned char>(b[0]) >> 4;
      if (type == 1) (void)!::write(fd, "\x20\x02\x00\x00", 4);
      if (type == 3) ++publishes_;
      if (type == 12) (void)!::write(fd, "\xd0\x00", 2);
      if (type == 14) ++disconnects_;
      b.erase(0, at + 1 + len);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> publishes_{0};
  std::atomic<int> disconnects_{0};
};

}  // namespace qf::testing_support
