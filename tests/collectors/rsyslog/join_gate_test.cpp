/*
 * Runs JoinGate::join against FakeJoins and checks the verdict, the tickets sent, the log lines
 * and what the gate remembers about an address. A test picks how the fake answers and awaits join
 * in a coroutine on the fixture's runtime. Where the wait itself is tested, the join runs as a
 * task of its own, and the test waits for its sleeper before it advances the clock, answers the
 * ticket or requests a stop. Afterwards lookup, pending_count and pending_join_waiters show
 * whether anything was left behind.
 */
#include "collectors/rsyslog/join_gate.hpp"

#include "fake_joins.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime_support.hpp"
#include "runtime/task_set.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace rs = qf::collectors::rsyslog;
namespace rt = qf::runtime;
using qf::collectors::testing::FakeJoins;
using rs::JoinVerdict;
using rt::testing::LogCapture;
using rt::testing::run;
using namespace std::chrono_literals;

namespace {

// The members are public because the coroutine lambdas reach them through a plain JoinGateTest
// pointer, which protected access would not allow from a derived test class. joins_ is declared
// after runtime_: it spawns its task there on construction and aborts it before the runtime is
// destroyed.
class JoinGateTest : public ::testing::Test {
 public:
  JoinGateTest() : runtime_(rt::testing::workers(2)), joins_(runtime_) {
    // The tests rely on both values: 30 s appears as 30000 ms in the time-out line, and 60 s lies
    // between the 59 s and 61 s at which the refused sender tries again.
    limits_.join_timeout = 30s;
    limits_.join_backoff = 60s;
  }
  std::shared_ptr<rs::JoinGate> gate() { return std::make_shared<rs::JoinGate>(clock_, limits_); }

  rt::Runtime runtime_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  rs::RsyslogLimits limits_;
  FakeJoins joins_;
};

TEST_F(JoinGateTest, JoinSucceedsOnceAndIsRemembered) {
  LogCapture logs;
  qf::log::set_filter("debug");
  auto g = gate();
  // The lambda captures nothing and takes what it needs as parameters: these are copied into the
  // coroutine frame, while captures would stay in the lambda object and be gone if that died
  // first.
  run(runtime_, [](JoinGateTest* t, std::shared_ptr<rs::JoinGate> g) -> rt::Task<void> {
    CO_ASSERT_EQ(co_await g->join("192.0.2.7", t->joins_.sender(), {}), JoinVerdict::joined);
    CO_ASSERT_EQ(co_await g->join("192.0.2.7", t->joins_.sender(), {}), JoinVerdict::joined);
  }(this, g));
  EXPECT_EQ(joins_.tickets_for("192.0.2.7"), 1);
  EXPECT_EQ(g->lookup("192.0.2.7"), rs::JoinGate::Known::joined);
  // The exchange's lines, in order.
  const auto lines = logs.lines();
  std::vector<std::string> wanted = {"Sending device join ticket for IP: 192.0.2.7 with ID: device_join_192.0.2.7",
                                     "Device join ticket sent for IP: 192.0.2.7 with ID: device_join_192.0.2.7",
                                     "Waiting for ticket response for IP: 192.0.2.7 with ID: device_join_192.0.2.7",
                                     "Device 192.0.2.7 successfully joined via ticket response"};
  // Walks the captured lines once and moves on to the next wanted text when the current one is
  // found. Other lines may come between, but a wrong order leaves the index below 4.
  std::size_t at = 0;
  for (const auto& l : lines)
    if (at < wanted.size() && l.find(wanted[at]) != std::string::npos) ++at;
  EXPECT_EQ(at, wanted.size());
  EXPECT_EQ(qf::types::pending_join_waiters("device_join_192.0.2.7"), 0u);
}

// A supervisor without a registry lets the sender go without a join: joined
// for the gate, and no line claims a join.
TEST_F(JoinGateTest, AnswerWithoutRegistryLetsTheSenderGoWithoutClaimingAJoin) {
  LogCapture logs;
  qf::log::set_filter("debug");
  // The fake then sets the success flag as well as the no-registry flag, so the log line is what
  // tells this case from a real join.
  joins_.set_mode(FakeJoins::Mode::no_registry);
  auto g = gate();
  run(runtime_, [](JoinGateTest* t, std::shared_ptr<rs::JoinGate> g) -> rt::Task<void> {
    CO_ASSERT_EQ(co_await g->join("192.0.2.6", t->joins_.sender(), {}), JoinVerdict::joined);
    CO_ASSERT_EQ(co_await g->join("192.0.2.6", t->joins_.sender(), {}), JoinVerdict::joined);
  }(this, g));
  EXPECT_EQ(joins_.tickets_for("192.0.2.6"), 1);
  EXPECT_EQ(g->lookup("192.0.2.6"), rs::JoinGate::Known::joined);
  EXPECT_FALSE(logs.contains("successfully joined")) << "nothing was joined";
  EXPECT_TRUE(logs.contains("Device 192.0.2.6 may send without a join: no registry configured"));
}

struct RefusalCase {
  const char* name;
  std::optional<std::string> error;
  const char* logged;
};

class JoinRefusal : public JoinGateTest, public ::testing::WithParamInterface<RefusalCase> {};

// The refusal starts a back-off of 60 s. At 59 s the join is refused with the count still at 1; at
// 59 + 2 = 61 s a second ticket goes out.
TEST_P(JoinRefusal, RefusedSenderBacksOffWithoutTicketsThenTriesAgain) {
  LogCapture logs;
  joins_.set_mode(FakeJoins::Mode::refuse, GetParam().error);
  auto g = gate();
  run(runtime_, [](JoinRefusal* t, std::shared_ptr<rs::JoinGate> g) -> rt::Task<void> {
    CO_ASSERT_EQ(co_await g->join("192.0.2.8", t->joins_.sender(), {}), JoinVerdict::refused);
    // Within the back-off: refused at once, no ticket.
    co_await t->clock_->advance(59s);
    CO_ASSERT_EQ(co_await g->join("192.0.2.8", t->joins_.sender(), {}), JoinVerdict::refused);
    CO_ASSERT_EQ(t->joins_.tickets_for("192.0.2.8"), 1);
    // After it: a new ticket, which may succeed.
    co_await t->clock_->advance(2s);
    // Also clears the error, since set_mode replaces it with nullopt by default.
    t->joins_.set_mode(FakeJoins::Mode::accept);
    CO_ASSERT_EQ(co_await g->join("192.0.2.8", t->joins_.sender(), {}), JoinVerdict::joined);
    CO_ASSERT_EQ(t->joins_.tickets_for("192.0.2.8"), 2);
  }(this, g));
  EXPECT_TRUE(logs.contains(GetParam().logged)) << GetParam().name;
}

// The error is logged as Some("...") or None, and quotes inside the text get a backslash: say "no"
// becomes Some("say \"no\"").
INSTANTIATE_TEST_SUITE_P(Errors, JoinRefusal,
                         ::testing::Values(RefusalCase{"text", "boom", "Device 192.0.2.8 join failed via ticket response: Some(\"boom\")"},
                                           RefusalCase{"quoted", "say \"no\"", "response: Some(\"say \\\"no\\\"\")"},
                                           RefusalCase{"none", std::nullopt, "join failed via ticket response: None"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JoinGateTest, UnansweredJoinTimesOutOnTheClockAndLeavesNoWaiter) {
  LogCapture logs;
  joins_.set_mode(FakeJoins::Mode::ignore);
  auto g = gate();
  run(runtime_, [](JoinGateTest* t, std::shared_ptr<rs::JoinGate> g) -> rt::Task<void> {
    rt::TaskSet tasks(co_await rt::current_executor());
    auto verdict = std::make_shared<std::optional<JoinVerdict>>();
    auto body = [](std::shared_ptr<rs::JoinGate> g, qf::collectors::TicketSender s,
                   std::shared_ptr<std::optional<JoinVerdict>> out) -> rt::Task<void> {
      *out = co_await g->join("192.0.2.9", s, {});
    };
    tasks.spawn(body(g, t->joins_.sender(), verdict));
    // Without this the clock could move on before the join has armed its time-out, which would
    // then still lie 30 s ahead, and join_all would not return.
    co_await t->clock_->wait_for_sleepers(1);
    CO_ASSERT_EQ(qf::types::pending_join_waiters("device_join_192.0.2.9"), 1u);
    CO_ASSERT_EQ(g->pending_count(), 1u);
    co_await t->clock_->advance(30s);
    co_await tasks.join_all();
    CO_ASSERT_TRUE(verdict->has_value());
    // A time-out counts as a refusal, so the address goes into back-off as well.
    CO_ASSERT_EQ(**verdict, JoinVerdict::refused);
  }(this, g));
  EXPECT_EQ(qf::types::pending_join_waiters("device_join_192.0.2.9"), 0u);
  EXPECT_EQ(g->pending_count(), 0u);
  EXPECT_EQ(g->lookup("192.0.2.9"), rs::JoinGate::Known::backoff);
  EXPECT_TRUE(logs.contains("Device join for 192.0.2.9 timed out after 30000 ms"));
}

TEST_F(JoinGateTest, ConcurrentJoinsOfOneSenderShareOneTicket) {
  // The fake takes the ticket but stays silent, so the test can hold the joins open and send the
  // one answer itself.
  joins_.set_mode(FakeJoins::Mode::ignore);
  auto g = gate();
  run(runtime_, [](JoinGateTest* t, std::shared_ptr<rs::JoinGate> g) -> rt::Task<void> {
    rt::TaskSet tasks(co_await rt::current_executor());
    auto joined = std::make_shared<std::atomic<int>>(0);
    auto body = [](std::shared_ptr<rs::JoinGate> g, qf::collectors::TicketSender s,
                   std::shared_ptr<std::atomic<int>> n) -> rt::Task<void> {
      if (co_await g->join("192.0.2.10", s, {}) == JoinVerdict::joined) ++*n;
    };
    for (int i = 0; i < 10; ++i) tasks.spawn(body(g, t->joins_.sender(), joined));
    co_await t->clock_->wait_for_sleepers(1);
    // The sleeper shows that the wait has begun, and the count that the ticket has arrived. A join
    // that starts only after the answer gets the remembered result, so ten joined and one ticket
    // hold in either order.
    CO_ASSERT_TRUE(co_await rt::testing::yield_until([t] { return t->joins_.tickets() == 1; }));
    // Named first: g++ 12 destroys an aggregate built inside co_await twice.
    qf::types::DeviceJoinResponse yes{"device_join_192.0.2.10", std::nullopt, true};
    co_await qf::types::respond_join_ticket(yes.ticket_id, yes);
    co_await tasks.join_all();
    CO_ASSERT_EQ(joined->load(), 10);
  }(this, g));
  EXPECT_EQ(joins_.tickets_for("192.0.2.10"), 1);
}

// With a cap of one pending join, a second join for the same address shares the first one's place,
// while one for another address is turned away as busy without a ticket.
TEST_F(JoinGateTest, PendingJoinsAreCappedAndStopEndsTheWait) {
  joins_.set_mode(FakeJoins::Mode::ignore);
  limits_.max_pending_joins = 1;
  auto g = gate();
  run(runtime_, [](JoinGateTest* t, std::shared_ptr<rs::JoinGate> g) -> rt::Task<void> {
    rt::StopSource stop;
    rt::TaskSet tasks(co_await rt::current_executor());
    // The two joins end on different workers.
    struct Verdicts {
      std::mutex mutex;
      std::vector<JoinVerdict> list;
    };
    auto verdicts = std::make_shared<Verdicts>();
    auto body = [](std::shared_ptr<rs::JoinGate> g, qf::collectors::TicketSender s, rt::StopToken tok,
                   std::shared_ptr<Verdicts> out) -> rt::Task<void> {
      // The verdict is awaited before the lock is taken: a std::mutex must be unlocked by the
      // thread that locked it, and a coroutine may resume on another worker after co_await.
      auto v = co_await g->join("192.0.2.11", s, tok);
      std::lock_guard lock(out->mutex);
      out->list.push_back(v);
    };
    tasks.spawn(body(g, t->joins_.sender(), stop.token(), verdicts));
    tasks.spawn(body(g, t->joins_.sender(), stop.token(), verdicts));  // a follower
    co_await t->clock_->wait_for_sleepers(1);
    CO_ASSERT_EQ(co_await g->join("192.0.2.12", t->joins_.sender(), {}), JoinVerdict::busy);
    stop.request_stop();
    co_await tasks.join_all();
    std::lock_guard lock(verdicts->mutex);
    CO_ASSERT_EQ(verdicts->list.size(), 2u);
    CO_ASSERT_EQ(verdicts->list[0], JoinVerdict::stopped);
    CO_ASSERT_EQ(verdicts->list[1], JoinVerdict::stopped);
  }(this, g));
  EXPECT_EQ(qf::types::pending_join_waiters("device_join_192.0.2.11"), 0u);
  EXPECT_EQ(g->pending_count(), 0u);
  // A stopped join is no refusal: no back-off.
  EXPECT_EQ(g->lookup("192.0.2.11"), rs::JoinGate::Known::unknown);
  EXPECT_EQ(joins_.tickets_for("192.0.2.12"), 0);
}

TEST_F(JoinGateTest, ClosedTicketChannelRefuses) {
  LogCapture logs;
  joins_.close();
  auto g = gate();
  // A default-constructed sender: the join is expected to report it as a closed channel and to
  // leave no waiter for the ticket that was not sent.
  qf::collectors::TicketSender closed;
  run(runtime_, [](std::shared_ptr<rs::JoinGate> g, qf::collectors::TicketSender s) -> rt::Task<void> {
    CO_ASSERT_EQ(co_await g->join("192.0.2.13", s, {}), JoinVerdict::refused);
  }(g, closed));
  EXPECT_TRUE(logs.contains("Failed to send device join ticket for 192.0.2.13: channel closed"));
  EXPECT_EQ(qf::types::pending_join_waiters("device_join_192.0.2.13"), 0u);
}

}  // namespace
