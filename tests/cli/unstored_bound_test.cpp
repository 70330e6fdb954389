// What a kill -9 loses while the agent ingests faster than its store takes
// and the peer is away: an OpenSearch sink whose cluster refuses (nothing
// listens at its address), a sender writing numbered syslog lines over TCP
// as fast as the socket takes them for a few seconds, then SIGKILL. After a
// restart with the cluster up, what the delivery queue held arrives; the
// lines the sender wrote and the cluster never got are what the kill lost.
//
// What the agent has read and not yet stored is bounded (the admission of
// its inputs), whatever its channels could hold; beyond that, a kill loses
// only what the kernel still held for it in the two socket buffers. The
// agent is stopped (SIGSTOP) before the kill so that those buffers can be
// measured: the sender's unsent queue (SIOCOUTQ) and the agent's unread
// receive queue (from /proc/net/tcp).

#include "cli/agent_process.hpp"
#include "runtime/admission.hpp"
#include "support/opensearch_emulator/opensearch_emulator.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::testing_support::OpenSearchEmulator;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

// The inputs' bound, in events.
constexpr std::size_t kBound = qf::runtime::AdmissionGauge::kDefaultBound.events;
// Besides the bound: the delivery queue's request channel (up to 8192
// events serialized and on their way to the store, no longer counted), the
// last reads of the connection past the bound (a read takes at most
// 256 KiB: two of them, counted in lines of the sender's length), and a
// little slack.
constexpr std::size_t kRequestChannel = 8192;
constexpr std::size_t kReadBytes = 256 * 1024;
constexpr std::size_t kSlack = 4096;
// How long the sender writes.
constexpr auto kSending = 2s;

// The distinct line numbers the cluster stored.
std::set<int> stored(const OpenSearchEmulator& os) {
  std::set<int> out;
  static const std::string mark = "burst-line-";
  for (const auto& index : os.indices()) {
    for (const auto& doc : os.documents(index)) {
      const auto at = doc.source.find(mark);
      if (at == std::string::npos) continue;
      out.insert(std::atoi(doc.source.c_str() + at + mark.size()));
    }
  }
  return out;
}

// The receive queue of the agent's end of the connection whose peer port is
// `client_port`: the bytes the kernel took for the agent and the agent has
// not read.
std::optional<std::size_t> agent_unread(uint16_t agent_port, uint16_t client_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, st, queues;
    fields >> sl >> local >> remote >> st >> queues;
    const auto port_of = [](const std::string& addr) {
      return static_cast<uint16_t>(std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16));
    };
    if (local.find(':') == std::string::npos || remote.find(':') == std::string::npos) continue;
    if (port_of(local) != agent_port || port_of(remote) != client_port) continue;
    return static_cast<std::size_t>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return std::nullopt;
}

// Writes numbered lines as fast as the socket takes them until `until`,
// counting the lines (and bytes) it has handed to the kernel whole.
class Flooder {
 public:
  explicit Flooder(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) return;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    ok_ = err == 0;
  }
  ~Flooder() { ::close(fd_); }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;

  bool ok() const { return ok_; }

  void run_until(std::chrono::steady_clock::time_point until) {
    std::string chunk;
    std::size_t at = 0;  // of `chunk`, sent
    while (std::chrono::steady_clock::now() < until) {
      if (at == chunk.size()) {
        chunk.clear();
        at = 0;
        for (int i = 0; i < 256; ++i) {
          ends_.push_back(ends_.empty() ? 0 : ends_.back());
          const std::string line = syslog_line(next_++);
          ends_.back() += line.size();
          chunk += line;
        }
      }
      const ssize_t n = ::send(fd_, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        sent_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
  }

  // Lines whose every byte went to the kernel.
  std::size_t lines_within(std::size_t bytes) const {
    return static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), bytes) - ends_.begin());
  }
  std::size_t lines_written() const { return lines_within(sent_); }
  std::size_t bytes_written() const { return sent_; }
  std::size_t unsent() const {
    int n = 0;
    if (::ioctl(fd_, SIOCOUTQ, &n) != 0) return 0;
    return static_cast<std::size_t>(n);
  }
  uint16_t local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int next_ = 0;
  std::size_t sent_ = 0;
  std::vector<std::size_t> ends_;  // per line generated: the stream's length at its end
};

struct Scenario {
  const char* name;
  const char* inventory;  // the configuration's inventory section
};

// Kept and retried for as long as the test takes; a pass every second.
#define UNSTORED_PER_SHIPPER "  per_shipper:\n    quorlen: {ttl: 3600, max_retries: 1000, flush_interval_secs: 1}\n"

class UnstoredBound : public ::testing::TestWithParam<Scenario> {};

TEST_P(UnstoredBound, AKillWhileIngestingLosesAtMostTheBoundAndWhatTheSocketsHeld) {
  const Scenario& sc = GetParam();
  TempDir dir("qf-unstored");
  const uint16_t port = qf::testing_support::free_port(SOCK_STREAM);
  const uint16_t cluster = qf::testing_support::free_port(SOCK_STREAM);  // nothing listens: refused
  const fs::path config = dir.write(
      "config.yml", qf::cli::testing::agent_preamble(false) + sc.inventory +
                        "sources:\n  syslog:\n    type: rsyslog\n    includes: [\"127.0.0.1\"]\n"
                        "sinks:\n  search:\n    type: quorlen\n    inputs: [\"syslog\"]\n    url: \"http://127.0.0.1:" +
                        std::to_string(cluster) +
                        "\"\nrsyslog_server:\n  tcp_addr: \"127.0.0.1:" + std::to_string(port) +
                        "\"\n  default_source: syslog\n");
  const fs::path log = dir / "logs/default.log";

  std::size_t written = 0, read = 0, in_kernel = 0, margin = kRequestChannel + kSlack;
  {
    Agent agent(dir.path(), config);
    ASSERT_TRUE(agent.wait_for_log(log, "Entering main processing loop", 30s)) << read_file(dir / "agent.out");
    std::optional<Flooder> sender;
    ASSERT_TRUE(wait_for([&] { return sender.emplace(port).ok(); })) << read_file(log);
    sender->run_until(std::chrono::steady_clock::now() + kSending);
    // Frozen, the agent reads nothing more: its socket's queue and the
    // sender's stay as they are for the count.
    agent.signal(SIGSTOP);
    std::this_thread::sleep_for(200ms);
    const auto unread = agent_unread(port, sender->local_port());
    ASSERT_TRUE(unread.has_value()) << "the agent's end of the connection is not in /proc/net/tcp";
    const std::size_t unsent = sender->unsent();
    written = sender->lines_written();
    const std::size_t kernel_bytes = std::min(sender->bytes_written(), unsent + *unread);
    read = sender->lines_within(sender->bytes_written() - kernel_bytes);
    in_kernel = written - read;
    if (sender->bytes_written() > 0) margin += 2 * (kReadBytes * written / sender->bytes_written() + 1);
    agent.signal(SIGKILL);
    EXPECT_EQ(agent.wait(), 128 + SIGKILL);
    std::cout << "[" << sc.name << "] written " << written << " lines, read by the agent " << read
              << ", in the socket buffers " << in_kernel << " (" << kernel_bytes << " bytes)\n";
  }
  // Less read than the bound would show nothing: the agent lost nothing it
  // could have lost more of.
  if (read <= kBound + margin)
    GTEST_SKIP() << "the agent read only " << read << " lines in " << kSending.count()
                 << " s: too slow a machine to pass the bound";

  OpenSearchEmulator::Options back;
  back.port = cluster;
  OpenSearchEmulator os(back);
  fs::remove_all(dir / "logs");
  Agent again(dir.path(), config);
  ASSERT_TRUE(again.wait_for_log(log, "Entering main processing loop", 30s)) << read_file(dir / "agent.out");
  // Until the queue is worked off: nothing new for three seconds.
  std::size_t seen = 0;
  int quiet = 0;
  const auto end = std::chrono::steady_clock::now() + 45s;
  while (quiet < 30 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = os.document_count();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  const std::set<int> got = stored(os);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0) << read_file(dir / "agent.out");

  const std::size_t delivered = got.size();
  const std::size_t lost = written > delivered ? written - delivered : 0;
  // What the agent had read and lost; the rest of the loss was the kernel's.
  const std::size_t lost_read = read > delivered ? read - delivered : 0;
  std::cout << "[" << sc.name << "] delivered after the restart " << delivered << ", lost " << lost << " (of them read "
            << lost_read << "; allowed: bound " << kBound << " + socket buffers " << in_kernel << " + margin " << margin
            << ")\n";
  EXPECT_LE(lost, kBound + in_kernel + margin) << "read " << read << " of " << written << " written";
  // Nothing delivered that was never written.
  if (!got.empty()) {
    EXPECT_LT(static_cast<std::size_t>(*got.rbegin()), written + 256);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inventory, UnstoredBound,
    ::testing::Values(
        // The queue takes everything: the store's pace is all that slows
        // the sender.
        Scenario{"stored",
                 "inventory:\n  max_messages: 10000000\n  backpressure_on_limit: false\n" UNSTORED_PER_SHIPPER},
        // The queue fills at its limit and refuses: the sink holds what it
        // has, and the sender waits for it.
        Scenario{"backpressure",
                 "inventory:\n  max_messages: 30000\n  backpressure_on_limit: true\n" UNSTORED_PER_SHIPPER}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
