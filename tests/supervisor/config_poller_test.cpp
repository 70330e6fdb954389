/*
 * Drives the remote configuration poller with a manual clock and a scripted registry. Each tick
 * takes the next scripted answer, and its effects are checked in the shared context, the persisted
 * record, the update channel and the log. Time must be advanced only while the poller is asleep,
 * so the fixture waits for a sleeper before each advance and again before it looks at results. The
 * cases cover a changed, unchanged, refused and missing configuration, a failed fetch and a
 * missing token.
 */
#include "supervisor/config_poller.hpp"

#include "runtime/manual_clock.hpp"
#include "runtime/runtime_support.hpp"
#include "supervisor/supervisor_support.hpp"
#include "support/co_assert.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qf::supervisor {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using runtime::testing::LogCapture;
using runtime::testing::run;
using testing::FakeRegistry;
using testing::config_with_source;
using testing::invalid_config;
using testing::record_with;
using testing::source_of;

class ConfigPollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stored keys outlive a single test, so leftovers from an earlier one have to go before the
    // starting record is written.
    testing::clear_device_keys();
    types::RuntimeContext start = record_with(config_with_source("local_src"), std::string("tok-0"));
    start.can_persist = true;
    // The store and the shared context start from the same record, so any later difference comes
    // from the poller.
    testing::put_record(start);
    context_ = std::make_shared<ContextLock>(start);
  }

  // Starts the poller, and for each step moves time one interval on, waits
  // until the poller sleeps again and lets the step look at the outcome.
  using Step = std::function<Task<void>()>;
  void drive(const std::vector<Step>& after_each_tick) {
    auto [tx, rx] = runtime::unbounded_channel<types::RuntimeContext>();
    rx_ = std::move(rx);
    ConfigPoller poller(registry_, 15s, context_, tx, testing::services_with(registry_, clock_));
    auto task = rt_.spawn(remote_config_poller(std::move(poller)));
    // A test may call `drive` twice on the same registry, so fetches are compared with this
    // starting count, not with zero.
    const size_t before = registry_->fetches().size();
    // The lambda captures by reference and is a temporary; this works because `run` blocks until
    // the coroutine has finished, within the same full expression.
    run(rt_, [&]() -> Task<void> {
      // Without this wait the clock could move before the poller has begun its sleep, and its
      // first interval would then be counted from a later time.
      co_await clock_->wait_for_sleepers(1);
      // Nothing before the first full interval.
      EXPECT_EQ(registry_->fetches().size(), before);
      co_await clock_->advance(14s);
      EXPECT_EQ(registry_->fetches().size(), before);
      // 14 s + 1 s completes the first 15 s interval, so the first tick belongs to step 0.
      co_await clock_->advance(1s);
      for (size_t i = 0; i < after_each_tick.size(); ++i) {
        // Step 0 already has its tick from the advance above, so only later steps move the clock.
        if (i > 0) co_await clock_->advance(15s);
        // The poller sleeping again means its tick is complete, so the step can read the results
        // without a race.
        co_await clock_->wait_for_sleepers(1);
        co_await after_each_tick[i]();
      }
    }());
    // Ends the poller so that it does not go on polling beside the one started by a second
    // `drive`.
    task.abort();
  }

  // Empties the channel without blocking, so each step sees only what was sent since the previous
  // call.
  std::vector<types::RuntimeContext> updates() {
    std::vector<types::RuntimeContext> out;
    types::RuntimeContext r;
    while (rx_.try_recv(r) == runtime::RecvStatus::ok) out.push_back(r);
    return out;
  }
  Task<types::RuntimeContext> shared() { co_return co_await copy_of(context_); }

  runtime::Runtime rt_{runtime::testing::workers(2)};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
  SharedContext context_;
  runtime::Receiver<types::RuntimeContext> rx_;
};

TEST_F(ConfigPollerTest, AppliesAChangeOnceAndRefusesAnInvalidOneWhileItsStatusStillCounts) {
  // The answers are used in this order, one for each step below.
  registry_->script_fetch(record_with(config_with_source("remote_a")));
  registry_->script_fetch(record_with(config_with_source("remote_a")));
  registry_->script_fetch(
      record_with(invalid_config("invalid_src"), std::string("tok-new"), types::DeviceStatus::Inactive));
  registry_->script_fetch(record_with(config_with_source("remote_b"), std::nullopt, types::DeviceStatus::Inactive));
  LogCapture logs;
  // Supervisor debug lines are switched on because a step below looks for the message about an
  // unchanged configuration.
  log::set_filter("info,supervisor=debug");

  drive({
      [&]() -> Task<void> {  // a new configuration: applied, stored, sent
        auto sent = updates();
        CO_ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(source_of(sent[0].effective_config()), "remote_a");
        auto now = co_await shared();
        EXPECT_EQ(source_of(now.effective_config()), "remote_a");
        EXPECT_EQ(now.config_version, std::optional<uint64_t>(1));
        EXPECT_EQ(now.config_source, std::optional(config::ConfigSource::Remote));
        EXPECT_EQ(now.device_token, std::optional<std::string>("tok-0"));  // kept: the answer had none
        EXPECT_EQ(source_of(testing::stored_record()->effective_config()), "remote_a");
        EXPECT_TRUE(logs.contains("Remote config updated (v1), local changes may be overwritten"));
      },
      [&]() -> Task<void> {  // the same again: nothing sent
        EXPECT_TRUE(updates().empty());
        EXPECT_TRUE(logs.contains("Remote configuration unchanged, skipping update"));
        co_return;
      },
      [&]() -> Task<void> {  // an invalid configuration with a new token and status
        auto sent = updates();
        CO_ASSERT_EQ(sent.size(), 1u);
        // A refused configuration does not discard the rest of the answer: the update carries the
        // running configuration together with the new token and status.
        EXPECT_EQ(source_of(sent[0].effective_config()), "remote_a");
        EXPECT_EQ(sent[0].device_token, std::optional<std::string>("tok-new"));
        EXPECT_EQ(sent[0].device_status, std::optional(types::DeviceStatus::Inactive));
        auto now = co_await shared();
        EXPECT_EQ(source_of(now.effective_config()), "remote_a");
        EXPECT_EQ(now.device_status, std::optional(types::DeviceStatus::Inactive));
        auto stored = testing::stored_record();
        CO_ASSERT_TRUE(stored);
        EXPECT_EQ(source_of(stored->effective_config()), "remote_a");  // the refused one is not stored
        EXPECT_EQ(stored->device_token, std::optional<std::string>("tok-new"));
        // The token is also kept under its own key, so both stored copies have to change together.
        EXPECT_EQ(testing::stored_key(storage::kDeviceTokenKey), std::optional<std::string>("tok-new"));
        EXPECT_TRUE(logs.contains("Remote config validation failed: Transform 'broken' inputs unknown id 'nowhere'"));
      },
      [&]() -> Task<void> {  // a valid one again, fetched with the new token
        auto sent = updates();
        CO_ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(source_of(sent[0].effective_config()), "remote_b");
        auto now = co_await shared();
        // Four ticks but version 2: neither the unchanged nor the refused configuration advanced
        // the number, only remote_a and remote_b did.
        EXPECT_EQ(now.config_version, std::optional<uint64_t>(2));
        EXPECT_EQ(now.device_token, std::optional<std::string>("tok-new"));
      },
  });
  auto fetches = registry_->fetches();
  ASSERT_EQ(fetches.size(), 4u);
  EXPECT_EQ(fetches[0].token, "tok-0");
  EXPECT_EQ(fetches[0].type, gateway::DeviceType::Agent);
  // The token came with the third answer, the one whose configuration was refused, and the fourth
  // fetch already uses it.
  EXPECT_EQ(fetches[3].token, "tok-new");
}

TEST_F(ConfigPollerTest, ARecordWithoutConfigurationKeepsTheRunningOne) {
  registry_->script_fetch(record_with(std::nullopt));
  drive({[&]() -> Task<void> {
    // An answer without a configuration is not taken as an order to clear it: nothing is sent and
    // the starting one stays in place.
    EXPECT_TRUE(updates().empty());
    EXPECT_EQ(source_of((co_await shared()).effective_config()), "local_src");
  }});
}

TEST_F(ConfigPollerTest, FetchFailuresAndMissingTokensSkipTheTick) {
  registry_->script_fetch(Error(ErrorKind::unavailable, "connection refused"));
  LogCapture logs;
  drive({[&]() -> Task<void> {
    // A failed fetch is logged and sends nothing; the poller goes back to sleep, which `drive` has
    // waited for before this step.
    EXPECT_TRUE(updates().empty());
    EXPECT_TRUE(logs.contains("Failed to fetch remote configuration: connection refused"));
    co_return;
  }});

  // Without any token the registry is not asked.
  testing::clear_device_keys();
  // The keys cleared above are the stored side; the token in the shared context has to go too, or
  // the poller could still use it.
  run(rt_, [&]() -> Task<void> {
    auto guard = co_await context_->write();
    guard->device_token.reset();
  }());
  // Taken after the first `drive`, whose failed fetch is already counted.
  const size_t before = registry_->fetches().size();
  drive({[&]() -> Task<void> {
    EXPECT_TRUE(logs.contains("Device token not available, skipping config update"));
    co_return;
  }});
  // A full interval passed and the skip was logged, yet the count is unchanged: the check for a
  // token comes before the request.
  EXPECT_EQ(registry_->fetches().size(), before);
}

}  // namespace
}  // namespace qf::supervisor
