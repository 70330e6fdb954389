#pragma once
// A transformer on a real channel registry, fed through the input "in" and
// read back through subscriptions, on the manual clock.

#include "transformers/transformer.hpp"

#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"
#include "types/runtime_context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qf::transformers::testing {

using namespace std::chrono_literals;

inline types::LogEventPtr event(const std::string& raw) {
  return types::LogEventBuilder().raw(types::SharedBytes(raw)).build_shared().value();
}

inline std::vector<std::string> raws(const std::vector<types::LogEventPtr>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e->raw().view());
  return out;
}

// What every transformer fixture shares: a runtime, services on the manual
// clock, a real channel registry and the transformer under test, stopped at
// the end.
class TransformerTestBase : public ::testing::Test {
 protected:
  TransformerTestBase() { services_.clock = clock_; }
  void TearDown() override {
    if (t_) (void)rt_.block_on(t_->stop());
  }

  void make(const std::string& id, const config::TransformType& entry) {
    auto made = create_transformer(id, entry, services_);
    ASSERT_TRUE(made.ok()) << made.error().message();
    t_ = std::move(*made);
  }
  void stop() { ASSERT_TRUE(rt_.block_on(t_->stop()).ok()); }
  types::EventSender open_input(const std::string& channel, std::size_t capacity) {
    std::string name = channel;
    return rt_.block_on(registry_->get_or_create_sender(std::move(name), capacity));
  }
  // The next `n` events of a channel (fewer when they do not come in time).
  std::vector<types::LogEventPtr> take(types::EventReceiver& rx, std::size_t n) {
    std::vector<types::LogEventPtr> got;
    while (got.size() < n) {
      auto e = rt_.block_on(runtime::timeout(10s, rx.recv()));
      if (!e || !*e) break;
      got.push_back(std::move(**e));
    }
    return got;
  }
  // Until the transformer has counted `n` events handed on: it counts them
  // once its send has returned, which can be after a reader took them.
  bool handed_on(std::uint64_t n, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (t_->status().counters[1] < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Hands the transformer a configuration whose only transform is `entry`.
  Result<void> update(const std::string& id, const config::TransformType& entry) {
    auto ctx = std::make_shared<types::RuntimeContext>();
    ctx->base_config.transforms.entries.emplace(id, entry);
    return rt_.block_on(t_->update_config(ctx));
  }

  runtime::Runtime rt_{runtime::Runtime::Options{2, 1}};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  TransformerServices services_;
  std::shared_ptr<types::ChannelRegistry> registry_ = types::ChannelRegistry::create();
  TransformerPtr t_;
};

class TransformerFixture : public TransformerTestBase {
 protected:
  static constexpr std::size_t kCapacity = 64;

  void SetUp() override {
    services_.stop_deadline = 5s;
    input_ = open_input("in", kCapacity);
  }

  Result<void> start(std::size_t capacity = kCapacity) { return rt_.block_on(t_->start(registry_, capacity)); }
  types::EventReceiver subscribe(const std::string& channel) {
    auto rx = rt_.block_on(registry_->subscribe(channel));
    EXPECT_TRUE(rx.has_value()) << channel;
    return rx ? std::move(*rx) : types::EventReceiver();
  }
  void send(const std::vector<std::string>& raw_texts) {
    for (const auto& r : raw_texts) ASSERT_TRUE(rt_.block_on(input_.send(event(r))));
  }
  // Nothing more arrives once the transformer has worked off what it got.
  // What the registry still carries towards it is its own first (as the
  // orchestrator waits before a stop), or a later transformer on the same
  // input would get it.
  void expect_nothing_more(types::EventReceiver& rx) {
    EXPECT_TRUE(rt_.block_on(registry_->wait_drained(std::chrono::milliseconds(5000))));
    stop();
    std::vector<types::LogEventPtr> rest;
    (void)rx.try_recv_many(rest);
    EXPECT_TRUE(rest.empty()) << rest.size() << " more, first " << rest.front()->raw().view();
  }

  types::EventSender input_;
};

inline config::CommonTransformConfig common_of(std::vector<std::string> inputs = {"in"}, bool enabled = true) {
  config::CommonTransformConfig c;
  c.inputs = std::move(inputs);
  c.enabled = enabled;
  return c;
}

}  // namespace qf::transformers::testing
