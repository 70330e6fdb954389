#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/timeout.hpp"

#include "support/co_assert.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace rt = qf::runtime;

namespace {

TEST(Smoke, PrimitivesCompileAndWork) {
  rt::Runtime runtime({2, 2});
  runtime.block_on([]() -> rt::Task<void> {
    auto [otx, orx] = rt::oneshot<int>();
    EXPECT_TRUE(otx.send(5));
    auto v = co_await orx.recv();
    EXPECT_EQ(v, 5);

    auto [btx, brx] = rt::broadcast<int>(2);
    btx.send(1);
    btx.send(2);
    btx.send(3);
    auto r = co_await brx.recv();
    EXPECT_EQ(r.status, rt::BroadcastRecv<int>::Status::lagged);
    EXPECT_EQ(r.skipped, 1u);
    r = co_await brx.recv();
    EXPECT_EQ(r.value, 2);

    auto [tx, rx] = rt::channel<int>(4);
    auto got = co_await rt::timeout(10ms, rx.recv());
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(tx.try_send(9), rt::SendStatus::ok);
    got = co_await rt::timeout(1s, rx.recv());
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, 9);

    rt::RwLock<int> lock(1);
    {
      auto w = co_await lock.write();
      *w = 2;
    }
    auto rg = co_await lock.read();
    EXPECT_EQ(*rg, 2);
  }());
}

}  // namespace
