/*
 * Checks the table that pairs a device join request with its later answer. A waiter is registered
 * under the identifier made from an address, the ticket goes out, and respond_join_ticket hands
 * one response to the waiters registered at that moment and takes them out of the table. The
 * coroutine tests run on a runtime owned by the fixture and use pending_join_waiters to see the
 * table before and after answers, timeouts, moves and aborts. Registration has to come before the
 * ticket is sent, because an answer that finds no waiter is dropped.
 */
#include "types/device_join_ticket.hpp"

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"

#include "support/co_assert.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace rt = qf::runtime;
using qf::types::DeviceJoinResponse;
using qf::types::DeviceJoinTicket;
using qf::types::JoinWaiter;

namespace {

// The table is process-wide: each test uses identifiers of its own.
DeviceJoinResponse joined(const std::string& id) { return DeviceJoinResponse{id, std::nullopt, true}; }

// Polls from a coroutine, sleeping a millisecond between checks so that other tasks can run. The
// predicate is tested before the deadline, so it runs at least once even with a zero limit. It is
// taken by value because the coroutine frame must own it across suspensions.
rt::Task<bool> eventually(std::function<bool()> pred, rt::Clock::duration limit = 10s) {
  const auto deadline = rt::Clock::now() + limit;
  while (!pred()) {
    if (rt::Clock::now() >= deadline) co_return false;
    co_await rt::sleep_for(1ms);
  }
  co_return true;
}

class DeviceJoinTicketTest : public ::testing::Test {
 protected:
  template <typename F>
  void run(F&& body) {
    // The body's coroutine reads its captures through the closure object, which lives until run()
    // returns, so the task has to finish inside block_on.
    runtime_.block_on(std::forward<F>(body)());
  }
  rt::Runtime runtime_{rt::Runtime::Options{4, 2}};
};

TEST(DeviceJoinTicket, IdentifierIsMadeFromTheAddress) {
  struct Case {
    const char* ip;
    const char* id;
  };
  // The address text is neither checked nor normalised: a zone suffix stays in the identifier, and
  // an empty address leaves just the prefix.
  const Case cases[] = {
      {"10.0.0.5", "device_join_10.0.0.5"},
      {"::1", "device_join_::1"},
      {"fe80::1%eth0", "device_join_fe80::1%eth0"},
      {"", "device_join_"},
  };
  for (const auto& c : cases) {
    auto t = DeviceJoinTicket::for_address(c.ip);
    EXPECT_EQ(t.ticket_id, c.id);
    EXPECT_EQ(t.ip, c.ip);
    EXPECT_EQ(qf::types::device_join_ticket_id(c.ip), c.id);
  }
  // Two tickets for one address share the identifier.
  EXPECT_EQ(DeviceJoinTicket::for_address("10.0.0.5"), DeviceJoinTicket::for_address("10.0.0.5"));
}

TEST_F(DeviceJoinTicketTest, AnswerReachesEveryWaiterOfTheIdentifier) {
  run([&]() -> rt::Task<void> {
    const std::string id = "device_join_burst";
    constexpr int kWaiters = 5;
    // Sized up front, so the pointers to its elements handed to the tasks stay valid.
    std::vector<DeviceJoinResponse> answers(kWaiters);
    std::vector<rt::TaskHandle> tasks;
    auto ex = co_await boost::asio::this_coro::executor;
    // The spawned lambda takes its data as parameters, not captures: parameters live in the
    // coroutine frame, while the closure is a temporary that is gone after the statement.
    for (int i = 0; i < kWaiters; ++i) {
      // Each publish task registers before its ticket goes out.
      tasks.push_back(rt::spawn(ex, [](JoinWaiter w, DeviceJoinResponse* out) -> rt::Task<void> {
        *out = co_await w.wait(10s);
      }(qf::types::register_join_waiter(id), &answers[i])));
    }
    // Exact without waiting for the tasks to start, since registration runs here, while the
    // arguments of each task are evaluated.
    EXPECT_EQ(qf::types::pending_join_waiters(id), static_cast<size_t>(kWaiters));

    co_await qf::types::respond_join_ticket(id, joined(id));
    EXPECT_EQ(qf::types::pending_join_waiters(id), 0u);
    // The tasks write into answers, so they must be joined before it is read.
    for (auto& t : tasks) CO_ASSERT_TRUE(co_await rt::timeout(10s, t.join()));
    for (const auto& a : answers) EXPECT_EQ(a, joined(id));

    // The answer was for those waiters only: a second one finds nobody.
    co_await qf::types::respond_join_ticket(id, joined(id));
    EXPECT_EQ(qf::types::pending_join_waiters(id), 0u);
  });
}

TEST_F(DeviceJoinTicketTest, AnswerBeforeTheWaitIsKept) {
  run([&]() -> rt::Task<void> {
    const std::string id = "device_join_fast";
    auto waiter = qf::types::register_join_waiter(id);
    // The supervisor knows the device and answers at once.
    const DeviceJoinResponse failure{id, "device rejected", false};
    co_await qf::types::respond_join_ticket(id, failure);
    const auto start = rt::Clock::now();
    // A refusal comes through unchanged, error text included; it is not turned into an error of
    // the wait itself.
    EXPECT_EQ(co_await waiter.wait(10s), failure);
    // Half the wait limit separates an answer that was already there from a wait that ran on.
    EXPECT_LT(rt::Clock::now() - start, 5s);
    EXPECT_EQ(qf::types::pending_join_waiters(id), 0u);
  });
}

TEST_F(DeviceJoinTicketTest, AnswerForNobodyIsDropped) {
  run([&]() -> rt::Task<void> {
    const std::string id = "device_join_nobody";
    co_await qf::types::respond_join_ticket(id, joined(id));
    EXPECT_EQ(qf::types::pending_join_waiters(id), 0u);
    // It is not kept for a later waiter either.
    auto late = co_await qf::types::register_join_waiter(id).wait(30ms);
    // Had the earlier answer been stored, it would have arrived here with success set; instead the
    // 30 ms run out.
    EXPECT_FALSE(late.success);
  });
}

TEST_F(DeviceJoinTicketTest, TimeoutIsAFailedJoin) {
  run([&]() -> rt::Task<void> {
    const std::string id = "device_join_silent";
    const auto start = rt::Clock::now();
    auto answer = co_await qf::types::await_join_response(id, 20ms);
    // Only the lower bound is checked, as a loaded machine may resume the task much later.
    EXPECT_GE(rt::Clock::now() - start, 20ms);
    EXPECT_EQ(answer, (DeviceJoinResponse{id, "device join timed out after 20 ms", false}));
    EXPECT_EQ(qf::types::pending_join_waiters(id), 0u);
    // An answer after the deadline goes nowhere.
    co_await qf::types::respond_join_ticket(id, joined(id));
  });
}

TEST_F(DeviceJoinTicketTest, WaitersThatGoAwayLeaveTheTable) {
  run([&]() -> rt::Task<void> {
    const std::string id = "device_join_leaving";
    {
      auto dropped = qf::types::register_join_waiter(id);
      auto kept = qf::types::register_join_waiter(id);
      EXPECT_EQ(qf::types::pending_join_waiters(id), 2u);
      {
        // The entry moves along with the waiter, so it is removed when gone is destroyed at the
        // closing brace, and the count drops from 2 to 1.
        auto gone = std::move(dropped);  // a moved-from waiter owns nothing
      }
      EXPECT_EQ(qf::types::pending_join_waiters(id), 1u);
      co_await qf::types::respond_join_ticket(id, joined(id));
      EXPECT_EQ(co_await kept.wait(10s), joined(id));
    }
    // By now the answered waiter and the moved-from one are destroyed too; neither may disturb the
    // count.
    EXPECT_EQ(qf::types::pending_join_waiters(id), 0u);

    // A task aborted while it waits takes its entry with it.
    auto task = rt::spawn(co_await boost::asio::this_coro::executor, [](std::string tid) -> rt::Task<void> {
      (void)co_await qf::types::await_join_response(tid, 30s);
    }(id));
    // The abort has to hit a task that is already registered. Without this wait the count could be
    // 0 merely because the task had not started yet.
    CO_ASSERT_TRUE(co_await eventually([&] { return qf::types::pending_join_waiters(id) == 1; }));
    task.abort();
    CO_ASSERT_TRUE(co_await rt::timeout(10s, task.join()));
    // Tells an abort from a normal return, which would also have cleared the entry.
    EXPECT_TRUE(task.was_aborted());
    EXPECT_EQ(qf::types::pending_join_waiters(id), 0u);
  });
}

TEST_F(DeviceJoinTicketTest, ConvenienceWaitGetsAnAnswerThatComesLater) {
  run([&]() -> rt::Task<void> {
    const std::string id = "device_join_later";
    auto responder = rt::spawn(co_await boost::asio::this_coro::executor, [](std::string tid) -> rt::Task<void> {
      while (qf::types::pending_join_waiters(tid) == 0) co_await rt::sleep_for(1ms);
      co_await qf::types::respond_join_ticket(tid, joined(tid));
    }(id));
    // The responder holds back until this call has registered its waiter; an answer sent earlier
    // would be dropped and the wait would time out.
    EXPECT_EQ(co_await qf::types::await_join_response(id, 10s), joined(id));
    CO_ASSERT_TRUE(co_await rt::timeout(10s, responder.join()));
  });
}

TEST_F(DeviceJoinTicketTest, SecondWaitOnOneWaiterFailsAtOnce) {
  run([&]() -> rt::Task<void> {
    const std::string id = "device_join_twice";
    auto waiter = qf::types::register_join_waiter(id);
    co_await qf::types::respond_join_ticket(id, joined(id));
    // The first wait uses up the answer, so the second has nothing left to wait for and must
    // report an error instead of running to its 10 s limit.
    EXPECT_TRUE((co_await waiter.wait(10s)).success);
    const auto start = rt::Clock::now();
    auto again = co_await waiter.wait(10s);
    EXPECT_FALSE(again.success);
    EXPECT_TRUE(again.error.has_value());
    EXPECT_LT(rt::Clock::now() - start, 5s);
  });
}

// Many senders and one answerer at once, over many addresses.
TEST_F(DeviceJoinTicketTest, ConcurrentSendersAndAnswerer) {
  run([&]() -> rt::Task<void> {
    constexpr int kAddresses = 50;
    constexpr int kPerAddress = 4;
    // Each sender gets its own copy of tickets_tx, and the original stays open in this scope. The
    // end of the senders therefore does not close the channel, and the answerer stops by count,
    // after 50 * 4 = 200 tickets.
    auto [tickets_tx, tickets_rx] = rt::unbounded_channel<DeviceJoinTicket>();
    std::atomic<int> answered{0};
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<rt::TaskHandle> senders;
    for (int a = 0; a < kAddresses; ++a) {
      for (int k = 0; k < kPerAddress; ++k) {
        senders.push_back(rt::spawn(
            ex,
            [](rt::UnboundedSender<DeviceJoinTicket> tx, std::string ip, std::atomic<int>* ok) -> rt::Task<void> {
              auto ticket = DeviceJoinTicket::for_address(ip);
              // Registered before the send: the answerer may run on another thread and respond
              // before send even returns.
              auto waiter = qf::types::register_join_waiter(ticket.ticket_id);
              if (!tx.send(std::move(ticket))) co_return;
              auto answer = co_await waiter.wait(10s);
              // Compared with the waiter's identifier because the ticket has been moved into the
              // channel.
              if (answer.success && answer.ticket_id == waiter.ticket_id()) ok->fetch_add(1);
            }(tickets_tx, "192.0.2." + std::to_string(a), &answered)));
      }
    }
    auto answerer = rt::spawn(ex, [](rt::Receiver<DeviceJoinTicket> rx, int n) -> rt::Task<void> {
      for (int i = 0; i < n; ++i) {
        auto t = co_await rx.recv();
        if (!t) co_return;
        // One response serves all waiters of the address, so a later ticket for it may find
        // nobody. No sender is missed, since each was registered before its ticket could be
        // received.
        co_await qf::types::respond_join_ticket(t->ticket_id, joined(t->ticket_id));
      }
    }(std::move(tickets_rx), kAddresses * kPerAddress));
    for (auto& s : senders) CO_ASSERT_TRUE(co_await rt::timeout(20s, s.join()));
    CO_ASSERT_TRUE(co_await rt::timeout(10s, answerer.join()));
    EXPECT_EQ(answered.load(), kAddresses * kPerAddress);
    for (int a = 0; a < kAddresses; ++a) {
      EXPECT_EQ(qf::types::pending_join_waiters(qf::types::device_join_ticket_id("192.0.2." + std::to_string(a))), 0u);
    }
  });
}

}  // namespace
