#pragma once
// A broker on a loopback port of its own, a raw MQTT client that speaks the
// codec over a blocking socket (so it never depends on the runtime under
// test), and mosquitto's clients run with a timeout.

#include "mqtt/codec.hpp"
#include "runtime/runtime.hpp"
#include "servers/mqtt/broker.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qf::servers::mqtt::testing {

namespace mq = qf::mqtt;
using namespace std::chrono_literals;

inline BrokerSettings loopback_settings() {
  BrokerSettings s;
  s.listen = "127.0.0.1:0";
  s.auth.anonymous = AuthSettings::Anonymous::anywhere;
  s.connection_timeout = 2000ms;
  s.next_connection_delay = 0ms;
  return s;
}

class BrokerFixture {
 public:
  BrokerFixture() : rt_(runtime::Runtime::Options{2, 2}) {}
  ~BrokerFixture() { stop(); }

  void start(BrokerSettings s = loopback_settings(), BrokerLimits limits = {}, runtime::TimeSourcePtr clock = {}) {
    broker_ = std::make_unique<Broker>(std::move(s), BrokerServices{&rt_, std::move(clock), limits});
    auto r = rt_.block_on(broker_->start());
    ASSERT_TRUE(r.ok()) << r.error().full();
  }
  void stop() {
    if (broker_) rt_.block_on(broker_->stop());
    broker_.reset();
  }
  uint16_t port() const { return broker_->port(); }
  Broker& broker() { return *broker_; }
  runtime::Runtime& rt() { return rt_; }

 private:
  runtime::Runtime rt_;
  std::unique_ptr<Broker> broker_;
};

// One decoded packet with the bytes it views.
struct Got {
  std::shared_ptr<std::string> bytes;
  mq::Packet packet;
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&packet);
  }
};

class RawClient {
 public:
  // `source`: the loopback address to connect from (127.0.0.1 by default),
  // for tests of what one address may hold.
  explicit RawClient(uint16_t port, int rcvbuf = 0, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // An abrupt end, as when the process is killed: RST, no DISCONNECT.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  bool send_bytes(std::string_view b) {
    while (!b.empty()) {
      const ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send(const mq::Packet& p) {
    std::string out;
    if (!mq::encode(out, p).ok()) return false;
    return send_bytes(out);
  }

  // The next packet, or none at the end of the stream or after `limit`.
  std::optional<Got> recv(std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto d = decoder_.next(buf_);
      if (d.status == mq::DecodeStatus::packet) {
        Got g;
        g.bytes = std::make_shared<std::string>(buf_.substr(0, d.consumed));
        buf_.erase(0, d.consumed);
        mq::Decoder again({mq::Side::client});
        g.packet = again.next(*g.bytes).packet;
        return g;
      }
      if (d.status != mq::DecodeStatus::need_more) return std::nullopt;
      buf_.erase(0, d.consumed);
      if (!wait_readable(deadline)) return std::nullopt;
      char tmp[65536];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  // True once the broker has closed the connection (within `limit`).
  bool closed_by_peer(std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!recv(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())) &&
          eof_)
        return true;
    }
    return eof_;
  }

  // CONNECT and its CONNACK.
  std::optional<mq::Connack> connect(mq::Connect c) {
    if (!send(c)) return std::nullopt;
    auto g = recv();
    if (!g || !g->as<mq::Connack>()) return std::nullopt;
    return *g->as<mq::Connack>();
  }
  std::optional<mq::Connack> connect(std::string_view id, bool clean = true) {
    mq::Connect c;
    c.client_id = id;
    c.clean_session = clean;
    return connect(c);
  }
  std::vector<mq::SubackCode> subscribe(std::vector<mq::Subscription> subs, uint16_t id = 1) {
    mq::Subscribe s;
    s.packet_id = id;
    s.subscriptions = std::move(subs);
    if (!send(s)) return {};
    auto g = recv();
    if (!g || !g->as<mq::Suback>()) return {};
    return g->as<mq::Suback>()->return_codes;
  }

 private:
  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
  mq::Decoder decoder_{{mq::Side::client}};
};

// A child process killed (SIGKILL) when it goes out of scope.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      std::freopen("/dev/null", "w", stderr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() { kill(); }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A child process whose standard output is read line by line; killed
// (SIGKILL) when it goes out of scope.
class ReadingChild {
 public:
  explicit ReadingChild(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      std::freopen("/dev/null", "w", stderr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~ReadingChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  ReadingChild(const ReadingChild&) = delete;
  ReadingChild& operator=(const ReadingChild&) = delete;

  // The next line without its line feed; none at the end or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (fd_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char tmp[65536];
      const ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

// Runs a command with a time limit; its standard output and exit status.
struct Ran {
  int status = -1;
  std::string out;
};
inline Ran run_command(const std::string& command, int seconds = 10) {
  Ran r;
  const std::string line = "timeout -s KILL " + std::to_string(seconds) + " " + command + " 2>/dev/null";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Waits until `cond` holds, up to `limit`.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A PUBLISH packet; at QoS 0 it carries no packet id.
inline mq::Publish publish_packet(std::string_view topic, std::string_view payload, mq::Qos qos, uint16_t id = 0,
                                  bool retain = false) {
  mq::Publish p;
  p.topic = topic;
  p.payload = payload;
  p.qos = qos;
  p.packet_id = qos == mq::Qos::at_most_once ? 0 : id;
  p.retain = retain;
  return p;
}

// A listener on 127.0.0.1:`port`, bound the way the broker binds (reusing
// the address, so only a listener still open is in its way); -1 when the
// bind or the listen fails. Not inherited by a child process.
inline int hold_port(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qf::servers::mqtt::testing
