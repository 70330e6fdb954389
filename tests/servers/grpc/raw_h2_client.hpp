#pragma once
// A raw HTTP/2 client that opens with a receive window of 0, so no answer
// body can reach it, and sends unary Publish calls: the client that never
// reads its answers.

#include "support/loopback_dial.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qf::servers::grpc::testing {

// The frames of RFC 9113 that the test needs, HPACK as plain literals.
class RawH2Client {
 public:
  // From `source`, any address of 127.0.0.0/8, so that one test can be
  // several clients.
  explicit RawH2Client(uint16_t port, const std::string& source = "127.0.0.1") {
    fd_ = qf::testing_support::dial_loopback(port, SOCK_STREAM, source.c_str());
    if (fd_ < 0) return;
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // SETTINGS_ENABLE_PUSH 0, SETTINGS_INITIAL_WINDOW_SIZE 0: no answer body fits.
    out += frame(0x4, 0, 0, std::string("\x00\x02\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00", 12));
    send_all(out);
    reader_ = std::thread([this] { read_loop(); });
  }
  ~RawH2Client() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return fd_ >= 0; }

  // One unary Publish on the next stream.
  void publish(const std::string& topic, const std::string& log) {
    std::string block;
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {":method", "POST"},
             {":scheme", "http"},
             {":path", "/orvk.mevo.LogIngestService/Publish"},
             {":authority", "127.0.0.1"},
             {"content-type", "application/grpc"},
             {"te", "trailers"}}) {
      block += '\0';  // literal without indexing, new name
      block += static_cast<char>(k.size());
      block += k;
      block += static_cast<char>(v.size());
      block += v;
    }
    std::string msg;
    msg += '\x0a';
    msg += static_cast<char>(topic.size());
    msg += topic;
    msg += '\x12';
    msg += static_cast<char>(log.size());
    msg += log;
    std::string body(1, '\0');
    const uint32_t n = htonl(static_cast<uint32_t>(msg.size()));
    body.append(reinterpret_cast<const char*>(&n), 4);
    body += msg;
    const uint32_t id = next_stream_;
    next_stream_ += 2;
    send_all(frame(0x1, 0x4, id, block) + frame(0x0, 0x1, id, body));
  }

  int resets() const { return resets_.load(); }
  int max_streams() const { return max_streams_.load(); }

 private:
  static std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string f;
    const auto len = static_cast<uint32_t>(payload.size());
    f += static_cast<char>((len >> 16) & 0xff);
    f += static_cast<char>((len >> 8) & 0xff);
    f += static_cast<char>(len & 0xff);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    const uint32_t s = htonl(stream);
    f.append(reinterpret_cast<const char*>(&s), 4);
    return f + payload;
  }

  void send_all(const std::string& data) {
    std::lock_guard lock(write_mu_);
    size_t off = 0;
    while (off < data.size()) {
      const auto n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  bool read_exact(char* p, size_t n) {
    while (n > 0) {
      const auto got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  // Acknowledges SETTINGS and PINGs (else the server gives up on the
  // connection), and counts the server's RST_STREAMs.
  void read_loop() {
    for (;;) {
      unsigned char head[9];
      if (!read_exact(reinterpret_cast<char*>(head), 9)) return;
      const size_t len = (size_t(head[0]) << 16) | (size_t(head[1]) << 8) | head[2];
      const uint8_t type = head[3], flags = head[4];
      std::string payload(len, '\0');
      if (len > 0 && !read_exact(payload.data(), len)) return;
      if (type == 0x4 && !(flags & 0x1)) {
        for (size_t i = 0; i + 6 <= len; i += 6) {
          const auto* p = reinterpret_cast<const unsigned char*>(payload.data() + i);
          const unsigned id = (unsigned(p[0]) << 8) | p[1];
          const uint32_t v = (uint32_t(p[2]) << 24) | (uint32_t(p[3]) << 16) | (uint32_t(p[4]) << 8) | p[5];
          if (id == 0x3) max_streams_ = static_cast<int>(v);
        }
        send_all(frame(0x4, 0x1, 0, ""));
      } else if (type == 0x6 && !(flags & 0x1)) {
        send_all(frame(0x6, 0x1, 0, payload));
      } else if (type == 0x3) {
        resets_.fetch_add(1);
      }
    }
  }

  int fd_ = -1;
  uint32_t next_stream_ = 1;
  std::mutex write_mu_;
  std::thread reader_;
  std::atomic<int> resets_{0};
  std::atomic<int> max_streams_{-1};
};

}  // namespace qf::servers::grpc::testing
