#include "supervisor/device_join_manager.hpp"

#include "runtime/manual_clock.hpp"
#include "runtime/runtime_support.hpp"
#include "storage/store_lock.hpp"
#include "supervisor/supervisor_support.hpp"
#include "support/co_assert.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qf::supervisor {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using runtime::testing::LogCapture;
using runtime::testing::run;
using testing::FakeRegistry;
using types::DeviceJoinTicket;

class JoinManagerTest : public ::testing::Test {
 protected:
  storage::Store& store() {
    if (!store_) {
      auto s = storage::Store::open(dir_ / "store");
      EXPECT_TRUE(s.ok()) << s.error().full();
      store_ = std::make_unique<storage::Store>(std::move(s).value());
    }
    return *store_;
  }

  std::shared_ptr<DeviceJoinManager> make(bool with_registry, JoinManagerOptions options = {}) {
    types::RuntimeContext ctx;
    ctx.base_config = testing::config_with_source("s1", with_registry);
    auto m = DeviceJoinManager::create(store(), ctx, std::string("fwd-1"), testing::services_with(registry_, clock_),
                                       options);
    EXPECT_TRUE(m.ok()) << m.error().full();
    return m.ok() ? *m : nullptr;
  }

  // One ticket with one waiter, answered by a direct call.
  Task<types::DeviceJoinResponse> join(DeviceJoinManager& m, const std::string& ip) {
    auto ticket = DeviceJoinTicket::for_address(ip);
    auto waiter = types::register_join_waiter(ticket.ticket_id);
    Result<JoinOutcome> outcome = co_await m.join_device(ticket);
    types::DeviceJoinResponse answer = co_await waiter.wait(5s);
    // The returned outcome and the answer the waiter got agree.
    if (outcome.ok()) {
      EXPECT_EQ(*outcome, answer);
    }
    co_return answer;
  }

  std::optional<std::string> lock_entry(const std::string& key) {
    auto tree = store().open_tree(storage::kLocksTree);
    EXPECT_TRUE(tree.ok());
    auto v = tree->get(key);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
  }

  void put_lock(const std::string& key, const std::string& value) {
    auto tree = store().open_tree(storage::kLocksTree);
    ASSERT_TRUE(tree.ok());
    ASSERT_TRUE(tree->insert(key, value).ok());
  }

  // A lease of another owner that expires `after` from the test clock's now.
  std::string foreign_lease(std::chrono::milliseconds after) {
    const auto expiry = std::chrono::duration_cast<std::chrono::milliseconds>(
        (clock_->system_now() + after).time_since_epoch());
    return storage::encode_lock_value(types::Uuid::random_v4(), static_cast<uint64_t>(expiry.count()));
  }

  bool recorded(const std::string& ip) {
    auto v = store().get(join_record_key(ip));
    EXPECT_TRUE(v.ok());
    return v.ok() && v->has_value();
  }

  qf::testing_support::TempDir dir_{"qf-join"};
  std::unique_ptr<storage::Store> store_;
  runtime::Runtime rt_{runtime::testing::workers(2)};
  std::shared_ptr<runtime::ManualClock> clock_ =
      std::make_shared<runtime::ManualClock>(std::chrono::system_clock::now());
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
};

TEST_F(JoinManagerTest, ManyWaitersOfOneAddressAreJoinedOnceAndAllAnswered) {
  auto manager = make(true);
  auto [tx, rx] = runtime::unbounded_channel<DeviceJoinTicket>();
  auto processor = rt_.spawn(join_ticket_processor(std::move(rx), manager));
  run(rt_, [&]() -> Task<void> {
    // A burst of lines from one new device: a waiter and a ticket per line.
    constexpr int kLines = 8;
    std::vector<types::JoinWaiter> waiters;
    for (int i = 0; i < kLines; ++i) {
      auto ticket = DeviceJoinTicket::for_address("10.0.0.1");
      waiters.push_back(types::register_join_waiter(ticket.ticket_id));
      EXPECT_TRUE(tx.send(std::move(ticket)));
    }
    for (auto& w : waiters) {
      auto answer = co_await w.wait(10s);
      EXPECT_TRUE(answer.success) << answer.error.value_or("");
      EXPECT_EQ(answer.ticket_id, "device_join_10.0.0.1");
    }
    // A later line of the same device is answered from the table.
    auto again = co_await join(*manager, "10.0.0.1");
    EXPECT_TRUE(again.success);
    // Waiters are answered before the processor finishes the ticket (the
    // lease goes back after): let it end on the closed channel first.
    { auto closing = std::move(tx); }
    co_await processor.join();
  }());

  auto joins = registry_->joins();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].api_key, "key-1");
  gateway::JoinRequest expected;
  expected.name = "device-10.0.0.1";
  expected.ip_address = "10.0.0.1";
  expected.version = "TestOS 1 [64-bit]";
  expected.forwarder_id = "fwd-1";
  expected.platform = types::Platform::Linux;
  expected.type = gateway::DeviceType::Security;
  EXPECT_EQ(joins[0].request, expected);

  ASSERT_TRUE(recorded("10.0.0.1"));
  auto record = boost::json::parse(*store().get(join_record_key("10.0.0.1")).value());
  EXPECT_EQ(record.at("ip").as_string(), "10.0.0.1");
  EXPECT_EQ(record.at("status").as_string(), "joined");
  EXPECT_TRUE(record.at("joined_at").as_string().ends_with("+00:00"));
  // The lease went back.
  EXPECT_FALSE(lock_entry("device_join_10.0.0.1"));
}

TEST_F(JoinManagerTest, TicketsNobodyWaitsForAreSkipped) {
  auto manager = make(true);
  auto [tx, rx] = runtime::unbounded_channel<DeviceJoinTicket>();
  auto processor = rt_.spawn(join_ticket_processor(std::move(rx), manager));
  run(rt_, [&]() -> Task<void> {
    // Spoofed addresses whose senders gave up: no waiter left.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(tx.send(DeviceJoinTicket::for_address(fmt::format("198.51.100.{}", i))));
    auto ticket = DeviceJoinTicket::for_address("10.0.0.2");
    auto waiter = types::register_join_waiter(ticket.ticket_id);
    EXPECT_TRUE(tx.send(std::move(ticket)));
    auto answer = co_await waiter.wait(10s);
    EXPECT_TRUE(answer.success);
    { auto closing = std::move(tx); }
    co_await processor.join();
  }());
  auto joins = registry_->joins();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].request.ip_address, "10.0.0.2");
}

TEST_F(JoinManagerTest, FailingRegistryIsAnsweredFromTheFailedStateForTheHoldOff) {
  registry_->set_join_result([](const gateway::JoinRequest&) -> Result<types::RuntimeContext> {
    return Error(ErrorKind::unavailable, "registry down");
  });
  auto manager = make(true);
  run(rt_, [&]() -> Task<void> {
    auto first = co_await join(*manager, "10.0.0.3");
    EXPECT_FALSE(first.success);
    EXPECT_EQ(first.error, std::optional<std::string>(std::string(kJoinFailed)));
    EXPECT_EQ(co_await manager->state_of("10.0.0.3"), std::optional(JoinState::failed));
    EXPECT_EQ(registry_->joins().size(), 1u);

    // Within the hold-off: the same answer, no registry call.
    co_await clock_->advance(59s);
    auto second = co_await join(*manager, "10.0.0.3");
    EXPECT_FALSE(second.success);
    EXPECT_EQ(second.error, first.error);
    EXPECT_EQ(registry_->joins().size(), 1u);

    // Once it has passed the address is tried again.
    co_await clock_->advance(2s);
    auto third = co_await join(*manager, "10.0.0.3");
    EXPECT_FALSE(third.success);
    EXPECT_EQ(registry_->joins().size(), 2u);
  }());
  EXPECT_FALSE(recorded("10.0.0.3"));
  EXPECT_FALSE(lock_entry("device_join_10.0.0.3"));
}

TEST_F(JoinManagerTest, ProcessorReportsAFailedJoinWithItsReason) {
  registry_->set_join_result([](const gateway::JoinRequest&) -> Result<types::RuntimeContext> {
    return Error(ErrorKind::invalid_input, "join device failed: 400 Bad Request nope");
  });
  auto manager = make(true);
  LogCapture logs;
  auto [tx, rx] = runtime::unbounded_channel<DeviceJoinTicket>();
  auto processor = rt_.spawn(join_ticket_processor(std::move(rx), manager));
  run(rt_, [&]() -> Task<void> {
    auto ticket = DeviceJoinTicket::for_address("10.0.0.4");
    auto waiter = types::register_join_waiter(ticket.ticket_id);
    EXPECT_TRUE(tx.send(std::move(ticket)));
    auto answer = co_await waiter.wait(10s);
    EXPECT_FALSE(answer.success);
    // The answer reaches the waiter before the processor logs its verdict:
    // let it end on the closed channel so the line is written.
    { auto closing = std::move(tx); }
    co_await processor.join();
  }());
  EXPECT_TRUE(logs.contains("Failed to join device 10.0.0.4 via gateway: join device failed: 400 Bad Request nope"));
  EXPECT_TRUE(logs.contains("Device 10.0.0.4 join failed via ticket: Some(\"Device join operation failed\")"));
}

// Nothing to join with: answered at once (the device may send, and the
// answer says nothing was joined), nothing stored (a record would pass for a
// real join once a registry is configured), and no line claims a join, the
// processor's included.
TEST_F(JoinManagerTest, WithoutRegistryDevicesMaySendAndNothingIsJoinedOrStored) {
  auto manager = make(false);
  EXPECT_FALSE(manager->has_registry());
  LogCapture logs;
  run(rt_, [&]() -> Task<void> {
    for (const char* ip : {"10.1.0.1", "10.1.0.2"}) {
      auto answer = co_await join(*manager, ip);
      EXPECT_TRUE(answer.success);
      EXPECT_TRUE(answer.without_registry);
    }
    auto [tx, rx] = runtime::unbounded_channel<DeviceJoinTicket>();
    auto processor = runtime::spawn(co_await runtime::current_executor(), join_ticket_processor(std::move(rx), manager));
    auto ticket = DeviceJoinTicket::for_address("10.1.0.3");
    auto waiter = types::register_join_waiter(ticket.ticket_id);
    EXPECT_TRUE(tx.send(std::move(ticket)));
    auto answer = co_await waiter.wait(10s);
    EXPECT_TRUE(answer.success);
    EXPECT_TRUE(answer.without_registry);
    { auto closing = std::move(tx); }
    co_await processor.join();
  }());
  EXPECT_FALSE(recorded("10.1.0.1"));
  EXPECT_FALSE(recorded("10.1.0.2"));
  EXPECT_FALSE(recorded("10.1.0.3"));
  EXPECT_FALSE(lock_entry("device_join_10.1.0.1"));
  EXPECT_TRUE(registry_->joins().empty());
  EXPECT_TRUE(logs.contains("No registry configured, skipping device join"));
  EXPECT_TRUE(logs.contains("Processing device join ticket for IP: 10.1.0.3"));
  EXPECT_FALSE(logs.contains("successfully joined")) << "nothing was joined";
}

// New addresses reach the registry at its pace: a burst at once, then one per
// interval, each ticket waiting its turn; one whose waiter left meanwhile is
// given up without a call.
TEST_F(JoinManagerTest, RegistryJoinsGoAtTheirRateAfterABurst) {
  JoinManagerOptions options;
  options.join_burst = 3;
  options.joins_per_second = 2;  // one per 500 ms
  auto manager = make(true, options);
  run(rt_, [&]() -> Task<void> {
    auto ex = co_await runtime::current_executor();
    std::vector<types::JoinWaiter> waiters;
    std::vector<runtime::TaskHandle> jobs;
    auto job = [](std::shared_ptr<DeviceJoinManager> m, DeviceJoinTicket t) -> Task<void> {
      (void)co_await m->join_device(std::move(t));
    };
    for (int i = 0; i < 6; ++i) {
      auto ticket = DeviceJoinTicket::for_address(fmt::format("10.5.0.{}", i));
      waiters.push_back(types::register_join_waiter(ticket.ticket_id));
      jobs.push_back(runtime::spawn(ex, job(manager, ticket)));
    }
    auto joins = [&] { return registry_->joins().size(); };
    CO_ASSERT_TRUE(co_await runtime::testing::yield_until([&] { return joins() == 3 && clock_->sleepers() == 3; }));
    // The last one's sender gives up while it waits.
    waiters.pop_back();
    for (size_t want : {4u, 5u}) {
      co_await clock_->advance(500ms);
      CO_ASSERT_TRUE(co_await runtime::testing::yield_until([&] { return joins() >= want; }));
      EXPECT_EQ(joins(), want);
    }
    co_await clock_->advance(500ms);
    for (auto& j : jobs) co_await j.join();
    EXPECT_EQ(joins(), 5u) << "the ticket nobody waits for made no call";
    for (auto& w : waiters) EXPECT_TRUE((co_await w.wait(1s)).success);
    EXPECT_EQ(co_await manager->state_of("10.5.0.5"), std::nullopt);
    // An address joined before costs no turn.
    EXPECT_TRUE((co_await join(*manager, "10.5.0.0")).success);
  }());
  EXPECT_EQ(registry_->joins().size(), 5u);
  EXPECT_FALSE(recorded("10.5.0.5"));
}

// The store keeps at most so many join records (those of earlier runs
// count); a device joined beyond them is joined all the same, and known to
// the table only.
TEST_F(JoinManagerTest, StoredJoinRecordsAreBounded) {
  ASSERT_TRUE(store().insert(join_record_key("10.6.0.0"), R"({"ip":"10.6.0.0"})").ok());
  ASSERT_TRUE(store().insert("device_joiner", "not a record").ok());
  JoinManagerOptions options;
  options.max_join_records = 2;
  auto manager = make(true, options);
  LogCapture logs;
  run(rt_, [&]() -> Task<void> {
    for (const char* ip : {"10.6.0.1", "10.6.0.2", "10.6.0.3"}) EXPECT_TRUE((co_await join(*manager, ip)).success);
    EXPECT_EQ(co_await manager->state_of("10.6.0.3"), std::optional(JoinState::joined));
    // Known to the table: no second call.
    EXPECT_TRUE((co_await join(*manager, "10.6.0.3")).success);
  }());
  EXPECT_TRUE(recorded("10.6.0.1"));
  EXPECT_FALSE(recorded("10.6.0.2"));
  EXPECT_FALSE(recorded("10.6.0.3"));
  EXPECT_EQ(manager->recorded_count(), std::optional<std::size_t>(2));
  EXPECT_EQ(registry_->joins().size(), 3u);
  EXPECT_TRUE(logs.contains("Device join records are at their limit of 2"));
}

TEST_F(JoinManagerTest, DeviceJoinedByAnEarlierRunIsAnsweredFromTheStore) {
  ASSERT_TRUE(store().insert(join_record_key("10.0.0.5"), R"({"ip":"10.0.0.5"})").ok());
  auto manager = make(true);
  run(rt_, [&]() -> Task<void> {
    auto answer = co_await join(*manager, "10.0.0.5");
    EXPECT_TRUE(answer.success);
    EXPECT_EQ(co_await manager->state_of("10.0.0.5"), std::optional(JoinState::joined));
  }());
  EXPECT_TRUE(registry_->joins().empty());
}

TEST_F(JoinManagerTest, TableIsBoundedAndTheStoreRecordStaysTheAuthority) {
  JoinManagerOptions options;
  options.cache_capacity = 2;
  auto manager = make(true, options);
  run(rt_, [&]() -> Task<void> {
    for (const char* ip : {"10.2.0.1", "10.2.0.2", "10.2.0.3"}) EXPECT_TRUE((co_await join(*manager, ip)).success);
    EXPECT_EQ(co_await manager->cached_entries(), 2u);
    EXPECT_EQ(co_await manager->state_of("10.2.0.1"), std::nullopt);  // the oldest went
    // Its next ticket finds the record: no second registry call.
    EXPECT_TRUE((co_await join(*manager, "10.2.0.1")).success);
    EXPECT_EQ(co_await manager->cached_entries(), 2u);
  }());
  EXPECT_EQ(registry_->joins().size(), 3u);
}

TEST_F(JoinManagerTest, LiveForeignLeaseEndsWhenTheOtherHolderRecordsTheJoin) {
  auto manager = make(true);
  put_lock("device_join_10.0.0.6", foreign_lease(10min));
  run(rt_, [&]() -> Task<void> {
    auto ticket = DeviceJoinTicket::for_address("10.0.0.6");
    auto waiter = types::register_join_waiter(ticket.ticket_id);
    auto ex = co_await runtime::current_executor();
    auto job = [](std::shared_ptr<DeviceJoinManager> m, DeviceJoinTicket t) -> Task<void> {
      (void)co_await m->join_device(std::move(t));
    };
    runtime::spawn(ex, job(manager, ticket));
    co_await clock_->wait_for_sleepers(1);  // waiting on the other holder
    EXPECT_TRUE(store().insert(join_record_key("10.0.0.6"), "{}").ok());
    co_await clock_->advance(100ms);
    auto answer = co_await waiter.wait(10s);
    EXPECT_TRUE(answer.success);
    EXPECT_EQ(co_await manager->state_of("10.0.0.6"), std::optional(JoinState::joined));
  }());
  EXPECT_TRUE(registry_->joins().empty());
  EXPECT_TRUE(lock_entry("device_join_10.0.0.6"));  // not ours: left alone
}

TEST_F(JoinManagerTest, LiveForeignLeaseForTheWholeWaitFailsAndTheNextTicketTriesAgain) {
  JoinManagerOptions options;
  options.wait_step = 5s;
  auto manager = make(true, options);
  put_lock("device_join_10.0.0.8", foreign_lease(10min));
  run(rt_, [&]() -> Task<void> {
    auto ticket = DeviceJoinTicket::for_address("10.0.0.8");
    auto waiter = types::register_join_waiter(ticket.ticket_id);
    auto ex = co_await runtime::current_executor();
    bool done = false;
    auto job = [](std::shared_ptr<DeviceJoinManager> m, DeviceJoinTicket t, bool* done) -> Task<void> {
      (void)co_await m->join_device(std::move(t));
      *done = true;
    };
    runtime::spawn(ex, job(manager, ticket, &done));
    // Time moves only while the manager sleeps between its looks.
    while (!done) {
      if (clock_->sleepers() > 0) co_await clock_->advance(options.wait_step);
      else co_await runtime::testing::yield();
    }
    auto answer = co_await waiter.wait(10s);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.error, std::optional<std::string>(std::string(kJoinWaitFailed)));
    EXPECT_EQ(co_await manager->state_of("10.0.0.8"), std::optional(JoinState::failed));

    // The next ticket tries again, and finds the lease gone.
    auto tree = store().open_tree(storage::kLocksTree);
    EXPECT_TRUE(tree.ok() && tree->remove("device_join_10.0.0.8").ok());
    auto next = co_await join(*manager, "10.0.0.8");
    EXPECT_FALSE(next.success);  // still within the hold-off
    co_await clock_->advance(61s);
    next = co_await join(*manager, "10.0.0.8");
    EXPECT_TRUE(next.success);
  }());
  EXPECT_EQ(registry_->joins().size(), 1u);
}

TEST_F(JoinManagerTest, StoreErrorsStillAnswerTheTicket) {
  auto manager = make(true);
  put_lock("device_join_10.0.0.9", "short");
  run(rt_, [&]() -> Task<void> {
    auto ticket = DeviceJoinTicket::for_address("10.0.0.9");
    auto waiter = types::register_join_waiter(ticket.ticket_id);
    Result<JoinOutcome> outcome = co_await manager->join_device(ticket);
    EXPECT_FALSE(outcome.ok());
    auto answer = co_await waiter.wait(5s);
    EXPECT_FALSE(answer.success);
    EXPECT_NE(answer.error.value_or("").find("Invalid lock value length: 5"), std::string::npos);
    EXPECT_EQ(co_await manager->state_of("10.0.0.9"), std::optional(JoinState::failed));
  }());
  EXPECT_TRUE(registry_->joins().empty());
}

// A process that takes the lease of an address and is killed before it
// joins: its lease stays in the store until it expires.
void hold_lease_and_die(const std::filesystem::path& dir, const std::string& key) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    char c = 'n';
    auto store = storage::Store::open(dir);
    if (store.ok()) {
      auto lock = storage::StoreLock::create(*store, key, 30s);
      if (lock.ok()) {
        auto got = lock->try_acquire();
        if (got.ok() && *got == storage::StoreLock::Outcome::acquired) c = 'y';
      }
    }
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char c = 'n';
  const bool held = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1 && c == 'y';
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(held) << "the child process could not take the lease";
}

TEST_F(JoinManagerTest, LeaseLeftByAKilledProcessIsTakenOver) {
  hold_lease_and_die(dir_ / "store", "device_join_10.0.0.7");
  // This process's clock starts after the dead one's lease was dated.
  clock_ = std::make_shared<runtime::ManualClock>(std::chrono::system_clock::now());
  ASSERT_TRUE(lock_entry("device_join_10.0.0.7"));
  auto manager = make(true);
  LogCapture logs;
  run(rt_, [&]() -> Task<void> {
    auto ticket = DeviceJoinTicket::for_address("10.0.0.7");
    auto waiter = types::register_join_waiter(ticket.ticket_id);
    auto ex = co_await runtime::current_executor();
    auto job = [](std::shared_ptr<DeviceJoinManager> m, DeviceJoinTicket t) -> Task<void> {
      (void)co_await m->join_device(std::move(t));
    };
    runtime::spawn(ex, job(manager, ticket));
    co_await clock_->wait_for_sleepers(1);  // the lease is still live
    EXPECT_TRUE(registry_->joins().empty());
    co_await clock_->advance(31s);  // now it has expired
    auto answer = co_await waiter.wait(10s);
    EXPECT_TRUE(answer.success) << answer.error.value_or("");
  }());
  EXPECT_TRUE(logs.contains("Could not acquire join lock for device 10.0.0.7 (lock_id: device_join_10.0.0.7)"));
  EXPECT_EQ(registry_->joins().size(), 1u);
  EXPECT_TRUE(recorded("10.0.0.7"));
  EXPECT_FALSE(lock_entry("device_join_10.0.0.7"));
}

TEST(JoinRecord, TimesAreRfc3339InUtcWithTheShortestFractionGroup) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1'767'225'600));  // 2026-01-01T00:00:00Z
  struct Case {
    system_clock::duration offset;
    const char* text;
  };
  const Case cases[] = {
      {seconds(0), "2026-01-01T00:00:00+00:00"},
      {milliseconds(1500), "2026-01-01T00:00:01.500+00:00"},
      {microseconds(1'000'250), "2026-01-01T00:00:01.000250+00:00"},
      {nanoseconds(7), "2026-01-01T00:00:00.000000007+00:00"},
      {hours(24 * 31 + 13) + minutes(5), "2026-02-01T13:05:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(base + c.offset), c.text);
  EXPECT_EQ(join_record_value("10.0.0.1", base), R"({"ip":"10.0.0.1","joined_at":"2026-01-01T00:00:00+00:00","status":"joined"})");
}

}  // namespace
}  // namespace qf::supervisor
