// A restart with events in the delivery queue, end to end: a real queue on a
// store in a temporary directory, the OpenSearch shipper and the emulator.
// What a sink failed is stored owed to that sink; once a new shipper runs
// with the cluster back, a redelivery pass hands it back, each event reaches
// its cluster once, and every message is confirmed.

#include "shippers/opensearch/opensearch_shipper.hpp"

#include "inventory/manager.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "storage/store.hpp"
#include "types/channel_registry.hpp"

#include "shippers/shippers_support.hpp"
#include "support/co_assert.hpp"
#include "support/opensearch_emulator/opensearch_emulator.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qf::shippers::opensearch {
namespace {

using namespace std::chrono_literals;
using config::ShipperType;
using inventory::InventoryManager;
using testing::eventually;
using testing_support::ItemFailure;
using testing_support::OpenSearchEmulator;

// The running shipper's sender, as the orchestrator keeps it for the queue.
struct CurrentSender {
  std::mutex mu;
  std::optional<ShipperSender> tx;

  void set(std::optional<ShipperSender> next) {
    std::lock_guard lock(mu);
    tx = std::move(next);
  }
  std::optional<ShipperSender> get() {
    std::lock_guard lock(mu);
    return tx;
  }
};

// The queue's way back into the shipper: the stored event with its id and
// the sink it is owed to.
runtime::Task<Result<void>> hand_back(std::shared_ptr<CurrentSender> current, inventory::MessageId id,
                                      std::string payload, std::optional<std::string> sink) {
  auto decoded = types::LogEvent::from_queue_json(payload);
  if (!decoded.ok()) co_return Error(ErrorKind::invalid_input, decoded.error().full());
  auto tx = current->get();
  if (!tx) co_return Error(ErrorKind::not_found, "No active sender for shipper");
  inventory::ShipperEvent item{std::make_shared<const types::LogEvent>(std::move(decoded).value()), id,
                               std::move(sink)};
  if (!co_await tx->send(std::move(item))) co_return Error(ErrorKind::closed, "channel send failed: channel closed");
  co_return ok();
}

config::OpenSearchSinkConfig sink(const std::string& id, const std::string& url) {
  config::OpenSearchSinkConfig s;
  s.identifier = id;
  s.url = url;
  s.inputs = std::vector<std::string>{"in"};
  s.rate_limit.batch_interval = 5;
  s.timeouts.request_timeout_secs = 2;
  s.timeouts.connect_timeout_secs = 2;
  return s;
}

std::vector<std::string> payloads(const OpenSearchEmulator& os) {
  std::vector<std::string> out;
  for (const auto& d : os.documents("logs")) {
    auto ev = types::LogEvent::from_json(d.source);
    out.push_back(ev ? std::string(ev->raw_text().view()) : "<not an event>");
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every document of a cluster that is "down" fails with 503.
void fail_while(OpenSearchEmulator& os, std::atomic<bool>& down) {
  os.item_rule([&down](const testing_support::BulkItem&) -> std::optional<ItemFailure> {
    if (down.load()) return ItemFailure::server_error();
    return std::nullopt;
  });
}

class OpenSearchRedeliveryTest : public ::testing::Test {
 protected:
  static constexpr int kEvents = 20;

  runtime::Runtime rt_{runtime::Runtime::Options{2, 2}};
  testing_support::TempDir dir_{"qf-os-redelivery"};
  std::shared_ptr<CurrentSender> current_ = std::make_shared<CurrentSender>();
  std::shared_ptr<InventoryManager> manager_;
  std::vector<std::string> sent_;

  // The queue's limits, set before start_manager (a coroutine's argument
  // that is a temporary can miscompile with g++ 12).
  config::InventoryConfig limits_;
  config::ChannelBufferConfig buffers_;

  runtime::Task<void> start_manager() {
    auto store = storage::Store::open(dir_ / "db");
    if (!store.ok()) ADD_FAILURE() << store.error().full();
    CO_ASSERT_TRUE(store.ok());
    inventory::RoutedInventoryBridge bridge = [current = current_](ShipperType, inventory::MessageId id,
                                                                   std::string payload,
                                                                   std::optional<std::string> owed) {
      return hand_back(current, id, std::move(payload), std::move(owed));
    };
    // Named first: temporaries in a co_await's arguments can miscompile.
    config::InventoryConfig config = limits_;
    auto starting = InventoryManager::start(std::move(store).value(), std::move(config), bridge);
    auto m = co_await std::move(starting);
    if (!m.ok()) ADD_FAILURE() << m.error().full();
    CO_ASSERT_TRUE(m.ok());
    manager_ = std::move(m).value();
  }

  // A new shipper on `registry`, its sender the one the queue's bridge hands
  // stored events to.
  runtime::Task<std::unique_ptr<OpenSearchShipper>> start_shipper(std::vector<config::OpenSearchSinkConfig> sinks,
                                                                  std::shared_ptr<types::ChannelRegistry> registry) {
    auto s = std::make_unique<OpenSearchShipper>(std::move(sinks), buffers_);
    s->set_inventory(manager_->handle());
    auto tx = co_await s->start(std::move(registry));
    if (!tx.ok()) {
      ADD_FAILURE() << "the shipper did not start: " << tx.error().full();
      co_return nullptr;
    }
    current_->set(std::move(*tx));
    co_return s;
  }

  runtime::Task<void> send_events(std::shared_ptr<types::ChannelRegistry> registry) {
    std::string input = "in";
    auto in = co_await registry->get_or_create_sender(std::move(input), 64);
    for (int i = 0; i < kEvents; ++i) {
      sent_.push_back("e" + std::to_string(100 + i));
      auto ev = types::LogEventBuilder().raw(types::SharedBytes(sent_.back())).index("logs").build_shared().value();
      co_await in.send(std::move(ev));
    }
  }

  // The first shipper runs while `failing` answers 503, until its sink's
  // events are stored in the queue; then it stops.
  runtime::Task<void> first_run(std::vector<config::OpenSearchSinkConfig> sinks) {
    auto registry = types::ChannelRegistry::create();
    auto s = co_await start_shipper(std::move(sinks), registry);
    CO_ASSERT_TRUE(s != nullptr);
    co_await send_events(registry);
    EXPECT_TRUE(co_await eventually([&] { return manager_->stats().count == kEvents; }));
    current_->set(std::nullopt);
    EXPECT_TRUE((co_await s->stop()).ok());
  }

  // A new shipper with every cluster up; a redelivery pass hands the stored
  // events back and each is confirmed once its sink stored it.
  runtime::Task<void> second_run(std::vector<config::OpenSearchSinkConfig> sinks) {
    auto registry = types::ChannelRegistry::create();
    auto s = co_await start_shipper(std::move(sinks), registry);
    CO_ASSERT_TRUE(s != nullptr);
    EXPECT_TRUE((co_await manager_->flush(ShipperType::QuorLen)).ok());
    EXPECT_TRUE(co_await eventually([&] {
      const auto st = manager_->stats();
      return st.count == 0 && st.handed_back == 0;
    }));
    current_->set(std::nullopt);
    EXPECT_TRUE((co_await s->stop()).ok());
    co_await manager_->stop();
    manager_.reset();
  }

  std::vector<std::string> sorted_sent() const {
    auto v = sent_;
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(OpenSearchRedeliveryTest, EventsQueuedWhileTheClusterFailedReachItOnceAfterARestart) {
  std::atomic<bool> down{true};
  OpenSearchEmulator os;
  fail_while(os, down);
  const std::vector<config::OpenSearchSinkConfig> sinks = {sink("main", os.url())};
  testing::run(rt_, [&]() -> runtime::Task<void> {
    co_await start_manager();
    CO_ASSERT_TRUE(manager_ != nullptr);
    co_await first_run(sinks);
    EXPECT_EQ(os.document_count(), 0u);
    down = false;
    co_await second_run(sinks);
  }());
  EXPECT_EQ(payloads(os), sorted_sent()) << "each event exactly once";
}

TEST_F(OpenSearchRedeliveryTest, OnlyTheSinkThatFailedGetsTheHandedBackEvents) {
  std::atomic<bool> down{true};
  OpenSearchEmulator failing;
  OpenSearchEmulator healthy;
  fail_while(failing, down);
  const std::vector<config::OpenSearchSinkConfig> sinks = {sink("one", failing.url()), sink("two", healthy.url())};
  testing::run(rt_, [&]() -> runtime::Task<void> {
    co_await start_manager();
    CO_ASSERT_TRUE(manager_ != nullptr);
    co_await first_run(sinks);
    EXPECT_EQ(healthy.document_count(), static_cast<size_t>(kEvents));
    down = false;
    co_await second_run(sinks);
  }());
  EXPECT_EQ(payloads(failing), sorted_sent());
  EXPECT_EQ(payloads(healthy), sorted_sent()) << "no second copy for the sink that had them";
}

// Back-pressure at the queue's limit, end to end: while the cluster fails,
// the sink fills the queue up to its limit, then holds what it cannot hand
// over and its inputs slow down; once the cluster is back, the held events
// and the hand-backs reach it, each exactly once, and the stop ends in time.
TEST_F(OpenSearchRedeliveryTest, AFullQueueWithBackPressureSlowsTheInputsAndLosesNothing) {
  constexpr int kMany = 300;
  constexpr std::uint64_t kLimit = 30;
  std::atomic<bool> down{true};
  OpenSearchEmulator os;
  fail_while(os, down);
  auto cfg = sink("main", os.url());
  cfg.rate_limit.batch_size = 10;
  const std::vector<config::OpenSearchSinkConfig> sinks = {cfg};
  config::InventoryConfig limits;
  limits.max_messages = kLimit;
  limits.backpressure_on_limit = true;
  // Hand-backs that fail while the cluster is down count attempts; none may
  // run out in this test.
  limits.per_shipper[ShipperType::QuorLen] = config::DeliveryPolicy{86400, 100000, 1};
  config::ChannelBufferConfig buffers;
  buffers.shipper_capacity = 20;
  buffers.orchestrator_capacity = 8;
  std::atomic<int> sent{0};
  std::uint64_t most_stored = 0;
  testing::run(
      rt_,
      [&]() -> runtime::Task<void> {
        limits_ = limits;
        co_await start_manager();
        CO_ASSERT_TRUE(manager_ != nullptr);
        auto registry = types::ChannelRegistry::create();
        buffers_ = buffers;
        auto s = co_await start_shipper(sinks, registry);
        CO_ASSERT_TRUE(s != nullptr);
        manager_->set_active_kinds({ShipperType::QuorLen});
        runtime::TaskSet senders;
        auto sending = [](std::vector<std::string>* sent_raws, std::shared_ptr<types::ChannelRegistry> r,
                          std::atomic<int>* n) -> runtime::Task<void> {
          std::string input = "in";
          auto in = co_await r->get_or_create_sender(std::move(input), 8);
          for (int i = 0; i < kMany; ++i) {
            auto raw = "e" + std::to_string(1000 + i);
            sent_raws->push_back(raw);
            auto ev = types::LogEventBuilder().raw(types::SharedBytes(raw)).index("logs").build_shared().value();
            co_await in.send(std::move(ev));
            n->fetch_add(1);
          }
        };
        senders.spawn(sending(&sent_, registry, &sent));
        // Down: the queue fills to its limit and no further; the inputs stall.
        // A batch is offered whole or not at all, and the first one may be cut
        // short by its interval, so full means no further batch fits.
        EXPECT_TRUE(co_await eventually([&] { return manager_->stats().count + cfg.rate_limit.batch_size > kLimit; }, 20s));
        EXPECT_LT(sent.load(), kMany) << "the inputs are slowed, not drained into the queue";
        most_stored = manager_->stats().count;
        down = false;
        EXPECT_TRUE(co_await eventually([&] { return sent.load() == kMany; }, 20s));
        EXPECT_TRUE(co_await eventually(
            [&] {
              const auto st = manager_->stats();
              most_stored = std::max(most_stored, st.count);
              return os.document_count() >= static_cast<size_t>(kMany) && st.count == 0 && st.handed_back == 0;
            },
            20s));
        co_await senders.stop();
        current_->set(std::nullopt);
        const auto t0 = runtime::Clock::now();
        EXPECT_TRUE((co_await s->stop()).ok());
        EXPECT_LT(runtime::Clock::now() - t0, OpenSearchShipper::kStopDeadline + 2s);
        co_await manager_->stop();
        manager_.reset();
      }(),
      55s);
  EXPECT_LE(most_stored, kLimit);
  EXPECT_EQ(payloads(os), sorted_sent()) << "each event exactly once";
}

}  // namespace
}  // namespace qf::shippers::opensearch
