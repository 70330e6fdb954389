// An ingestion rule raising alerts while the registry refuses, then stalls,
// end to end with the real parts: the rule's transformer, a file sink on the
// rule's output, the alert shipper, and a real delivery queue on a store in a
// temporary directory running redelivery passes every second. The rule's
// events keep flowing to the file while the registry is down; the alerts
// wait in the queue without spending attempts, and once the registry is
// back each one reaches it exactly once.

#include "shippers/alert/alert_shipper.hpp"

#include "config/transforms/transform_config.hpp"
#include "inventory/manager.hpp"
#include "runtime/runtime.hpp"
#include "shippers/file/file_shipper.hpp"
#include "storage/store.hpp"
#include "transformers/transformer.hpp"
#include "types/channel_registry.hpp"

#include "shippers/shippers_support.hpp"
#include "support/co_assert.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qf::shippers::alert {
namespace {

using namespace std::chrono_literals;
using config::ShipperType;
using testing::eventually;
using testing_support::Answer;
using testing_support::FakeRegistry;

constexpr int kEvents = 10'000;

struct CurrentSender {
  std::mutex mu;
  std::optional<ShipperSender> tx;
};

runtime::Task<Result<void>> hand_back(std::shared_ptr<CurrentSender> current, inventory::MessageId id,
                                      std::string payload, std::optional<std::string> sink) {
  auto decoded = types::LogEvent::from_queue_json(payload);
  if (!decoded.ok()) co_return Error(ErrorKind::invalid_input, decoded.error().full());
  std::optional<ShipperSender> tx;
  {
    std::lock_guard lock(current->mu);
    tx = current->tx;
  }
  if (!tx) co_return Error(ErrorKind::not_found, "No active sender for shipper");
  inventory::ShipperEvent item{std::make_shared<const types::LogEvent>(std::move(decoded).value()), id,
                               std::move(sink)};
  if (!co_await tx->send(std::move(item))) co_return Error(ErrorKind::closed, "channel send failed: channel closed");
  co_return ok();
}

config::TransformType rule() {
  config::IngestionRuleTransformConfig r;
  r.common.inputs = std::vector<std::string>{"in"};
  config::FieldCondition c;
  c.field = "index";
  c.op = config::FieldOperator::eq;
  c.value = "logs";
  r.conditions.push_back(c);
  config::AlertConfig a;
  a.rule_id = "r1";
  r.alert = a;
  return config::TransformType(r);
}

TEST(AlertPipelineTest, ADownRegistryStallsNoEventAndEveryAlertArrivesOnceAfterwards) {
  runtime::Runtime rt{runtime::Runtime::Options{2, 2}};
  testing_support::TempDir dir{"qf-alert-pipeline"};
  FakeRegistry reg;
  reg.on("POST", "/client/alerts", {Answer::json(503, "{}"), Answer::json(503, "{}"), Answer::stalled()});
  auto current = std::make_shared<CurrentSender>();

  config::InventoryConfig limits;
  // Two failed hand-backs and an alert is given up: had a pass while the
  // sink was down counted any, alerts would be lost.
  limits.per_shipper[ShipperType::Alert] = config::DeliveryPolicy{86400, 2, 1};
  config::ChannelBufferConfig buffers;
  buffers.orchestrator_capacity = 64;  // small channels: a stall anywhere shows

  config::SinkAlertConfig alert_sink;
  alert_sink.max_retry = 1;
  alert_sink.timeout_ms = 300;
  config::RegistryConfig registry;
  registry.api_url = reg.url("/");

  config::FileSinkConfig file_sink;
  file_sink.identifier = "out";
  file_sink.inputs = std::vector<std::string>{"rule"};
  file_sink.path = (dir / "files").string();
  file_sink.max_size_mb = 100;
  file_sink.rate_limit.batch_interval = 5;

  std::vector<std::string> sent;
  testing::run(
      rt,
      [&]() -> runtime::Task<void> {
        auto store = storage::Store::open(dir / "db");
        CO_ASSERT_TRUE(store.ok());
        inventory::RoutedInventoryBridge bridge = [current](ShipperType, inventory::MessageId id, std::string payload,
                                                            std::optional<std::string> owed) {
          return hand_back(current, id, std::move(payload), std::move(owed));
        };
        auto starting = inventory::InventoryManager::start(std::move(store).value(), limits, bridge);
        auto m = co_await std::move(starting);
        CO_ASSERT_TRUE(m.ok());
        auto manager = std::move(m).value();

        auto channels = types::ChannelRegistry::create();
        AlertShipper alerts({{"alert-sink", alert_sink}}, buffers, registry, limits.policy_for(ShipperType::Alert));
        alerts.set_inventory(manager->handle());
        auto tx = co_await alerts.start(channels);
        CO_ASSERT_TRUE(tx.ok());
        {
          std::lock_guard lock(current->mu);
          current->tx = *tx;
        }
        manager->set_active_kinds({ShipperType::Alert});
        // As the orchestrator tells it: the alert sinks by their identifiers.
        manager->set_configured_sinks(ShipperType::Alert, {"alert-sink"});
        file::FileShipper files({file_sink}, buffers);
        auto ftx = co_await files.start(channels);
        CO_ASSERT_TRUE(ftx.ok());
        auto made = transformers::create_transformer("rule", rule());
        CO_ASSERT_TRUE(made.ok());
        auto transformer = std::move(made).value();
        CO_ASSERT_TRUE((co_await transformer->start(channels, buffers.orchestrator_capacity)).ok());

        std::string in_id = "in";
        auto in = co_await channels->get_or_create_sender(std::move(in_id), 64);
        for (int i = 0; i < kEvents; ++i) {
          sent.push_back("e" + std::to_string(i));
          co_await in.send(
              types::LogEventBuilder().raw(types::SharedBytes(sent.back())).index("logs").build_shared().value());
        }
        const auto out = dir / "files" / "out-events.ndjson";
        EXPECT_TRUE(co_await eventually(
            [&] { return std::filesystem::exists(out) && testing::payloads_of(out).size() == kEvents; }, 20s))
            << "the rule's output flows while the registry is down";
        // A few redelivery passes while down; nothing they hand back is posted.
        EXPECT_TRUE(co_await eventually([&] { return manager->stats().passes >= 3; }, 10s));
        EXPECT_TRUE(co_await eventually([&] { return manager->stats().count >= kEvents; }, 20s));

        reg.on("POST", "/client/alerts", {Answer::json(200, "{}")});
        reg.release_stalls();
        EXPECT_TRUE(co_await eventually(
            [&] {
              const auto st = manager->stats();
              return st.count == 0 && st.handed_back == 0;
            },
            40s));
        (void)co_await transformer->stop();
        (void)co_await files.stop();
        {
          std::lock_guard lock(current->mu);
          current->tx.reset();
        }
        (void)co_await alerts.stop();
        co_await manager->stop();
      }(),
      55s);

  std::map<std::string, int> delivered;
  for (const auto& r : reg.requests()) {
    if (r.answered != 200) continue;
    auto ev = types::LogEvent::from_json(r.body);
    ASSERT_TRUE(ev.ok());
    ++delivered[std::string(ev->raw_text().view())];
  }
  EXPECT_EQ(delivered.size(), static_cast<size_t>(kEvents));
  for (const auto& [raw, n] : delivered) EXPECT_EQ(n, 1) << raw;
}

}  // namespace
}  // namespace qf::shippers::alert
