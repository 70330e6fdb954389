#pragma once
// A syslog collector over loopback, with a fake join answerer and a channel
// registry of its own, for the tests of one configuration.

#include "collectors/rsyslog/collector.hpp"

#include "collector_support.hpp"
#include "fake_joins.hpp"
#include "runtime/runtime_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qf::collectors::testing {

class CollectorFixture : public ::testing::Test {
 public:
  CollectorFixture(std::string config, std::size_t workers)
      : config_(std::move(config)), runtime_(runtime::testing::workers(workers)), joins_(runtime_) {}

  std::unique_ptr<rsyslog::RsyslogCollector> make(CollectorContext s) {
    return std::make_unique<rsyslog::RsyslogCollector>(context_from_yaml(config_), std::move(s));
  }

  std::string config_;
  runtime::Runtime runtime_;
  FakeJoins joins_;
  std::shared_ptr<types::ChannelRegistry> registry_ = types::ChannelRegistry::create();
};

}  // namespace qf::collectors::testing
