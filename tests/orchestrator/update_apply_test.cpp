// The update pass on a started orchestrator over recording fakes: what each
// kind of difference stops, starts, rebuilds and updates, and in which order.
// (The store these tests use is set up by the orchestrator tests' global
// environment of this binary.)

#include "orchestrator/orchestrator.hpp"

#include "collectors/rsyslog/collector_support.hpp"
#include "config/watcher.hpp"
#include "config_yaml.hpp"
#include "orchestrator/recording_fakes.hpp"
#include "runtime/runtime_support.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/supervisor_support.hpp"
#include "support/temp_dir.hpp"
#include "transformers/transformer.hpp"
#include "types/channel_registry.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>
#include <thread>


namespace qf::orchestrator {
namespace {

using runtime::Task;
using runtime::testing::LogCapture;
using runtime::testing::run;
using testing::RecordingCollector;
using testing::RecordingShipper;
using testing::yaml_config;

const std::string kBase =
    "sources:\n  s1: {type: rsyslog}\n"
    "transforms:\n  t1: {type: filter, inputs: [s1], condition: 'true'}\n"
    "sinks:\n  out: {type: file, path: /tmp/qf-a, inputs: [t1]}\n";

class UpdateApplyTest : public ::testing::Test {
 protected:
  void SetUp() override { supervisor::testing::clear_device_keys(); }

  // Collectors and shippers from the record's effective configuration, one
  // per kind, like the real factories.
  OrchestratorServices services() {
    OrchestratorServices s;
    if (real_kinds) {
      // The real factories; only the guard is the test's.
      s.make_resource_guard = [](const config::ResourceThresholdConfig&) { return std::unique_ptr<ResourceGuard>(); };
      return s;
    }
    auto j = journal;
    s.make_collectors = [this, j](const types::RuntimeContext& record) {
      collectors::CollectorMap m;
      for (const auto& [id, entry] : record.effective_config().sources) {
        auto kind = std::holds_alternative<config::SnmpSourceConfig>(entry) ? collectors::CollectorType::Snmp
                                                                            : collectors::CollectorType::Rsyslog;
        if (m.contains(kind)) continue;
        const int n = ++collectors_made;
        const auto label = std::string(collectors::display_name(kind)) + "#" + std::to_string(n);
        auto c = std::make_unique<RecordingCollector>(kind, label, j, n == failing_collector);
        c->restart_on_update = collectors_restart;
        m.emplace(kind, std::move(c));
      }
      return m;
    };
    s.make_shippers = [this, j](const types::RuntimeContext& record) {
      shippers::ShipperMap m;
      for (const auto& [id, sink] : record.effective_config().sinks) {
        if (m.contains(sink.shipper_type())) continue;
        auto shipper = std::make_unique<RecordingShipper>(sink.shipper_type(), j);
        shipper->restart_on_update = shippers_restart;
        m.emplace(sink.shipper_type(), std::move(shipper));
      }
      return m;
    };
    s.make_transformer = testing::recording_transformers(j);
    s.make_resource_guard = [](const config::ResourceThresholdConfig&) { return std::unique_ptr<ResourceGuard>(); };
    return s;
  }

  // With a guard the test raises and lowers the pause flag through `sampler`.
  std::shared_ptr<testing::FakeSampler> sampler;

  // A started orchestrator whose update inputs the test feeds. With a
  // registry section the supervisor talks to a recording double and the
  // device starts active.
  void start(const config::Config& c) {
    config_path = dir.write("config.yml", "");
    run(rt_, [&]() -> Task<void> {
      supervisor::SupervisorOptions options;
      options.services = supervisor::testing::services_with(registry);
      auto sup = co_await supervisor::Supervisor::create(c, options);
      EXPECT_TRUE(sup.ok());
      if (!sup.ok()) co_return;
      supervisor = *sup;
      co_await set_status(types::DeviceStatus::Active);
      OrchestratorServices s = services();
      if (sampler) {
        s.make_resource_guard = testing::guard_over(sampler);

      }
      auto o = co_await Orchestrator::create(c, *sup, config_path.string(), std::nullopt, std::move(s));
      EXPECT_TRUE(o.ok()) << (o.ok() ? "" : o.error().full());
      if (!o.ok()) co_return;
      orch = std::move(*o);
      auto started = co_await orch->start();
      EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().full());
    }());
    ASSERT_TRUE(orch);
    auto [tx, rx] = runtime::unbounded_channel<types::RuntimeContext>();
    updates = std::move(tx);
    orch->context_updates() = std::move(rx);
    auto [ctx, crx] = runtime::broadcast<config::ConfigChange>(16);
    changes = std::move(ctx);
    orch->config_changes() = std::move(crx);
    journal->take();
  }
  void TearDown() override {
    if (orch) run(rt_, [&]() -> Task<void> { (void)co_await orch->stop(); }());
  }

  Task<void> set_status(types::DeviceStatus status) {
    auto guard = co_await supervisor->lock_context();
    guard->device_status = status;
  }

  Result<void> registry_update(const config::Config& c) {
    types::RuntimeContext record;
    record.config = c;
    EXPECT_TRUE(updates.send(std::move(record)));
    return pass();
  }
  Result<void> pass() {
    Result<void> r = ok();
    run(rt_, [&]() -> Task<void> { r = co_await orch->check_updates(); }());
    return r;
  }
  std::size_t senders() {
    std::size_t n = 0;
    run(rt_, [&]() -> Task<void> { n = (co_await orch->shipper_senders()->read())->size(); }());
    return n;
  }

  runtime::Runtime rt_{runtime::testing::workers(2)};
  std::shared_ptr<supervisor::testing::FakeRegistry> registry = std::make_shared<supervisor::testing::FakeRegistry>();
  std::shared_ptr<supervisor::Supervisor> supervisor;
  qf::testing_support::TempDir dir{"qf-update"};
  std::filesystem::path config_path;
  std::shared_ptr<testing::Journal> journal = std::make_shared<testing::Journal>();
  std::unique_ptr<Orchestrator> orch;
  runtime::UnboundedSender<types::RuntimeContext> updates;
  runtime::BroadcastSender<config::ConfigChange> changes;
  int collectors_made = 0;
  int failing_collector = 0;
  bool real_kinds = false;
  // Fakes that answer a settings change while running with restart_needed.
  bool collectors_restart = false;
  bool shippers_restart = false;
};

TEST_F(UpdateApplyTest, AnInvalidUpdateTouchesNothing) {
  start(yaml_config(kBase));
  // A new sink and source beside a transform that names nothing.
  auto bad = yaml_config(kBase);
  bad.sources = yaml_config("sources:\n  s1: {type: rsyslog}\n  p: {type: snmp}\n").sources;
  bad.sinks = yaml_config("sinks:\n  late: {type: kafka, bootstrap_servers: [b], inputs: [t1]}\n").sinks;
  bad.transforms = yaml_config("transforms:\n  t1: {type: filter, inputs: [nowhere], condition: 'true'}\n").transforms;
  EXPECT_FALSE(registry_update(bad).ok());
  EXPECT_TRUE(journal->take().empty());
  EXPECT_EQ(orch->config(), yaml_config(kBase));
}

TEST_F(UpdateApplyTest, KindChangeIsRemovalAndAdditionAndTheSenderFollows) {
  start(yaml_config(kBase));
  auto next = yaml_config(
      "sources:\n  s1: {type: rsyslog}\n"
      "transforms:\n  t1: {type: route, inputs: [s1], routes: {hot: 'true'}}\n"
      "sinks:\n  out: {type: kafka, bootstrap_servers: [b], inputs: [t1]}\n");
  ASSERT_TRUE(registry_update(next).ok());
  const auto lines = journal->take();
  // Intake goes on: t1's input is held while t1 is replaced, not its producer.
  EXPECT_EQ(lines, (std::vector<std::string>{"stop transformer t1", "stop shipper File", "start shipper Kafka",
                                             "start transformer t1"}));
  EXPECT_FALSE(orch->shippers().contains(config::ShipperType::File));
  EXPECT_EQ(senders(), 1u);
  EXPECT_TRUE(std::holds_alternative<config::RouteTransformConfig>(orch->transformers().at("t1")->config()));
}

TEST_F(UpdateApplyTest, ConsumersOfANewChannelRestartAfterItsProducerExists) {
  start(yaml_config(kBase));
  // A new transform between t1 and the sink: the sink's inputs change, t2 is new.
  auto next = yaml_config(
      "sources:\n  s1: {type: rsyslog}\n"
      "transforms:\n  t1: {type: filter, inputs: [s1], condition: 'true'}\n"
      "  t2: {type: filter, inputs: [t1], condition: 'false'}\n"
      "sinks:\n  out: {type: file, path: /tmp/qf-a, inputs: [t2]}\n");
  ASSERT_TRUE(registry_update(next).ok());
  const auto lines = journal->take();
  EXPECT_EQ(lines, (std::vector<std::string>{"stop shipper File", "start shipper File", "start transformer t2"}));
  EXPECT_EQ(senders(), 1u);
}

// A running shipper that cannot take its new settings in place is stopped,
// made anew and started with a fresh sender; one that can keeps running.
TEST_F(UpdateApplyTest, AShipperThatAsksForARebuildIsReplaced) {
  start(yaml_config(kBase));
  auto next = yaml_config(kBase);
  next.sinks = yaml_config("sinks:\n  out: {type: file, path: /tmp/qf-b, inputs: [t1]}\n").sinks;
  ASSERT_TRUE(registry_update(next).ok());
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"update shipper File"}));

  shippers_restart = true;
  auto* before = orch->shippers().at(config::ShipperType::File).get();
  static_cast<RecordingShipper*>(before)->restart_on_update = true;
  next.sinks = yaml_config("sinks:\n  out: {type: file, path: /tmp/qf-c, inputs: [t1]}\n").sinks;
  ASSERT_TRUE(registry_update(next).ok());
  EXPECT_EQ(journal->take(),
            (std::vector<std::string>{"update shipper File", "stop shipper File", "start shipper File"}));
  EXPECT_NE(orch->shippers().at(config::ShipperType::File).get(), before);
  EXPECT_TRUE(orch->shippers().at(config::ShipperType::File)->is_running());
  EXPECT_EQ(senders(), 1u);
}

// New sources of a kind that runs are offered to its collector in place;
// only one that cannot take them is restarted (the same collector).
TEST_F(UpdateApplyTest, ACollectorTakesNewSourcesInPlaceOrIsRestarted) {
  start(yaml_config(kBase));
  auto two = yaml_config(kBase);
  two.sources = yaml_config("sources:\n  s1: {type: rsyslog}\n  s2: {type: rsyslog}\n  s3: {type: rsyslog}\n").sources;
  ASSERT_TRUE(registry_update(two).ok());
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"update collector Rsyslog#1"}));
  EXPECT_EQ(collectors_made, 1);

  auto* c = static_cast<RecordingCollector*>(orch->collectors().at(collectors::CollectorType::Rsyslog).get());
  c->restart_on_update = true;
  auto three = two;
  three.sources = yaml_config("sources:\n  s1: {type: rsyslog}\n  s4: {type: rsyslog}\n").sources;
  ASSERT_TRUE(registry_update(three).ok());
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"update collector Rsyslog#1", "stop collector Rsyslog#1",
                                                       "start collector Rsyslog#1"}));
  EXPECT_TRUE(orch->collectors().at(collectors::CollectorType::Rsyslog)->is_running());
}

TEST_F(UpdateApplyTest, TheRegistrySectionSurvivesIntoWhatComponentsGet) {
  auto with_registry = yaml_config(kBase);
  // The supervisor of this test has no registry; only the section is kept.
  start(with_registry);
  config::RegistryConfig reg;
  reg.api_url = "http://127.0.0.1:9/api";
  // Seed the running configuration with a section, as a start from it would.
  auto seeded = orch->config();
  seeded.registry = reg;
  orch->set_config(seeded);
  LogCapture logs;
  auto next = yaml_config(kBase);
  next.sinks = yaml_config("sinks:\n  out: {type: file, path: /tmp/qf-b, inputs: [t1]}\n").sinks;
  ASSERT_TRUE(registry_update(next).ok());
  EXPECT_TRUE(logs.contains("New config update dropped registry, preserving existing registry"));
  ASSERT_TRUE(orch->component_context()->effective_config().registry);
  EXPECT_EQ(orch->component_context()->effective_config().registry->api_url, reg.api_url);
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"update shipper File"}));
}

TEST_F(UpdateApplyTest, ADeviceTurnedInactiveStopsCollectingWhateverTheUpdateChanges) {
  auto c = yaml_config(kBase + "registry:\n  api_url: http://127.0.0.1:9/api\n  api_key: key-1\n");
  start(c);
  run(rt_, set_status(types::DeviceStatus::Inactive));
  auto next = c;
  next.sinks = yaml_config("sinks:\n  out: {type: file, path: /tmp/qf-b, inputs: [t1]}\n").sinks;
  ASSERT_TRUE(registry_update(next).ok());
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"update shipper File", "stop collector Rsyslog#1"}));
  EXPECT_EQ(orch->status().active_tasks, 0u);

  // Active again: the next update starts it, even one that changes nothing.
  run(rt_, set_status(types::DeviceStatus::Active));
  ASSERT_TRUE(registry_update(next).ok());
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"start collector Rsyslog#1"}));
}

// Pause and resume with the real syslog collector, transformer and file
// shipper: the pause drains what was taken, the resume listens again on a
// cleared channel registry, and every line sent arrives once.
TEST_F(UpdateApplyTest, PauseAndResumeWithTheRealKindsLoseNothing) {
  real_kinds = true;
  sampler = std::make_shared<testing::FakeSampler>();
  sampler->set(0, 0, 0);
  const uint16_t port = collectors::testing::free_port(SOCK_STREAM);
  const auto out = dir.path() / "out";
  start(yaml_config("sources:\n  s1: {type: rsyslog}\n"
                    "transforms:\n  t1: {type: filter, inputs: [s1], condition: 'true'}\n"
                    "sinks:\n  out: {type: file, path: '" + out.string() + "', inputs: [t1]}\n"
                    "rsyslog_server: {tcp_addr: '127.0.0.1:" + std::to_string(port) + "', default_source: s1}\n"));
  auto flag_is = [this](bool raised) {
    run(rt_, [&]() -> Task<void> {
      EXPECT_TRUE(co_await runtime::testing::yield_until([&] { return orch->pause_flag()->load() == raised; }));
      co_await orch->apply_pause_state();
    }());
  };
  auto lines = [](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += "line-" + std::to_string(i) + " end\n";
    return text;
  };
  auto written = [&out] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(out, ec)) {
      const std::string text = qf::testing_support::read_file(f.path());
      for (auto at = text.find("line-"); at != std::string::npos; at = text.find("line-", at + 1)) ++n;
    }
    return n;
  };
  auto eventually = [](auto cond) {
    for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cond();
  };
  {
    auto client = collectors::testing::Client::tcp("127.0.0.1", port);
    ASSERT_TRUE(client.ok());
    client.send(lines(0, 500));
    ASSERT_TRUE(eventually([&] { return written() == 500; })) << written();
  }
  sampler->set(90, 0, 0);
  flag_is(true);
  ASSERT_TRUE(orch->paused());
  EXPECT_FALSE(collectors::testing::Client::tcp("127.0.0.1", port).ok()) << "paused: nothing listens";

  sampler->set(0, 0, 0);
  flag_is(false);
  ASSERT_FALSE(orch->paused());
  auto again = collectors::testing::Client::tcp("127.0.0.1", port);
  ASSERT_TRUE(again.ok());
  again.send(lines(500, 1000));
  EXPECT_TRUE(eventually([&] { return written() == 1000; })) << written();
}

TEST_F(UpdateApplyTest, WhilePausedAnUpdateBuildsAndTheResumeStarts) {
  sampler = std::make_shared<testing::FakeSampler>();
  sampler->set(0, 0, 0);
  start(yaml_config(kBase));
  auto flag_is = [this](bool raised) {
    run(rt_, [&]() -> Task<void> {
      EXPECT_TRUE(co_await runtime::testing::yield_until([&] { return orch->pause_flag()->load() == raised; }));
      co_await orch->apply_pause_state();
    }());
  };
  sampler->set(90, 0, 0);
  flag_is(true);
  ASSERT_TRUE(orch->paused());
  journal->take();

  auto next = yaml_config(
      "sources:\n  s1: {type: rsyslog}\n"
      "transforms:\n  t1: {type: filter, inputs: [s1], condition: 'true'}\n"
      "  t2: {type: filter, inputs: [t1], condition: 'true'}\n"
      "sinks:\n  out: {type: file, path: /tmp/qf-a, inputs: [t1]}\n"
      "  more: {type: kafka, bootstrap_servers: [b], inputs: [t2]}\n");
  ASSERT_TRUE(registry_update(next).ok());
  EXPECT_TRUE(journal->take().empty());
  EXPECT_TRUE(orch->transformers().contains("t2"));
  EXPECT_TRUE(orch->shippers().contains(config::ShipperType::Kafka));

  sampler->set(0, 0, 0);
  flag_is(false);
  const auto lines = journal->take();
  for (const std::string line : {"start shipper Kafka", "start transformer t2", "start collector Rsyslog#1"})
    EXPECT_NE(testing::position(lines, line), -1) << line;
  EXPECT_LT(testing::position(lines, "start shipper Kafka"), testing::position(lines, "start transformer t2"));
  EXPECT_LT(testing::position(lines, "start transformer t2"), testing::position(lines, "start collector Rsyslog#1"));
}

TEST_F(UpdateApplyTest, ALocalChangeIsAppliedWhileTheLocalConfigIsInForceOnly) {
  start(yaml_config(kBase));
  dir.write("config.yml", kBase + "  more: {type: kafka, bootstrap_servers: [b], inputs: [s1]}\n");
  changes.send(config::ConfigChange{{config_path}, std::chrono::steady_clock::now()});
  LogCapture logs;
  ASSERT_TRUE(pass().ok());
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"start shipper Kafka"}));
  // A shipper an update adds can queue what it cannot deliver.
  auto* added = dynamic_cast<RecordingShipper*>(orch->shippers().at(config::ShipperType::Kafka).get());
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->has_inventory);
  EXPECT_TRUE(logs.contains("Local config reloaded successfully"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".quorlen-resolved.yaml"));

  // Once the registry's configuration is in force, local edits wait.
  ASSERT_TRUE(registry_update(orch->config()).ok());
  journal->take();
  dir.write("config.yml", kBase);
  changes.send(config::ConfigChange{{config_path}, std::chrono::steady_clock::now()});
  ASSERT_TRUE(pass().ok());
  EXPECT_TRUE(journal->take().empty());
  EXPECT_TRUE(logs.contains("Remote config is active — ignoring local config change (1 files)"));
  EXPECT_TRUE(orch->shippers().contains(config::ShipperType::Kafka));
}

// A reload whose files read as the configuration already running (a
// comment, a key the agent does not know, a re-read asked for with nothing
// edited) touches nothing and says so, never that it applied something.
TEST_F(UpdateApplyTest, ALocalReloadThatChangesNothingSaysSo) {
  start(yaml_config(kBase));
  LogCapture logs;
  for (const std::string& file : {kBase + "# a comment\n", kBase + "sink:\n  x: {type: file}\n", kBase}) {
    dir.write("config.yml", file);
    changes.send(config::ConfigChange{{config_path}, std::chrono::steady_clock::now()});
    ASSERT_TRUE(pass().ok());
  }
  changes.send(config::ConfigChange{{}, std::chrono::steady_clock::now()});
  ASSERT_TRUE(pass().ok());
  EXPECT_TRUE(journal->take().empty());
  EXPECT_EQ(logs.count("Local config reloaded: nothing changed, nothing applied"), 4u);
  EXPECT_FALSE(logs.contains("Local config reloaded successfully"));
  EXPECT_FALSE(logs.contains("diff computed"));
}

// New settings that passed the check but that a collector still cannot
// start with: it is given back the settings it ran with and started again,
// and the reload or update is reported as failed, never as a success.
TEST_F(UpdateApplyTest, ACollectorThatCannotStartWithNewSettingsRunsOnWithItsOld) {
  start(yaml_config(kBase));
  auto* c = static_cast<RecordingCollector*>(orch->collectors().at(collectors::CollectorType::Rsyslog).get());
  c->restart_on_update = true;
  const std::string two = "sources:\n  s1: {type: rsyslog}\n  s2: {type: rsyslog}\n" + kBase.substr(kBase.find("transforms:"));
  const std::vector<std::string> restored{"update collector Rsyslog#1", "stop collector Rsyslog#1",
                                          "start collector Rsyslog#1", "update collector Rsyslog#1",
                                          "start collector Rsyslog#1"};
  LogCapture logs;

  c->fail_starts = 1;
  dir.write("config.yml", two);
  changes.send(config::ConfigChange{{config_path}, std::chrono::steady_clock::now()});
  ASSERT_TRUE(pass().ok());
  EXPECT_EQ(journal->take(), restored);
  EXPECT_TRUE(c->is_running());
  EXPECT_EQ(c->sources_given, (std::vector<std::string>{"s1"}));
  EXPECT_EQ(logs.count("Local config reload failed: Failed to update collector context for Rsyslog"), 1u);
  EXPECT_FALSE(logs.contains("Local config reloaded successfully"));

  // The file put right: applied, and said so.
  const std::string more = "  more: {type: file, path: /tmp/qf-more, inputs: [t1]}\n";
  dir.write("config.yml", kBase + more);
  changes.send(config::ConfigChange{{config_path}, std::chrono::steady_clock::now()});
  ASSERT_TRUE(pass().ok());
  EXPECT_EQ(logs.count("Local config reloaded successfully"), 1u);
  journal->take();

  // The same from the registry.
  c->fail_starts = 1;
  ASSERT_TRUE(registry_update(yaml_config(two + more)).ok());
  EXPECT_EQ(journal->take(), restored);
  EXPECT_TRUE(c->is_running());
  EXPECT_EQ(c->sources_given, (std::vector<std::string>{"s1"}));
  EXPECT_EQ(logs.count("Remote config update failed: Failed to update collector context for Rsyslog"), 1u);
}

// The embedded servers read their sections only at the start: an edit of
// one says so, once.
TEST_F(UpdateApplyTest, AnEditedServerSectionSaysItTakesEffectAtTheNextStart) {
  start(yaml_config(kBase));
  LogCapture logs;
  dir.write("config.yml", kBase + "mqtt_server:\n  server:\n    listen: \"127.0.0.1:1999\"\n");
  changes.send(config::ConfigChange{{config_path}, std::chrono::steady_clock::now()});
  ASSERT_TRUE(pass().ok());
  EXPECT_EQ(logs.count("The mqtt_server section changed; it takes effect at the next start"), 1u);
  EXPECT_FALSE(logs.contains("grpc_server section"));
  EXPECT_FALSE(logs.contains("proxy_server section"));
  EXPECT_TRUE(logs.contains("Local config reloaded successfully"));
  // The same file again: nothing changed, nothing said.
  changes.send(config::ConfigChange{{config_path}, std::chrono::steady_clock::now()});
  ASSERT_TRUE(pass().ok());
  EXPECT_EQ(logs.count("The mqtt_server section changed"), 1u);
}

}  // namespace
}  // namespace qf::orchestrator
