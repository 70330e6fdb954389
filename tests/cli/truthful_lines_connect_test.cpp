// A sink's "connected" line through the binary: with its peer away at the
// start (nothing listening, brokers down) the OpenSearch, gRPC and Kafka
// sinks say they are set up, try, fail, and never that they are connected;
// once the peer is there and has answered, the line comes, and the lines
// sent meanwhile arrive.

#include "cli/agent_process.hpp"
#include "cli/kafka_read_back.hpp"
#include "cli/run_checks.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "kafka/mock_cluster.hpp"
#include "support/opensearch_emulator/opensearch_emulator.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::agent_preamble;
using qf::cli::testing::delivered;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::collectors::testing::free_port;
using qf::testing_support::OpenSearchEmulator;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;
using Client = qf::collectors::testing::Client;

// Lines are numbered from 0, so a complete delivery is the set {0, 1, 2, 3, 4}.
constexpr int kLines = 5;

// Collects the number of each complete burst line in the text. The trailing " end" is part of the
// pattern, so a line cut off after "burst-line-1" is not counted, while "burst-line-12 end" gives
// 12. Being a set, the result hides repeats.
std::set<int> numbers_in(const std::string& text) {
  // Static, so the pattern is compiled once and not for every document searched.
  static const std::regex line_re("burst-line-([0-9]+) end");
  std::set<int> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line_re); it != std::sregex_iterator(); ++it)
    out.insert(std::stoi((*it)[1]));
  return out;
}

std::set<int> all_lines() {
  std::set<int> out;
  for (int i = 0; i < kLines; ++i) out.insert(i);
  return out;
}

// A sink's peer, away until brought up.
class Peer {
 public:
  // Virtual because the test owns its peer through a unique_ptr to this base.
  virtual ~Peer() = default;
  // The sink's entry under `sinks:`, named as `connected()` says.
  virtual std::string sink() const = 0;
  // What the agent logs when it has made the sink's client, and once it
  // has tried the peer and failed.
  virtual std::string set_up() const = 0;
  // Searched for as a plain substring of the agent's log, so it has to match the logged text
  // exactly, letter case included.
  virtual std::string failed() const = 0;
  // Must not occur inside the set_up() or failed() lines: the test requires it to be absent while
  // those are present, and later counts it.
  virtual std::string connected() const = 0;
  // Returns void because the gRPC peer uses a fatal assertion here, which gtest allows only in
  // void functions.
  virtual void up() = 0;
  // The line numbers the peer holds.
  virtual std::set<int> got() const = 0;
};

class SearchPeer final : public Peer {
 public:
  // The two-space indent nests the entry under `sinks:`, and the final newline matters because the
  // test appends `rsyslog_server:` directly after it.
  std::string sink() const override {
    return "  o:\n    type: quorlen\n    inputs: [\"syslog\"]\n    url: \"http://127.0.0.1:" + std::to_string(port_) +
           "\"\n    batch_interval: 200\n";
  }
  std::string set_up() const override { return "QuorLen sink o set up; the cluster has not been contacted yet"; }
  std::string failed() const override { return "cannot be reached"; }
  std::string connected() const override { return "QuorLen sink o connected successfully"; }
  void up() override {
    OpenSearchEmulator::Options options;
    options.port = port_;
    // Takes the port already written in the agent's configuration, so the running agent finds the
    // cluster without a restart or reload.
    os_ = std::make_unique<OpenSearchEmulator>(options);
  }
  std::set<int> got() const override {
    std::set<int> out;
    // Before up() there is no emulator, and nothing has been received.
    if (!os_) return out;
    // Merging leaves a number that is already held behind in the temporary set, so a line indexed
    // twice counts once.
    for (const auto& index : os_->indices())
      for (const auto& doc : os_->documents(index)) out.merge(numbers_in(doc.source));
    return out;
  }

 private:
  // Picked once, at construction: sink() puts it in the configuration long before up() listens on
  // it.
  uint16_t port_ = free_port(SOCK_STREAM);
  std::unique_ptr<OpenSearchEmulator> os_;
};

// A second agent, its gRPC ingest server and a file sink.
class GrpcPeer final : public Peer {
 public:
  std::string sink() const override {
    return "  g:\n    type: grpc\n    inputs: [\"syslog\"]\n    url: \"http://127.0.0.1:" + std::to_string(port_) +
           "\"\n    batch_interval: 200\n";
  }
  std::string set_up() const override { return "gRPC sink g set up for http://127.0.0.1:" + std::to_string(port_); }
  std::string failed() const override { return "temporary failure for sink g"; }
  std::string connected() const override { return "gRPC sink g connected to"; }
  // A fatal failure in here returns only from this function, so the caller has to check for it
  // before going on.
  void up() override {
    const auto config = dir_.write("config.yml", agent_preamble(false) +
                                                     "sources:\n  in:\n    type: grpc\n"
                                                     "sinks:\n  out:\n    type: file\n    inputs: [\"in\"]\n"
                                                     "    path: ./out\n"
                                                     "grpc_server:\n  listen_addr: \"127.0.0.1:" +
                                                     std::to_string(port_) + "\"\n");
    agent_.emplace(dir_.path(), config);
    ASSERT_TRUE(agent_->wait_for_log(dir_ / "logs/default.log", "Entering main processing loop", 30s))
        << read_file(dir_ / "logs/default.log") << read_file(dir_ / "agent.out");
  }
  // Reads what the second agent's file sink wrote, so a number shows up only after passing through
  // both agents.
  std::set<int> got() const override {
    const auto v = delivered(dir_ / "out");
    return {v.begin(), v.end()};
  }

 private:
  uint16_t port_ = free_port(SOCK_STREAM);
  TempDir dir_{"qf-truthful-grpc-peer"};
  // Declared after dir_ and so destroyed before it: the agent goes first, then the directory it
  // runs in.
  std::optional<Agent> agent_;
};

class KafkaPeer final : public Peer {
 public:
  // The cluster object has to exist from the start because sink() needs its bootstrap address, so
  // its absence is played by setting the brokers down.
  KafkaPeer() { cluster_.set_down(true); }
  std::string sink() const override {
    return "  k:\n    type: kafka\n    inputs: [\"syslog\"]\n    bootstrap_servers: [\"" + cluster_.bootstraps() +
           "\"]\n    batch_interval: 200\n";
  }
  std::string set_up() const override { return "Kafka sink k set up ("; }
  std::string failed() const override { return "cannot be reached"; }
  std::string connected() const override { return "Kafka sink k connected"; }
  void up() override { cluster_.set_down(false); }
  std::set<int> got() const override {
    std::set<int> out;
    // Only the line number is kept; how often it was read back does not matter here.
    for (const auto& [n, times] : qf::cli::testing::kafka_read_back(cluster_.bootstraps())) out.insert(n);
    return out;
  }

 private:
  qf::kafka::testing::MockCluster cluster_;
};

// Holds a factory and not a peer, so ports and clusters are taken when a case runs, not when the
// tests are registered.
struct ConnectCase {
  const char* name;
  std::function<std::unique_ptr<Peer>()> make;
};
// Found by gtest through argument-dependent lookup; it prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class TruthfulConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(TruthfulConnect, ConnectedOnlyOnceThePeerAnswered) {
  // Made first, since its sink entry goes into the configuration, and destroyed after the agent
  // that talks to it.
  auto peer = GetParam().make();
  TempDir dir("qf-truthful-connect");
  const uint16_t port = free_port(SOCK_STREAM);
  const auto config = dir.write("config.yml", agent_preamble(false) +
                                                  "sources:\n  syslog:\n    type: rsyslog\n    includes: [\"127.0.0.1\"]\n"
                                                  "sinks:\n" +
                                                  peer->sink() + "rsyslog_server:\n  tcp_addr: \"127.0.0.1:" +
                                                  std::to_string(port) + "\"\n  default_source: syslog\n");
  Agent agent(dir.path(), config);
  // Reads the file afresh at each call, so the polling below sees new lines.
  const auto log = [&] { return read_file(dir / "logs/default.log"); };
  ASSERT_TRUE(agent.wait_for_log(dir / "logs/default.log", "Entering main processing loop", 30s))
      << log() << read_file(dir / "agent.out");
  std::optional<Client> client;
  // Each try replaces the client with a new connection, until one is accepted by the agent's
  // listener.
  ASSERT_TRUE(wait_for([&] {
    client.emplace(Client::tcp("127.0.0.1", port));
    return client->ok();
  })) << log();
  // Sent in one piece while the peer is still away, so these lines can arrive only if the agent
  // holds them until up().
  std::string burst;
  for (int i = 0; i < kLines; ++i) burst += syslog_line(i);
  client->send(burst);

  // Tried and failed: set up, never connected.
  ASSERT_TRUE(wait_for([&] { return log().find(peer->failed()) != std::string::npos; }, 30s)) << log();
  // Checked after the failure is logged and before up(): earlier, the missing line would prove
  // only that nothing had been tried yet.
  EXPECT_EQ(log().find(peer->connected()), std::string::npos) << log();
  // A different wording that names no sink, so it must not appear for any part of the agent.
  EXPECT_EQ(log().find("Successfully connected"), std::string::npos) << log();
  EXPECT_NE(log().find(peer->set_up()), std::string::npos) << log();

  ASSERT_NO_FATAL_FAILURE(peer->up());
  // Compares whole sets: a missing line keeps it waiting, and so would a number never sent, but a
  // line delivered twice passes.
  ASSERT_TRUE(wait_for([&] { return peer->got() == all_lines(); }, 40s)) << peer->got().size() << "\n" << log();
  // Waited for separately, as the peer may show the lines before the agent's log shows the
  // connection.
  ASSERT_TRUE(wait_for([&] { return log().find(peer->connected()) != std::string::npos; })) << log();
  // Said once.
  EXPECT_EQ(qf::cli::testing::count_of(log(), peer->connected()), 1u) << log();

  client.reset();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << read_file(dir / "agent.out");
}

// The case name becomes the test's suffix, so gtest accepts only letters, digits and underscores
// in it, and each must be unique.
INSTANTIATE_TEST_SUITE_P(
    Sinks, TruthfulConnect,
    ::testing::Values(ConnectCase{"opensearch", [] { return std::unique_ptr<Peer>(std::make_unique<SearchPeer>()); }},
                      ConnectCase{"grpc", [] { return std::unique_ptr<Peer>(std::make_unique<GrpcPeer>()); }},
                      ConnectCase{"kafka", [] { return std::unique_ptr<Peer>(std::make_unique<KafkaPeer>()); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
