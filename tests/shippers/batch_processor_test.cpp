#include "shippers/batch_processor.hpp"

#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include "runtime/runtime_support.hpp"
#include "shippers/shippers_support.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace qf::shippers {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using Batches = std::vector<std::vector<int>>;

// Records each delivered batch; with a gate, each delivery first waits for a
// token from it.
struct Recorder {
  std::mutex mu;
  Batches batches;
  std::shared_ptr<runtime::Receiver<int>> gate;
  std::vector<int> abandoned;

  Batches seen() {
    std::lock_guard lock(mu);
    return batches;
  }
  size_t delivered_items() {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& b : batches) n += b.size();
    return n;
  }
};

class BatchProcessorTest : public ::testing::Test {
 protected:
  // Starts the processor's task with a recording delivery.
  runtime::TaskHandle start(BatchProcessor<int>& p, std::shared_ptr<Recorder> rec, runtime::StopToken drain) {
    BatchProcessor<int>::Deliver deliver = [rec](std::vector<int>& batch) -> runtime::Task<void> {
      if (rec->gate) co_await rec->gate->recv();
      std::lock_guard lock(rec->mu);
      rec->batches.push_back(batch);
    };
    BatchProcessor<int>::Abandon abandon = [rec](std::vector<int> rest) {
      std::lock_guard lock(rec->mu);
      rec->abandoned = std::move(rest);
    };
    return rt_.spawn(p.run(std::move(deliver), std::move(abandon), std::move(drain)));
  }

  runtime::Runtime rt_{runtime::Runtime::Options{2, 2}};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
};

// A batch ends at its event count, at its byte size (the event that reaches
// it included) or at the interval after its first event, whichever comes
// first.
TEST_F(BatchProcessorTest, BatchesEndAtTheCountTheBytesOrTheInterval) {
  struct Case {
    const char* name;
    BatchLimits limits;
    std::vector<int> items;
    Batches before_interval;
    Batches after_interval;
  };
  const Case cases[] = {
      {"count", {3, 1000, 1h, 100}, {1, 1, 1, 1, 1, 1, 1}, {{1, 1, 1}, {1, 1, 1}}, {{1}}},
      {"bytes", {100, 10, 1h, 100}, {4, 4, 4, 4, 4, 4, 4}, {{4, 4, 4}, {4, 4, 4}}, {{4}}},
      {"big item", {100, 10, 1h, 100}, {50, 1, 2}, {{50}}, {{1, 2}}},
      {"interval", {100, 1000, 1h, 100}, {1, 2}, {}, {{1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Recorder>();
    BatchProcessor<int> p(c.limits, [](const int& v) { return static_cast<size_t>(v); }, clock_);
    runtime::StopSource drain;
    auto task = start(p, rec, drain.token());
    testing::run(rt_, [&]() -> runtime::Task<void> {
      for (int v : c.items) CO_ASSERT_TRUE(co_await p.add(v));
      size_t want = 0;
      for (const auto& b : c.before_interval) want += b.size();
      // The processor waits on the clock once it holds what it can.
      co_await clock_->wait_for_sleepers(1);
      CO_ASSERT_TRUE(co_await eventually([&] { return rec->delivered_items() == want; }));
      EXPECT_EQ(rec->seen(), c.before_interval);
      co_await clock_->advance(1h);
      Batches all = c.before_interval;
      all.insert(all.end(), c.after_interval.begin(), c.after_interval.end());
      CO_ASSERT_TRUE(co_await eventually([&] { return rec->seen().size() == all.size(); }));
      EXPECT_EQ(rec->seen(), all);
      drain.request_stop();
      CO_ASSERT_TRUE(co_await runtime::timeout(10s, task.join()));
    }());
  }
}

// Pending is bounded: with the sink stuck the adder waits; a drain delivers
// everything added; an abort hands what was held to the abandon callback.
TEST_F(BatchProcessorTest, PendingIsBoundedAndAStopDeliversOrAbandonsWhatIsHeld) {
  for (bool drain_it : {true, false}) {
    SCOPED_TRACE(drain_it ? "drain" : "abort");
    auto rec = std::make_shared<Recorder>();
    auto [gate_tx, gate_rx] = runtime::channel<int>(100);
    rec->gate = std::make_shared<runtime::Receiver<int>>(std::move(gate_rx));
    BatchProcessor<int> p(BatchLimits{2, 1000, 0ms, 4}, [](const int&) { return size_t{1}; }, clock_);
    runtime::StopSource drain;
    auto task = start(p, rec, drain.token());
    testing::run(rt_, [&]() -> runtime::Task<void> {
      std::atomic<int> added{0};
      auto adder = rt_.spawn([](BatchProcessor<int>* p, std::atomic<int>* added) -> runtime::Task<void> {
        for (int i = 0; i < 20; ++i) {
          if (!co_await p->add(i)) co_return;
          ++*added;
        }
      }(&p, &added));
      // One batch of 2 in delivery (stuck at the gate), 4 pending: the rest waits.
      CO_ASSERT_TRUE(co_await eventually([&] { return added.load() == 6; }));
      for (int i = 0; i < 20; ++i) co_await runtime::sleep_for(1ms);
      EXPECT_EQ(added.load(), 6);
      if (drain_it) {
        gate_tx.try_send(1);  // the stuck delivery goes through; the adder fills up again
        CO_ASSERT_TRUE(co_await eventually([&] { return added.load() == 8; }));
        adder.abort();
        co_await adder.join();
        drain.request_stop();
        for (int i = 0; i < 10; ++i) gate_tx.try_send(1);
        CO_ASSERT_TRUE(co_await runtime::timeout(10s, task.join()));
        EXPECT_EQ(rec->delivered_items(), 8u);
        EXPECT_TRUE(rec->abandoned.empty());
      } else {
        task.abort();
        co_await task.join();
        adder.abort();
        co_await adder.join();
        EXPECT_EQ(rec->delivered_items(), 0u);
        EXPECT_EQ(rec->abandoned, (std::vector<int>{0, 1, 2, 3, 4, 5}));
      }
    }());
  }
}

}  // namespace
}  // namespace qf::shippers
