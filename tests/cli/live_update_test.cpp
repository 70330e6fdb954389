// Edits of the running agent's configuration file, as an operator makes
// them, with the real binary: changed sink settings, a rewired pipeline in
// the middle of a TCP burst, moved listen addresses, and a renamed sink with
// events still queued for it. Nothing accepted is lost, duplicated or handed
// to another sink, and no sender is disconnected.

#include "cli/agent_process.hpp"
#include "cli/run_checks.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "support/opensearch_emulator/opensearch_emulator.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qf::cli::testing::count_of;
using qf::cli::testing::sorted;
using qf::cli::testing::range;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::delivered;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::collectors::testing::free_port;
using qf::testing_support::OpenSearchEmulator;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;
using Client = qf::collectors::testing::Client;

// The burst numbers of the documents a cluster stored, in any index.
std::vector<int> stored(const OpenSearchEmulator& os) {
  std::vector<int> out;
  static const std::regex line_re("burst-line-([0-9]+) end");
  for (const auto& index : os.indices()) {
    for (const auto& doc : os.documents(index)) {
      std::smatch m;
      if (std::regex_search(doc.source, m, line_re)) out.push_back(std::stoi(m[1]));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += syslog_line(i);
  return s;
}

class LiveUpdate : public ::testing::Test {
 protected:
  // `body`: the sinks (and whatever else) of the configuration, after the
  // syslog source; the server section listens on `port`.
  fs::path write(const std::string& body, uint16_t port) {
    return dir.write("config.yml", R"(logging:
  level: info
  dir: ./logs
sources:
  syslog:
    type: rsyslog
    includes: ["127.0.0.1"]
resources_threshold:
  cpu: {threshold_percentage: 101}
  memory: {threshold_percentage: 101}
hot_reload:
  poll_interval_ms: 100
  debounce_ms: 10
rsyslog_server:
  tcp_addr: "127.0.0.1:)" + std::to_string(port) + R"("
  default_source: syslog
)" + body);
  }

  void start(const std::string& body, uint16_t port) {
    config = write(body, port);
    agent.emplace(dir.path(), config);
    ASSERT_TRUE(wait_for([&] { return log().find("Entering main processing loop") != std::string::npos || agent->wait(0ms); }));
    ASSERT_FALSE(agent->wait(0ms)) << read_file(dir / "agent.out");
  }

  // Rewrites the file and waits until the agent has applied it.
  void edit(const std::string& body, uint16_t port) {
    const std::size_t before = count_of(log(), "Local config reloaded successfully");
    write(body, port);
    ASSERT_TRUE(wait_for([&] { return count_of(log(), "Local config reloaded successfully") > before; })) << log();
  }

  Client connect(uint16_t port) {
    std::optional<Client> c;
    EXPECT_TRUE(wait_for([&] {
      c.emplace(Client::tcp("127.0.0.1", port));
      return c->ok();
    }));
    return std::move(*c);
  }

  std::string log() const { return read_file(dir / "logs/default.log"); }

  void stop() {
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << read_file(dir / "agent.out");
  }

  TempDir dir{"qf-live"};
  fs::path config;
  std::optional<Agent> agent;
};

std::string file_sink(const std::string& name, const std::string& path, int max_size_mb = 100) {
  return "  " + name + ":\n    type: file\n    inputs: [\"syslog\"]\n    path: " + path +
         "\n    max_size_mb: " + std::to_string(max_size_mb) + "\n";
}

std::string os_sink(const std::string& name, const std::string& url, int batch_size = 50) {
  return "  " + name + ":\n    type: quorlen\n    inputs: [\"syslog\"]\n    url: " + url +
         "\n    batch_interval: 50\n    batch_size: " + std::to_string(batch_size) + "\n";
}

// Changed settings of running sinks (a size limit, a batch size, a URL):
// both shippers are rebuilt with them and keep delivering.
TEST_F(LiveUpdate, ChangedSinkSettingsKeepFileAndOpenSearchDelivering) {
  OpenSearchEmulator first, second;
  const uint16_t port = free_port(SOCK_STREAM);
  start("sinks:\n" + file_sink("out", "./out") + os_sink("search", first.url()), port);
  Client client = connect(port);
  client.send(lines(0, 100));
  ASSERT_TRUE(wait_for([&] { return delivered(dir / "out").size() == 100 && stored(first).size() == 100; }))
      << delivered(dir / "out").size() << " " << stored(first).size();

  edit("sinks:\n" + file_sink("out", "./out", 50) + os_sink("search", second.url(), 7), port);
  client.send(lines(100, 200));
  EXPECT_TRUE(wait_for([&] { return delivered(dir / "out").size() == 200; })) << delivered(dir / "out").size();
  EXPECT_TRUE(wait_for([&] { return stored(second).size() == 100; })) << stored(second).size() << "\n" << log();
  EXPECT_EQ(sorted(delivered(dir / "out")), range(0, 200));
  EXPECT_EQ(stored(first), range(0, 100));
  EXPECT_EQ(stored(second), range(100, 200));
  EXPECT_FALSE(client.closed_by_peer(50ms));
  stop();
}

// The pipeline rewired while a sender streams over TCP: a transform and a
// second sink added, the first sink reading the transform. The connection
// is never reset and every line reaches the first sink once, in order.
TEST_F(LiveUpdate, ARewiredPipelineDuringATcpBurstLosesAndResetsNothing) {
  const uint16_t port = free_port(SOCK_STREAM);
  start("sinks:\n" + file_sink("out", "./out"), port);
  Client client = connect(port);
  constexpr int kLines = 60000;
  std::atomic<int> sent{0};
  std::atomic<bool> failed{false};
  std::thread sender([&] {
    for (int i = 0; i < kLines; i += 100) {
      try {
        client.send(lines(i, i + 100));
      } catch (const std::exception&) {
        failed = true;
        return;
      }
      sent = i + 100;
      if (i % 2000 == 0) std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(wait_for([&] { return sent.load() > 5000; }));
  const std::size_t collector_starts = count_of(log(), "Started RsyslogCollector");
  edit(
      "transforms:\n  pass:\n    type: filter\n    inputs: [\"syslog\"]\n    condition: 'true'\n"
      "sinks:\n  out:\n    type: file\n    inputs: [\"pass\"]\n    path: ./out\n    max_size_mb: 100\n" +
          file_sink("more", "./more"),
      port);
  sender.join();
  EXPECT_FALSE(failed.load()) << "the connection was reset";
  EXPECT_FALSE(client.closed_by_peer(50ms));
  EXPECT_TRUE(wait_for([&] { return delivered(dir / "out").size() >= static_cast<std::size_t>(kLines); }, 30s))
      << delivered(dir / "out").size();
  const auto got = delivered(dir / "out");
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kLines)) << log();
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int>(i)) << "at " << i;
  EXPECT_EQ(count_of(log(), "Started RsyslogCollector"), collector_starts) << "the collector was restarted";
  stop();
}

// A moved listen address: the new port listens, the old one is closed, and
// a connection made before goes on.
TEST_F(LiveUpdate, AnEditedServerSectionMovesTheListener) {
  const uint16_t first = free_port(SOCK_STREAM);
  start("sinks:\n" + file_sink("out", "./out"), first);
  Client kept = connect(first);
  kept.send(lines(0, 10));
  ASSERT_TRUE(wait_for([&] { return delivered(dir / "out").size() == 10; }));

  const uint16_t second = free_port(SOCK_STREAM);
  edit("sinks:\n" + file_sink("out", "./out"), second);
  ASSERT_TRUE(wait_for([&] { return log().find("TCP syslog listening on 127.0.0.1:" + std::to_string(second)) !=
                                    std::string::npos; }))
      << log();
  EXPECT_TRUE(wait_for([&] { return !Client::tcp("127.0.0.1", first).ok(); })) << "the old port still listens";
  Client moved = connect(second);
  moved.send(lines(10, 20));
  kept.send(lines(20, 30));
  EXPECT_TRUE(wait_for([&] { return delivered(dir / "out").size() == 30; })) << delivered(dir / "out").size();
  EXPECT_EQ(sorted(delivered(dir / "out")), range(0, 30));
  stop();
}

// Events queued for a sink that is then renamed stay queued for it: none
// reaches the other sink of the kind, which gets each of its own lines once.
TEST_F(LiveUpdate, EventsQueuedForARenamedSinkReachNoOtherSink) {
  OpenSearchEmulator tenant_b;
  const uint16_t down = free_port(SOCK_STREAM);  // nothing listens: tenant A's cluster is down
  const std::string a_url = "http://127.0.0.1:" + std::to_string(down);
  const uint16_t port = free_port(SOCK_STREAM);
  start("sinks:\n" + os_sink("tenant-a", a_url) + os_sink("tenant-b", tenant_b.url()), port);
  Client client = connect(port);
  client.send(lines(0, 300));
  ASSERT_TRUE(wait_for([&] { return stored(tenant_b).size() == 300; })) << stored(tenant_b).size();
  ASSERT_TRUE(wait_for([&] { return log().find("Enqueueing event for targets") != std::string::npos; })) << log();

  OpenSearchEmulator tenant_a;
  edit("sinks:\n" + os_sink("tenant-a-renamed", tenant_a.url()) + os_sink("tenant-b", tenant_b.url()), port);
  client.send(lines(300, 310));
  ASSERT_TRUE(wait_for([&] { return stored(tenant_a).size() == 10 && stored(tenant_b).size() == 310; }))
      << stored(tenant_a).size() << " " << stored(tenant_b).size();
  // Several redelivery passes' worth of time.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(stored(tenant_b), range(0, 310)) << "the other tenant's cluster got the renamed sink's events";
  EXPECT_EQ(stored(tenant_a), range(300, 310));
  stop();
}

// A queue at its limit with back-pressure while the cluster is down: the
// inputs wait instead of anything being lost, and once the cluster is back
// every line arrives, once; the stop stays within its deadline.
TEST_F(LiveUpdate, BackPressureAtTheQueueLimitCarriesEverythingOnceTheClusterIsBack) {
  const uint16_t cluster = free_port(SOCK_STREAM);
  const uint16_t port = free_port(SOCK_STREAM);
  start(
      "inventory:\n  max_messages: 50\n  backpressure_on_limit: true\n  per_shipper:\n"
      "    quorlen: {ttl: 86400, max_retries: 1000, flush_interval_secs: 1}\n"
      "sinks:\n" +
          os_sink("search", "http://127.0.0.1:" + std::to_string(cluster), 20),
      port);
  Client client = connect(port);
  constexpr int kLines = 400;
  client.send(lines(0, kLines));
  ASSERT_TRUE(wait_for([&] { return log().find("the delivery queue is full (backpressure)") != std::string::npos; }))
      << log();

  OpenSearchEmulator::Options back;
  back.port = cluster;
  OpenSearchEmulator os(back);
  EXPECT_TRUE(wait_for([&] { return stored(os).size() >= static_cast<std::size_t>(kLines); }, 40s))
      << stored(os).size() << "\n" << log();
  EXPECT_EQ(stored(os), range(0, kLines));
  const auto before = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 35s);
}

}  // namespace
