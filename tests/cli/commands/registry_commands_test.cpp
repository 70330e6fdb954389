// auth and configure pull/push with the real registry client against the
// fake registry, over the process's store in a temporary directory.

#include "cli/commands/auth.hpp"
#include "cli/commands/configure.hpp"
#include "cli/config_file.hpp"
#include "config/load.hpp"
#include "runtime/runtime_support.hpp"
#include "storage/context_store.hpp"
#include "storage/get_db.hpp"
#include "supervisor/supervisor_support.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qf::cli {
namespace {

using namespace std::chrono_literals;
using qf::testing_support::Answer;
using qf::testing_support::TempDir;
using runtime::Task;
using runtime::testing::LogCapture;
using runtime::testing::run;

// The store is shared by the whole suite, because it can be opened only once, while the fake
// registry, the directory and the runtime are new for each test. Tests set up the registry's
// answers, run a command through configure() or auth(), then check what the registry received and
// which keys the store now holds.
class RegistryCommandsTest : public ::testing::Test {
 protected:
  // The store opens once per process, in the working directory of its first
  // open: a directory of this suite's own, kept until the process ends.
  static void SetUpTestSuite() {
    static TempDir store_dir("qf-cli-store");
    auto saved = std::filesystem::current_path();
    std::filesystem::current_path(store_dir.path());
    auto s = storage::open_db_blocking(storage::kStoreName);
    // The old working directory comes back before the assertion, so an open that returns an error
    // still leaves the process where it started.
    std::filesystem::current_path(saved);
    ASSERT_TRUE(s.ok()) << s.error().full();
    store_ = std::make_unique<storage::Store>(std::move(s).value());
  }

  // Values stored by one test would otherwise be seen by the next, for instance a token left by a
  // join. Removing a key that is absent has to succeed too, as in the first test, where the store
  // is still empty.
  void SetUp() override {
    for (auto key : {storage::kRuntimeContextKey, storage::kDeviceIdKey, storage::kDeviceTokenKey,
                     storage::kConfigFileHashKey})
      ASSERT_TRUE(store_->remove(key).ok());
  }

  // Plays the part of an earlier join. Tests in which auth has to obtain the token itself leave
  // this call out, so that the stored token can only come from the registry's answer.
  void put_token() { ASSERT_TRUE(store_->insert(storage::kDeviceTokenKey, "tok-0").ok()); }
  // A failed read also comes back as nullopt, but it marks the test as failed first, so it cannot
  // pass for an absent key.
  std::optional<std::string> stored(std::string_view key) {
    auto v = store_->get(key);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
  }

  supervisor::SupervisorOptions options() {
    supervisor::SupervisorOptions o;
    o.services = supervisor::testing::gateway_services();
    return o;
  }

  // The address comes from the running fake, so this text is built on demand and cannot be a
  // constant.
  std::string registry_yaml() { return "registry:\n  api_url: " + reg_.url("/api") + "\n  api_key: key-1\n"; }

  // A main file with an SNMPv3 source and a fragment holding the sinks.
  std::filesystem::path write_layered(const std::string& transforms = {}) {
    // Nothing in the main file names this fragment. A pushed body that contains from_fragment
    // therefore shows that the load picked the fragment up from beside the main file.
    dir_.write("qf/sinks.qln.yml", "sinks:\n  from_fragment: {type: file, path: /tmp/qf-x}\n");
    // Returns the path of the main file. The transforms text is appended at the top level of the
    // YAML, so it has to begin at column zero and bring its own "transforms:" key.
    return dir_.write("qf/config.yml", registry_yaml() +
                                           "sources:\n  core:\n    type: snmp\n    credentials:\n      v3:\n"
                                           "        username: ops\n        auth: {protocol: sha, key: auth-s3cret}\n" +
                                           transforms);
  }

  Result<void> configure(ConfigureAction action, const std::filesystem::path& path, const config::Config& in_memory,
                         std::optional<std::filesystem::path> output = {}) {
    ConfigureCommand command;
    command.action = action;
    command.output = std::move(output);
    std::optional<Result<void>> got;
    // The lambda, and the locals it captures by reference, are used by the coroutine while it
    // runs. The lambda object lives until the end of this statement, so run() has to finish the
    // task before it returns.
    run(rt_, [&]() -> Task<void> { got = co_await run_configure(command, path, in_memory, options()); }());
    // If the task never reached its assignment, got is empty; that becomes an internal error here,
    // not a read of an empty optional.
    return got ? std::move(*got) : Result<void>(Error(ErrorKind::internal, "not run"));
  }

  // Works as configure() does, with a fixed API key. The join test looks for that key in the
  // request body and requires that no log line contains it.
  Result<void> auth(const std::filesystem::path& path, const config::Config& in_memory) {
    std::optional<Result<void>> got;
    AuthCommand command{"the-api-key-123"};
    run(rt_, [&]() -> Task<void> { got = co_await run_auth(command, path, in_memory, options()); }());
    return got ? std::move(*got) : Result<void>(Error(ErrorKind::internal, "not run"));
  }

  // A push is a PATCH on this path and a join is a POST on another, so joins are not counted here.
  std::size_t pushes() const { return reg_.count("PATCH", "/api/client/config"); }
  // Gives the body of the first push, or an empty string if there was none. An empty body would
  // pass a check that a secret is absent, so tests assert pushes() before they make one.
  std::string pushed_body() const {
    for (const auto& r : reg_.requests())
      if (r.method == "PATCH") return r.body;
    return {};
  }

  static inline std::unique_ptr<storage::Store> store_;
  qf::testing_support::FakeRegistry reg_;
  TempDir dir_{"qf-cli-commands"};
  // Declared last and so destroyed first, while the registry and the directory that its tasks may
  // use still exist.
  runtime::Runtime rt_{runtime::testing::workers(2)};
};

TEST_F(RegistryCommandsTest, PushSendsTheLayeredConfigWithoutKeysAndStoresTheHashOfWhatItRead) {
  put_token();
  reg_.on("PATCH", "/api/client/config", {Answer::json(200, "{}")});
  auto path = write_layered();
  // The registry link comes from the configuration the process loaded.
  config::Config in_memory;
  // Only the registry link is filled in. The sources and sinks found in the pushed body must then
  // have been read from the files at path.
  in_memory.registry = config::RegistryConfig{};
  in_memory.registry->api_url = reg_.url("/api");
  auto result = configure(ConfigureAction::Push, path, in_memory);
  ASSERT_TRUE(result.ok()) << result.error().full();
  ASSERT_EQ(pushes(), 1u);
  const std::string body = pushed_body();
  EXPECT_NE(body.find("from_fragment"), std::string::npos) << body;
  // The SNMP key in the main file is "auth-s3cret"; searching for its tail also catches a body
  // that carries only part of it.
  EXPECT_EQ(body.find("s3cret"), std::string::npos) << body;
  auto hash = hash_file(path);
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(stored(storage::kConfigFileHashKey), std::optional<std::string>(*hash));
}

// The token is stored and the registry would accept both requests, so only the check of the
// configuration can stop them.
TEST_F(RegistryCommandsTest, NothingInvalidIsPushedOrStored) {
  put_token();
  reg_.on("PATCH", "/api/client/config", {Answer::json(200, "{}")});
  reg_.on("POST", "/api/devices/join", {Answer::json(200, R"({"_id":"dev-9","token":"tok-9","status":"active"})")});
  // The transform takes its input from "nowhere", which no source or transform provides: the YAML
  // is well formed, but the graph is not.
  auto path = write_layered("transforms:\n  t: {type: filter, inputs: [nowhere], condition: 'true'}\n");
  // The driver's load checks the graph too; a configuration that reached the
  // command some other way is checked all the same.
  config::Config in_memory;
  in_memory.registry = config::RegistryConfig{};
  in_memory.registry->api_url = reg_.url("/api");
  // Parsing has to accept this text for its transforms to be taken over, so the check that inputs
  // exist is a step apart from from_yaml. The auth call below names a missing file and depends on
  // this in-memory copy.
  in_memory.transforms = config::Config::from_yaml(
                             "transforms:\n  t: {type: filter, inputs: [nowhere], condition: 'true'}\n")
                             ->transforms;
  EXPECT_FALSE(configure(ConfigureAction::Push, path, in_memory).ok());
  EXPECT_FALSE(auth(dir_ / "missing.yml", in_memory).ok());
  EXPECT_EQ(pushes(), 0u);
  // With no join request sent, auth must have checked the configuration before it contacted the
  // registry.
  EXPECT_EQ(reg_.count("POST", "/api/devices/join"), 0u);
  EXPECT_FALSE(stored(storage::kConfigFileHashKey));
  EXPECT_FALSE(stored(storage::kRuntimeContextKey));
}

// The stored hash describes a file. Here only the configuration in memory exists, so it is pushed,
// mem_src being found nowhere else, and no hash is kept.
TEST_F(RegistryCommandsTest, PushWithoutAFilePushesTheConfigInMemoryAndStoresNoHash) {
  put_token();
  reg_.on("PATCH", "/api/client/config", {Answer::json(200, "{}")});
  LogCapture logs;
  auto in_memory = config::Config::from_yaml(registry_yaml() + "sources:\n  mem_src: {type: rsyslog}\n");
  ASSERT_TRUE(in_memory.ok());
  auto result = configure(ConfigureAction::Push, dir_ / "absent.yml", *in_memory);
  ASSERT_TRUE(result.ok()) << result.error().full();
  EXPECT_NE(pushed_body().find("mem_src"), std::string::npos);
  EXPECT_FALSE(stored(storage::kConfigFileHashKey));
  EXPECT_TRUE(logs.contains("not found, using in-memory config for push"));
  EXPECT_TRUE(logs.contains("not found, skipping pushed config hash persistence"));
}

TEST_F(RegistryCommandsTest, AuthJoinsStoresTheRecordPushesAndStoresTheHash) {
  reg_.on("POST", "/api/devices/join",
          {Answer::json(200, R"({"_id":"dev-9","token":"tok-9","status":"inactive"})")});
  reg_.on("PATCH", "/api/client/config", {Answer::json(200, "{}")});
  LogCapture logs;
  auto path = write_layered();
  auto in_memory = config::load_layered(path);
  ASSERT_TRUE(in_memory.ok()) << in_memory.error().full();
  auto result = auth(path, *in_memory);
  ASSERT_TRUE(result.ok()) << result.error().full();

  // The checks inside the loop would pass unnoticed if no join had been sent; this flag makes that
  // case fail.
  bool joined = false;
  for (const auto& r : reg_.requests()) {
    if (r.path != "/api/devices/join") continue;
    joined = true;
    EXPECT_NE(r.body.find("\"forwarder\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("the-api-key-123"), std::string::npos);
  }
  EXPECT_TRUE(joined);
  ASSERT_EQ(pushes(), 1u);
  for (const auto& r : reg_.requests()) {
    if (r.method == "PATCH") {
      // No token was stored beforehand, so the push can carry tok-9 only if the join came first
      // and its answer was put to use. The device being "inactive" is logged but does not hold the
      // push back.
      EXPECT_EQ(r.header("x-device-token"), "tok-9");
    }
  }
  EXPECT_EQ(pushed_body().find("s3cret"), std::string::npos);
  auto hash = hash_file(path);
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(stored(storage::kConfigFileHashKey), std::optional<std::string>(*hash));
  EXPECT_EQ(stored(storage::kDeviceTokenKey), std::optional<std::string>("tok-9"));
  EXPECT_TRUE(logs.contains("Device ID: dev-9"));
  EXPECT_TRUE(logs.contains("Device is not active"));
  EXPECT_TRUE(logs.contains("API key provided"));
  // Searches for the beginning of the key, so a shortened key in the log is caught as well as a
  // whole one.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("the-api-key"), std::string::npos) << line;
}

// A token no header can carry would cut every later request off.
TEST_F(RegistryCommandsTest, AuthRefusesAJoinTokenThatIsNotAHeaderValue) {
  // In this raw string \r\n are JSON escapes, which turn into a real CR and LF when the answer is
  // parsed. Put into a header, they would end it and begin another one, "X: y".
  reg_.on("POST", "/api/devices/join", {Answer::json(200, R"({"_id":"dev-9","token":"tok\r\nX: y","status":"active"})")});
  reg_.on("PATCH", "/api/client/config", {Answer::json(200, "{}")});
  auto path = write_layered();
  auto in_memory = config::load_layered(path);
  ASSERT_TRUE(in_memory.ok()) << in_memory.error().full();
  auto result = auth(path, *in_memory);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().full().find("not a valid header value"), std::string::npos) << result.error().full();
  // The refusal has to come before anything is stored, and it also stops the push that would have
  // followed the join.
  EXPECT_EQ(stored(storage::kDeviceTokenKey), std::nullopt);
  EXPECT_EQ(pushes(), 0u);
}

// Neither source of a registry link is there: the file is missing and a default Config has none.
TEST_F(RegistryCommandsTest, AuthWithoutRegistryFails) {
  auto result = auth(dir_ / "missing.yml", config::Config{});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "No registry configured");
}

TEST_F(RegistryCommandsTest, PullWritesTheRecordsConfigAndRefusesAnInvalidOne) {
  put_token();
  auto local = config::Config::from_yaml(registry_yaml() +
                                         "sources:\n  core:\n    type: snmp\n    credentials:\n      v3:\n"
                                         "        username: ops\n        auth: {protocol: sha, key: k}\n");
  ASSERT_TRUE(local.ok());
  // The remote configuration has no SNMPv3 keys. Source core exists locally with a key, while
  // lonely exists only remotely, so the two lead to different warnings below.
  auto remote = config::Config::from_yaml(
      "sources:\n  core:\n    type: snmp\n    credentials:\n      v3:\n        username: ops\n        auth: {protocol: sha}\n"
      "  lonely:\n    type: snmp\n    credentials:\n      v3:\n        username: x\n        auth: {protocol: sha}\n");
  ASSERT_TRUE(remote.ok());
  types::RuntimeContext record;
  record.device_id = "dev-1";
  record.device_status = types::DeviceStatus::Active;
  record.base_config = *remote;
  reg_.on("GET", "/api/client/config", {Answer::json(200, record.to_json())});

  LogCapture logs;
  auto out = dir_ / "pulled.yml";
  auto result = configure(ConfigureAction::Pull, dir_ / "config.yml", *local, out);
  ASSERT_TRUE(result.ok()) << result.error().full();
  auto written = config::load_file(out);
  ASSERT_TRUE(written.ok()) << written.error().full();
  EXPECT_TRUE(written->sources.find("lonely"));
  EXPECT_TRUE(logs.contains("SNMPv3 source 'lonely' of the pulled config has no key material"));
  EXPECT_TRUE(logs.contains("SNMPv3 key material of source 'core' is not written to"));
  EXPECT_TRUE(stored(storage::kRuntimeContextKey));

  // Only the transforms change from the record accepted above, so the refusal is due to the
  // unknown input.
  record.base_config.transforms =
      config::Config::from_yaml("transforms:\n  t: {type: filter, inputs: [nowhere], condition: 'true'}\n")->transforms;
  reg_.on("GET", "/api/client/config", {Answer::json(200, record.to_json())});
  // A path of its own, since the file from the first pull would otherwise hide whether the refused
  // one was written.
  auto refused_out = dir_ / "refused.yml";
  EXPECT_FALSE(configure(ConfigureAction::Pull, dir_ / "config.yml", *local, refused_out).ok());
  EXPECT_FALSE(std::filesystem::exists(refused_out));
}

}  // namespace
}  // namespace qf::cli
