#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace std::chrono_literals;
namespace rt = qf::runtime;

namespace {

TEST(Runtime, BlockOnReturnsValue) {
  rt::Runtime runtime({2, 2});
  auto f = []() -> rt::Task<int> {
    co_await rt::sleep_for(1ms);
    co_return 42;
  };
  EXPECT_EQ(runtime.block_on(f()), 42);
}

TEST(Runtime, AbortEndsTaskWaitingOnFullChannel) {
  rt::Runtime runtime({2, 2});
  auto [tx, rx] = rt::channel<int>(1);
  ASSERT_EQ(tx.try_send(1), rt::SendStatus::ok);
  std::atomic<bool> passed{false};
  auto handle = runtime.spawn([](rt::Sender<int> tx, std::atomic<bool>* passed) -> rt::Task<void> {
    co_await tx.send(2);  // blocks: channel full
    passed->store(true);
  }(tx, &passed));
  // Wait until the sender is actually queued, then abort it.
  runtime.block_on([](rt::TaskHandle h) -> rt::Task<void> {
    co_await rt::sleep_for(20ms);
    h.abort();
    co_await h.join();
  }(handle));
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(handle.was_aborted());
  EXPECT_FALSE(passed.load());
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), rt::RecvStatus::ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(rx.try_recv(v), rt::RecvStatus::empty);
}

}  // namespace
