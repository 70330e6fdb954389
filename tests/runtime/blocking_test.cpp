#include "runtime/blocking.hpp"

#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace rt = qf::runtime;

namespace {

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

}  // namespace
