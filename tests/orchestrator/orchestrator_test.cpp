// The orchestrator over recording fakes: the order components start and stop
// in, what a failed start leaves, pause and resume, the draining stop, and
// the inventory bridge.

#include "orchestrator/orchestrator.hpp"

#include "config_yaml.hpp"
#include "inventory/manager.hpp"
#include "orchestrator/recording_fakes.hpp"
#include "runtime/log.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime_support.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/supervisor_support.hpp"
#include "transformers/transformer.hpp"
#include "types/channel_registry.hpp"
#include "types/extra_map.hpp"
#include "types/log_event.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qf::orchestrator {
namespace {

using runtime::Task;
using runtime::testing::LogCapture;
using runtime::testing::run;
using runtime::testing::yield_until;
using testing::Journal;
using testing::RecordingCollector;
using testing::RecordingShipper;
using testing::yaml_config;

::testing::Environment* const store_env =
    ::testing::AddGlobalTestEnvironment(new supervisor::testing::StoreEnvironment);

// The transforms are listed against the flow: s1 feeds t1, t2 reads t1 directly, and t3 reads r1,
// which is a route of t1 and not a transform. An order taken from the inputs must therefore put t1
// first, although it is written last.
const char* const kPipeline = R"(
sources:
  s1:
    type: rsyslog
transforms:
  t3:
    type: filter
    inputs: [r1]
    condition: "true"
  t2:
    type: filter
    inputs: [t1]
    condition: "true"
  t1:
    type: route
    inputs: [s1]
    routes:
      r1: "true"
)";

// The test bodies are plain functions, so the helpers below run each coroutine on rt_ and hand
// back its result. The fakes of one test share a single journal, which is what makes the order
// across components comparable.
class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override { supervisor::testing::clear_device_keys(); }

  // Services whose components are fakes recorded in `journal`.
  OrchestratorServices services(std::size_t burst = 0, bool collector_fails = false) {
    OrchestratorServices s;
    // The factories capture their own copy of the shared pointer, so the journal lives as long as
    // any fake that writes to it.
    auto j = journal;
    s.make_collectors = [j, burst, collector_fails](const types::RuntimeContext&) {
      collectors::CollectorMap m;
      // An empty label makes the fake journal as plain "start collector" and "stop collector", the
      // lines the tests look for.
      m.emplace(collectors::CollectorType::Rsyslog,
                std::make_unique<RecordingCollector>(collectors::CollectorType::Rsyslog, "", j, collector_fails, burst));
      return m;
    };
    // This factory captures the fixture itself to set file_shipper, so the services must not be
    // used after the fixture is gone.
    s.make_shippers = [this, j](const types::RuntimeContext&) {
      shippers::ShipperMap m;
      auto file = std::make_unique<RecordingShipper>(config::ShipperType::File, j);
      // The fake subscribes straight to the source's channel. The recording transformers forward
      // nothing, so a shipper placed behind them would receive no events.
      file->source = "s1";
      // The pointer is taken before ownership moves into the map. It is borrowed, and stays good
      // only while the orchestrator keeps that shipper.
      file_shipper = file.get();
      m.emplace(config::ShipperType::File, std::move(file));
      return m;
    };
    s.make_transformer = testing::recording_transformers(j);
    // A null guard leaves resource checks out of a test; those that need them replace this factory
    // with guard_over.
    s.make_resource_guard = [](const config::ResourceThresholdConfig&) { return std::unique_ptr<ResourceGuard>(); };
    return s;
  }

  Result<std::unique_ptr<Orchestrator>> try_create(const config::Config& c, OrchestratorServices s) {
    // The result begins as an error, so leaving the coroutine early, when the supervisor could not
    // be created, is reported as a failed creation.
    Result<std::unique_ptr<Orchestrator>> out = Error("not run");
    run(rt_, [&]() -> Task<void> {
      // Every argument named: g++ 12 can destroy temporaries of a co_await
      // expression twice.
      supervisor::SupervisorOptions options;
      auto sup = co_await supervisor::Supervisor::create(c, options);
      EXPECT_TRUE(sup.ok());
      if (!sup.ok()) co_return;
      std::string path = "config.yml";
      std::optional<runtime::BroadcastReceiver<config::ConfigChange>> changes;
      out = co_await Orchestrator::create(c, *sup, path, std::move(changes), std::move(s));
    }());
    return out;
  }
  // For tests that need a working orchestrator: a failure is recorded with its full error and null
  // is returned, so the caller has to assert the pointer before using it. Tests that expect a
  // refusal call try_create instead.
  std::unique_ptr<Orchestrator> create(const config::Config& c, OrchestratorServices s) {
    auto o = try_create(c, std::move(s));
    EXPECT_TRUE(o.ok()) << (o.ok() ? "" : o.error().full());
    return o.ok() ? std::move(o).value() : nullptr;
  }

  Result<void> start(Orchestrator& o) {
    Result<void> r = ok();
    run(rt_, [&]() -> Task<void> { r = co_await o.start(); }());
    return r;
  }
  Result<void> stop(Orchestrator& o) {
    Result<void> r = ok();
    run(rt_, [&]() -> Task<void> { r = co_await o.stop(); }());
    return r;
  }
  std::size_t sender_count(Orchestrator& o) {
    std::size_t n = 0;
    // The read guard is a temporary that lasts to the end of the full expression, so the size is
    // taken while the map is still locked.
    run(rt_, [&]() -> Task<void> { n = (co_await o.shipper_senders()->read())->size(); }());
    return n;
  }

  runtime::Runtime rt_{runtime::testing::workers(2)};
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // Null until the shipper factory has run.
  RecordingShipper* file_shipper = nullptr;
};

TEST_F(OrchestratorTest, StartsConsumersFirstAndNoEarlyEventIsLost) {
  // The fake shipper asks for a capacity of 1000 when it opens s1, before the collector starts, so
  // a burst of 500 leaves room even if nothing is read meanwhile.
  constexpr std::size_t kBurst = 500;
  auto o = create(yaml_config(kPipeline), services(kBurst));
  ASSERT_TRUE(o);
  auto r = start(*o);
  ASSERT_TRUE(r.ok()) << r.error().full();

  // Copied before the stop below adds its own lines.
  const auto lines = journal->all();
  const std::vector<std::string> expected{"start shipper File", "start transformer t1", "start transformer t2",
                                          "start transformer t3", "start collector"};
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(o->running());
  EXPECT_EQ(o->status().active_tasks, 1u);
  EXPECT_TRUE(file_shipper->has_inventory);
  EXPECT_EQ(sender_count(*o), 1u);

  // Every event the collector took during its start reaches the shipper.
  run(rt_, [&]() -> Task<void> {
    // take() returns the running total of events received, not those of one call, so polling it
    // repeatedly still ends at exactly 500.
    EXPECT_TRUE(co_await yield_until([&] { return file_shipper->take() == kBurst; }));
  }());
  EXPECT_TRUE(stop(*o).ok());
}

TEST_F(OrchestratorTest, TransformOrderFollowsTransformsAndRouteNames) {
  auto o = create(yaml_config(kPipeline), services());
  ASSERT_TRUE(o);
  // Called directly, so the graph and the order can be examined without starting a component.
  o->build_transform_graph();
  EXPECT_EQ(o->transform_order(), (std::vector<std::string>{"t1", "t2", "t3"}));
  // t3 names only the route r1, yet it appears under t1: a route name leads back to the transform
  // that owns it.
  EXPECT_EQ(o->transform_graph().at("t1"), (std::vector<std::string>{"t2", "t3"}));

  // A cycle (the graph check refuses it; the order still holds every one).
  o->set_config(yaml_config(R"(
sources: {s1: {type: rsyslog}}
transforms:
  t0: {type: filter, inputs: [s1], condition: "true"}
  t1: {type: filter, inputs: [t2], condition: "true"}
  t2: {type: filter, inputs: [t1], condition: "true"}
)"));
  o->build_transform_graph();
  // t0 depends on a source alone and comes first. t1 and t2 wait for each other, so neither ever
  // becomes ready, but both must still be listed.
  EXPECT_EQ(o->transform_order(), (std::vector<std::string>{"t0", "t1", "t2"}));
}

TEST_F(OrchestratorTest, InvalidPipelineIsRefusedAtConstruction) {
  auto c = yaml_config("sources: {s1: {type: rsyslog}}\ntransforms:\n  t1: {type: filter, inputs: [nowhere], condition: \"true\"}\n");
  // The input "nowhere" matches no source, transform or route. try_create is used because create
  // would record the expected refusal as a test failure.
  auto o = try_create(c, services());
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().kind(), ErrorKind::invalid_input);
}

TEST_F(OrchestratorTest, FailedStartStopsWhatItStartedAndReturnsTheError) {
  // The collector starts last, so its failure comes when the shipper and all three transformers
  // are already running.
  auto o = create(yaml_config(kPipeline), services(0, /*collector_fails=*/true));
  ASSERT_TRUE(o);
  auto r = start(*o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().root_cause(), "address in use");
  EXPECT_FALSE(o->running());
  const auto failed = journal->at("start collector");
  // at() gives -1 for a missing line. Without this check any journaled line would count as later
  // than the failure; with it, a stop that never happened gives -1 and fails the comparison below.
  ASSERT_GE(failed, 0);
  // Everything started before the failure is stopped, consumers last.
  for (const char* line : {"stop transformer t1", "stop transformer t2", "stop transformer t3", "stop shipper File"})
    EXPECT_GT(journal->at(line), failed) << line;
  EXPECT_LT(journal->at("stop transformer t3"), journal->at("stop shipper File"));
  EXPECT_EQ(sender_count(*o), 0u);
}

TEST_F(OrchestratorTest, StopDrainsStageByStageStopsAllAndReturnsTheFirstError) {
  // The fake transformer with the id "broken" fails its stop. By name "after" would sort ahead of
  // "broken", so the expected order can only come from the inputs.
  auto c = yaml_config(R"(
sources: {s1: {type: rsyslog}}
transforms:
  broken: {type: filter, inputs: [s1], condition: "true"}
  after: {type: filter, inputs: [broken], condition: "true"}
)");
  auto o = create(c, services());
  ASSERT_TRUE(o);
  ASSERT_TRUE(start(*o).ok());
  // A second failure, in a later stage than the transformer's: the stop has to return the earlier
  // one, log both and still reach the shipper.
  file_shipper->fail_stop = true;
  journal->clear();
  LogCapture logs;
  auto r = stop(*o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "transformer stop failed");
  const std::vector<std::string> expected{"stop collector", "stop transformer broken", "stop transformer after",
                                          "stop shipper File"};
  EXPECT_EQ(journal->all(), expected);
  EXPECT_FALSE(o->running());
  EXPECT_EQ(sender_count(*o), 0u);
  EXPECT_TRUE(logs.contains("Error stopping transformer: transformer stop failed"));
  EXPECT_TRUE(logs.contains("Error stopping shipper: shipper stop failed"));
  EXPECT_TRUE(logs.contains("Orchestrator stopped"));
}

// The pointers are parameters, so the coroutine frame holds its own copies while it runs as a
// separate task. What they point to must outlive that task, which is why the test joins it.
Task<void> stop_into(Orchestrator* o, Result<void>* out) { *out = co_await o->stop(); }

TEST_F(OrchestratorTest, AShipperThatDoesNotDrainByTheDeadlineIsStoppedAtOnce) {
  auto clock = std::make_shared<runtime::ManualClock>();
  auto s = services();
  s.clock = clock;
  auto o = create(yaml_config(kPipeline), std::move(s));
  ASSERT_TRUE(o);
  ASSERT_TRUE(start(*o).ok());
  // From here the fake's stop waits on a channel nobody sends to, so only the deadline can end the
  // drain.
  file_shipper->hang_stop = true;
  LogCapture logs;
  Result<void> r = Error("not run");
  run(rt_, [&]() -> Task<void> {
    auto stopping = runtime::spawn(stop_into(o.get(), &r));
    // The stop first lets the registry settle on the real clock, then
    // starts its deadline on the manual one: keep moving it until it passed.
    for (int i = 0; i < 5000 && journal->at("fast_stop shipper File") < 0; ++i) {
      // Each round moves the manual clock by 5 seconds but sleeps just 1 ms of real time. The 5000
      // rounds bound the loop, so a deadline that never fires ends in a failed check instead of an
      // endless loop.
      co_await runtime::testing::yield();
      co_await clock->advance(std::chrono::seconds(5));
      co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
    co_await stopping.join();
  }());
  // Passing the deadline is not an error of the stop: it is logged, and the result is still ok.
  EXPECT_TRUE(r.ok()) << r.error().full();
  EXPECT_GE(journal->at("fast_stop shipper File"), 0);
  EXPECT_FALSE(o->running());
  EXPECT_TRUE(logs.contains("Stop deadline passed: 1 shipper(s) stopped at once"));
}

TEST_F(OrchestratorTest, PauseDrainsAndResumeRestartsConsumersFirst) {
  auto sampler = std::make_shared<testing::FakeSampler>();
  // An idle host at first, so the resource check made by the start passes.
  sampler->set(0, 0, 0);
  auto s = services();
  s.make_resource_guard = testing::guard_over(sampler);
  auto o = create(yaml_config(kPipeline), std::move(s));
  ASSERT_TRUE(o);
  ASSERT_TRUE(start(*o).ok());
  // The flag is dereferenced below, so the test ends here if there is none.
  ASSERT_TRUE(o->pause_flag());

  journal->clear();
  // 90% is above the 50% CPU limit of guard_over. The guard samples every 5 ms and raises the flag
  // by itself; the components stop only when apply_pause_state is called.
  sampler->set(90, 0, 0);
  run(rt_, [&]() -> Task<void> {
    EXPECT_TRUE(co_await yield_until([&] { return o->pause_flag()->load(); }));
    co_await o->apply_pause_state();
    co_await o->apply_pause_state();  // raised twice: paused once
  }());
  EXPECT_FALSE(o->running());
  // Each stop appears once, which also shows that the second apply_pause_state did nothing.
  EXPECT_EQ(journal->all(), (std::vector<std::string>{"stop collector", "stop transformer t1", "stop transformer t2",
                                                       "stop transformer t3", "stop shipper File"}));
  EXPECT_EQ(sender_count(*o), 0u);

  journal->clear();
  // Back under the limit, the guard lowers the flag, and the same call that paused the pipeline
  // now starts it again.
  sampler->set(0, 0, 0);
  run(rt_, [&]() -> Task<void> {
    EXPECT_TRUE(co_await yield_until([&] { return !o->pause_flag()->load(); }));
    co_await o->apply_pause_state();
  }());
  EXPECT_TRUE(o->running());
  EXPECT_EQ(journal->all(), (std::vector<std::string>{"start shipper File", "start transformer t1",
                                                       "start transformer t2", "start transformer t3",
                                                       "start collector"}));
  EXPECT_EQ(sender_count(*o), 1u);
  EXPECT_TRUE(stop(*o).ok());
}

// The resource check on its own, before a start that binds ports: refused
// while the host is over its limits, starting nothing; passed once, the
// start does not check again.
TEST_F(OrchestratorTest, AResourceCheckAheadOfTheStartIsNotRepeated) {
  auto sampler = std::make_shared<testing::FakeSampler>();
  sampler->set(90, 0, 0);
  auto s = services();
  s.make_resource_guard = testing::guard_over(sampler);
  auto o = create(yaml_config(kPipeline), std::move(s));
  ASSERT_TRUE(o);
  LogCapture logs;
  Result<void> checked = ok();
  run(rt_, [&]() -> Task<void> { checked = co_await o->check_startup_resources(); }());
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().kind(), ErrorKind::unavailable);
  // At 90 the fake adds 1000 units to the total and 900 to the busy counter per reading, and 900
  // of 1000 prints as 90.00%.
  EXPECT_NE(checked.error().message().find("Cannot start orchestrator: system resources are overloaded. Startup "
                                           "blocked due to resource constraints: CPU usage (90.00%)"),
            std::string::npos)
      << checked.error().message();
  EXPECT_TRUE(journal->all().empty());

  sampler->set(0, 0, 0);
  run(rt_, [&]() -> Task<void> { checked = co_await o->check_startup_resources(); }());
  ASSERT_TRUE(checked.ok()) << checked.error().full();
  ASSERT_TRUE(start(*o).ok());
  // One line from the refused check and one from the check that passed; a third would mean the
  // start had checked again.
  EXPECT_EQ(logs.count("Performing startup resource check..."), 2u);
  EXPECT_TRUE(stop(*o).ok());
}

// --- The inventory bridge ---

class BridgeTest : public ::testing::Test {
 protected:
  Result<void> call(config::ShipperType kind, inventory::MessageId id, std::string payload,
                    std::optional<std::string> sink = std::nullopt) {
    Result<void> r = ok();
    run(rt_, [&]() -> Task<void> {
      // The bridge is made anew for each call but shares senders_, so it sees whatever add()
      // registered before.
      auto bridge = make_inventory_bridge(senders_);
      r = co_await bridge(kind, id, std::move(payload), std::move(sink));
    }());
    return r;
  }
  void add(config::ShipperType kind, shippers::ShipperSender tx) {
    // The write guard lives until the end of the statement, and a second add for the same kind
    // replaces the earlier sender.
    run(rt_, [&]() -> Task<void> { (co_await senders_->write())->insert_or_assign(kind, std::move(tx)); }());
  }
  // An event in the form the queue stores, which the bridge has to decode before it can send it.
  static std::string payload() {
    auto ev = types::LogEventBuilder().raw("stored line").build().value();
    std::string out;
    ev.serialize_for_queue(out);
    return out;
  }

  runtime::Runtime rt_{runtime::testing::workers(2)};
  SharedShipperSenders senders_ = std::make_shared<ShipperSenderMap>();
};

TEST_F(BridgeTest, ErrorsTellWhatHappened) {
  // No sender is registered yet either, so this result also shows that a decoding error takes
  // precedence over a missing sender.
  auto bad = call(config::ShipperType::File, 1, "{not json");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::invalid_input);
  // A search limited to position 0 matches only a prefix; the decoder's own text may follow it.
  EXPECT_EQ(bad.error().message().rfind("Failed to decode LogEvent: ", 0), 0u);

  auto none = call(config::ShipperType::File, 1, payload());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), ErrorKind::not_found);
  EXPECT_EQ(none.error().message(), "No active sender for shipper");

  auto [tx, rx] = runtime::channel<inventory::ShipperEvent>(1);
  add(config::ShipperType::File, tx);
  // The sender stays in the map while its channel is closed, which sets this case apart from
  // having no sender at all.
  rx.close();
  auto closed = call(config::ShipperType::File, 1, payload());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind(), ErrorKind::closed);
  EXPECT_EQ(closed.error().message(), "channel send failed: channel closed");
}

// A shipper whose input is full (its sink down, the queue refusing): a
// hand-back waits for room without holding the sender map, so a stop taking
// the sender out goes on at once; the hand-back then finds no sender, and
// nothing reaches the channel that was taken out.
TEST_F(BridgeTest, AWaitingHandBackDoesNotHoldUpTheSendersRemoval) {
  auto [tx, rx] = runtime::channel<inventory::ShipperEvent>(1);
  // This event takes the only slot, so the next send has to wait.
  ASSERT_EQ(tx.try_send(inventory::ShipperEvent{}), runtime::SendStatus::ok);  // full
  add(config::ShipperType::QuorLen, tx);
  Result<void> r = ok();
  bool removed = false;
  run(rt_, [&]() -> Task<void> {
    auto bridge = make_inventory_bridge(senders_);
    runtime::testing::Child waiting;
    // The lambda captures nothing and takes the bridge as a parameter, so the coroutine frame owns
    // its copy after the closure is gone.
    co_await waiting.start([](auto bridge, Result<void>* out) -> Task<void> {
      *out = co_await bridge(config::ShipperType::QuorLen, 9, payload(), std::nullopt);
    }(bridge, &r));
    co_await runtime::sleep_for(*runtime::real_time(), std::chrono::milliseconds(20));  // it waits for room
    auto removal = [](SharedShipperSenders senders, bool* done) -> Task<void> {
      (co_await senders->write())->erase(config::ShipperType::QuorLen);
      *done = true;
    };
    // If the waiting hand-back held the map, the erase could not get its write lock, and the
    // timeout would turn that into a failed check after 2 seconds.
    EXPECT_TRUE(co_await runtime::timeout(std::chrono::seconds(2), removal(senders_, &removed)));
    // The shipper's stop closes its input, which ends the wait: the message
    // stays stored.
    rx.close();
    EXPECT_TRUE(co_await waiting.wait());
  }());
  EXPECT_TRUE(removed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::closed);
  EXPECT_EQ(rx.size(), 1u);  // the one that filled it, nothing more
}

TEST_F(BridgeTest, SendsTheEventWithItsIdAndStampsItOnlyAtDebug) {
  // Four slots for two events, so neither call waits for a reader.
  auto [tx, rx] = runtime::channel<inventory::ShipperEvent>(4);
  add(config::ShipperType::Kafka, tx);
  ASSERT_TRUE(call(config::ShipperType::Kafka, 7, payload()).ok());
  log::set_filter("info,orchestrator::orchestrator::inventory_bridge=debug");
  ASSERT_TRUE(call(config::ShipperType::Kafka, 8, payload(), std::string("kafka-b")).ok());
  // The filter is set through a free function and not on an object of this test, so it is put back
  // before the checks.
  log::set_filter("info");

  inventory::ShipperEvent first, second;
  // The events come out in the order they were sent: id 7 sent at info, then id 8 sent at debug.
  ASSERT_EQ(rx.try_recv(first), runtime::RecvStatus::ok);
  ASSERT_EQ(rx.try_recv(second), runtime::RecvStatus::ok);
  EXPECT_EQ(first.queued_id, 7u);
  EXPECT_EQ(second.queued_id, 8u);
  // The sink the message is owed to travels with it.
  EXPECT_EQ(first.sink, std::nullopt);
  EXPECT_EQ(second.sink, std::optional<std::string>("kafka-b"));
  EXPECT_FALSE(first.event->extra().contains("orchestrator_send_at"));
  EXPECT_TRUE(second.event->extra().contains("orchestrator_send_at"));
}

}  // namespace
}  // namespace qf::orchestrator
