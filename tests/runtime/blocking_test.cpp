#include "runtime/blocking.hpp"

#include "runtime_support.hpp"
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
    EXPECT_EQ(p.use_count(), 3);  // the caller's, this frame's and `fail`'s
  }(p));
  EXPECT_EQ(p.use_count(), 1);
}

TEST(SpawnBlocking, CallableIsReleasedBeforeTheCallerResumes) {
  // The copy of the callable (and what it captured) is gone by the time the
  // caller goes on, however the call ended: nothing it holds outlives the
  // call on a pool thread.
  using rt::testing::Tracked;
  rt::Runtime runtime({2, 2});
  runtime.block_on([]() -> rt::Task<void> {
    const long before = Tracked::live.load();
    auto value = [t = Tracked(41)] { return t.value + 1; };
    auto nothing = [t = Tracked(1)] { (void)t; };
    auto failing = [t = Tracked(2)] {
      if (t.value) throw std::runtime_error("boom");
    };
    const long named = Tracked::live.load();
    EXPECT_EQ(named, before + 3);
    for (int round = 0; round < 50; ++round) {
      EXPECT_EQ(co_await rt::spawn_blocking(value), 42);
      EXPECT_EQ(Tracked::live.load(), named) << "after a value, round " << round;
      co_await rt::spawn_blocking(nothing);
      EXPECT_EQ(Tracked::live.load(), named) << "after no value, round " << round;
      try {
        co_await rt::spawn_blocking(failing);
      } catch (const std::runtime_error&) {
      }
      EXPECT_EQ(Tracked::live.load(), named) << "after an exception, round " << round;
    }
  }());
}

}  // namespace
