#include "runtime/blocking.hpp"

#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace rt = qf::runtime;

namespace {

boost::asio::thread_pool& runtime_pool() { return rt::Runtime::current()->blocking_pool(); }

TEST(SpawnBlocking, RunsOffTheWorkersAndReturnsOrRethrows) {
  rt::Runtime runtime({2, 2});
  runtime.block_on([]() -> rt::Task<void> {
    auto caller = std::this_thread::get_id();
    auto where = co_await rt::spawn_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(where, caller);
    EXPECT_EQ(co_await rt::spawn_blocking([] { return std::string("done"); }), "done");
    bool threw = false;
    try {
      co_await rt::spawn_blocking([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(threw);
  }());
}

TEST(SpawnBlocking, CallableOwningResourcesIsDestroyedOnce) {
  // A callable with a shared_ptr inside, passed as a named variable: the
  // pointer must be released exactly once however the call ends.
  rt::Runtime runtime({2, 2});
  auto p = std::make_shared<int>(41);
  runtime.block_on([](std::shared_ptr<int> p) -> rt::Task<void> {
    auto add = [p] { return *p + 1; };
    EXPECT_EQ(co_await rt::spawn_blocking(add), 42);
    auto fail = [p] {
      if (*p) throw std::runtime_error("boom");
    };
    bool threw = false;
    try {
      co_await rt::spawn_blocking(runtime_pool(), fail);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    // The task made by spawn_blocking owns its copy of the callable.
    auto pending = rt::spawn_blocking(add);
    { auto gone = std::move(add); }
    EXPECT_EQ(co_await std::move(pending), 42);
  }(p));
  EXPECT_EQ(p.use_count(), 1);
}

}  // namespace
