/*
 * Runs the inventory manager against a real store in a temporary directory and checks what it
 * hands back, keeps, expires and refuses. Tests enqueue through the handle, wait until the manager
 * has stored the events, then start a pass with flush and read what reached the bridge. A message
 * that was handed back is held until it is confirmed, released or reported as failed, and that
 * outcome is written later, hence the waits. Most time-dependent tests drive a ManualClock, whose
 * system time decides a message's age and whose advance wakes the timers.
 */
#include "inventory/manager.hpp"

#include "inventory_support.hpp"
#include "runtime/admission.hpp"
#include "runtime/channel.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/task_set.hpp"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace qf::inventory {
namespace {

using namespace testing;
using runtime::ManualClock;
using testing_support::TempDir;

// Sets the policy of one kind and leaves the others at their defaults. The ttl and the interval
// are in seconds, so policy(kind, 100, 5) expires messages older than 100 s and allows 5 retries.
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

  // Shares the fixture's clock with the manager, so a test can move time itself. Without these
  // options the manager runs on its default clock.
  ManagerOptions manual() {
    ManagerOptions o;
    o.clock = clock;
    return o;
  }
};

TEST_F(ManagerTest, EnqueuedEventsSurviveARestartAndComeBackOnce) {
  std::vector<std::string> raws = {"first", "second", "third"};
  // The lambda is called at once and captures by reference, which holds because run blocks until
  // the coroutine has ended, while the lambda and the test's locals still exist. The next run
  // opens the same directory, and that is the restart.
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
    // The error is read behind an if because the ASSERT macros return from the function with a
    // plain return, which a coroutine does not allow.
    if (!after.ok()) {
      EXPECT_EQ(after.error().kind(), ErrorKind::closed);
    }
  }());
  // Enqueueing alone hands nothing back: no kind was made active and no pass was asked for in the
  // first run.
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
      // Ids start at 1 and follow the order of enqueueing, so raws[0] is message 1 and raws[2] is
      // message 3, also after the restart.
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
    // The queue had been emptied, yet the new event gets id 4: ids go on counting and are not
    // reused, so a late answer for an old id cannot hit a new message.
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
    // The vector is built before the co_await for the reason given at only(): a braced list inside
    // the await expression is what g++ 12 cannot handle.
    std::vector<types::LogEventPtr> owed{event("a")};
    EXPECT_TRUE((co_await h.enqueue_batch(std::move(owed), ShipperType::QuorLen, "tenant-a")).ok());
    std::vector<types::LogEventPtr> any{event("b")};
    EXPECT_TRUE((co_await h.enqueue_batch(std::move(any), ShipperType::QuorLen)).ok());
    co_await m->stop();
  }());
  // The bridge runs on the runtime's threads, so its list is locked. The comparison at the end
  // needs no lock, since run has returned by then.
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
  // The sink's name was stored with the message and read back by a new manager. The message
  // enqueued without one gives nullopt, which is not the same as an empty name.
  EXPECT_EQ(seen, (Seen{{1, "tenant-a"}, {2, std::nullopt}}));
}

TEST_F(ManagerTest, HandedBackMessageStaysPendingUntilConfirmed) {
  run(rt, [&]() -> runtime::Task<void> {
    auto store = open_store(tmp / "db");
    // A second view of the same store, which lets the test read the saved records directly while
    // the manager is at work on them.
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
    // Two hand-backs and still no attempt: releasing a message gives it back to the queue without
    // counting a try against its retries.
    EXPECT_EQ(q.get_meta(1).value()->status_of(ShipperType::Mqtt)->attempts, 0u);
    // A shipper that stopped without answering: handed back again once its
    // kind runs again.
    m->set_active_kinds(only(ShipperType::Mqtt));
    auto* r = rec.get();
    co_await m->flush(ShipperType::Mqtt);
    // Still two: message 1 is out since the pass after its release and has not been answered, so
    // this pass leaves it alone.
    EXPECT_EQ(r->size(), 2u);
    // With the kind no longer active, the manager stops waiting for an answer to message 1, and
    // the next pass hands it back a third time.
    m->set_active_kinds({});
    co_await m->flush(ShipperType::Mqtt);
    EXPECT_EQ(rec->ids(), (std::vector<MessageId>{1, 1, 1}));
    h.confirm(ShipperType::Mqtt, 1);
    EXPECT_TRUE(co_await settled(m));
    // A confirmation of the last target removes the record and the index entry together; an entry
    // left in the index would send later passes looking for a message that is gone.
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
  // The ttl is 100 s and the limit itself still counts as alive: an age of 100 is handed back, 101
  // is expired.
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
      // The event was enqueued with the clock at kSystemStart, so moving the system time by c.age
      // gives it exactly that age. No timer is woken, so the flush below is what finds it.
      clk->set_system_now(ManualClock::kSystemStart + std::chrono::seconds(c.age));
      co_await m->flush(ShipperType::Kafka);
      EXPECT_EQ(r->size(), c.handed_back ? 1u : 0u) << "age " << c.age;
      if (!c.handed_back) {
        // The removal and the new count are already visible when flush returns, so no waiting is
        // needed here.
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
  // With max_retries 3, three failing passes leave 3 attempts and the message stored; the fourth
  // finds the retries used up and gives up without handing it back, so hand_backs stays at 3. With
  // max_retries 0 the first pass gives up at once. An absent shipper or a closed channel costs
  // nothing: five passes give five hand-backs and 0 attempts, even with max_retries 1.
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
        // Here the bridge takes the message, and the failure is reported later through the handle,
        // as when a sink fails after accepting an event.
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
          // The ids are answered and then cleared, so the next pass's report covers its own
          // hand-back alone. Waiting for settled matters: until the failure is written the message
          // counts as handed back, and the next pass would skip it.
          for (auto id : r->ids()) h.report_failure(ShipperType::Grpc, id);
          r->take();
          EXPECT_TRUE(co_await settled(m));
        }
      }
      // In the sink_failed cases the recorder was emptied after each pass, so its size says
      // nothing about the total and hand_backs is not compared.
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
          // The manual clock was not moved, so the creation time is still its start, 2026-01-01
          // 00:00:00 UTC. Failed attempts must leave it as it was, because the ttl is measured
          // from it.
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
    // An event without a queue id did not come from the queue, so there is nothing to confirm or
    // report.
    if (!ev->queued_id) continue;
    const MessageId id = *ev->queued_id;
    // The counter is read before it grows: with failures = 2 the first two deliveries read 0 and 1
    // and fail, the third reads 2 and is confirmed, leaving the counter at 3.
    if ((*tries)[id]++ < failures) {
      h.report_failure(ShipperType::Kafka, id);
    } else {
      confirmed->insert(id);
      h.confirm(ShipperType::Kafka, id);
      h.request_flush(ShipperType::Kafka);
    }
  }
}

// Puts a handed-back payload into a shipper's channel. A closed channel is answered with
// ErrorKind::closed, one of the answers that cost the message no attempt. While the channel is
// full the send waits, and the pass waits with it.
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
    // The channel holds 16 events against 200 queued, so passes have to wait for the shipper to
    // take them. The bridge gets its own copy of the sender.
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
    // A message needs three deliveries, so one pass is not enough. Settling after each pass lets
    // the next one see the failures as retries; the bound of 10 rounds ends the loop if messages
    // stop draining.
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
    // Both trees must be empty: a leftover in one of them would be a message that no longer
    // matches its index entry.
    EXPECT_EQ(*q.messages_tree().count(), 0u);
    EXPECT_EQ(*q.index_tree().count(), 0u);
    // The manager stops while the receiver still exists. The channel stays open, because this
    // coroutine and the bridge hold senders, so fake_shipper does not run out of events by itself
    // and is ended by stopping its task set.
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
    // Replaces the record of message 2 with four bytes that do not decode. The length is given
    // because the second byte is zero and would otherwise end the string after one byte.
    EXPECT_TRUE(q.meta_tree().insert(id_key(2), std::string("\x02\x00\x01\x06", 4)).ok());
    co_await m->flush(ShipperType::Kafka);
    co_await m->flush(ShipperType::Kafka);
    EXPECT_EQ(rec->ids(), (std::vector<MessageId>{1, 3}));
    // Two passes met the entry, but the log has one line for it, so a damaged record does not fill
    // the log at each interval.
    EXPECT_EQ(logs.count("Skipping undecodable queued message 2"), 1u);
    EXPECT_TRUE(*q.get_raw(2));
    EXPECT_EQ(*q.ids_for_kind(ShipperType::Kafka), (std::vector<MessageId>{1, 2, 3}));
    co_await m->stop();
  }());
}

// Builds n events whose texts are raw followed by 0 to n - 1, which keeps them apart in a failure
// message.
std::vector<types::LogEventPtr> events(int n, const std::string& raw = "e") {
  std::vector<types::LogEventPtr> out;
  for (int i = 0; i < n; ++i) out.push_back(event(raw + std::to_string(i)));
  return out;
}

// With back-pressure a running sink's offer is refused at once at the limit,
// counted when offered (so offers in flight cannot pass it), while what a
// stop hands over is stored beyond it; nothing waits in the manager.
TEST_F(ManagerTest, BackPressureRefusesOffersAtTheLimitButNeverAStopsHandOver) {
  LogCapture logs;
  run(rt, [&]() -> runtime::Task<void> {
    config::InventoryConfig cfg;
    cfg.max_messages = 3;
    cfg.backpressure_on_limit = true;
    auto store = open_store(tmp / "db");
    auto q = open_queue(store);
    auto starting = co_start(store, cfg, recording_bridge(rec), manual());
    auto m = co_await std::move(starting);
    auto h = m->handle();
    // Three offers back to back, before the manager stored any: the third
    // would pass the limit.
    EXPECT_TRUE((co_await h.offer_batch(events(1), ShipperType::QuorLen, "s")).ok());
    EXPECT_TRUE((co_await h.offer_batch(events(1), ShipperType::QuorLen, "s")).ok());
    // Two events are already taken against a limit of 3, so a batch of two would make 4. It is
    // refused as a whole, and the refusal uses up no room: the single event offered next still
    // fits.
    auto refused = co_await h.offer_batch(events(2), ShipperType::QuorLen, "s");
    EXPECT_FALSE(refused.ok());
    if (!refused.ok()) {
      EXPECT_EQ(refused.error().kind(), ErrorKind::unavailable);
      EXPECT_EQ(refused.error().message(), "inventory is full; backpressure enabled");
    }
    EXPECT_TRUE((co_await h.offer_batch(events(1), ShipperType::QuorLen, "s")).ok());
    EXPECT_TRUE(co_await stored_count(m, 3));
    EXPECT_FALSE((co_await h.offer_batch(events(1), ShipperType::QuorLen, "s")).ok());

    // A stop's hand-over is stored beyond the limit, with one warning.
    EXPECT_TRUE((co_await h.enqueue_batch(events(2), ShipperType::QuorLen, "s")).ok());
    EXPECT_TRUE((co_await h.enqueue(event("x"), only(ShipperType::QuorLen))).ok());
    EXPECT_TRUE(co_await stored_count(m, 6));

    // Deliveries make room: offers are taken again once below the limit.
    co_await m->flush(ShipperType::QuorLen);
    auto calls = rec->take();
    EXPECT_EQ(calls.size(), 6u);
    // Confirming four of the six leaves 2, one below the limit of 3. The next offer takes that
    // place, and the one after it is refused again.
    for (std::size_t i = 0; i < 4 && i < calls.size(); ++i) h.confirm(ShipperType::QuorLen, calls[i].id);
    EXPECT_TRUE(co_await stored_count(m, 2));
    EXPECT_TRUE((co_await h.offer_batch(events(1), ShipperType::QuorLen, "s")).ok());
    EXPECT_FALSE((co_await h.offer_batch(events(1), ShipperType::QuorLen, "s")).ok());
    EXPECT_TRUE(co_await stored_count(m, 3));
    co_await m->stop();
    EXPECT_EQ(q.ids_for_kind(ShipperType::QuorLen)->size(), 3u);
  }());
  // Two hand-overs went past the limit, but the warning appears once.
  EXPECT_EQ(logs.count("storing events handed over by stopping shippers beyond the limit"), 1u);
}

// Without back-pressure, offers are taken as any enqueue.
TEST_F(ManagerTest, WithoutBackPressureOffersAreNeverRefused) {
  run(rt, [&]() -> runtime::Task<void> {
    config::InventoryConfig cfg;
    cfg.max_messages = 2;
    auto starting = co_start(open_store(tmp / "db"), cfg, recording_bridge(rec), manual());
    auto m = co_await std::move(starting);
    // Three batches of two against a limit of 2: even the batches offered when the queue is
    // already full are taken, and all 6 events end up stored.
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE((co_await m->handle().offer_batch(events(2), ShipperType::QuorLen, "s")).ok());
    EXPECT_TRUE(co_await stored_count(m, 6));
    co_await m->stop();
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
  // max_bytes is not set by the test, so the message shows its default of 268435456, which is 256
  // MiB. Both limits are printed even though just one was passed.
  EXPECT_EQ(logs.count("Delivery queue beyond its limit (max_messages 2, max_bytes 268435456) with nothing delivered "
                       "to drop: new events are stored beyond it"),
            1u);
  // Every event past the limit is counted once, whatever the intervals.
  EXPECT_EQ(logs.count("48 events stored beyond the delivery queue's limit since the last report (50 messages"), 1u);
  EXPECT_EQ(logs.count("Backpressure"), 0u) << "back-pressure is off";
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
    // The manager's byte counter must start from the same figure as the totals read from the
    // store, or its byte limit would drift with each restart.
    EXPECT_EQ(m->stats().bytes, totals.bytes);
    // The two texts are 5 and 3 bytes long, so a total above 8 shows that the stored form of an
    // event is counted and not its raw text.
    EXPECT_GT(totals.bytes, 8u);
    co_await m->flush(ShipperType::Kafka);
    m->handle().confirm(ShipperType::Kafka, 1);
    EXPECT_TRUE(co_await settled(m));
    EXPECT_EQ(m->stats().count, 1u);
    // After a removal the running counter is compared with a fresh total from the store, which
    // shows that as many bytes were taken off as had been counted for the message.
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
    // The stop follows the last accepted batch at once, with no wait for the events to be stored.
    // An accepted enqueue is a promise, so the stop itself has to write what is still on its way.
    co_await m->stop();
  }());
  auto store = open_store(tmp / "db");
  EXPECT_EQ(open_queue(store).ids_for_kind(ShipperType::Kafka)->size(), static_cast<std::size_t>(kEvents));
}

TEST_F(ManagerTest, KindsWithoutARunningShipperStillExpire) {
  run(rt, [&]() -> runtime::Task<void> {
    ManagerOptions o = manual();
    o.expiry_sweep_interval = std::chrono::seconds(60);
    auto store = open_store(tmp / "db");
    auto starting = co_start(store, policy(ShipperType::Mqtt, 100, 5), recording_bridge(rec), o);
    auto m = co_await std::move(starting);
    co_await m->handle().enqueue(event("e"), only(ShipperType::Mqtt));
    EXPECT_TRUE(co_await stored_count(m, 1));
    // The sweep must already be sleeping on the manual clock before time moves; an advance made
    // earlier would pass it by and the test would wait in vain.
    co_await clock->wait_for_sleepers(1);  // the sweep
    // The system time is set first, so that the sweep woken by the next line already sees the
    // message as 500 s old against its ttl of 100 s. Advancing 61 s passes the sweep interval of
    // 60 s.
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
    // The recorder is not emptied in this test, so its size is the running total of hand-backs: 1
    // after the pass on activation, 2 after the timed one.
    EXPECT_TRUE(co_await yield_until([r] { return r->size() == 1; }));
    h.confirm(ShipperType::Kafka, 1);
    EXPECT_TRUE(co_await settled(m));
    co_await h.enqueue(event("e2"), only(ShipperType::Kafka));
    EXPECT_TRUE(co_await stored_count(m, 1));
    co_await clock->wait_for_sleepers(2);  // the sweep and the kind's timer
    // The second event is stored, but storing does not start a pass. It goes out when the clock
    // has advanced by the flush interval of 5 s.
    EXPECT_EQ(rec->size(), 1u);
    co_await clock->advance(std::chrono::seconds(5));
    EXPECT_TRUE(co_await yield_until([r] { return r->size() == 2; }));
    co_await m->stop();
  }());
}

// What a stop cannot store by its deadline is counted in one error line;
// what it stored and what it counted make up everything accepted. A write
// transaction held elsewhere keeps the manager on its first group until the
// stop has begun.
TEST_F(ManagerTest, StopStoresUntilItsDeadlineAndCountsTheRest) {
  constexpr int kEvents = 20000;
  LogCapture logs;
  auto store = open_store(tmp / "db");
  auto q = open_queue(store);  // its trees exist before the write lock is taken
  std::promise<void> held, release;
  auto release_done = release.get_future().share();
  // The transaction runs on a thread of its own because it blocks until released, which would tie
  // up one of the runtime's workers.
  std::thread holder([&] {
    auto r = store.transaction([&](storage::Txn&) -> Result<void> {
      held.set_value();
      release_done.wait();
      return ok();
    });
    EXPECT_TRUE(r.ok());
  });
  // Waits until the write lock is really held; otherwise the manager could store its first groups
  // before the holder gets it.
  held.get_future().wait();
  run(rt, [&]() -> runtime::Task<void> {
    ManagerOptions o = manual();
    o.store_batch = 256;
    // The queue into the manager must have room for all 20000 events, as none can be stored while
    // the lock is held and the enqueues below would wait for ever.
    o.request_capacity = kEvents;  // all of them accepted while the store is held
    auto starting = co_start(store, config::InventoryConfig{}, recording_bridge(rec), o);
    auto m = co_await std::move(starting);
    auto h = m->handle();
    for (int b = 0; b < kEvents / 1000; ++b) EXPECT_TRUE((co_await h.enqueue_batch(events(1000), ShipperType::Kafka)).ok());
    runtime::TaskSet stopping;
    // The manager is passed as a parameter and not captured: a coroutine copies its parameters
    // into its frame, while captures stay in the lambda object.
    auto stop = [](std::shared_ptr<InventoryManager> m) -> runtime::Task<void> {
      co_await m->stop(std::chrono::milliseconds(0));
    };
    auto stopped = stopping.spawn(stop(m));
    // These turns let the stop begin before the store is freed. In the other order the manager
    // could go on storing groups, and more than one would be written.
    for (int i = 0; i < 50; ++i) co_await yield();
    release.set_value();
    co_await stopped.join();
  }());
  holder.join();
  const std::size_t stored = q.ids_for_kind(ShipperType::Kafka)->size();
  std::size_t counted = 0, reports = 0;
  for (const auto& l : logs.lines()) {
    auto at = l.find("Inventory stopped with ");
    if (at == std::string::npos) continue;
    ++reports;
    // The count starts 23 characters after the match, the length of "Inventory stopped with "
    // including its last space.
    counted = std::stoul(l.substr(at + 23));
  }
  EXPECT_EQ(reports, 1u);
  EXPECT_LE(stored, 256u) << "only the group under way";
  // With a deadline of zero at most the first group of 256 is stored, which leaves at least 19744
  // events for the report. The two numbers must add up to the 20000 accepted.
  EXPECT_EQ(stored + counted, static_cast<std::size_t>(kEvents));
}

// A sink cut short at a stop while its offer waits for room: what the
// channel had not taken is counted in the stop's line, not silently gone.
TEST_F(ManagerTest, AnOfferCutShortOnItsWayInIsCounted) {
  LogCapture logs;
  auto store = open_store(tmp / "db");
  auto q = open_queue(store);
  std::promise<void> held, release;
  auto release_done = release.get_future().share();
  std::thread holder([&] {
    auto r = store.transaction([&](storage::Txn&) -> Result<void> {
      held.set_value();
      release_done.wait();
      return ok();
    });
    EXPECT_TRUE(r.ok());
  });
  held.get_future().wait();
  run(rt, [&]() -> runtime::Task<void> {
    ManagerOptions o = manual();
    o.store_batch = 256;
    o.request_capacity = 300;
    auto starting = co_start(store, config::InventoryConfig{}, recording_bridge(rec), o);
    auto m = co_await std::move(starting);
    auto h = m->handle();
    // These 300 events fill the manager's queue. It can take at most a group of 256 out of it
    // before it blocks on the held store, so the offer of 1000 below cannot get in completely.
    EXPECT_TRUE((co_await h.enqueue_batch(events(300), ShipperType::Kafka)).ok());
    runtime::TaskSet sinks;
    auto offer = [](InventoryHandle h, std::vector<types::LogEventPtr> evs) -> runtime::Task<void> {
      (void)co_await h.offer_batch(std::move(evs), ShipperType::Kafka, "s");
    };
    sinks.spawn(offer(h, events(1000)));
    for (int i = 0; i < 50; ++i) co_await yield();
    // Cancels the offer while it waits for room. The store is released only afterwards, so that
    // the remaining events cannot slip in first.
    co_await sinks.stop();
    release.set_value();
    co_await m->stop();
  }());
  holder.join();
  const std::size_t stored = q.ids_for_kind(ShipperType::Kafka)->size();
  std::size_t counted = 0;
  for (const auto& l : logs.lines()) {
    if (auto at = l.find("Inventory stopped with "); at != std::string::npos) counted = std::stoul(l.substr(at + 23));
  }
  // If all 1300 had been stored, the offer would have completed before it was cancelled and the
  // sum below would prove nothing.
  EXPECT_LT(stored, 1300u) << "the offer was not cut short";
  EXPECT_EQ(stored + counted, 1300u);
}

// Without back-pressure over the limit, the drop pass removes complete
// messages, oldest first: those an older store left (found once at start)
// and those stored complete (no targets).
TEST_F(ManagerTest, DropPassRemovesTheCompleteMessagesItKnowsOldestFirst) {
  {
    auto store = open_store(tmp / "db");
    auto q = open_queue(store);
    std::vector<QueueMessage> batch;
    // put_many gives the messages the ids 1 to 3, on which the checks below rely.
    for (int i = 0; i < 3; ++i) batch.push_back(QueueMessage::make(0, 1, "old", {ShipperType::Kafka}));
    ASSERT_TRUE(q.put_many(batch).ok());
    for (MessageId id : {1, 3}) {
      // The two stars unwrap the Result and then the optional in it. Marking the target Delivered
      // while the message stays in place gives a complete message that nobody has removed.
      auto meta = **q.get_meta(id);
      meta.status_of(ShipperType::Kafka)->state = AttemptState::Delivered;
      ASSERT_TRUE(q.update_meta(meta).ok());
    }
  }
  run(rt, [&]() -> runtime::Task<void> {
    config::InventoryConfig cfg;
    cfg.max_messages = 3;
    ManagerOptions o = manual();
    // A zero interval lets a drop pass run whenever the limit is exceeded, without a wait between
    // two passes.
    o.drop_pass_interval = std::chrono::milliseconds(0);
    auto store = open_store(tmp / "db");
    auto q = open_queue(store);
    auto starting = co_start(store, cfg, recording_bridge(rec), o);
    auto m = co_await std::move(starting);
    auto h = m->handle();
    EXPECT_EQ(m->stats().count, 3u);
    auto* mp = m.get();
    // The search for complete messages runs after the start. Before it ends, 1 and 3 are not yet
    // known as complete and the first enqueue might find nothing to drop.
    EXPECT_TRUE(co_await yield_until([mp] { return !mp->stats().finding_complete; }));
    auto* qp = &q;
    // Waits for an id and not for the count, because storing one message and dropping another
    // leaves the count at 3.
    auto stored = [qp](MessageId id) -> runtime::Task<bool> {
      co_return co_await yield_until([qp, id] {
        auto r = qp->get_meta(id);
        return r.ok() && r->has_value();
      });
    };
    // Over the limit: 1 goes (the oldest complete), then 3.
    EXPECT_TRUE((co_await h.enqueue(event("a"), only(ShipperType::Kafka))).ok());
    EXPECT_TRUE(co_await stored(4));
    EXPECT_FALSE(*q.get_meta(1));
    EXPECT_TRUE(*q.get_meta(3));
    const std::vector<ShipperType> no_targets;
    EXPECT_TRUE((co_await h.enqueue(event("b"), no_targets)).ok());  // complete once stored
    EXPECT_TRUE(co_await stored(5));
    EXPECT_FALSE(*q.get_meta(3));
    EXPECT_TRUE((co_await h.enqueue(event("c"), only(ShipperType::Kafka))).ok());
    EXPECT_TRUE(co_await stored(6));
    EXPECT_FALSE(*q.get_meta(5)) << "the message stored without targets";
    EXPECT_TRUE(co_await stored_count(m, 3));
    EXPECT_TRUE((co_await h.enqueue(event("d"), only(ShipperType::Kafka))).ok());
    EXPECT_TRUE(co_await stored_count(m, 4)) << "nothing left to drop: stored beyond the limit";
    EXPECT_EQ(*q.ids_for_kind(ShipperType::Kafka), (std::vector<MessageId>{2, 4, 6, 7}));
    co_await m->stop();
  }());
}

// One stray "index" key of the wrong length is skipped and counted once per
// pass; the other messages of the kind are handed back and expire as usual.
TEST_F(ManagerTest, AStrayIndexKeyIsSkippedAndReportedOncePerPass) {
  LogCapture logs;
  run(rt, [&]() -> runtime::Task<void> {
    auto store = open_store(tmp / "db");
    auto q = open_queue(store);
    auto starting = co_start(store, policy(ShipperType::Kafka, 100, 5), recording_bridge(rec), manual());
    auto m = co_await std::move(starting);
    auto h = m->handle();
    for (int i = 0; i < 2; ++i) co_await h.enqueue(event("e"), only(ShipperType::Kafka));
    EXPECT_TRUE(co_await stored_count(m, 2));
    // The first byte is the shipper kind, which puts the key among Kafka's entries where a pass
    // will meet it. With five bytes in total it is too short to hold a message id.
    std::string stray(5, '\x01');
    stray[0] = static_cast<char>(ShipperType::Kafka);
    EXPECT_TRUE(q.index_tree().insert(stray, "").ok());
    EXPECT_TRUE((co_await m->flush(ShipperType::Kafka)).ok());
    EXPECT_EQ(rec->ids(), (std::vector<MessageId>{1, 2}));
    // Both messages are out with the shipper; releasing them lets the second pass look at them
    // again and find them 500 s old against a ttl of 100 s.
    h.release(ShipperType::Kafka, 1);
    h.release(ShipperType::Kafka, 2);
    clock->set_system_now(ManualClock::kSystemStart + std::chrono::seconds(500));
    EXPECT_TRUE((co_await m->flush(ShipperType::Kafka)).ok());
    EXPECT_EQ(m->stats().count, 0u) << "expired";
    // Two passes met the key, so the line appears twice, each time counting one key.
    EXPECT_EQ(logs.count("Skipping 1 undecodable index keys for shipper Kafka"), 2u);
    EXPECT_TRUE(*q.index_tree().get(stray)) << "left stored";
    co_await m->stop();
  }());
}

// A pass stuck on a shipper that takes nothing does not keep messages past
// their ttl: the sweep ends them.
TEST_F(ManagerTest, ExpiryDoesNotWaitForAStuckPass) {
  run(rt, [&]() -> runtime::Task<void> {
    // The receiver is kept but not read, so the channel stays open with room for a single event
    // and the pass gets stuck on the second.
    auto [tx, rx] = runtime::channel<ShipperEvent>(1);
    InventoryBridge bridge = [tx = tx](ShipperType, MessageId id, std::string payload) {
      return send_to(tx, id, std::move(payload));
    };
    ManagerOptions o = manual();
    // The pass is still waiting when the test ends, so the stop is given a short deadline for it.
    o.pass_stop_deadline = std::chrono::milliseconds(100);
    auto store = open_store(tmp / "db");
    auto starting = co_start(store, policy(ShipperType::Kafka, 100, 5), bridge, o);
    auto m = co_await std::move(starting);
    co_await m->handle().enqueue_batch(events(5), ShipperType::Kafka);
    EXPECT_TRUE(co_await stored_count(m, 5));
    m->set_active_kinds(only(ShipperType::Kafka));
    auto* mp = m.get();
    // One fills the channel, the second waits for room.
    EXPECT_TRUE(co_await yield_until([mp] { return mp->stats().handed_back == 2; }));
    co_await clock->wait_for_sleepers(1);  // the sweep
    clock->set_system_now(ManualClock::kSystemStart + std::chrono::seconds(500));
    co_await clock->advance(o.expiry_sweep_interval);
    // All five go, also the two that count as handed back: waiting for an answer does not protect
    // a message from its ttl.
    EXPECT_TRUE(co_await yield_until([mp] { return mp->stats().count == 0; }));
    co_await m->stop();
  }());
}

// Messages owed to a sink that is no longer configured stay queued for it,
// without attempts, and come back once it is configured again; those owed
// to no sink go as ever.
TEST_F(ManagerTest, MessagesOwedToSinksNoLongerConfiguredAreKept) {
  LogCapture logs;
  std::mutex mu;
  std::vector<std::pair<MessageId, std::optional<std::string>>> seen;
  RoutedInventoryBridge routed = [&](ShipperType, MessageId id, std::string, std::optional<std::string> sink) {
    {
      std::lock_guard lock(mu);
      seen.emplace_back(id, std::move(sink));
    }
    return accepted();
  };
  using Seen = std::vector<std::pair<MessageId, std::optional<std::string>>>;
  run(rt, [&]() -> runtime::Task<void> {
    auto store = open_store(tmp / "db");
    auto q = open_queue(store);
    config::InventoryConfig cfg;
    auto started = InventoryManager::start(store, cfg, routed, manual());
    auto mr = co_await std::move(started);
    EXPECT_TRUE(mr.ok());
    if (!mr.ok()) co_return;
    auto m = std::move(mr).value();
    auto h = m->handle();
    EXPECT_TRUE((co_await h.enqueue_batch(events(2), ShipperType::QuorLen, "gone")).ok());
    EXPECT_TRUE((co_await h.enqueue_batch(events(1), ShipperType::QuorLen, "kept")).ok());
    EXPECT_TRUE((co_await h.enqueue_batch(events(1), ShipperType::QuorLen)).ok());
    EXPECT_TRUE(co_await stored_count(m, 4));
    // "gone" is not in the list, so messages 1 and 2 are held back, while 3 goes to its sink and
    // 4, which is owed to none, goes as usual.
    m->set_configured_sinks(ShipperType::QuorLen, {"kept", "other"});
    EXPECT_TRUE((co_await m->flush(ShipperType::QuorLen)).ok());
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(seen, (Seen{{3, "kept"}, {4, std::nullopt}}));
      seen.clear();
    }
    // At least once, as the test does not fix how often the line is repeated while the messages
    // wait.
    EXPECT_GE(logs.count("2 queued events for shipper QuorLen are owed to sinks no longer configured (gone); kept "
                         "until they come back or expire"),
              1u);
    EXPECT_EQ(q.get_meta(1).value()->status_of(ShipperType::QuorLen)->attempts, 0u);
    m->set_configured_sinks(ShipperType::QuorLen, {"gone"});
    EXPECT_TRUE((co_await m->flush(ShipperType::QuorLen)).ok());
    {
      std::lock_guard lock(mu);
      // Just 1 and 2 come back. Messages 3 and 4 are still out from the first pass, since the test
      // did not answer them.
      EXPECT_EQ(seen, (Seen{{1, "gone"}, {2, "gone"}}));
    }
    co_await m->stop();
  }());
}

// A routed bridge that records (id, sink) of every hand-back.
struct RoutedRecorder {
  std::mutex mu;
  std::vector<std::pair<MessageId, std::optional<std::string>>> seen;
  RoutedInventoryBridge bridge() {
    // The lambda holds a plain pointer to this recorder, so the recorder has to outlive the
    // manager that was given the bridge. The test declares it before the run for that reason.
    return [this](ShipperType, MessageId id, std::string, std::optional<std::string> sink) {
      {
        std::lock_guard lock(mu);
        seen.emplace_back(id, std::move(sink));
      }
      return accepted();
    };
  }
  std::vector<MessageId> take() {
    std::lock_guard lock(mu);
    std::vector<MessageId> ids;
    for (auto& [id, sink] : seen) ids.push_back(id);
    seen.clear();
    return ids;
  }
};

// While its sink is away nothing is handed back to it, however many passes
// come (periodic, asked for, or after another sink's delivery), but for one
// probe each time it asks; a probe or a hand-back it never tried costs no
// attempt, so an outage longer than max_retries passes loses nothing.
TEST_F(ManagerTest, AnAwaySinkGetsOnlyItsProbesAndSpendsNoAttempt) {
  RoutedRecorder rr;
  run(rt, [&]() -> runtime::Task<void> {
    auto store = open_store(tmp / "db");
    auto q = open_queue(store);
    // Two retries and an interval of 1 s: if held-back passes counted as attempts, the five rounds
    // below would be enough to use the retries up and lose the messages.
    auto started = InventoryManager::start(store, policy(ShipperType::QuorLen, 86400, 2, 1), rr.bridge(), manual());
    auto mr = co_await std::move(started);
    EXPECT_TRUE(mr.ok());
    if (!mr.ok()) co_return;
    auto m = std::move(mr).value();
    auto h = m->handle();
    m->set_configured_sinks(ShipperType::QuorLen, {"os", "other"});
    h.set_away(ShipperType::QuorLen, "os", true);
    EXPECT_TRUE((co_await h.enqueue_batch(events(5), ShipperType::QuorLen, "os")).ok());
    EXPECT_TRUE((co_await h.enqueue_batch(events(1), ShipperType::QuorLen)).ok());
    EXPECT_TRUE(co_await stored_count(m, 6));
    m->set_active_kinds(only(ShipperType::QuorLen));
    // Each round asks for a pass in three ways: an awaited flush, a request through the handle,
    // and the kind's timer, woken by advancing the clock by its interval.
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE((co_await m->flush(ShipperType::QuorLen)).ok());
      h.request_flush(ShipperType::QuorLen);
      co_await clock->advance(std::chrono::seconds(1));
    }
    EXPECT_TRUE(rr.take().empty()) << "nothing for an away sink, nor for the whole kind while one is away";

    // A probe: one event, released untried.
    h.probe(ShipperType::QuorLen, "os");
    // Looks at the list under its lock instead of calling take, which would empty it while
    // polling.
    EXPECT_TRUE(co_await yield_until([&rr] {
      std::lock_guard lock(rr.mu);
      return rr.seen.size() == 1;
    }));
    auto probed = rr.take();
    EXPECT_EQ(probed, (std::vector<MessageId>{1}));
    h.release(ShipperType::QuorLen, 1);
    // The probed message has been released and is free again, but the sink is still away and has
    // not asked for another probe, so this pass gives it nothing.
    EXPECT_TRUE((co_await m->flush(ShipperType::QuorLen)).ok());
    EXPECT_TRUE(rr.take().empty()) << "a probe is one event per ask";
    for (MessageId id = 1; id <= 6; ++id) {
      auto meta = q.get_meta(id);
      EXPECT_TRUE(meta.ok() && *meta);
      if (meta.ok() && *meta) {
        EXPECT_EQ((*meta)->status_of(ShipperType::QuorLen)->attempts, 0u);
      }
    }

    // Back: everything goes at once, the released probe included.
    h.set_away(ShipperType::QuorLen, "os", false);
    EXPECT_TRUE(co_await yield_until([&rr] {
      std::lock_guard lock(rr.mu);
      return rr.seen.size() == 6;
    }));
    auto ids = rr.take();
    // Sorted because the point is that all six arrive, not in which order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<MessageId>{1, 2, 3, 4, 5, 6}));
    co_await m->stop();
  }());
}

// A pass hands back at most hand_back_limit unanswered messages and goes on
// as they are answered, so a large queue is read in pieces as its sink
// takes them.
TEST_F(ManagerTest, APassWaitsForItsSinkBeyondTheHandBackLimit) {
  run(rt, [&]() -> runtime::Task<void> {
    ManagerOptions o = manual();
    // The limit is not a multiple of the group size, so the last group has to be cut short: 4 + 4
    // + 2 = 10. A pass that counted whole groups would stop at 8 or go on to 12.
    o.hand_back_limit = 10;
    o.pass_group = 4;
    auto starting = co_start(open_store(tmp / "db"), config::InventoryConfig{}, recording_bridge(rec), o);
    auto m = co_await std::move(starting);
    auto h = m->handle();
    EXPECT_TRUE((co_await h.enqueue_batch(events(25), ShipperType::Kafka)).ok());
    EXPECT_TRUE(co_await stored_count(m, 25));
    // The pass is requested and not awaited: it cannot finish before the confirmations below, so
    // awaiting it here would block the test.
    h.request_flush(ShipperType::Kafka);
    auto* r = rec.get();
    EXPECT_TRUE(co_await yield_until([r] { return r->size() == 10; }));
    // Gives the pass several turns in which it could go past the limit, so that the unchanged
    // count means it is waiting and not just slow.
    for (int i = 0; i < 20; ++i) co_await yield();
    EXPECT_EQ(rec->size(), 10u) << "waits for answers";
    std::set<MessageId> seen;
    // Confirming messages makes room for further ones, so the 25 arrive in pieces. The insert
    // fails on an id seen before, which shows a double hand-back.
    while (seen.size() < 25) {
      auto calls = rec->take();
      for (const auto& c : calls) {
        EXPECT_TRUE(seen.insert(c.id).second) << "handed back twice: " << c.id;
        h.confirm(ShipperType::Kafka, c.id);
      }
      // Ends the loop when nothing more arrives within the bound; otherwise a stuck pass would
      // keep it spinning.
      if (!co_await yield_until([r, &seen] { return r->size() > 0 || seen.size() == 25; })) break;
    }
    EXPECT_EQ(seen.size(), 25u);
    EXPECT_TRUE(co_await settled(m));
    EXPECT_EQ(m->stats().count, 0u);
    co_await m->stop();
  }());
}

// A message the pass and the expiry sweep both find past its ttl is given up
// and counted once.
TEST_F(ManagerTest, EachGivenUpMessageIsCountedOnce) {
  LogCapture logs;
  run(rt, [&]() -> runtime::Task<void> {
    ManagerOptions o = manual();
    o.expiry_sweep_interval = std::chrono::seconds(60);
    auto starting = co_start(open_store(tmp / "db"), policy(ShipperType::Kafka, 100, 5), recording_bridge(rec), o);
    auto m = co_await std::move(starting);
    EXPECT_TRUE((co_await m->handle().enqueue_batch(events(30), ShipperType::Kafka)).ok());
    EXPECT_TRUE(co_await stored_count(m, 30));
    co_await clock->wait_for_sleepers(1);  // the sweep
    clock->set_system_now(ManualClock::kSystemStart + std::chrono::seconds(500));
    // The flush is awaited only after the clock has woken the sweep, so the two can come upon the
    // same expired messages.
    auto pass = m->flush(ShipperType::Kafka);
    co_await clock->advance(std::chrono::seconds(61));
    EXPECT_TRUE((co_await std::move(pass)).ok());
    auto* mp = m.get();
    EXPECT_TRUE(co_await yield_until([mp] { return mp->stats().count == 0; }));
    co_await m->stop();
  }());
  EXPECT_EQ(rec->size(), 0u);
  std::uint64_t total = 0;
  for (const auto& line : logs.lines()) {
    // The removals may be spread over several log lines, so their numbers are added up. The two
    // figures in a line must be equal, as expiry is the sole reason here; a message counted by
    // both the pass and the sweep would push the sum above 30.
    static const std::regex gave(R"(Gave up (\d+) queued messages for shipper Kafka: (\d+) expired \(older than 100 s\))");
    std::smatch mt;
    if (std::regex_search(line, mt, gave)) {
      EXPECT_EQ(mt[1], mt[2]);
      total += std::stoull(mt[1]);
    }
    if (line.find("Gave up") != std::string::npos) {
      EXPECT_EQ(line.find("retries"), std::string::npos) << "none failed: " << line;
    }
  }
  EXPECT_EQ(total, 30u);
}

// The data file's allocated bytes.
std::uint64_t allocated(const std::filesystem::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return 0;
  // st_blocks counts units of 512 bytes whatever the file system's block size is. The file's
  // length would not do, because punching holes frees blocks and leaves the length alone. A file
  // that cannot be read gives 0.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// Once delivery has emptied the queue, the store gives the space it held
// back to the file system (where the file system can punch holes).
TEST_F(ManagerTest, ADrainedQueueGivesItsSpaceBack) {
  LogCapture logs;
  const auto data = tmp / "db" / "data.mdb";
  std::uint64_t full = 0;
  run(rt, [&]() -> runtime::Task<void> {
    ManagerOptions o;
    // With a zero interval the store may give space back as soon as the queue is drained; this
    // test runs on the real clock and would otherwise have to wait.
    o.give_back_interval = std::chrono::milliseconds(0);
    auto starting = co_start(open_store(tmp / "db"), config::InventoryConfig{}, recording_bridge(rec), o);
    auto m = co_await std::move(starting);
    auto h = m->handle();
    for (int b = 0; b < 8; ++b) {
      std::vector<types::LogEventPtr> evs;
      // 8 batches of 50 events with 64 KiB of text each make 400 events and about 25 MiB, enough
      // for the freed space to stand out from the store's own pages.
      for (int i = 0; i < 50; ++i) evs.push_back(event(std::string(64 * 1024, static_cast<char>('a' + b))));
      EXPECT_TRUE((co_await h.enqueue_batch(std::move(evs), ShipperType::Kafka)).ok());
    }
    EXPECT_TRUE(co_await stored_count(m, 400));
    full = allocated(data);
    EXPECT_TRUE((co_await m->flush(ShipperType::Kafka)).ok());
    for (auto id : rec->ids()) h.confirm(ShipperType::Kafka, id);
    EXPECT_TRUE(co_await settled(m));
    EXPECT_EQ(m->stats().count, 0u);
    EXPECT_TRUE(co_await yield_until([&logs] { return logs.contains("bytes of free space back"); }, 20s))
        << "a drained queue gives its space back";
    co_await m->stop();
  }());
  // The size is compared only if the store reported giving space back, which needs a file system
  // that can punch holes. Less than a quarter must remain, which leaves room for what the store
  // keeps for itself.
  if (logs.contains("bytes of free space back")) {
    EXPECT_LT(allocated(data), full / 4) << "from " << full;
  }
}

// What waits to be stored has been read and is not stored yet: it stays
// counted against its input until its write, and the store's room is told
// after the write.
TEST_F(ManagerTest, OfferedEventsCountAgainstTheirInputUntilStoredAndTheRoomIsTold) {
  constexpr std::size_t kEvents = 300;
  auto gauge = std::make_shared<runtime::AdmissionGauge>();
  std::mutex mu;
  std::vector<StoreRoom> rooms;
  std::size_t held_at_write = 0;
  run(rt, [&]() -> runtime::Task<void> {
    ManagerOptions o;
    o.on_room = [&](StoreRoom r) {
      std::lock_guard lock(mu);
      rooms.push_back(r);
      // Keeps the highest number of events still counted when the callback ran. It reaches 300
      // only if the events were held through their write and let go afterwards.
      held_at_write = std::max(held_at_write, gauge->events());
    };
    auto starting = co_start(open_store(tmp / "db"), config::InventoryConfig{}, recording_bridge(rec), o);
    auto m = co_await std::move(starting);
    std::vector<types::LogEventPtr> evs;
    {
      // The batch ends with this block, so the 300 counted right after it are held by the events
      // alone.
      runtime::AdmissionBatch batch(gauge);
      for (std::size_t i = 0; i < kEvents; ++i) {
        auto built = types::LogEventBuilder().raw("line").index("idx").admission(batch.add(4)).build_shared();
        evs.push_back(std::move(built).value());
      }
    }
    EXPECT_EQ(gauge->events(), kEvents);
    // The events are moved in, so the test keeps no reference to them. A copy left here would hold
    // the gauge above zero and the wait below would time out.
    EXPECT_TRUE((co_await m->handle().offer_batch(std::move(evs), ShipperType::Kafka, "s")).ok());
    EXPECT_TRUE(co_await stored_count(m, kEvents));
    EXPECT_TRUE(co_await yield_until([&] { return gauge->events() == 0; }));
    co_await m->stop();
  }());
  std::lock_guard lock(mu);
  EXPECT_EQ(held_at_write, kEvents) << "the events were let go before they were stored";
  ASSERT_FALSE(rooms.empty());
  struct statvfs st {};
  ASSERT_EQ(::statvfs(tmp.path().c_str(), &st), 0);
  // f_bavail is in units of f_frsize and leaves out the blocks reserved for privileged users. The
  // room reported may be smaller than that but not larger.
  EXPECT_LE(rooms.back().free_bytes, static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize);
  EXPECT_GE(rooms.back().bytes_per_message, 512u);
}

TEST(Stamp, UtcTextShowsTheShortestExactFraction) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1'767'225'600));
  struct Case {
    nanoseconds sub;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 500 ms fits in three, 1500
  // microseconds are 1.5 ms and need six, and 1 ns needs nine. In the last case 25 h and 7 s run
  // over into the next day.
  const std::vector<Case> cases = {
      {nanoseconds(0), "2026-01-01 00:00:00 UTC"},
      {milliseconds(500), "2026-01-01 00:00:00.500 UTC"},
      {microseconds(1500), "2026-01-01 00:00:00.001500 UTC"},
      {nanoseconds(1), "2026-01-01 00:00:00.000000001 UTC"},
      {hours(25) + seconds(7), "2026-01-02 01:00:07 UTC"},
  };
  for (const auto& c : cases) {
    // The sum is in nanoseconds whatever the clock's own resolution is, so it is cast to the
    // system clock's time point first.
    EXPECT_EQ(utc_stamp(time_point_cast<system_clock::duration>(base + c.sub)), c.text);
  }
  auto ev = types::LogEventBuilder().raw("x").build().value();
  stamp_extra(ev, "inventory_enqueue_at", "t1");
  // Stamping the same key again replaces the value, so an event that is queued a second time
  // carries the time of its latest enqueue.
  stamp_extra(ev, "inventory_enqueue_at", "t2");
  EXPECT_EQ(ev.extra().at("inventory_enqueue_at").as_string(), "t2");
}

}  // namespace
}  // namespace qf::inventory
