#pragma once
// A broker for the MQTT benchmarks in a child process of its own (the
// embedded broker or Debian's mosquitto), so that the CPU the benchmark
// process counts is its own and the broker's is read apart; and a load tool
// of raw sockets and the project's codec, the same for either broker.

#include "mqtt/codec.hpp"
#include "raw_socket.hpp"
#include "runtime/runtime.hpp"
#include "servers/mqtt/broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qf::bench_mqtt {

inline uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline constexpr const char* kBrokerChildFlag = "--qf-bench-broker-child";

// In the spawned child: runs the embedded broker on two workers (as the
// agent's runtime would give it) on the port given, until SIGTERM. Returns
// false at once in any other process.
inline bool run_broker_child(int argc, char** argv, int& exit_code) {
  if (argc != 3 || std::string_view(argv[1]) != kBrokerChildFlag) return false;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);  // the workers inherit it
  qf::runtime::Runtime rt(qf::runtime::Runtime::Options{2, 2});
  qf::servers::mqtt::BrokerSettings s;
  s.listen = std::string("127.0.0.1:") + argv[2];
  s.next_connection_delay = std::chrono::milliseconds(0);
  s.auth.anonymous = qf::servers::mqtt::AuthSettings::Anonymous::anywhere;
  qf::servers::mqtt::Broker broker(s, qf::servers::mqtt::BrokerServices{&rt, nullptr, {}});
  if (!rt.block_on(broker.start()).ok()) {
    exit_code = 2;
    return true;
  }
  int sig = 0;
  ::sigwait(&term, &sig);
  rt.block_on(broker.stop());
  exit_code = 0;
  return true;
}

enum class BrokerKind : uint8_t { ours, mosquitto };

inline const char* broker_name(BrokerKind k) { return k == BrokerKind::ours ? "ours" : "mosquitto"; }

// Ended (and waited for) when this goes.
class BrokerProcess {
 public:
  explicit BrokerProcess(BrokerKind kind) : kind_(kind) {
    port_ = free_port();
    up_ = kind == BrokerKind::ours ? start_ours() : start_mosquitto();
  }
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;
  ~BrokerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool up() const { return up_; }
  uint16_t port() const { return port_; }
  double cpu_seconds() const { return process_cpu_seconds(pid_); }
  const char* start_error() const {
    return kind_ == BrokerKind::ours ? "the embedded broker did not start" : "mosquitto did not start (installed?)";
  }

 private:
  bool ready() const {
    for (int i = 0; i < 200; ++i) {
      const int fd = dial(port_);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Spawned (not forked: a fork would make the events this process holds
  // copy-on-write, and every reference count touched afterwards a page
  // fault), so the benchmark's main must call run_broker_child first.
  bool spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return pid_ > 0 && ready();
  }

  bool start_ours() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    return spawn({std::string(self, static_cast<std::size_t>(n)), kBrokerChildFlag, std::to_string(port_)});
  }

  bool start_mosquitto() {
    const std::string conf = "/tmp/qf-bench-mosquitto-" + std::to_string(::getpid()) + ".conf";
    {
      std::ofstream f(conf);
      f << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n";
    }
    const bool up = spawn({"mosquitto", "-c", conf});
    std::remove(conf.c_str());
    return up;
  }

  BrokerKind kind_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool up_ = false;
};

// A load-tool socket's received bytes, cut into MQTT packets as they come.
struct PacketReader {
  int fd = -1;
  std::string in;
  qf::mqtt::Decoder decoder{qf::mqtt::DecoderOptions{qf::mqtt::Side::client, 1 << 20}};

  // Reads once (waiting up to `ms`); false on end or error.
  bool read(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Calls `f` for each whole packet received so far; false on a broken stream.
  template <typename F>
  bool each_packet(F&& f) {
    std::string_view rest = in;
    for (;;) {
      const qf::mqtt::Decoded d = decoder.next(rest);
      if (d.status == qf::mqtt::DecodeStatus::error) return false;
      if (d.status != qf::mqtt::DecodeStatus::packet) break;
      f(d.packet);
      rest.remove_prefix(d.consumed);
    }
    in.erase(0, in.size() - rest.size());
    return true;
  }
  // Reads once, then calls `f` for each whole packet.
  template <typename F>
  bool read_packets(int ms, F&& f) {
    return read(ms) && each_packet(std::forward<F>(f));
  }
};

// The load tool as a publisher: `messages` QoS 1 PUBLISH packets of
// `payload` to `topic`, at most `window` unacknowledged, over one
// connection. Seconds from the first byte to the last PUBACK; negative on
// failure.
inline double publish_qos1(uint16_t port, const std::string& topic, const std::string& payload, std::size_t messages,
                           std::size_t window) {
  namespace mq = qf::mqtt;
  const int fd = dial(port);
  if (fd < 0) return -1;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  PacketReader reader{fd};
  {
    std::string out;
    mq::Connect c;
    c.client_id = "bench-load";
    (void)mq::encode(out, c);
    if (!send_all(fd, out.data(), out.size())) return -1;
    bool acked = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!acked && std::chrono::steady_clock::now() < end)
      if (!reader.read_packets(100, [&](const mq::Packet& p) { acked = std::holds_alternative<mq::Connack>(p); }))
        return -1;
    if (!acked) return -1;
  }
  // One frame, its packet id patched for each message.
  std::string frame;
  (void)mq::encode(frame, mq::Publish{false, mq::Qos::at_least_once, false, topic, 1, payload});
  const std::size_t id_at = frame.size() - payload.size() - 2;
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t sent = 0, acked = 0;
  while (acked < messages) {
    while (sent < messages && sent - acked < window) {
      const auto id = static_cast<uint16_t>(sent % 65535 + 1);
      frame[id_at] = static_cast<char>(id >> 8);
      frame[id_at + 1] = static_cast<char>(id & 0xff);
      if (!send_all(fd, frame.data(), frame.size())) return -1;
      ++sent;
    }
    if (!reader.read_packets(1000, [&](const mq::Packet& p) { acked += std::holds_alternative<mq::Puback>(p); }))
      return -1;
    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60)) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace qf::bench_mqtt
