/*
 * Checks which configuration the agent starts with: the registry's if it is valid, otherwise the
 * stored one, otherwise the local file's. A test seeds the shared store, scripts what a registry
 * double answers, runs choose_startup_config to its end and then looks at the choice, the calls
 * the double recorded and what the store holds for the next start. The table covers the order of
 * preference, and the last test shows that a record's token and status are taken over even when
 * its configuration is refused.
 */
#include "supervisor/startup.hpp"

#include "runtime/runtime_support.hpp"
#include "supervisor/supervisor_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qf::supervisor {
namespace {

using config::ConfigSource;
using runtime::Task;
using runtime::testing::LogCapture;
using runtime::testing::run;
using testing::FakeRegistry;
using testing::config_with_source;
using testing::invalid_config;
using testing::record_with;
using testing::source_of;

struct ChoiceCase {
  // Becomes part of the test's name, so gtest needs it to be unique and made of letters, digits or
  // underscores.
  const char* name;
  bool registry;                                // the local file has a registry section
  std::optional<std::string> persisted;         // source id of a stored configuration
  std::optional<Result<types::RuntimeContext>> remote;  // none: the registry is never asked
  ConfigSource source;
  const char* chosen;  // source id of the chosen configuration
  size_t pushes;
  // Text that the log must contain; an empty string skips the check.
  const char* log_line;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ChoiceCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

Result<types::RuntimeContext> remote_record(const std::string& source_id) {
  return record_with(config_with_source(source_id));
}
// The registry answers but holds no configuration for the device. That is a successful result,
// unlike the one from unreachable.
Result<types::RuntimeContext> remote_without_config() { return record_with(std::nullopt); }
Result<types::RuntimeContext> unreachable() { return Error(ErrorKind::unavailable, "connection refused"); }
Result<types::RuntimeContext> remote_invalid() { return record_with(invalid_config("invalid_src")); }

class StartupChoiceTable : public ::testing::TestWithParam<ChoiceCase> {
 protected:
  runtime::Runtime rt_{runtime::testing::workers(2)};
};

TEST_P(StartupChoiceTable, PicksRemoteThenPersistedThenLocal) {
  const ChoiceCase& c = GetParam();
  testing::clear_device_keys();
  ASSERT_TRUE(testing::StoreEnvironment::store().insert(storage::kDeviceTokenKey, "tok-0").ok());
  // The record has no token, so put_record leaves the tok-0 just stored in place.
  if (c.persisted) testing::put_record(record_with(config_with_source(*c.persisted)));

  auto registry = std::make_shared<FakeRegistry>();
  if (c.remote) registry->script_fetch(*c.remote);
  // Each push fails, so the cases that expect one also show that startup goes on with the local
  // configuration regardless.
  registry->set_push_result(Error(ErrorKind::unavailable, "connection refused"));
  SupervisorOptions options;
  options.services = testing::services_with(registry);

  LogCapture logs;
  std::optional<Result<StartupChoice>> got;
  config::Config local = config_with_source("local_src", c.registry);
  run(rt_, [&]() -> Task<void> { got = co_await choose_startup_config(local, options); }());
  ASSERT_TRUE(got && got->ok()) << (got ? got->error().full() : "no result");
  const StartupChoice& choice = **got;
  EXPECT_EQ(choice.source, c.source);
  EXPECT_EQ(source_of(choice.config), c.chosen);
  if (*c.log_line) {
    EXPECT_TRUE(logs.contains(c.log_line)) << c.log_line;
  }

  auto fetches = registry->fetches();
  // One fetch and no more: a failed pull is not tried again.
  EXPECT_EQ(fetches.size(), c.remote ? 1u : 0u);
  if (!fetches.empty()) {
    EXPECT_EQ(fetches[0].token, "tok-0");
    EXPECT_EQ(fetches[0].ip, "192.0.2.10");
    EXPECT_EQ(fetches[0].type, gateway::DeviceType::Forwarder);
    EXPECT_EQ(fetches[0].name, std::optional<std::string>("fwd-host"));
  }
  auto pushes = registry->pushes();
  ASSERT_EQ(pushes.size(), c.pushes);
  if (!pushes.empty()) {
    EXPECT_EQ(source_of(pushes[0].config), "local_src");
    EXPECT_EQ(pushes[0].token, "tok-0");
    EXPECT_TRUE(logs.contains("No persisted config found. Pushing local config to registry"));
    EXPECT_TRUE(logs.contains("Failed to push config to registry: connection refused"));
  }

  // What the next start finds: never a refused configuration.
  auto stored = testing::stored_record();
  // Without a registry section no record is written to the store.
  if (!c.registry) {
    EXPECT_FALSE(stored);
  } else if (stored) {
    EXPECT_NE(source_of(stored->effective_config()), "invalid_src");
    if (c.source == ConfigSource::Remote) {
      EXPECT_EQ(source_of(stored->effective_config()), c.chosen);
    }
  }
}

// The local configuration is pushed when nothing is persisted and the registry has none or can't
// be reached, but not after an invalid remote one: the last row expects 0 pushes where the two
// LocalPushed rows expect 1.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupChoiceTable,
    ::testing::Values(
        ChoiceCase{"NoRegistry", false, std::nullopt, std::nullopt, ConfigSource::Local, "local_src", 0, ""},
        ChoiceCase{"RemoteWinsOverPersisted", true, "persisted_src", remote_record("remote_src"), ConfigSource::Remote,
                   "remote_src", 0, "Remote config found and selected as startup config"},
        ChoiceCase{"RemoteWithoutPersisted", true, std::nullopt, remote_record("remote_src"), ConfigSource::Remote,
                   "remote_src", 0, "Remote config found and selected as startup config"},
        ChoiceCase{"PersistedWhenRegistryHasNone", true, "persisted_src", remote_without_config(),
                   ConfigSource::Persisted, "persisted_src", 0, "No remote config available from registry"},
        ChoiceCase{"PersistedWhenRegistryUnreachable", true, "persisted_src", unreachable(), ConfigSource::Persisted,
                   "persisted_src", 0, "Failed to pull remote config: connection refused"},
        ChoiceCase{"LocalPushedWhenRegistryHasNone", true, std::nullopt, remote_without_config(), ConfigSource::Local,
                   "local_src", 1, "No remote config available from registry"},
        ChoiceCase{"LocalPushedWhenRegistryUnreachable", true, std::nullopt, unreachable(), ConfigSource::Local,
                   "local_src", 1, "Failed to pull remote config: connection refused"},
        ChoiceCase{"InvalidRemoteFallsBackToPersisted", true, "persisted_src", remote_invalid(),
                   ConfigSource::Persisted, "persisted_src", 0, "Remote config validation failed: Transform 'broken'"},
        ChoiceCase{"InvalidRemoteFallsBackToLocal", true, std::nullopt, remote_invalid(), ConfigSource::Local,
                   "local_src", 0, "Remote config validation failed: Transform 'broken'"}),
    [](const auto& info) { return std::string(info.param.name); });

class StartupIdentity : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::testing::workers(2)};
};

TEST_F(StartupIdentity, TokenAndStatusOfARefusedRecordStillApply) {
  testing::clear_device_keys();
  // Unlike in the table, this record carries its token, so put_record writes tok-0 both inside the
  // record and under the token's own key.
  testing::put_record(record_with(config_with_source("persisted_src"), std::string("tok-0")));
  auto registry = std::make_shared<FakeRegistry>();
  auto refused = record_with(invalid_config("invalid_src"), std::string("tok-new"), types::DeviceStatus::Inactive);
  registry->script_fetch(refused);
  SupervisorOptions options;
  options.services = testing::services_with(registry);

  std::optional<Result<StartupChoice>> got;
  // Held outside the coroutine, so the supervisor is still alive when run returns. It stays null
  // if choosing or creating fails, which the ASSERT near the end catches.
  std::shared_ptr<Supervisor> kept;
  // Starts as true, so that the final EXPECT_FALSE can't pass just because the coroutine returned
  // early.
  bool active = true;
  run(rt_, [&]() -> Task<void> {
    got = co_await choose_startup_config(config_with_source("local_src"), options);
    if (!got->ok()) co_return;
    // Only the chosen configuration and the options are handed on; the Inactive status is not
    // among them.
    auto s = co_await Supervisor::create((*got)->config, options);
    if (!s.ok()) co_return;
    kept = *s;
    active = co_await kept->is_device_active();
  }());
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((*got)->source, ConfigSource::Persisted);
  EXPECT_EQ(testing::stored_key(storage::kDeviceTokenKey), std::optional<std::string>("tok-new"));
  auto stored = testing::stored_record();
  ASSERT_TRUE(stored);
  // The token is kept twice, under its own key and inside the record, and both copies must change.
  EXPECT_EQ(stored->device_token, std::optional<std::string>("tok-new"));
  EXPECT_EQ(stored->device_status, std::optional(types::DeviceStatus::Inactive));
  EXPECT_EQ(source_of(stored->effective_config()), "persisted_src");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(active);  // an inactive device starts no collectors
}

}  // namespace
}  // namespace qf::supervisor
