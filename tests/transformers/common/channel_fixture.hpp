#pragma once
// A transformer between real channels on the manual clock: events go in on
// "in" (and "in2"), what it hands on comes out of its own channel. step()
// sends events followed by a marker the kind lets through and returns what
// came out before the marker, so a test knows each event was decided before
// it moves the clock.

#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "transformers/transformer.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"
#include "types/runtime_context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qf::transformers::testing {

class ChannelFixture : public ::testing::Test {
 protected:
  static constexpr std::size_t kCapacity = 256;

  void SetUp() override {
    services_.clock = clock_;
    registry_ = types::ChannelRegistry::create();
    in_ = rt_.block_on(registry_->get_or_create_sender("in", kCapacity));
    in2_ = rt_.block_on(registry_->get_or_create_sender("in2", kCapacity));
  }
  void TearDown() override {
    if (t_) (void)rt_.block_on(t_->stop());
  }

  void make(const config::TransformType& entry) {
    auto made = create_transformer(id_, entry, services_);
    ASSERT_TRUE(made.ok()) << made.error().message();
    t_ = std::move(*made);
  }
  void start() {
    ASSERT_TRUE(rt_.block_on(t_->start(registry_, kCapacity)).ok());
    if (!out_) out_ = rt_.block_on(registry_->subscribe(id_));
    ASSERT_TRUE(out_);
  }
  void stop() { ASSERT_TRUE(rt_.block_on(t_->stop()).ok()); }
  void update(const config::TransformType& entry) {
    auto ctx = std::make_shared<types::RuntimeContext>();
    ctx->base_config.transforms.entries.emplace(id_, entry);
    ASSERT_TRUE(rt_.block_on(t_->update_config(ctx)).ok());
  }
  void advance(std::chrono::milliseconds d) { rt_.block_on(clock_->advance(d)); }

  // Sends `events` on `input`, then `marker` (which must come out), and
  // returns the raw texts that came out before the marker.
  std::vector<std::string> step(const std::vector<types::LogEventPtr>& events, const types::LogEventPtr& marker,
                                types::EventSender* input = nullptr) {
    auto& tx = input ? *input : in_;
    for (const auto& e : events) EXPECT_TRUE(rt_.block_on(tx.send(e)));
    EXPECT_TRUE(rt_.block_on(tx.send(marker)));
    std::vector<std::string> got;
    for (;;) {
      auto e = rt_.block_on(runtime::timeout(std::chrono::seconds(10), out_->recv()));
      if (!e || !*e) {
        ADD_FAILURE() << "the marker did not come out";
        return got;
      }
      if (**e == marker) return got;
      got.emplace_back((**e)->raw().view());
    }
  }

  runtime::Runtime rt_{runtime::Runtime::Options{2, 1}};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  TransformerServices services_;
  std::string id_ = "t";
  std::shared_ptr<types::ChannelRegistry> registry_;
  types::EventSender in_;
  types::EventSender in2_;
  TransformerPtr t_;
  std::optional<types::EventReceiver> out_;
};

}  // namespace qf::transformers::testing
