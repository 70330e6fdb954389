#pragma once
// A blocking client socket to a port on 127.0.0.1, for tests and benchmarks
// that play a peer on raw sockets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

namespace qf::testing_support {

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM, flags allowed) connected
// to 127.0.0.1:`port`, bound first to `source` (a loopback address, so one
// process can be several clients) when given; -1 when any step fails. It is
// never inherited by a child the caller starts. With a `bound`, the connect
// waits no longer than that (a server out of descriptors accepts nothing and
// its backlog fills); the socket blocks either way once connected.
inline int dial_loopback(uint16_t port, int type = SOCK_STREAM, const char* source = nullptr,
                         std::optional<std::chrono::milliseconds> bound = std::nullopt) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | (bound ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto connected = [&] {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
    if (!bound || errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    return ::poll(&p, 1, static_cast<int>(bound->count())) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  };
  if (!connected() || (bound && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qf::testing_support
