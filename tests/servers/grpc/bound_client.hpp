#pragma once
// Connections from a loopback address of the test's choice (all of
// 127.0.0.0/8 is loopback), so that one test process can be several
// clients as a server counts them: raw sockets that say nothing, and gRPC
// channels over such a socket.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_dial.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qf::servers::grpc::testing {

// A TCP connection from `source` to 127.0.0.1:`port`; -1 when it fails
// (see dial_loopback for the `bound`).
inline int connect_from(const std::string& source, uint16_t port,
                        std::optional<std::chrono::milliseconds> bound = std::nullopt) {
  return testing_support::dial_loopback(port, SOCK_STREAM, source.c_str(), bound);
}

// A gRPC channel over one connection from `source`; it does not reconnect.
inline std::shared_ptr<::grpc::Channel> channel_from(const std::string& source, uint16_t port) {
  const int fd = connect_from(source, port);
  if (fd < 0) return nullptr;
  return ::grpc::CreateInsecureChannelFromFd("127.0.0.1:" + std::to_string(port), fd);
}

// Whether the server closed `fd` (end of stream or reset) within `wait`;
// what it sent before is read and dropped.
inline bool closed_by_peer(int fd, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r > 0) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
      continue;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

// The HTTP/2 client preface and an empty SETTINGS frame.
inline const std::string& h2_preface() {
  static const std::string p = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  return p;
}

}  // namespace qf::servers::grpc::testing
