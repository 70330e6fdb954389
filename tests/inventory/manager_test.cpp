#include "inventory/manager.hpp"

#include "inventory_support.hpp"
#include "runtime/channel.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/task_set.hpp"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qf::inventory {
namespace {

using namespace testing;
using runtime::ManualClock;
using testing_support::TempDir;

config::InventoryConfig policy(ShipperType kind, std::uint64_t ttl, std::uint32_t retries,
                               std::uint64_t interval = 5) {
  config::InventoryConfig c;
  c.per_shipper[kind] = config::DeliveryPolicy{ttl, retries, interval};
  return c;
}

// A target list built outside co_await (g++ 12 cannot copy the array
// behind a braced list into a coroutine frame).
std::vector<ShipperType> only(ShipperType k) { return {k}; }

class ManagerTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::Runtime::Options{2, 2}};
  TempDir tmp;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  ManagerOptions manual() {
    ManagerOptions o;
    o.clock = clock;
    return o;
  }
};

TEST_F(ManagerTest, EnqueuedEventsSurviveARestartAndComeBackOnce) {
  std::vector<std::string> raws = {"first", "second", "third"};
  run(rt, [&]() -> runtime::Task<void> {
    auto starting = co_start(open_store(tmp / "db"), config::InventoryConfig{}, recording_bridge(rec));
    auto m = co_await std::move(starting);
    auto h = m->handle();
    for (const auto& r : raws) {
      auto res = co_await h.enqueue(event(r), only(ShipperType::Kafka));
      EXPECT_TRUE(res.ok());
    }
    co_await m->stop();
    auto after = co_await h.enqueue(event("late"), only(ShipperType::Kafka));
    EXPECT_FALSE(after.ok());
    if (!after.ok()) {
      EXPECT_EQ(after.error().kind(), ErrorKind::closed);
    }
  }());
  EXPECT_EQ(rec->size(), 0u);

  run(rt, [&]() -> runtime::Task<void> {
    auto starting = co_start(open_store(tmp / "db"), config::InventoryConfig{}, recording_bridge(rec));
    auto m = co_await std::move(starting);
    EXPECT_EQ(m->stats().count, 3u);
    auto r = co_await m->flush(ShipperType::Kafka);
    EXPECT_TRUE(r.ok());
    auto calls = rec->take();
    EXPECT_EQ(calls.size(), 3u);
    for (std::size_t i = 0; i < calls.size() && i < raws.size(); ++i) {
      EXPECT_EQ(calls[i].id, i + 1);
      auto ev = types::LogEvent::from_queue_json(calls[i].payload);
      EXPECT_TRUE(ev.ok());
      if (ev.ok()) {
        EXPECT_EQ(ev->raw_text().str(), raws[i]);
      }
    }
    // Not confirmed yet: a second pass hands back nothing.
    co_await m->flush(ShipperType::Kafka);
    EXPECT_EQ(rec->size(), 0u);
    auto h = m->handle();
    for (const auto& c : calls) h.confirm(ShipperType::Kafka, c.id);
    EXPECT_TRUE(co_await settled(m));
    EXPECT_EQ(m->stats().count, 0u);
    co_await m->flush(ShipperType::Kafka);
    EXPECT_EQ(rec->size(), 0u);
    auto next = co_await h.enqueue(event("fourth"), only(ShipperType::Kafka));
    EXPECT_TRUE(next.ok());
    EXPECT_TRUE(co_await stored_count(m, 1));
    co_await m->flush(ShipperType::Kafka);
    EXPECT_EQ(rec->ids(), (std::vector<MessageId>{4}));
    co_await m->stop();
  }());
}

runtime::Task<Result<void>> accepted() { co_return ok(); }

// Events queued for one sink come back naming it, across a restart;
// those queued for the whole kind name none.
TEST_F(ManagerTest, TheSinkAnEventIsOwedToComesBackWithIt) {
  run(rt, [&]() -> runtime::Task<void> {
    auto starting = co_start(open_store(tmp / "db"), config::InventoryConfig{}, recording_bridge(rec));
    auto m = co_await std::move(starting);
    auto h = m->handle();
    std::vector<types::LogEventPtr> owed{event("a")};
    EXPECT_TRUE((co_await h.enqueue_batch(std::move(owed), ShipperType::QuorLen, "tenant-a")).ok());
    std::vector<types::LogEventPtr> any{event("b")};
    EXPECT_TRUE((co_await h.enqueue_batch(std::move(any), ShipperType::QuorLen)).ok());
    co_await m->stop();
  }());
  std::mutex mu;
  std::vector<std::pair<MessageId, std::optional<std::string>>> seen;
  RoutedInventoryBridge routed = [&](ShipperType, MessageId id, std::string, std::optional<std::string> sink) {
    {
      std::lock_guard lock(mu);
      seen.emplace_back(id, std::move(sink));
    }
    return accepted();
  };
  run(rt, [&]() -> runtime::Task<void> {
    auto started = InventoryManager::start(open_store(tmp / "db"), config::InventoryConfig{}, routed);
    auto m = co_await std::move(started);
    EXPECT_TRUE(m.ok());
    if (!m.ok()) co_return;
    EXPECT_TRUE((co_await (*m)->flush(ShipperType::QuorLen)).ok());
    co_await (*m)->stop();
  }());
  using Seen = std::vector<std::pair<MessageId, std::optional<std::string>>>;
  EXPECT_EQ(seen, (Seen{{1, "tenant-a"}, {2, std::nullopt}}));
}

TEST_F(ManagerTest, HandedBackMessageStaysPendingUntilConfirmed) {
  run(rt, [&]() -> runtime::Task<void> {
    auto store = open_store(tmp / "db");
    auto q = open_queue(store);
    auto starting = co_start(store, config::InventoryConfig{}, recording_bridge(rec));
    auto m = co_await std::move(starting);
    auto h = m->handle();
    co_await h.enqueue(event("a"), only(ShipperType::Mqtt));
    EXPECT_TRUE(co_await stored_count(m, 1));
    co_await m->flush(ShipperType::Mqtt);
    EXPECT_EQ(rec->ids(), (std::vector<MessageId>{1}));
    auto meta = q.get_meta(1);
    EXPECT_TRUE(meta.ok() && *meta);
    if (meta.ok() && *meta) {
      EXPECT_EQ((*meta)->status_of(ShipperType::Mqtt)->state, AttemptState::Pending);
    }
    // Released without a try (a fast stop): handed back again, no attempt.
    h.release(ShipperType::Mqtt, 1);
    co_await m->flush(ShipperType::Mqtt);
    EXPECT_EQ(rec->ids(), (std::vector<MessageId>{1, 1}));
    EXPECT_EQ(q.get_meta(1).value()->status_of(ShipperType::Mqtt)->attempts, 0u);
    // A shipper that stopped without answering: handed back again once its
    // kind runs again.
    m->set_active_kinds(only(ShipperType::Mqtt));
    auto* r = rec.get();
    co_await m->flush(ShipperType::Mqtt);
    EXPECT_EQ(r->size(), 2u);
    m->set_active_kinds({});
    co_await m->flush(ShipperType::Mqtt);
    EXPECT_EQ(rec->ids(), (std::vector<MessageId>{1, 1, 1}));
    h.confirm(ShipperType::Mqtt, 1);
    EXPECT_TRUE(co_await settled(m));
    EXPECT_FALSE(*q.get_meta(1));
    EXPECT_TRUE(q.ids_for_kind(ShipperType::Mqtt)->empty());
    co_await m->stop();
  }());
}

TEST_F(ManagerTest, TtlDecidesAtTheBoundary) {
  struct Case {
    std::uint64_t age;
    bool handed_back;
  };
  const std::vector<Case> cases = {{0, true}, {100, true}, {101, false}, {10000, false}};
  for (const auto& c : cases) {
    TempDir dir;
    auto r = std::make_shared<Recorder>();
    auto clk = std::make_shared<ManualClock>();
    run(rt, [&]() -> runtime::Task<void> {
      ManagerOptions o;
      o.clock = clk;
      auto store = open_store(dir / "db");
      auto q = open_queue(store);
      auto starting = co_start(store, policy(ShipperType::Kafka, 100, 5), recording_bridge(r), o);
      auto m = co_await std::move(starting);
      co_await m->handle().enqueue(event("e"), only(ShipperType::Kafka));
      EXPECT_TRUE(co_await stored_count(m, 1));
      clk->set_system_now(ManualClock::kSystemStart + std::chrono::seconds(c.age));
      co_await m->flush(ShipperType::Kafka);
      EXPECT_EQ(r->size(), c.handed_back ? 1u : 0u) << "age " << c.age;
      if (!c.handed_back) {
        EXPECT_FALSE(*q.get(1)) << "an expired message is removed";
        EXPECT_EQ(m->stats().count, 0u);
      }
      co_await m->stop();
    }());
  }
}

// How the shipper side answers a hand-back, and whether that counts.
enum class Answer { bridge_unavailable, sink_failed, shipper_absent, channel_closed };

TEST_F(ManagerTest, RetriesCountOnlyRealDeliveryFailures) {
  struct Case {
    Answer answer;
    std::uint32_t max_retries;
    int passes;
    std::uint32_t attempts_after;  // of a message still stored
    bool failed_at_the_end;        // given up as Failed and removed
    std::size_t hand_backs;
  };
  const std::vector<Case> cases = {
      {Answer::bridge_unavailable, 0, 1, 0, true, 0},
      {Answer::bridge_unavailable, 3, 3, 3, false, 3},
      {Answer::bridge_unavailable, 3, 4, 0, true, 3},
      {Answer::sink_failed, 3, 3, 3, false, 3},
      {Answer::sink_failed, 3, 4, 0, true, 3},
      {Answer::shipper_absent, 1, 5, 0, false, 5},
      {Answer::channel_closed, 1, 5, 0, false, 5},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto r = std::make_shared<Recorder>();
    r->answer = [&c](const Recorder::Call&) -> Result<void> {
      switch (c.answer) {
        case Answer::bridge_unavailable: return Error(ErrorKind::unavailable, "sink down");
        case Answer::sink_failed: return ok();
        case Answer::shipper_absent: return Error(ErrorKind::not_found, "No active sender for shipper");
        case Answer::channel_closed: return Error(ErrorKind::closed, "channel send failed: closed");
      }
      return ok();
    };
    run(rt, [&]() -> runtime::Task<void> {
      auto store = open_store(dir / "db");
      auto q = open_queue(store);
      auto starting = co_start(store, policy(ShipperType::Grpc, 86400, c.max_retries), recording_bridge(r), manual());
      auto m = co_await std::move(starting);
      auto h = m->handle();
      co_await h.enqueue(event("e"), only(ShipperType::Grpc));
      EXPECT_TRUE(co_await stored_count(m, 1));
      for (int i = 0; i < c.passes; ++i) {
        co_await m->flush(ShipperType::Grpc);
        if (c.answer == Answer::sink_failed) {
          for (auto id : r->ids()) h.report_failure(ShipperType::Grpc, id);
          r->take();
          EXPECT_TRUE(co_await settled(m));
        }
      }
      const std::size_t calls = c.answer == Answer::sink_failed ? 0 : r->size();
      if (c.answer != Answer::sink_failed) {
        EXPECT_EQ(calls, c.hand_backs);
      }
      auto meta = q.get_meta(1);
      EXPECT_TRUE(meta.ok());
      if (c.failed_at_the_end) {
        EXPECT_FALSE(*meta) << "given up and removed";
      } else {
        EXPECT_TRUE(*meta);
        if (*meta) {
          EXPECT_EQ((*meta)->status_of(ShipperType::Grpc)->attempts, c.attempts_after);
          EXPECT_EQ((*meta)->created_at, static_cast<std::uint64_t>(1'767'225'600));
          EXPECT_EQ((*meta)->id, 1u);
        }
      }
      co_await m->stop();
    }());
  }
}

// A shipper stand-in: receives handed-back events, fails the first
// `failures` deliveries of each, then confirms and asks for a pass.
runtime::Task<void> fake_shipper(runtime::Receiver<ShipperEvent> rx, InventoryHandle h, int failures,
                                 std::shared_ptr<std::map<MessageId, int>> tries,
                                 std::shared_ptr<std::multiset<MessageId>> confirmed) {
  while (auto ev = co_await rx.recv()) {
    if (!ev->queued_id) continue;
    const MessageId id = *ev->queued_id;
    if ((*tries)[id]++ < failures) {
      h.report_failure(ShipperType::Kafka, id);
    } else {
      confirmed->insert(id);
      h.confirm(ShipperType::Kafka, id);
      h.request_flush(ShipperType::Kafka);
    }
  }
}

runtime::Task<Result<void>> send_to(runtime::Sender<ShipperEvent> tx, MessageId id, std::string payload) {
  auto ev = types::LogEvent::from_queue_json(payload);
  if (!ev.ok()) co_return Error(ErrorKind::invalid_input, "Failed to decode LogEvent");
  ShipperEvent item{std::make_shared<const types::LogEvent>(std::move(ev).value()), id};
  auto send = tx.send(std::move(item));
  if (!co_await std::move(send)) co_return Error(ErrorKind::closed, "channel send failed: closed");
  co_return ok();
}

TEST_F(ManagerTest, SinkThatFailsThenRecoversGetsEachEventConfirmedOnce) {
  constexpr int kEvents = 200;
  run(rt, [&]() -> runtime::Task<void> {
    auto [tx, rx] = runtime::channel<ShipperEvent>(16);
    InventoryBridge bridge = [tx = tx](ShipperType, MessageId id, std::string payload) {
      return send_to(tx, id, std::move(payload));
    };
    auto store = open_store(tmp / "db");
    auto q = open_queue(store);
    auto starting = co_start(store, policy(ShipperType::Kafka, 86400, 10), bridge, manual());
    auto m = co_await std::move(starting);
    auto h = m->handle();
    std::vector<types::LogEventPtr> evs;
    for (int i = 0; i < kEvents; ++i) evs.push_back(event("e" + std::to_string(i)));
    EXPECT_TRUE((co_await h.enqueue_batch(std::move(evs), ShipperType::Kafka)).ok());
    EXPECT_TRUE(co_await stored_count(m, kEvents));

    auto tries = std::make_shared<std::map<MessageId, int>>();
    auto confirmed = std::make_shared<std::multiset<MessageId>>();
    runtime::TaskSet shipper;
    shipper.spawn(fake_shipper(std::move(rx), h, 2, tries, confirmed));
    auto* mp = m.get();
    for (int round = 0; round < 10 && mp->stats().count > 0; ++round) {
      co_await m->flush(ShipperType::Kafka);
      co_await settled(m);
    }
    EXPECT_TRUE(co_await yield_until([mp] { return mp->stats().count == 0; }));
    EXPECT_EQ(confirmed->size(), static_cast<std::size_t>(kEvents));
    for (MessageId id = 1; id <= kEvents; ++id) {
      EXPECT_EQ(confirmed->count(id), 1u) << id;
      EXPECT_EQ((*tries)[id], 3) << id;
    }
    EXPECT_EQ(*q.messages_tree().count(), 0u);
    EXPECT_EQ(*q.index_tree().count(), 0u);
    co_await m->stop();
    co_await shipper.stop();
  }());
}

TEST_F(ManagerTest, UndecodableEntryIsLoggedOnceLeftStoredAndSkipped) {
  LogCapture logs;
  run(rt, [&]() -> runtime::Task<void> {
    auto store = open_store(tmp / "db");
    auto q = open_queue(store);
    auto starting = co_start(store, config::InventoryConfig{}, recording_bridge(rec), manual());
    auto m = co_await std::move(starting);
    auto h = m->handle();
    for (int i = 0; i < 3; ++i) co_await h.enqueue(event("e"), only(ShipperType::Kafka));
    EXPECT_TRUE(co_await stored_count(m, 3));
    EXPECT_TRUE(q.meta_tree().insert(id_key(2), std::string("\x02\x00\x01\x06", 4)).ok());
    co_await m->flush(ShipperType::Kafka);
    co_await m->flush(ShipperType::Kafka);
    EXPECT_EQ(rec->ids(), (std::vector<MessageId>{1, 3}));
    EXPECT_EQ(logs.count("Skipping undecodable queued message 2"), 1u);
    EXPECT_TRUE(*q.get_raw(2));
    EXPECT_EQ(*q.ids_for_kind(ShipperType::Kafka), (std::vector<MessageId>{1, 2, 3}));
    co_await m->stop();
  }());
}

TEST_F(ManagerTest, BackPressureAtTheLimitWaitsInsteadOfDropping) {
  run(rt, [&]() -> runtime::Task<void> {
    config::InventoryConfig cfg;
    cfg.max_messages = 2;
    cfg.backpressure_on_limit = true;
    ManagerOptions o = manual();
    o.request_capacity = 1;
    auto store = open_store(tmp / "db");
    auto starting = co_start(store, cfg, recording_bridge(rec), o);
    auto m = co_await std::move(starting);
    auto h = m->handle();
    for (int i = 0; i < 2; ++i) EXPECT_TRUE((co_await h.enqueue(event("e"), only(ShipperType::Kafka))).ok());
    EXPECT_TRUE(co_await stored_count(m, 2));

    // The third is accepted but waits in the manager; the fourth fills the
    // channel; the fifth waits in enqueue.
    runtime::TaskSet producers;
    std::atomic<int> accepted{0};
    auto produce = [](InventoryHandle h, std::atomic<int>* n) -> runtime::Task<void> {
      for (int i = 0; i < 3; ++i) {
        auto r = co_await h.enqueue(event("more"), only(ShipperType::Kafka));
        if (r.ok()) ++*n;
      }
    };
    producers.spawn(produce(h, &accepted));
    EXPECT_TRUE(co_await yield_until([&accepted] { return accepted.load() == 2; }));
    for (int i = 0; i < 200; ++i) co_await yield();
    EXPECT_EQ(accepted.load(), 2);
    EXPECT_EQ(m->stats().count, 2u);

    // Delivery makes room: everything accepted gets stored, nothing dropped.
    co_await m->flush(ShipperType::Kafka);
    for (auto id : rec->ids()) h.confirm(ShipperType::Kafka, id);
    rec->take();
    EXPECT_TRUE(co_await yield_until([&accepted] { return accepted.load() == 3; }));
    auto* mp = m.get();
    EXPECT_TRUE(co_await yield_until([mp] { return mp->stats().count == 2; }));
    co_await m->flush(ShipperType::Kafka);
    for (auto id : rec->ids()) h.confirm(ShipperType::Kafka, id);
    EXPECT_TRUE(co_await yield_until([mp] { return mp->stats().count == 1; }));
    co_await m->stop();
    co_await producers.stop();
    auto q = open_queue(store);
    EXPECT_EQ(*q.ids_for_kind(ShipperType::Kafka), (std::vector<MessageId>{5}));
  }());
}

TEST_F(ManagerTest, WithoutBackPressureEventsAreStoredBeyondTheLimitWithOneWarning) {
  LogCapture logs;
  run(rt, [&]() -> runtime::Task<void> {
    config::InventoryConfig cfg;
    cfg.max_messages = 2;
    auto starting = co_start(open_store(tmp / "db"), cfg, recording_bridge(rec), manual());
    auto m = co_await std::move(starting);
    std::vector<types::LogEventPtr> evs;
    for (int i = 0; i < 50; ++i) evs.push_back(event("e"));
    EXPECT_TRUE((co_await m->handle().enqueue_batch(std::move(evs), ShipperType::Kafka)).ok());
    EXPECT_TRUE(co_await stored_count(m, 50));
    co_await m->stop();
  }());
  EXPECT_EQ(logs.count("Backpressure enabled but couldn't free space by dropping completed items"), 1u);
}

TEST_F(ManagerTest, CountersStartFromTheStore) {
  run(rt, [&]() -> runtime::Task<void> {
    auto starting = co_start(open_store(tmp / "db"), config::InventoryConfig{}, recording_bridge(rec));
    auto m = co_await std::move(starting);
    co_await m->handle().enqueue(event("12345"), only(ShipperType::Kafka));
    co_await m->handle().enqueue(event("abc"), only(ShipperType::Mqtt));
    EXPECT_TRUE(co_await stored_count(m, 2));
    co_await m->stop();
  }());
  run(rt, [&]() -> runtime::Task<void> {
    auto store = open_store(tmp / "db");
    auto q = open_queue(store);
    auto totals = *q.totals();
    auto starting = co_start(store, config::InventoryConfig{}, recording_bridge(rec));
    auto m = co_await std::move(starting);
    EXPECT_EQ(m->stats().count, 2u);
    EXPECT_EQ(m->stats().bytes, totals.bytes);
    EXPECT_GT(totals.bytes, 8u);
    co_await m->flush(ShipperType::Kafka);
    m->handle().confirm(ShipperType::Kafka, 1);
    EXPECT_TRUE(co_await settled(m));
    EXPECT_EQ(m->stats().count, 1u);
    EXPECT_EQ(m->stats().bytes, q.totals()->bytes);
    co_await m->stop();
  }());
}

TEST_F(ManagerTest, GracefulStopStoresEverythingAccepted) {
  constexpr int kEvents = 5000;
  run(rt, [&]() -> runtime::Task<void> {
    auto starting = co_start(open_store(tmp / "db"), config::InventoryConfig{}, recording_bridge(rec));
    auto m = co_await std::move(starting);
    auto h = m->handle();
    std::size_t accepted = 0;
    for (int b = 0; b < kEvents / 500; ++b) {
      std::vector<types::LogEventPtr> evs;
      for (int i = 0; i < 500; ++i) evs.push_back(event("e"));
      if ((co_await h.enqueue_batch(std::move(evs), ShipperType::Kafka)).ok()) accepted += 500;
    }
    EXPECT_EQ(accepted, static_cast<std::size_t>(kEvents));
    co_await m->stop();
  }());
  auto store = open_store(tmp / "db");
  EXPECT_EQ(open_queue(store).ids_for_kind(ShipperType::Kafka)->size(), static_cast<std::size_t>(kEvents));
}

TEST_F(ManagerTest, KindsWithoutARunningShipperStillExpire) {
  run(rt, [&]() -> runtime::Task<void> {
    ManagerOptions o = manual();
    o.idle_sweep_interval = std::chrono::seconds(60);
    auto store = open_store(tmp / "db");
    auto starting = co_start(store, policy(ShipperType::Mqtt, 100, 5), recording_bridge(rec), o);
    auto m = co_await std::move(starting);
    co_await m->handle().enqueue(event("e"), only(ShipperType::Mqtt));
    EXPECT_TRUE(co_await stored_count(m, 1));
    co_await clock->wait_for_sleepers(config::kShipperTypeCount);
    clock->set_system_now(ManualClock::kSystemStart + std::chrono::seconds(500));
    co_await clock->advance(std::chrono::seconds(61));
    auto* mp = m.get();
    EXPECT_TRUE(co_await yield_until([mp] { return mp->stats().count == 0; }));
    EXPECT_EQ(rec->size(), 0u) << "an idle kind is only swept, never handed back";
    co_await m->stop();
  }());
}

TEST_F(ManagerTest, ActiveKindGetsAPassEveryFlushInterval) {
  run(rt, [&]() -> runtime::Task<void> {
    auto starting = co_start(open_store(tmp / "db"), policy(ShipperType::Kafka, 86400, 5, 5), recording_bridge(rec),
                               manual());
    auto m = co_await std::move(starting);
    auto h = m->handle();
    co_await h.enqueue(event("e"), only(ShipperType::Kafka));
    EXPECT_TRUE(co_await stored_count(m, 1));
    m->set_active_kinds(only(ShipperType::Kafka));  // a pass at once
    auto* r = rec.get();
    EXPECT_TRUE(co_await yield_until([r] { return r->size() == 1; }));
    h.confirm(ShipperType::Kafka, 1);
    EXPECT_TRUE(co_await settled(m));
    co_await h.enqueue(event("e2"), only(ShipperType::Kafka));
    EXPECT_TRUE(co_await stored_count(m, 1));
    co_await clock->wait_for_sleepers(config::kShipperTypeCount);
    EXPECT_EQ(rec->size(), 1u);
    co_await clock->advance(std::chrono::seconds(5));
    EXPECT_TRUE(co_await yield_until([r] { return r->size() == 2; }));
    co_await m->stop();
  }());
}

TEST(Stamp, UtcTextShowsTheShortestExactFraction) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1'767'225'600));
  struct Case {
    nanoseconds sub;
    const char* text;
  };
  const std::vector<Case> cases = {
      {nanoseconds(0), "2026-01-01 00:00:00 UTC"},
      {milliseconds(500), "2026-01-01 00:00:00.500 UTC"},
      {microseconds(1500), "2026-01-01 00:00:00.001500 UTC"},
      {nanoseconds(1), "2026-01-01 00:00:00.000000001 UTC"},
      {hours(25) + seconds(7), "2026-01-02 01:00:07 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utc_stamp(time_point_cast<system_clock::duration>(base + c.sub)), c.text);
  }
  auto ev = types::LogEventBuilder().raw("x").build().value();
  stamp_extra(ev, "inventory_enqueue_at", "t1");
  stamp_extra(ev, "inventory_enqueue_at", "t2");
  EXPECT_EQ(ev.extra().at("inventory_enqueue_at").as_string(), "t2");
}

}  // namespace
}  // namespace qf::inventory
