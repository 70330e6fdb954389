#include "runtime/semaphore.hpp"

#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

#include "runtime_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
namespace rt = qf::runtime;
using rt::testing::run;
using rt::testing::workers;

namespace {

rt::Task<void> hold_for_a_while(const rt::Semaphore& sem, std::atomic<int>* inside, std::atomic<int>* most) {
  auto permit = co_await sem.acquire();
  const int now = inside->fetch_add(1) + 1;
  int seen = most->load();
  while (now > seen && !most->compare_exchange_weak(seen, now)) {
  }
  for (int i = 0; i < 20; ++i) co_await rt::testing::yield();
  inside->fetch_sub(1);
}

TEST(Semaphore, NeverMoreHoldersThanPermits) {
  rt::Runtime runtime(workers(4));
  rt::Semaphore sem(3);
  std::atomic<int> inside{0}, most{0};
  std::vector<rt::TaskHandle> tasks;
  for (int i = 0; i < 40; ++i) tasks.push_back(runtime.spawn(hold_for_a_while(sem, &inside, &most)));
  run(runtime, [](std::vector<rt::TaskHandle> hs) -> rt::Task<void> {
    for (auto& h : hs) co_await h.join();
  }(tasks));
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(Semaphore, TryAcquireZeroPermitsAndCancelledWaits) {
  rt::Runtime runtime(workers(2));
  rt::Semaphore sem(0);  // taken as one
  EXPECT_EQ(sem.permits(), 1u);
  run(runtime, [](rt::Semaphore& sem) -> rt::Task<void> {
    auto first = sem.try_acquire();
    EXPECT_TRUE(first && first->held());
    EXPECT_FALSE(sem.try_acquire());
    // A wait cut by its deadline takes no permit.
    auto late = co_await rt::timeout(20ms, sem.acquire());
    EXPECT_FALSE(late);
    first->reset();
    EXPECT_EQ(sem.available(), 1u);
    auto again = co_await sem.acquire();
    EXPECT_TRUE(again.held());
    EXPECT_EQ(sem.available(), 0u);
    rt::Semaphore::Permit moved = std::move(again);
    EXPECT_FALSE(again.held());
  }(sem));
  EXPECT_EQ(sem.available(), 1u);
}

}  // namespace
