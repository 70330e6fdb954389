// The OpenSearch and alert sinks through the binary while their peer is
// away, with numbered syslog lines counted at the peer:
//  - away (refused, answering 429, failing) for longer than the queue's
//    max_retries × flush_interval_secs: once the peer is back every line
//    arrives, none is given up, without a restart;
//  - hung (takes the connection, never answers) past the stall limit, then
//    SIGKILL: what was accepted before the hang and a few seconds into it is
//    in the delivery queue, and reaches the peer after a restart with the
//    peer healthy (at least once).

#include "cli/agent_process.hpp"
#include "cli/queued_store.hpp"
#include "cli/run_checks.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/loopback_dial.hpp"
#include "support/opensearch_emulator/opensearch_emulator.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <lmdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::queued_messages;
using qf::cli::testing::range;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::testing_support::Answer;
using qf::testing_support::FakeRegistry;
using qf::testing_support::ItemFailure;
using qf::testing_support::OpenSearchEmulator;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

// The distinct line numbers in `texts`.
std::set<int> numbers_in(const std::vector<std::string>& texts) {
  static const std::regex line_re("burst-line-([0-9]+) end");
  std::set<int> out;
  for (const auto& t : texts)
    for (auto it = std::sregex_iterator(t.begin(), t.end(), line_re); it != std::sregex_iterator(); ++it)
      out.insert(std::stoi((*it)[1]));
  return out;
}

std::set<int> numbers(int from, int to) {
  const auto v = range(from, to);
  return {v.begin(), v.end()};
}

// The line numbers a cluster stored, in any index.
std::set<int> stored(const OpenSearchEmulator& os) {
  std::vector<std::string> sources;
  for (const auto& index : os.indices())
    for (const auto& doc : os.documents(index)) sources.push_back(doc.source);
  return numbers_in(sources);
}

// The numbers of `want` missing from `got`, for a failure's message.
std::string missing(const std::set<int>& want, const std::set<int>& got) {
  std::string out;
  size_t n = 0;
  for (int i : want) {
    if (got.count(i)) continue;
    if (++n <= 20) out += std::to_string(i) + " ";
  }
  return std::to_string(n) + " missing: " + out + (n > 20 ? "..." : "");
}

// One TCP connection to the agent's syslog listener.
class LineSender {
 public:
  explicit LineSender(uint16_t port) {
    fd_ = qf::testing_support::dial_loopback(port);
    ok_ = fd_ >= 0;
  }
  ~LineSender() { ::close(fd_); }
  LineSender(const LineSender&) = delete;
  LineSender& operator=(const LineSender&) = delete;

  bool ok() const { return ok_; }
  bool send_lines(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += syslog_line(i);
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Longer than max_retries × flush_interval_secs of the configurations below
// (2 × 1 s), several times over: every pass of the queue meets the sink away.
constexpr auto kOutage = 8s;

class PeerOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    reg.on("POST", "/devices/join", {Answer::json(200, R"({"_id":"dev-lo","token":"tok-lo","status":"active"})")});
    reg.on("PATCH", "/client/config", {Answer::json(200, "{}")});
    reg.on("POST", "/client/alerts", {Answer::json(200, "{}")});
    // Without a configuration of its own: the local file runs.
    reg.on("GET", "/client/config", {Answer::json(200, R"({"_id":"dev-1","token":"tok-1","status":"active"})")});
  }

  // Syslog over TCP into `sinks`; the queue gives up a message after two
  // failed attempts, and passes every second.
  void write_config(const std::string& sinks, const std::string& more = "") {
    dir.write("config.yml", "logging:\n  level: info\n  dir: ./logs\n"
                            "resources_threshold:\n  cpu: {threshold_percentage: 101}\n"
                            "  memory: {threshold_percentage: 101}\n"
                            "inventory:\n  max_messages: 1000000\n  backpressure_on_limit: false\n  per_shipper:\n"
                            "    quorlen: {ttl: 3600, max_retries: 2, flush_interval_secs: 1}\n"
                            "    alert: {ttl: 3600, max_retries: 2, flush_interval_secs: 1}\n"
                            "sources:\n  syslog:\n    type: rsyslog\n    includes: [\"127.0.0.1\"]\n"
                            "sinks:\n" +
                                sinks + "rsyslog_server:\n  tcp_addr: \"127.0.0.1:" + std::to_string(port) +
                                "\"\n  default_source: syslog\n" + more);
  }

  void opensearch_config(uint16_t cluster) {
    write_config("  search:\n    type: quorlen\n    inputs: [\"syslog\"]\n    url: \"http://127.0.0.1:" +
                 std::to_string(cluster) + "\"\n    batch_interval: 200\n    batch_size: 50\n");
  }

  void alert_config(const std::string& settings = "") {
    write_config("  alert-sink:\n    type: alert\n    inputs: [\"syslog\"]\n" + settings,
                 "registry:\n  api_url: " + reg.url("/") +
                     "\n  api_key: key-1\n  config_update_interval: 1h\n  http_server:\n    enabled: false\n");
  }

  void start() {
    agent.emplace(dir.path(), dir / "config.yml");
    ASSERT_TRUE(agent->wait_for_log(dir / "logs/default.log", "Entering main processing loop", 30s))
        << log() << read_file(dir / "agent.out");
    ASSERT_TRUE(wait_for([&] { return sender.emplace(port).ok(); })) << log();
  }

  void stop() {
    sender.reset();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << read_file(dir / "agent.out");
    agent.reset();
  }

  void kill() {
    sender.reset();
    agent->signal(SIGKILL);
    EXPECT_EQ(agent->wait(), 128 + SIGKILL);
    agent.reset();
  }

  std::string log() const { return read_file(dir / "logs/default.log"); }
  fs::path store() const { return dir / "quorlen-fwd.db"; }

  // The line numbers the registry took (answered 200).
  std::set<int> alerts_taken() const {
    std::vector<std::string> bodies;
    for (const auto& r : reg.requests())
      if (r.method == "POST" && r.path == "/client/alerts" && r.answered == 200) bodies.push_back(r.body);
    return numbers_in(bodies);
  }

  // Sends lines [from, to) in `steps` pieces spread over `over`, into the
  // peer's hang.
  void send_spread(int from, int to, int steps, std::chrono::milliseconds over) {
    const int each = (to - from + steps - 1) / steps;
    for (int at = from; at < to; at += each) {
      ASSERT_TRUE(sender->send_lines(at, std::min(to, at + each)));
      std::this_thread::sleep_for(over / steps);
    }
  }

  FakeRegistry reg;
  TempDir dir{"qf-peer-outage"};
  const uint16_t port = qf::testing_support::free_port(SOCK_STREAM);
  std::optional<Agent> agent;
  std::optional<LineSender> sender;
};

// The cluster refuses connections (nothing listens at its address) for
// longer than the queue's retries last at its flush interval, while lines
// come before and during the outage. Once it listens, every line arrives
// within seconds, none given up.
TEST_F(PeerOutage, AnOpenSearchClusterRefusingForLongerThanTheRetriesLosesNothing) {
  constexpr int kLines = 1000;
  const uint16_t cluster = qf::testing_support::free_port(SOCK_STREAM);
  opensearch_config(cluster);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(sender->send_lines(0, kLines / 2));
  std::this_thread::sleep_for(kOutage / 2);
  ASSERT_TRUE(sender->send_lines(kLines / 2, kLines));
  std::this_thread::sleep_for(kOutage / 2);

  OpenSearchEmulator::Options back;
  back.port = cluster;
  OpenSearchEmulator os(back);
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for([&] { return stored(os).size() >= kLines; }, 30s))
      << missing(numbers(0, kLines), stored(os)) << "\n"
      << log();
  EXPECT_LT(std::chrono::steady_clock::now() - returned, 20s * qf::testing_support::kSlowdown)
      << "the sink took long to resume";
  EXPECT_EQ(stored(os), numbers(0, kLines));
  EXPECT_EQ(log().find("Gave up"), std::string::npos) << log();
  stop();
}

// The same with a cluster that answers but takes nothing: a few whole
// requests refused with 429, then every document refused with 429.
TEST_F(PeerOutage, AnOpenSearchClusterAnswering429ForLongerThanTheRetriesLosesNothing) {
  constexpr int kLines = 1000;
  OpenSearchEmulator::Options opts;
  opts.port = qf::testing_support::free_port(SOCK_STREAM);
  OpenSearchEmulator os(opts);
  std::atomic<bool> busy{true};
  os.script("POST", "/_bulk",
            {OpenSearchEmulator::error_answer(429, "too_many_requests", "slow down"),
             OpenSearchEmulator::error_answer(429, "too_many_requests", "slow down"),
             OpenSearchEmulator::error_answer(429, "too_many_requests", "slow down")});
  os.item_rule([&busy](const qf::testing_support::BulkItem&) -> std::optional<ItemFailure> {
    if (busy.load()) return ItemFailure::too_many_requests();
    return std::nullopt;
  });
  opensearch_config(opts.port);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(sender->send_lines(0, kLines / 2));
  std::this_thread::sleep_for(kOutage / 2);
  ASSERT_TRUE(sender->send_lines(kLines / 2, kLines));
  std::this_thread::sleep_for(kOutage / 2);
  EXPECT_TRUE(stored(os).empty());

  busy = false;
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for([&] { return stored(os).size() >= kLines; }, 30s))
      << missing(numbers(0, kLines), stored(os)) << "\n"
      << log();
  EXPECT_LT(std::chrono::steady_clock::now() - returned, 20s * qf::testing_support::kSlowdown)
      << "the sink took long to resume";
  EXPECT_EQ(stored(os), numbers(0, kLines));
  EXPECT_EQ(log().find("Gave up"), std::string::npos) << log();
  stop();
}

// The cluster hangs (takes every bulk request and never answers). Within
// the stall limit and a few seconds what the agent accepted is in its
// delivery queue; killed then, and started again with the cluster healthy,
// it delivers every line (duplicates allowed).
TEST_F(PeerOutage, AnOpenSearchSinkKilledWhileItsClusterHangsDeliversEverythingAfterTheRestart) {
  constexpr int kBefore = 500;
  constexpr int kLines = 1500;
  OpenSearchEmulator::Options opts;
  opts.port = qf::testing_support::free_port(SOCK_STREAM);
  auto os = std::make_unique<OpenSearchEmulator>(opts);
  opensearch_config(opts.port);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(sender->send_lines(0, kBefore));
  ASSERT_TRUE(wait_for([&] { return stored(*os).size() >= kBefore; })) << log();

  os->script("POST", "/_bulk", std::vector<Answer>(1000, Answer::stalled()));
  ASSERT_NO_FATAL_FAILURE(send_spread(kBefore, kLines, 4, 2s));
  // The stall limit (5 s) and a few seconds: then nothing waits only in
  // memory.
  EXPECT_TRUE(wait_for([&] { return queued_messages(store()) >= kLines - kBefore; }, 15s))
      << queued_messages(store()) << " of " << kLines - kBefore << " lines in the delivery queue\n"
      << log();
  kill();
  std::set<int> got = stored(*os);
  os.reset();  // its stalled answers end with it

  os = std::make_unique<OpenSearchEmulator>(opts);
  ASSERT_NO_FATAL_FAILURE(start());
  auto all = [&] {
    std::set<int> now = got;
    const auto more = stored(*os);
    now.insert(more.begin(), more.end());
    return now;
  };
  EXPECT_TRUE(wait_for([&] { return all().size() >= kLines; }, 30s)) << missing(numbers(0, kLines), all()) << "\n"
                                                                     << log();
  EXPECT_EQ(all(), numbers(0, kLines));
  stop();
}

// The registry drops every alert post for longer than the queue's retries
// last at its flush interval; once it takes them again, every alert
// arrives within seconds, none given up, without a restart and without
// new alerts to probe with.
TEST_F(PeerOutage, AnAlertSinkWhoseRegistryFailsForLongerThanTheRetriesLosesNothing) {
  constexpr int kLines = 100;
  reg.on("POST", "/client/alerts", {Answer::closed()});
  alert_config("    max_retry: 1\n    timeout_ms: 2000\n");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(sender->send_lines(0, kLines / 2));
  std::this_thread::sleep_for(kOutage / 2);
  ASSERT_TRUE(sender->send_lines(kLines / 2, kLines));
  std::this_thread::sleep_for(kOutage / 2);
  EXPECT_TRUE(alerts_taken().empty());

  reg.on("POST", "/client/alerts", {Answer::json(200, "{}")});
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for([&] { return alerts_taken().size() >= kLines; }, 30s))
      << missing(numbers(0, kLines), alerts_taken()) << "\n"
      << log();
  EXPECT_LT(std::chrono::steady_clock::now() - returned, 20s * qf::testing_support::kSlowdown)
      << "the sink took long to resume";
  EXPECT_EQ(alerts_taken(), numbers(0, kLines));
  EXPECT_EQ(log().find("Gave up"), std::string::npos) << log();
  stop();
}

// The registry hangs on alert posts (the default 10 s time-out and three
// retries would hold each post for most of a minute). Within the stall
// limit and a few seconds the alerts are in the delivery queue; killed
// then, and started again with the registry taking alerts, the agent
// delivers every one (duplicates allowed).
TEST_F(PeerOutage, AnAlertSinkKilledWhileItsRegistryHangsDeliversEverythingAfterTheRestart) {
  constexpr int kBefore = 50;
  constexpr int kLines = 150;
  alert_config();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(sender->send_lines(0, kBefore));
  ASSERT_TRUE(wait_for([&] { return alerts_taken().size() >= kBefore; })) << log();

  reg.on("POST", "/client/alerts", {Answer::stalled()});
  ASSERT_NO_FATAL_FAILURE(send_spread(kBefore, kLines, 4, 2s));
  EXPECT_TRUE(wait_for([&] { return queued_messages(store()) >= kLines - kBefore; }, 15s))
      << queued_messages(store()) << " of " << kLines - kBefore << " alerts in the delivery queue\n"
      << log();
  kill();

  reg.release_stalls();
  reg.on("POST", "/client/alerts", {Answer::json(200, "{}")});
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(wait_for([&] { return alerts_taken().size() >= kLines; }, 30s))
      << missing(numbers(0, kLines), alerts_taken()) << "\n"
      << log();
  EXPECT_EQ(alerts_taken(), numbers(0, kLines));
  stop();
}

}  // namespace
