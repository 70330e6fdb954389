#pragma once
// A transformer between real channels on the manual clock: events go in on
// "in" (and "in2"), what it hands on comes out of its own channel. step()
// sends events followed by a marker the kind lets through and returns what
// came out before the marker, so a test knows each event was decided before
// it moves the clock.

#include "transformers/transformer_fixture.hpp"

#include "runtime/timeout.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qf::transformers::testing {

class ChannelFixture : public TransformerTestBase {
 protected:
  static constexpr std::size_t kCapacity = 256;

  void SetUp() override {
    in_ = open_input("in", kCapacity);
    in2_ = open_input("in2", kCapacity);
  }

  void make(const config::TransformType& entry) { TransformerTestBase::make(id_, entry); }
  void start() {
    ASSERT_TRUE(rt_.block_on(t_->start(registry_, kCapacity)).ok());
    if (!out_) out_ = rt_.block_on(registry_->subscribe(id_));
    ASSERT_TRUE(out_);
  }
  void update(const config::TransformType& entry) { ASSERT_TRUE(TransformerTestBase::update(id_, entry).ok()); }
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

  std::string id_ = "t";
  types::EventSender in_;
  types::EventSender in2_;
  std::optional<types::EventReceiver> out_;
};

}  // namespace qf::transformers::testing
