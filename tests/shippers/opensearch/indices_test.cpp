// Index checks from concurrent deliveries against the emulator: one check
// per cluster and index is in flight, the others take its outcome.

#include "shippers/opensearch/indices.hpp"

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include "shippers/shippers_support.hpp"
#include "support/co_assert.hpp"
#include "support/opensearch_emulator/opensearch_emulator.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qf::shippers::opensearch {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing_support::Answer;
using testing_support::OpenSearchEmulator;

struct Outcomes {
  std::mutex mu;
  std::vector<Result<void>> got;

  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
  std::vector<Result<void>> all() {
    std::lock_guard lock(mu);
    return got;
  }
};

std::shared_ptr<const SinkClient> client_of(const OpenSearchEmulator& os) {
  auto client = http::Client::create(http::ClientSettings{});
  if (!client) throw std::runtime_error(client.error().full());
  return std::make_shared<const SinkClient>(SinkClient{std::move(*client), os.url(), {}});
}

runtime::Task<void> ensure_into(std::shared_ptr<const SinkClient> sink, std::string index,
                                std::shared_ptr<IndexCache> cache, std::shared_ptr<Outcomes> out) {
  auto r = co_await ensure_index_exists(*sink, std::move(index), *cache);
  std::lock_guard lock(out->mu);
  out->got.push_back(std::move(r));
}

class IndexFlightTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::Runtime::Options{4, 2}};
  std::shared_ptr<IndexCache> cache_ = std::make_shared<IndexCache>();
  std::shared_ptr<Outcomes> out_ = std::make_shared<Outcomes>();

  void spawn_calls(const std::shared_ptr<const SinkClient>& sink, const std::string& index, size_t n) {
    for (size_t i = 0; i < n; ++i) runtime::spawn(ensure_into(sink, index, cache_, out_));
  }
};

TEST_F(IndexFlightTest, ConcurrentCallsMakeOneCheckAndOneCreationPerCluster) {
  OpenSearchEmulator a, b;
  a.set_delay(100ms);  // the calls all come while the first check is out
  b.set_delay(100ms);
  const auto to_a = client_of(a);
  const auto to_b = client_of(b);
  testing::run(rt_, [&]() -> runtime::Task<void> {
    spawn_calls(to_a, "fresh", 8);
    spawn_calls(to_b, "fresh", 8);
    CO_ASSERT_TRUE(co_await eventually([&] { return out_->size() == 16; }));
    for (const auto& r : out_->all()) EXPECT_TRUE(r.ok()) << r.error().full();
    EXPECT_TRUE((co_await ensure_index_exists(*to_a, "fresh", *cache_)).ok());
  }());
  for (auto* os : {&a, &b}) {
    EXPECT_EQ(os->count("HEAD", "/fresh"), 1u);
    EXPECT_EQ(os->count("PUT", "/fresh"), 1u);
    EXPECT_TRUE(os->has_index("fresh"));
  }
  EXPECT_EQ(cache_->in_flight(), 0u);
}

TEST_F(IndexFlightTest, AFailedCreationIsEveryWaitersErrorAndALaterCallTriesAgain) {
  OpenSearchEmulator os;
  os.script("PUT", "/fresh",
            {OpenSearchEmulator::error_answer(500, "internal_error", "disk full").after(100ms)});
  const auto sink = client_of(os);
  testing::run(rt_, [&]() -> runtime::Task<void> {
    spawn_calls(sink, "fresh", 6);
    CO_ASSERT_TRUE(co_await eventually([&] { return out_->size() == 6; }));
    for (const auto& r : out_->all()) {
      CO_ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().full().find("Failed to create index fresh: "), std::string::npos) << r.error().full();
      EXPECT_NE(r.error().full().find("disk full"), std::string::npos);
    }
    EXPECT_EQ(os.count("HEAD", "/fresh"), 1u);
    EXPECT_EQ(os.count("PUT", "/fresh"), 1u);
    EXPECT_FALSE(cache_->contains(os.url(), "fresh"));
    EXPECT_TRUE((co_await ensure_index_exists(*sink, "fresh", *cache_)).ok());
  }());
  EXPECT_EQ(os.count("HEAD", "/fresh"), 2u);
  EXPECT_EQ(os.count("PUT", "/fresh"), 2u);
  EXPECT_EQ(cache_->in_flight(), 0u);
}

// The call making the requests is aborted (its delivery was stopped): one
// of those waiting takes over rather than waiting for nothing.
TEST_F(IndexFlightTest, WhenTheCheckingCallIsAbortedAWaiterTakesOver) {
  OpenSearchEmulator os;
  os.script("HEAD", "/fresh", {Answer::stalled()});
  const auto sink = client_of(os);
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto first = runtime::spawn(ensure_into(sink, "fresh", cache_, out_));
    CO_ASSERT_TRUE(co_await eventually([&] { return os.count("HEAD", "/fresh") == 1; }));
    spawn_calls(sink, "fresh", 3);
    CO_ASSERT_TRUE(co_await eventually([&] { return cache_->waiting() == 3; }));
    first.abort();
    CO_ASSERT_TRUE(co_await eventually([&] { return out_->size() == 3; }));
    for (const auto& r : out_->all()) EXPECT_TRUE(r.ok()) << r.error().full();
    co_await first.join();  // the abort is told once the task has ended
    EXPECT_TRUE(first.was_aborted());
  }());
  os.release_stalls();
  EXPECT_EQ(os.count("HEAD", "/fresh"), 2u);
  EXPECT_EQ(os.count("PUT", "/fresh"), 1u);
  EXPECT_EQ(cache_->in_flight(), 0u);
}

}  // namespace
}  // namespace qf::shippers::opensearch
