// The gRPC and MQTT sinks of the real binary through outages of their
// peer, counted by numbered syslog lines at the peer (a second agent's
// file sink; a mosquitto subscriber):
// - the peer refuses (its port closed) for longer than max_retries x
//   flush_interval_secs: afterwards every line arrives, and the sink finds
//   the peer within seconds of its return;
// - the peer hangs (SIGSTOP: its connections stay up, nothing answers) for
//   longer than the stall limit, the agent is killed with SIGKILL and
//   started again with the peer going on: every line it had taken in
//   arrives.

#include "cli/agent_process.hpp"
#include "cli/queued_store.hpp"
#include "cli/run_checks.hpp"
#include "support/instrumented.hpp"
#include "support/loopback_dial.hpp"
#include "support/mosquitto/mosquitto.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <lmdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::LineSender;
using qf::cli::testing::queued_messages;
using qf::cli::testing::agent_preamble;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::testing_support::Mosquitto;
using qf::testing_support::MosquittoSubscriber;
using qf::testing_support::MqttClientOptions;
using qf::testing_support::MqttMessage;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr auto kSlow = qf::testing_support::kSlowdown;

// The distinct burst numbers in `texts`.
std::set<int> numbers_in(const std::vector<std::string>& texts) {
  static const std::regex line_re("burst-line-([0-9]+) end");
  std::set<int> out;
  for (const auto& t : texts)
    for (auto it = std::sregex_iterator(t.begin(), t.end(), line_re); it != std::sregex_iterator(); ++it)
      out.insert(std::stoi((*it)[1]));
  return out;
}

std::set<int> all_of(int n) {
  std::set<int> out;
  for (int i = 0; i < n; ++i) out.insert(i);
  return out;
}

std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += syslog_line(i);
  return s;
}

// A TCP relay on a loopback port of its own to a peer's port. Closed, it
// refuses: its listener is gone and every relayed connection is reset, as
// if the peer had gone away; opened again, it listens on the same port.
class TcpRelay {
 public:
  explicit TcpRelay(uint16_t target) : port_(qf::testing_support::free_port(SOCK_STREAM)), target_(target) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "pipe";
    thread_ = std::thread([this] { run(); });
    open();
  }
  ~TcpRelay() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    poke();
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const { return port_; }
  void open() { set(true); }
  void close() { set(false); }

 private:
  struct Pair {
    int a = -1, b = -1;
  };

  // Returns once the loop has applied it.
  void set(bool open) {
    std::unique_lock lock(mu_);
    want_open_ = open;
    ++asked_;
    const uint64_t mine = asked_;
    lock.unlock();
    poke();
    lock.lock();
    cv_.wait(lock, [&] { return applied_ >= mine; });
  }
  void poke() { (void)!::write(wake_[1], "x", 1); }

  static void reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }

  int listen_on() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      ADD_FAILURE() << "relay cannot listen on " << port_;
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static bool forward(int from, int to) {
    char buf[65536];
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const ssize_t w = ::send(to, buf + at, static_cast<size_t>(n - at), MSG_NOSIGNAL);
      if (w <= 0) return false;
      at += w;
    }
    return true;
  }

  void run() {
    int lfd = -1;
    std::vector<Pair> pairs;
    for (;;) {
      bool open = false;
      uint64_t asked = 0;
      {
        std::lock_guard lock(mu_);
        if (quit_) break;
        open = want_open_;
        asked = asked_;
      }
      if (open && lfd < 0) lfd = listen_on();
      if (!open) {
        if (lfd >= 0) ::close(lfd);
        lfd = -1;
        for (auto& p : pairs) {
          reset(p.a);
          reset(p.b);
        }
        pairs.clear();
      }
      {
        std::lock_guard lock(mu_);
        applied_ = asked;
      }
      cv_.notify_all();

      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      if (lfd >= 0) fds.push_back({lfd, POLLIN, 0});
      const size_t first_pair = fds.size();
      for (const auto& p : pairs) {
        fds.push_back({p.a, POLLIN, 0});
        fds.push_back({p.b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      std::vector<bool> gone(pairs.size(), false);
      for (size_t i = 0; i < pairs.size(); ++i) {
        const auto& pa = fds[first_pair + 2 * i];
        const auto& pb = fds[first_pair + 2 * i + 1];
        if ((pa.revents & (POLLIN | POLLHUP | POLLERR)) && !forward(pairs[i].a, pairs[i].b)) gone[i] = true;
        if (!gone[i] && (pb.revents & (POLLIN | POLLHUP | POLLERR)) && !forward(pairs[i].b, pairs[i].a)) gone[i] = true;
      }
      for (size_t i = pairs.size(); i-- > 0;) {
        if (!gone[i]) continue;
        ::close(pairs[i].a);
        ::close(pairs[i].b);
        pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (lfd >= 0 && (fds[1].revents & POLLIN)) {
        const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          const int t = qf::testing_support::dial_loopback(target_);
          if (t < 0) reset(c);
          else pairs.push_back(Pair{c, t});
        }
      }
    }
    if (lfd >= 0) ::close(lfd);
    for (auto& p : pairs) {
      ::close(p.a);
      ::close(p.b);
    }
  }

  const uint16_t port_;
  const uint16_t target_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool want_open_ = false;
  uint64_t asked_ = 0, applied_ = 0;
  std::thread thread_;
};

// The agent under test: syslog over TCP into one sink, with a short
// redelivery policy for its kind, so that an outage outlasts
// max_retries x flush_interval_secs many times over.
class Sender {
 public:
  Sender(const std::string& kind, const std::string& sink) {
    port_ = qf::testing_support::free_port(SOCK_STREAM);
    config_ = dir_.write("config.yml",
                         agent_preamble(false) +
                             "sources:\n  syslog:\n    type: rsyslog\n    includes: [\"127.0.0.1\"]\n    index: logs\n"
                             "sinks:\n  fwd:\n" +
                             sink +
                             "inventory:\n  backpressure_on_limit: false\n  per_shipper:\n    " + kind +
                             ": {ttl: 3600, max_retries: 2, flush_interval_secs: 1}\n"
                             "rsyslog_server:\n  tcp_addr: \"127.0.0.1:" +
                             std::to_string(port_) + "\"\n  default_source: syslog\n");
  }

  void start() {
    agent_.emplace(dir_.path(), config_);
    ASSERT_TRUE(agent_->wait_for_log(dir_ / "logs/default.log", "Entering main processing loop", 30s))
        << log() << read_file(dir_ / "agent.out");
    lines_.reset();
    ASSERT_TRUE(wait_for([&] { return lines_.emplace(port_).ok(); })) << log();
  }
  void kill() {
    agent_->signal(SIGKILL);
    EXPECT_EQ(agent_->wait(), 128 + SIGKILL);
    lines_.reset();
    agent_.reset();
  }
  void stop() {
    lines_.reset();
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->wait(), 0) << read_file(dir_ / "agent.out");
    agent_.reset();
  }

  bool send(int from, int to) { return lines_->send(lines(from, to)); }
  std::string log() const { return read_file(dir_ / "logs/default.log"); }
  size_t queued() const { return queued_messages(dir_ / "quorlen-fwd.db"); }

 private:
  TempDir dir_{"qf-outage-sender"};
  uint16_t port_ = 0;
  fs::path config_;
  std::optional<Agent> agent_;
  std::optional<LineSender> lines_;
};

// A second agent as the gRPC peer: its ingest server into a file sink.
class GrpcPeerAgent {
 public:
  GrpcPeerAgent() {
    port_ = qf::testing_support::free_port(SOCK_STREAM);
    config_ = dir_.write("config.yml", agent_preamble(false) +
                                           "sources:\n  in:\n    type: grpc\n"
                                           "sinks:\n  out:\n    type: file\n    inputs: [\"in\"]\n    path: ./out\n"
                                           "    max_size_mb: 200\n"
                                           "grpc_server:\n  listen_addr: \"127.0.0.1:" +
                                               std::to_string(port_) + "\"\n");
  }
  void start() {
    agent_.emplace(dir_.path(), config_);
    ASSERT_TRUE(agent_->wait_for_log(dir_ / "logs/default.log", "Entering main processing loop", 30s))
        << read_file(dir_ / "logs/default.log") << read_file(dir_ / "agent.out");
  }
  void signal(int sig) { agent_->signal(sig); }
  uint16_t port() const { return port_; }
  std::set<int> got() const {
    const auto v = qf::cli::testing::delivered(dir_ / "out");
    return {v.begin(), v.end()};
  }
  std::string log() const { return read_file(dir_ / "logs/default.log"); }

 private:
  TempDir dir_{"qf-outage-grpc-peer"};
  uint16_t port_ = 0;
  fs::path config_;
  std::optional<Agent> agent_;
};

std::string grpc_sink(uint16_t port) {
  return "    type: grpc\n    inputs: [\"syslog\"]\n    url: \"http://127.0.0.1:" + std::to_string(port) +
         "\"\n    batch_size: 100\n    batch_interval: 200\n";
}

std::string mqtt_sink(const std::string& broker_url, const std::string& client_id) {
  return "    type: mqtt\n    inputs: [\"syslog\"]\n    url: \"" + broker_url + "?client_id=" + client_id +
         "\"\n    auth: {type: none}\n    batch_size: 50\n    batch_interval: 200\n";
}

// What a subscriber of every topic got, as burst numbers.
std::set<int> got_by(const MosquittoSubscriber& sub) {
  std::vector<std::string> payloads;
  for (const MqttMessage& m : sub.messages()) payloads.push_back(m.payload);
  return numbers_in(payloads);
}

// The peer refuses for about 10 s while lines keep coming; once it is back,
// the first line reaches it within seconds and every line arrives.
// `got` reads the numbers the peer has.
template <typename Got>
void refused_outage(Sender& sender, TcpRelay& relay, Got got) {
  constexpr int kBefore = 100, kDuring = 500;
  ASSERT_TRUE(sender.send(0, kBefore));
  ASSERT_TRUE(wait_for([&] { return got().size() >= kBefore; }, 30s)) << got().size() << "\n" << sender.log();

  relay.close();
  const auto outage = Clock::now();
  for (int burst = 0; burst < 5; ++burst) {
    const int from = kBefore + burst * (kDuring / 5);
    ASSERT_TRUE(sender.send(from, from + kDuring / 5));
    std::this_thread::sleep_for(2s);  // the outage's own length, not a wait for something
  }
  ASSERT_GE(Clock::now() - outage, 10s);
  EXPECT_EQ(got().size(), static_cast<size_t>(kBefore)) << "nothing passed the closed relay";

  relay.open();
  const auto back = Clock::now();
  // Lines keep coming after the return; the sink resumes with whatever it
  // tries first: a fresh line or one from the queue.
  int next = kBefore + kDuring;
  bool resumed = false;
  while (!resumed && Clock::now() - back < 60s * kSlow) {
    ASSERT_TRUE(sender.send(next, next + 1));
    ++next;
    resumed = wait_for([&] { return got().size() > static_cast<size_t>(kBefore); }, 100ms);
  }
  const auto took = Clock::now() - back;
  ::testing::Test::RecordProperty("resumed_after_ms",
                                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_TRUE(resumed) << sender.log();
  // The longest back-off delay is 5 s; a probe or a fresh line follows it.
  EXPECT_LT(took, 10s * kSlow) << "resumed " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                               << " ms after the peer's return\n"
                               << sender.log();
  EXPECT_TRUE(wait_for([&] { return got().size() >= static_cast<size_t>(next); }, 40s))
      << got().size() << " of " << next << "\n"
      << sender.log();
  EXPECT_EQ(got(), all_of(next));
  EXPECT_EQ(sender.log().find("Gave up"), std::string::npos) << sender.log();
}

// The peer hangs past the stall limit while lines come; the agent is
// killed, the peer goes on, the agent starts again: every line arrives.
template <typename Got, typename Hang>
void hung_peer_then_kill(Sender& sender, Got got, Hang hang) {
  constexpr int kBefore = 500, kDuring = 500;
  ASSERT_TRUE(sender.send(0, kBefore));
  ASSERT_TRUE(wait_for([&] { return got().size() >= kBefore; }, 30s)) << got().size() << "\n" << sender.log();

  hang(true);
  ASSERT_TRUE(sender.send(kBefore, kBefore + kDuring));
  // Within the stall limit (and the queue's own store), what waits for the
  // hung peer is in the delivery queue, not only in memory.
  EXPECT_TRUE(wait_for([&] { return sender.queued() >= static_cast<size_t>(kDuring); }, 20s))
      << sender.queued() << " of " << kDuring << " lines in the delivery queue\n"
      << sender.log();
  // Lines sent before the hang whose acknowledgement it withheld may be
  // queued as well (duplicates): the count settles once all are in.
  for (size_t before = 0, now = sender.queued(), looks = 0; now != before && looks < 20; ++looks) {
    std::this_thread::sleep_for(1s);
    before = std::exchange(now, sender.queued());
  }
  sender.kill();
  hang(false);

  ASSERT_NO_FATAL_FAILURE(sender.start());
  EXPECT_TRUE(wait_for([&] { return got().size() >= static_cast<size_t>(kBefore + kDuring); }, 40s))
      << got().size() << " of " << kBefore + kDuring << "\n"
      << sender.log();
  EXPECT_EQ(got(), all_of(kBefore + kDuring));
  sender.stop();
}

TEST(OutageGrpcMqtt, GrpcPeerRefusingLongerThanTheRetriesLosesNothingAndIsFoundWithinSeconds) {
  GrpcPeerAgent peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  TcpRelay relay(peer.port());
  Sender sender("grpc", grpc_sink(relay.port()));
  ASSERT_NO_FATAL_FAILURE(sender.start());
  refused_outage(sender, relay, [&] { return peer.got(); });
  sender.stop();
}

TEST(OutageGrpcMqtt, MqttBrokerRefusingLongerThanTheRetriesLosesNothingAndIsFoundWithinSeconds) {
  Mosquitto broker;
  MqttClientOptions qos1;
  qos1.qos = 1;
  MosquittoSubscriber sub(broker, {"#"}, qos1);
  TcpRelay relay(broker.port());
  Sender sender("mqtt", mqtt_sink("mqtt://127.0.0.1:" + std::to_string(relay.port()), "outage-refused"));
  ASSERT_NO_FATAL_FAILURE(sender.start());
  refused_outage(sender, relay, [&] { return got_by(sub); });
  sender.stop();
}

TEST(OutageGrpcMqtt, GrpcPeerHungThenAgentKilledLosesNothing) {
  GrpcPeerAgent peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  Sender sender("grpc", grpc_sink(peer.port()));
  ASSERT_NO_FATAL_FAILURE(sender.start());
  struct Cont {
    GrpcPeerAgent& p;
    ~Cont() { p.signal(SIGCONT); }
  } cont{peer};
  hung_peer_then_kill(sender, [&] { return peer.got(); }, [&](bool hang) { peer.signal(hang ? SIGSTOP : SIGCONT); });
}

TEST(OutageGrpcMqtt, MqttBrokerHungThenAgentKilledLosesNothing) {
  Mosquitto broker;
  MqttClientOptions qos1;
  qos1.qos = 1;
  MosquittoSubscriber sub(broker, {"#"}, qos1);
  Sender sender("mqtt", mqtt_sink(broker.url(), "outage-hung"));
  ASSERT_NO_FATAL_FAILURE(sender.start());
  struct Cont {
    Mosquitto& b;
    ~Cont() { b.signal(SIGCONT); }
  } cont{broker};
  hung_peer_then_kill(sender, [&] { return got_by(sub); }, [&](bool hang) { broker.signal(hang ? SIGSTOP : SIGCONT); });
}

}  // namespace
