// The agent as it runs under a registry (the fake one on loopback): the
// configuration the registry holds for the device wins over the local file,
// is kept for a start while the registry cannot be reached, is refused when
// it is not valid, and its later changes reach the running pipeline.
//
// Each configuration here is syslog over TCP into a file sink; the local and
// the registry's one listen on different ports and write to different
// directories, so where the lines land tells which one runs.

#include "cli/agent_process.hpp"
#include "cli/device_record.hpp"
#include "support/subprocess.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "config/config.hpp"
#include "storage/context_store.hpp"
#include "storage/get_db.hpp"
#include "storage/store.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/opensearch_emulator/opensearch_emulator.hpp"
#include "support/temp_dir.hpp"
#include "types/runtime_context.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qf::cli::testing::record_json;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::delivered;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::testing_support::Answer;
using qf::testing_support::FakeRegistry;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;
using Client = qf::collectors::testing::Client;
using qf::collectors::testing::free_port;

constexpr const char* kReady = "Entering main processing loop";
// A transforms graph naming an input nothing provides: fails validation.
constexpr const char* kBadTransform =
    "transforms:\n  t:\n    type: filter\n    inputs: [\"nowhere\"]\n    condition: 'true'\n";
// A second file sink of the registry's pipeline, into ./second.
constexpr const char* kSecondSink =
    "  remote_second:\n    type: file\n    inputs: [\"remote_syslog\"]\n    path: ./second\n";

// YAML entries added to a pipeline: under `sources:`, under `sinks:`, and
// top-level sections.
struct Extras {
  std::string sources = {};
  std::string sinks = {};
  std::string sections = {};
};

class RemoteStart : public ::testing::Test {
 protected:
  void SetUp() override {
    while (remote_port_ == local_port_) remote_port_ = free_port(SOCK_STREAM);
    // Every device the collectors hear from joins once; the registry agrees.
    reg_.on("POST", "/devices/join", {Answer::json(200, R"({"_id":"dev-lo","token":"tok-lo","status":"active"})")});
    reg_.on("PATCH", "/client/config", {Answer::json(200, "{}")});
  }

  fs::path log() const { return dir_ / "logs/default.log"; }

  std::string registry_yaml(const std::string& interval) const {
    return "registry:\n  api_url: " + reg_.url("/") + "\n  api_key: key-1\n  config_update_interval: " + interval +
           "\n";
  }

  // Syslog on `port` under the source `<name>_syslog` into the file sink
  // `<name>_out` (directory ./<name>_out), plus `extras`; without a
  // `registry` section when `interval` is empty.
  std::string pipeline_yaml(const std::string& name, uint16_t port, const std::string& interval,
                            const Extras& extras = {}) const {
    return "logging:\n  level: info\n  dir: ./logs\n" + (interval.empty() ? "" : registry_yaml(interval)) +
           "sources:\n  " + name + "_syslog:\n    type: rsyslog\n    includes: [\"127.0.0.1\"]\n" + extras.sources +
           "sinks:\n  " + name + "_out:\n    type: file\n    inputs: [\"" + name + "_syslog\"]\n    path: ./" + name +
           "_out\n" + extras.sinks +
           "resources_threshold:\n  cpu: {threshold_percentage: 101}\n  memory: {threshold_percentage: 101}\n"
           "rsyslog_server:\n  tcp_addr: \"127.0.0.1:" +
           std::to_string(port) + "\"\n  default_source: " + name + "_syslog\n" + extras.sections;
  }

  fs::path write_local() const { return dir_.write("config.yml", pipeline_yaml("local", local_port_, "1h")); }

  std::string remote_json(const std::string& interval = "1h", const Extras& extras = {}) const {
    return record_json(pipeline_yaml("remote", remote_port_, interval, extras));
  }

  // Starts the agent on the local file and waits until its main loop runs.
  void start(std::optional<Agent>& agent) {
    agent.emplace(dir_.path(), dir_ / "config.yml");
    ASSERT_TRUE(agent->wait_for_log(log(), kReady, 40s)) << read_file(log()) << read_file(dir_ / "agent.out");
  }
  void stop(std::optional<Agent>& agent) {
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << read_file(dir_ / "agent.out");
    agent.reset();
  }

  // Sends the lines [first, first + count) to syslog over TCP on `port`.
  void send(uint16_t port, int first, int count) const {
    std::optional<Client> client;
    ASSERT_TRUE(wait_for([&] {
      client.emplace(Client::tcp("127.0.0.1", port));
      return client->ok();
    })) << "port " << port << "\n" << read_file(log());
    std::string lines;
    for (int i = first; i < first + count; ++i) lines += syslog_line(i);
    client->send(lines);
  }
  // Sends [first, first + count) to `port`, then expects `sink_dir` to hold
  // `total` lines, each once, and nothing to listen on `idle_port` (the other
  // configuration's).
  void expect_delivery(uint16_t port, int first, int count, const std::string& sink_dir, std::size_t total,
                       uint16_t idle_port) const {
    ASSERT_NO_FATAL_FAILURE(send(port, first, count));
    EXPECT_TRUE(wait_for([&] { return delivered(dir_ / sink_dir).size() >= total; }));
    EXPECT_EQ(delivered(dir_ / sink_dir).size(), total) << sink_dir;
    EXPECT_FALSE(Client::tcp("127.0.0.1", idle_port).ok()) << idle_port;
  }

  // Each check of the log on its own line, so a failure names the text.
  void expect_logged(const std::vector<std::string>& texts) const {
    const std::string text = read_file(log());
    for (const auto& t : texts) EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << text;
  }
  void expect_not_logged(const std::vector<std::string>& texts) const {
    const std::string text = read_file(log());
    for (const auto& t : texts) EXPECT_EQ(text.find(t), std::string::npos) << t << "\n" << text;
  }

  TempDir dir_{"qf-remote-start"};
  FakeRegistry reg_;
  uint16_t local_port_ = free_port(SOCK_STREAM);
  uint16_t remote_port_ = free_port(SOCK_STREAM);
};

// The registry's configuration runs, not the local one; a later start that
// cannot reach the registry runs the one the first start stored.
TEST_F(RemoteStart, RegistryConfigRunsAndIsKeptForAStartWithoutTheRegistry) {
  write_local();
  // An SNMPv3 source the local file has no keys for: warned about, once.
  const std::string keyless =
      "  edge:\n    type: snmp\n    credentials:\n      v3:\n        username: ops\n        auth: {protocol: sha}\n";
  reg_.on("GET", "/client/config", {Answer::json(200, remote_json("1h", {.sources = keyless}))});
  std::optional<Agent> agent;
  ASSERT_NO_FATAL_FAILURE(start(agent));
  expect_logged(
      {"Remote config found and selected as startup config", "Resolved config snapshot written (source: remote)"});
  expect_not_logged({"Pushing local config to registry", "Using persisted config"});
  EXPECT_NE(read_file(dir_ / ".quorlen-resolved.yaml").find("# Source: remote"), std::string::npos);
  EXPECT_EQ(reg_.count("PATCH", "/client/config"), 0u);
  {
    const std::string text = read_file(log());
    const std::string warning = "SNMPv3 source 'edge' of the remote config has no key material";
    const auto first = text.find(warning);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;
  }

  expect_delivery(remote_port_, 0, 50, "remote_out", 50, local_port_);
  stop(agent);
  EXPECT_TRUE(delivered(dir_ / "local_out").empty());

  // The registry is gone: the stored configuration runs.
  reg_.stop();
  fs::remove(log());
  ASSERT_NO_FATAL_FAILURE(start(agent));
  expect_logged({"Using persisted config as startup config",
                 "Failed to pull remote config: ", "Resolved config snapshot written (source: persisted)"});
  expect_not_logged({"Pushing local config to registry", "Remote config found"});
  expect_delivery(remote_port_, 50, 50, "remote_out", 100, local_port_);
  stop(agent);
  EXPECT_TRUE(delivered(dir_ / "local_out").empty());
}

// A registry configuration that does not validate is refused with a warning:
// the local one runs, and none of it is stored for a later start.
TEST_F(RemoteStart, InvalidRegistryConfigIsRefusedAndTheLocalOneRuns) {
  write_local();
  reg_.on("GET", "/client/config",
          {Answer::json(200, record_json(pipeline_yaml("remote", remote_port_, "1h", {.sections = kBadTransform})))});
  std::optional<Agent> agent;
  ASSERT_NO_FATAL_FAILURE(start(agent));
  expect_logged({"Remote config validation failed: ", "keeping the local config",
                 "Resolved config snapshot written (source: local)"});
  expect_not_logged({"Remote config found", "Using persisted config"});
  expect_delivery(local_port_, 0, 20, "local_out", 20, remote_port_);
  stop(agent);

  // The local file is edited and the registry still holds the bad
  // configuration: the edited file runs, since nothing the registry sent was
  // stored as this device's configuration.
  dir_.write("config.yml", pipeline_yaml("edited", local_port_, "1h"));
  fs::remove(log());
  ASSERT_NO_FATAL_FAILURE(start(agent));
  expect_not_logged({"Using persisted config"});
  expect_logged({"Remote config validation failed: ", "Resolved config snapshot written (source: local)"});
  expect_delivery(local_port_, 100, 20, "edited_out", 20, remote_port_);
  stop(agent);
  EXPECT_EQ(delivered(dir_ / "local_out").size(), 20u);
}

// A change the registry makes while the agent runs reaches the pipeline: a
// sink added there gets the lines sent afterwards.
TEST_F(RemoteStart, RegistryUpdateWhileRunningAddsASink) {
  write_local();
  // The start's fetch, then the poller's: the second one adds a sink.
  reg_.on("GET", "/client/config",
          {Answer::json(200, remote_json("1s")), Answer::json(200, remote_json("1s", {.sinks = kSecondSink}))});
  std::optional<Agent> agent;
  ASSERT_NO_FATAL_FAILURE(start(agent));
  ASSERT_TRUE(agent->wait_for_log(log(), "Sink diff computed added=1")) << read_file(log());
  expect_delivery(remote_port_, 0, 30, "second", 30, local_port_);
  EXPECT_TRUE(wait_for([&] { return delivered(dir_ / "remote_out").size() == 30; }));
  stop(agent);
}

// Changed settings of running sinks from the registry (a file sink's size
// limit, an OpenSearch sink's batch size): each shipper is rebuilt with them
// and the lines sent afterwards arrive in both.
TEST_F(RemoteStart, RegistryEditOfSinkSettingsKeepsTheSinksDelivering) {
  qf::testing_support::OpenSearchEmulator os;
  auto sinks = [&os](int size) {
    return std::string(kSecondSink) + "    max_size_mb: " + std::to_string(size) +
           "\n  remote_search:\n    type: quorlen\n    inputs: [\"remote_syslog\"]\n    url: " + os.url() +
           "\n    batch_interval: 50\n    batch_size: " + std::to_string(size) + "\n";
  };
  write_local();
  reg_.on("GET", "/client/config",
          {Answer::json(200, remote_json("1s", {.sinks = sinks(10)})),
           Answer::json(200, remote_json("1s", {.sinks = sinks(10)})),
           Answer::json(200, remote_json("1s", {.sinks = sinks(7)}))});
  std::optional<Agent> agent;
  ASSERT_NO_FATAL_FAILURE(start(agent));
  ASSERT_NO_FATAL_FAILURE(send(remote_port_, 0, 20));
  ASSERT_TRUE(wait_for([&] { return delivered(dir_ / "second").size() == 20 && os.document_count() == 20; }));
  ASSERT_TRUE(agent->wait_for_log(log(), "Sink diff computed added=0 removed=0 changed=2")) << read_file(log());
  ASSERT_NO_FATAL_FAILURE(send(remote_port_, 20, 30));
  EXPECT_TRUE(wait_for([&] { return delivered(dir_ / "second").size() == 50; })) << delivered(dir_ / "second").size();
  EXPECT_TRUE(wait_for([&] { return os.document_count() == 50; })) << os.document_count() << "\n" << read_file(log());
  EXPECT_EQ(delivered(dir_ / "remote_out").size(), 50u);
  stop(agent);
}

// A registry configuration without a `registry` section keeps the local
// file's: the agent stays linked to the registry (its poller runs) and a
// later start asks it again instead of running the stored copy for ever.
TEST_F(RemoteStart, RegistryConfigWithoutARegistrySectionKeepsTheLink) {
  write_local();
  reg_.on("GET", "/client/config", {Answer::json(200, record_json(pipeline_yaml("remote", remote_port_, "")))});
  std::optional<Agent> agent;
  ASSERT_NO_FATAL_FAILURE(start(agent));
  expect_logged({"Remote config found and selected as startup config", "Starting config updater with interval: 3600s"});
  expect_not_logged({"No registry configured"});
  expect_delivery(remote_port_, 0, 10, "remote_out", 10, local_port_);
  stop(agent);

  // The registry now holds another configuration: the next start runs it.
  reg_.on("GET", "/client/config", {Answer::json(200, record_json(pipeline_yaml("newer", remote_port_, "")))});
  fs::remove(log());
  ASSERT_NO_FATAL_FAILURE(start(agent));
  expect_logged({"Remote config found and selected as startup config"});
  expect_delivery(remote_port_, 10, 10, "newer_out", 10, local_port_);
  stop(agent);
  EXPECT_EQ(reg_.count("GET", "/client/config"), 2u);
}

// The device's status at the registry decides whether anything is taken in:
// inactive at start, no collector listens; turned active while running, the
// collectors start; turned inactive again, they stop.
TEST_F(RemoteStart, DeviceStatusFromTheRegistryStartsAndStopsTheCollectors) {
  using qf::types::DeviceStatus;
  write_local();
  const std::string pipeline = pipeline_yaml("remote", remote_port_, "1s");
  reg_.on("GET", "/client/config", {Answer::json(200, record_json(pipeline, DeviceStatus::Inactive))});
  std::optional<Agent> agent;
  ASSERT_NO_FATAL_FAILURE(start(agent));
  expect_logged(
      {"Remote config found and selected as startup config", "Device is not active, no collectors will be started"});
  EXPECT_FALSE(Client::tcp("127.0.0.1", remote_port_).ok());

  reg_.on("GET", "/client/config", {Answer::json(200, record_json(pipeline, DeviceStatus::Active))});
  expect_delivery(remote_port_, 0, 10, "remote_out", 10, local_port_);

  reg_.on("GET", "/client/config", {Answer::json(200, record_json(pipeline, DeviceStatus::Inactive))});
  ASSERT_TRUE(agent->wait_for_log(log(), "Stopping collector Rsyslog: device is no longer active")) << read_file(log());
  EXPECT_TRUE(wait_for([&] { return !Client::tcp("127.0.0.1", remote_port_).ok(); }));
  stop(agent);
  EXPECT_EQ(delivered(dir_ / "remote_out").size(), 10u);
}

// While the registry's configuration runs, an edit of the local file is
// ignored with a warning: the pipeline keeps running what the registry sent.
TEST_F(RemoteStart, LocalEditIsIgnoredWhileTheRegistryConfigRuns) {
  write_local();
  const std::string quick_reload = "hot_reload:\n  poll_interval_ms: 100\n  debounce_ms: 10\n";
  reg_.on("GET", "/client/config", {Answer::json(200, remote_json("1h", {.sections = quick_reload}))});
  std::optional<Agent> agent;
  ASSERT_NO_FATAL_FAILURE(start(agent));
  dir_.write("config.yml", pipeline_yaml("edited", local_port_, "1h"));
  ASSERT_TRUE(agent->wait_for_log(log(), "Remote config is active — ignoring local config change"))
      << read_file(log());
  expect_not_logged({"Local config reloaded successfully"});
  expect_delivery(remote_port_, 0, 10, "remote_out", 10, local_port_);
  stop(agent);
  EXPECT_TRUE(delivered(dir_ / "edited_out").empty());
}

// A start while the registry fails (503) runs the stored configuration; once
// the registry answers again, its newer configuration reaches the running
// pipeline.
TEST_F(RemoteStart, PersistedConfigRunsWhileTheRegistryFailsAndTakesItsLaterChange) {
  write_local();
  reg_.on("GET", "/client/config", {Answer::json(200, remote_json("1s"))});
  std::optional<Agent> agent;
  ASSERT_NO_FATAL_FAILURE(start(agent));
  stop(agent);

  reg_.on("GET", "/client/config", {Answer::text(503, "busy")});
  fs::remove(log());
  ASSERT_NO_FATAL_FAILURE(start(agent));
  expect_logged({"Using persisted config as startup config",
                 "Failed to pull remote config: ", "Resolved config snapshot written (source: persisted)"});
  expect_not_logged({"Pushing local config to registry"});
  expect_delivery(remote_port_, 0, 10, "remote_out", 10, local_port_);

  reg_.on("GET", "/client/config", {Answer::json(200, remote_json("1s", {.sinks = kSecondSink}))});
  ASSERT_TRUE(agent->wait_for_log(log(), "Sink diff computed added=1", 30s)) << read_file(log());
  expect_delivery(remote_port_, 10, 10, "second", 10, local_port_);
  stop(agent);
  EXPECT_EQ(delivered(dir_ / "remote_out").size(), 20u);
}

// A stored configuration that does not validate (one an older build kept)
// is ignored with a warning: the local one runs and, as the registry has
// none either, is pushed.
TEST_F(RemoteStart, InvalidPersistedConfigIsIgnoredAndTheLocalOneRuns) {
  write_local();
  {
    auto store = qf::storage::Store::open(dir_ / (std::string(qf::storage::kStoreName) + ".db"));
    ASSERT_TRUE(store.ok()) << store.error().full();
    const std::string stored = record_json(pipeline_yaml("remote", remote_port_, "1h", {.sections = kBadTransform}));
    ASSERT_TRUE(store->insert(qf::storage::kRuntimeContextKey, stored).ok());
  }
  reg_.on("GET", "/client/config", {Answer::json(200, R"({"_id":"dev-1","token":"tok-1","status":"active"})")});
  std::optional<Agent> agent;
  ASSERT_NO_FATAL_FAILURE(start(agent));
  expect_logged({"Persisted config validation failed: ", "No remote config available from registry",
                 "No persisted config found. Pushing local config to registry",
                 "Resolved config snapshot written (source: local)"});
  expect_not_logged({"Using persisted config", "Failed to push config"});
  EXPECT_EQ(reg_.count("PATCH", "/client/config"), 1u);
  expect_delivery(local_port_, 0, 10, "local_out", 10, remote_port_);
  stop(agent);
}

// A registry configuration that a component would refuse at start (a file
// sink identifier that is not a file name, a sink directory that cannot be
// made) is refused before it is stored: the local one runs, and so it does
// at the next start while the registry is down.
TEST_F(RemoteStart, RegistryConfigAComponentRefusesIsNeitherStoredNorRun) {
  struct Case {
    std::string sink;
    std::string text;
  };
  for (const Case& c : {Case{"  \"../evil\":\n    type: file\n    inputs: [\"remote_syslog\"]\n    path: ./evil\n",
                             "Invalid file sink identifier '../evil'"},
                        Case{"  blocked:\n    type: file\n    inputs: [\"remote_syslog\"]\n    path: ./config.yml/out\n",
                             "file sink 'blocked': creating file sink directory: "}}) {
    SCOPED_TRACE(c.text);
    fs::remove_all(dir_ / (std::string(qf::storage::kStoreName) + ".db"));
    fs::remove_all(dir_ / "local_out");
    fs::remove(log());
    write_local();
    reg_.on("GET", "/client/config", {Answer::json(200, remote_json("1h", {.sinks = c.sink}))});
    std::optional<Agent> agent;
    ASSERT_NO_FATAL_FAILURE(start(agent));
    expect_logged({"Remote config validation failed: ", c.text, "Resolved config snapshot written (source: local)"});
    expect_delivery(local_port_, 0, 10, "local_out", 10, remote_port_);
    stop(agent);

    reg_.on("GET", "/client/config", {Answer::text(503, "busy")});
    fs::remove(log());
    ASSERT_NO_FATAL_FAILURE(start(agent));
    expect_not_logged({"Using persisted config", "Invalid file sink identifier"});
    expect_logged({"Resolved config snapshot written (source: local)"});
    expect_delivery(local_port_, 10, 10, "local_out", 20, remote_port_);
    stop(agent);
    // The check looked at the sinks' directories and made none of them.
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
    EXPECT_FALSE(fs::exists(dir_ / "remote_out"));
  }
}

// A registry configuration whose syslog port another process holds cannot
// start: the local file runs instead, whole (its own listener, not the
// stored record's), the snapshot shows what runs, and the next start, with
// the registry down and the record still stored, runs the same way.
TEST_F(RemoteStart, RegistryConfigWhosePortIsHeldFallsBackToTheWholeLocalFile) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(remote_port_);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 8), 0);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_holder{holder};

  write_local();
  reg_.on("GET", "/client/config", {Answer::json(200, remote_json())});
  std::optional<Agent> agent;
  int sent = 0;
  for (const std::string source : {"remote", "persisted"}) {
    SCOPED_TRACE(source);
    ASSERT_NO_FATAL_FAILURE(start(agent));
    expect_logged({"Failed to start with the " + source + " config, running the local config instead",
                   "Resolved config snapshot written (source: local)"});
    const std::string snapshot = read_file(dir_ / ".quorlen-resolved.yaml");
    EXPECT_NE(snapshot.find("# Source: local"), std::string::npos) << snapshot;
    EXPECT_NE(snapshot.find("127.0.0.1:" + std::to_string(local_port_)), std::string::npos) << snapshot;
    ASSERT_NO_FATAL_FAILURE(send(local_port_, sent, 10));
    sent += 10;
    EXPECT_TRUE(wait_for([&] { return delivered(dir_ / "local_out").size() >= static_cast<std::size_t>(sent); }))
        << read_file(log());
    stop(agent);
    if (source == "remote") reg_.stop();
    fs::remove(log());
  }
  EXPECT_EQ(delivered(dir_ / "local_out").size(), static_cast<std::size_t>(sent));
  EXPECT_TRUE(delivered(dir_ / "remote_out").empty());
}

// A record without a configuration, fetched after one with, erases nothing:
// the stored configuration runs at the next start, also with the registry
// down, and the local file is never pushed over it.
TEST_F(RemoteStart, RecordWithoutAConfigKeepsTheStoredOne) {
  write_local();
  reg_.on("GET", "/client/config", {Answer::json(200, remote_json("1s"))});
  std::optional<Agent> agent;
  ASSERT_NO_FATAL_FAILURE(start(agent));
  stop(agent);

  reg_.on("GET", "/client/config", {Answer::json(200, R"({"_id":"dev-1","token":"tok-1","status":"active"})")});
  fs::remove(log());
  const std::size_t before = reg_.count("GET", "/client/config");
  ASSERT_NO_FATAL_FAILURE(start(agent));
  ASSERT_TRUE(reg_.wait_for_requests(reg_.requests().size() + 2, 20s));  // the poller's fetches too
  EXPECT_GE(reg_.count("GET", "/client/config"), before + 2);
  expect_logged({"No remote config available from registry", "Using persisted config as startup config"});
  expect_delivery(remote_port_, 0, 10, "remote_out", 10, local_port_);
  stop(agent);

  reg_.on("GET", "/client/config", {Answer::text(503, "busy")});
  fs::remove(log());
  ASSERT_NO_FATAL_FAILURE(start(agent));
  expect_logged({"Using persisted config as startup config", "Resolved config snapshot written (source: persisted)"});
  expect_not_logged({"Pushing local config to registry"});
  expect_delivery(remote_port_, 10, 10, "remote_out", 20, local_port_);
  stop(agent);
  EXPECT_EQ(reg_.count("PATCH", "/client/config"), 0u);
}

// A device token holding CR and LF is refused: the stored token stays and
// the later requests still reach the registry with it.
TEST_F(RemoteStart, TokenThatIsNotAHeaderValueIsRefused) {
  write_local();
  const std::string good = remote_json("1s");
  reg_.on("GET", "/client/config", {Answer::json(200, good)});
  std::optional<Agent> agent;
  ASSERT_NO_FATAL_FAILURE(start(agent));
  std::string bad = good;
  const auto at = bad.find("\"tok-1\"");
  ASSERT_NE(at, std::string::npos) << bad;
  bad.replace(at, 7, "\"tok\\r\\nX-Evil: 1\"");
  reg_.on("GET", "/client/config", {Answer::json(200, bad)});
  ASSERT_TRUE(agent->wait_for_log(log(), "Refusing the device token sent by the registry", 20s)) << read_file(log());
  const std::size_t seen = reg_.count("GET", "/client/config");
  ASSERT_TRUE(wait_for([&] { return reg_.count("GET", "/client/config") >= seen + 2; }));
  const auto requests = reg_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("x-device-token"), std::optional<std::string>("tok-1"));
  expect_delivery(remote_port_, 0, 10, "remote_out", 10, local_port_);
  stop(agent);
  expect_not_logged({"tok\r\n"});
}

// The registry commands without a registry refuse before making anything.
TEST_F(RemoteStart, RegistryCommandsWithoutARegistryMakeNoStore) {
  dir_.write("config.yml", pipeline_yaml("local", local_port_, ""));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-c", "config.yml", "configure", "pull"},
                                                {"-c", "config.yml", "configure", "push"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = qf::cli::testing::run_child(QF_CLI_BINARY, args, dir_.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no registry configured"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / (std::string(qf::storage::kStoreName) + ".db")));
  }
}

}  // namespace
