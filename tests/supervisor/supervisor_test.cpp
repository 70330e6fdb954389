/*
 * Tests the supervisor against a fake registry and the record store that the whole test process
 * shares. Two groups are plain calls, to validate_remote_config and duration_text. The fixture
 * tests create a supervisor from a configuration, then look at its context, its activity, its log
 * lines or what reached the registry. Where a stored record matters, it is put in the store before
 * create, because the new supervisor is expected to start from it. Coroutine calls go through run
 * on the fixture's runtime, and their results come back through variables captured by reference.
 */
#include "supervisor/supervisor.hpp"

#include "runtime/runtime_support.hpp"
#include "supervisor/supervisor_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qf::supervisor {
namespace {

using runtime::Task;
using runtime::testing::LogCapture;
using runtime::testing::run;
using testing::FakeRegistry;
using testing::config_with_source;
using testing::record_with;
using testing::source_of;

// Every test of this binary shares the process's store.
::testing::Environment* const store_env = ::testing::AddGlobalTestEnvironment(new testing::StoreEnvironment);

// Uses EXPECT because ASSERT_* cannot be used in a function that returns a value. YAML that does
// not parse therefore fails the test but still yields a record, built on a default Config.
types::RuntimeContext record_of_yaml(const std::string& yaml) {
  auto c = config::Config::from_yaml(yaml);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().full());
  return record_with(c.ok() ? *c : config::Config{});
}

// Each case is a whole YAML document put together from the shared fragments, so a refused one
// differs from a passing one in a single point. The two alert cases, for example, differ only in
// the type of their sink: file is refused, alert passes.
TEST(ValidateRemoteConfig, RefusesWhatWouldBreakThePipeline) {
  const std::string source = "sources:\n  s1:\n    type: rsyslog\n";
  const std::string rule_with_alert =
      "transforms:\n  r1:\n    type: ingestion_rule\n    inputs: [s1]\n"
      "    conditions:\n      - field: message\n        operator: contains\n        value: denied\n"
      "    alert:\n      rule_id: rule-1\n";
  struct Case {
    const char* name;
    std::string yaml;
    const char* error;  // none: passes
  };
  const Case cases[] = {
      {"plain", source, nullptr},
      {"star source", "sources:\n  '*':\n    type: rsyslog\n", "Source key '*' is reserved"},
      {"unknown input", source + "transforms:\n  f1:\n    type: filter\n    inputs: [nope]\n    condition: 'true'\n",
       "Transform 'f1' inputs unknown id 'nope'"},
      {"rule with blank rule id",
       source + "transforms:\n  r1:\n    type: ingestion_rule\n    inputs: [s1]\n"
                "    conditions:\n      - field: message\n        operator: contains\n        value: denied\n"
                "    alert:\n      rule_id: ' '\n",
       ""},
      {"alert block without alert sink", source + rule_with_alert + "sinks:\n  f:\n    type: file\n    path: /tmp/x\n",
       "remote config: ingestion_rule declares an alert block but no `alert` sink is configured; alerts would be "
       "dropped"},
      {"alert block with alert sink", source + rule_with_alert + "sinks:\n  a:\n    type: alert\n", nullptr},
  };
  for (const auto& c : cases) {
    // Names the case in every failure reported below, since all cases share the same lines.
    SCOPED_TRACE(c.name);
    Result<void> r = validate_remote_config(record_of_yaml(c.yaml));
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << r.error().full();
      continue;
    }
    // Stops the whole test, remaining cases included, because the next lines read error(), which
    // only a failed result has.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    EXPECT_NE(r.error().full().find(c.error), std::string::npos) << r.error().full();
  }
}

TEST(ValidateRemoteConfig, ChecksTheConfigurationThePipelineRuns) {
  // `config`, when present, is what runs; a broken one fails even beside a
  // sound base configuration.
  types::RuntimeContext r = record_of_yaml("sources:\n  s1:\n    type: rsyslog\n");
  // Parsing accepts the reserved key '*', so the refusal below can only come from
  // validate_remote_config.
  auto broken = config::Config::from_yaml("sources:\n  '*':\n    type: rsyslog\n");
  ASSERT_TRUE(broken.ok());
  r.config = *broken;
  EXPECT_FALSE(validate_remote_config(r).ok());
}

// Whole seconds print as seconds, 1500 ms as a decimal fraction and anything under a second, such
// as 250 ms, in milliseconds. There is no larger unit: five minutes are 300s.
TEST(DurationText, ReadsLikeTheSettings) {
  using namespace std::chrono;
  EXPECT_EQ(duration_text(seconds(15)), "15s");
  EXPECT_EQ(duration_text(milliseconds(1500)), "1.5s");
  EXPECT_EQ(duration_text(milliseconds(250)), "250ms");
  EXPECT_EQ(duration_text(minutes(5)), "300s");
}

// Holds the runtime and the fake registry of one test and wraps the supervisor's coroutines in
// blocking helpers. GoogleTest builds a new fixture for each test, so recorded pushes and joins
// start out empty, while the store carries over and is cleared in SetUp.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::clear_device_keys(); }

  // Returns null when creation fails, after recording the failure, so callers check the pointer
  // before using it. The lambda is a temporary that lives until run returns; its captures belong
  // to it and not to the coroutine frame, so the task must finish within that call.
  std::shared_ptr<Supervisor> create(const config::Config& c) {
    std::shared_ptr<Supervisor> out;
    SupervisorOptions options;
    options.services = testing::services_with(registry_);
    run(rt_, [&]() -> Task<void> {
      auto s = co_await Supervisor::create(c, options);
      EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().full());
      if (s.ok()) out = *s;
    }());
    return out;
  }
  types::RuntimeContext context_of(Supervisor& s) {
    types::RuntimeContext out;
    run(rt_, [&]() -> Task<void> { out = co_await s.current_context(); }());
    return out;
  }
  bool active(Supervisor& s) {
    bool out = false;
    run(rt_, [&]() -> Task<void> { out = co_await s.is_device_active(); }());
    return out;
  }

  runtime::Runtime rt_{runtime::testing::workers(2)};
  // Shared with the supervisor through its services, which lets a test read afterwards what the
  // supervisor sent.
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
};

// The stored record has a device id but no configuration. The context must combine both sources:
// the configuration passed to create and the stored id dev-9.
TEST_F(SupervisorTest, StoredRecordWithoutConfigurationGetsTheOneGiven) {
  types::RuntimeContext stored;
  stored.device_id = "dev-9";
  testing::put_record(stored);
  auto s = create(config_with_source("given_src"));
  ASSERT_TRUE(s);
  auto ctx = context_of(*s);
  EXPECT_EQ(source_of(ctx.effective_config()), "given_src");
  EXPECT_EQ(ctx.device_id, std::optional<std::string>("dev-9"));
  EXPECT_TRUE(ctx.can_persist);
}

TEST_F(SupervisorTest, WithoutRegistryTheLocalFileIsTheConfiguration) {
  // Left by an earlier run that had a registry.
  testing::put_record(record_with(config_with_source("old_remote_src")));
  // The second argument leaves the registry section out, as the has_registry check below confirms.
  // The stored old_remote_src must then lose to the local source.
  auto s = create(config_with_source("local_src", false));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->has_registry());
  EXPECT_EQ(source_of(context_of(*s).effective_config()), "local_src");
}

// Without a registry the status does not count: even Inactive is active. With one, only Active is;
// a missing status and Maintenance are both inactive.
TEST_F(SupervisorTest, DeviceIsActiveByItsStatusOnlyWithARegistry) {
  struct Case {
    bool registry;
    std::optional<types::DeviceStatus> status;
    bool active;
  };
  const Case cases[] = {
      {false, std::nullopt, true},
      {false, types::DeviceStatus::Inactive, true},
      {true, std::nullopt, false},
      {true, types::DeviceStatus::Maintenance, false},
      {true, types::DeviceStatus::Inactive, false},
      {true, types::DeviceStatus::Active, true},
  };
  for (const auto& c : cases) {
    // SetUp runs once per test, not once per case, so the record of the previous case has to go
    // here.
    testing::clear_device_keys();
    testing::put_record(record_with(config_with_source("s1", c.registry), std::nullopt, c.status));
    auto s = create(config_with_source("s1", c.registry));
    ASSERT_TRUE(s);
    EXPECT_EQ(active(*s), c.active) << "registry " << c.registry << " status "
                                    << (c.status ? text_value(*c.status) : "none");
  }
}

// Follows one join from ticket to answer with no registry configured. The join record for the
// address is removed at the end because the store outlives this test.
TEST_F(SupervisorTest, LocalAgentStartsTheTicketProcessorAndJoinsDevicesLocally) {
  // Starts capturing before the supervisor exists, so that the lines logged during create and
  // start are both covered.
  LogCapture logs;
  auto s = create(config_with_source("s1", false));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->ticket_sender());
  auto [tx, rx] = runtime::unbounded_channel<types::RuntimeContext>();
  run(rt_, [&]() -> Task<void> {
    auto started = co_await s->start(tx);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().full());
    auto tickets = s->ticket_sender();
    EXPECT_TRUE(tickets);
    // An ASSERT cannot leave a coroutine, so a missing sender ends the task by hand before it is
    // dereferenced.
    if (!tickets) co_return;
    auto ticket = types::DeviceJoinTicket::for_address("10.9.0.1");
    // The waiter is registered before the ticket is sent, so a quick answer cannot arrive with
    // nobody waiting. The id is also read here because the send below moves the ticket away.
    auto waiter = types::register_join_waiter(ticket.ticket_id);
    EXPECT_TRUE(tickets->send(std::move(ticket)));
    auto answer = co_await waiter.wait(std::chrono::seconds(10));
    EXPECT_TRUE(answer.success);
    EXPECT_TRUE(co_await s->is_device_active());
    co_await s->stop();
  }());
  // The start time is still set after stop.
  EXPECT_TRUE(s->started_at());
  EXPECT_TRUE(logs.contains("No registry configured, skipping config update polling"));
  EXPECT_TRUE(logs.contains("SysCollector started successfully"));
  EXPECT_FALSE(logs.contains("Starting config updater"));
  // The join succeeded although the registry saw none, so it was answered locally.
  EXPECT_TRUE(registry_->joins().empty());
  (void)testing::StoreEnvironment::store().remove(join_record_key("10.9.0.1"));
}

// Creation succeeds in both cases; the refusal comes from start. The first section lacks the key,
// while the second has one but enables the HTTP server with no device id in the stored record.
TEST_F(SupervisorTest, StartRefusesARegistrySectionItCannotServe) {
  struct Case {
    const char* name;
    std::string registry_yaml;
    std::optional<std::string> device_id;
    const char* error;
  };
  const Case cases[] = {
      {"no api key", "registry:\n  api_url: http://127.0.0.1:9/\n", "dev-1", "missing api_key in registry config"},
      {"forwarder without device id",
       "registry:\n  api_url: http://127.0.0.1:9/\n  api_key: k\n  http_server:\n    enabled: true\n", std::nullopt,
       "device_id is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::clear_device_keys();
    auto cfg = config::Config::from_yaml("sources:\n  s1:\n    type: rsyslog\n" + c.registry_yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.error().full();
    types::RuntimeContext stored = record_with(*cfg);
    stored.device_id = c.device_id;
    testing::put_record(stored);
    auto s = create(*cfg);
    ASSERT_TRUE(s);
    auto [tx, rx] = runtime::unbounded_channel<types::RuntimeContext>();
    run(rt_, [&]() -> Task<void> {
      auto started = co_await s->start(tx);
      EXPECT_FALSE(started.ok());
      if (!started.ok()) {
        // Compares the whole message, not a part of it as the validation test does.
        EXPECT_EQ(started.error().message(), c.error);
      }
    }());
    // A refused start must leave nothing half running: no running state and no ticket sender.
    EXPECT_FALSE(s->is_running());
    EXPECT_FALSE(s->ticket_sender());
  }
}

// SetUp has emptied the store, so the first supervisor has no token and its push must fail before
// anything reaches the registry. The second half stores a record with a token and repeats the
// push.
TEST_F(SupervisorTest, PushNeedsATokenAndStoresThePushedConfiguration) {
  auto s = create(config_with_source("s1"));
  ASSERT_TRUE(s);
  run(rt_, [&]() -> Task<void> {
    auto refused = co_await s->push_remote_config(config_with_source("pushed_src"));
    EXPECT_FALSE(refused.ok());
    if (!refused.ok()) {
      EXPECT_EQ(refused.error().message(), "device token not available, you need to authenticate first");
    }
  }());
  EXPECT_TRUE(registry_->pushes().empty());

  // A stored record whose configuration has a source the pushed one drops.
  auto old = config::Config::from_yaml(
      "sources:\n  old_src:\n    type: rsyslog\n  extra:\n    type: rsyslog\n"
      "registry:\n  api_url: http://127.0.0.1:9/api\n  api_key: key-1\n");
  ASSERT_TRUE(old.ok());
  testing::put_record(record_with(*old, std::string("tok-1")));
  // A new supervisor is created because the first one was built before the token was stored.
  s = create(config_with_source("s1"));
  run(rt_, [&]() -> Task<void> {
    auto pushed = co_await s->push_remote_config(config_with_source("pushed_src"));
    EXPECT_TRUE(pushed.ok()) << (pushed.ok() ? "" : pushed.error().full());
  }());
  // Has to be fatal, since the next line indexes the first push.
  ASSERT_EQ(registry_->pushes().size(), 1u);
  EXPECT_EQ(registry_->pushes()[0].token, "tok-1");
  auto stored = testing::stored_record();
  ASSERT_TRUE(stored);
  const auto cfg = stored->effective_config();
  ASSERT_EQ(cfg.sources.size(), 1u);  // replaced, not merged into the old one
  EXPECT_EQ(source_of(cfg), "pushed_src");
  // Storing the pushed configuration must not lose the token the record already had.
  EXPECT_EQ(stored->device_token, std::optional<std::string>("tok-1"));
}

}  // namespace
}  // namespace qf::supervisor
