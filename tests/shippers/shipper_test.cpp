/*
 * Checks that create_shippers builds one shipper for each kind of sink in the configuration, and
 * that create_shipper refuses a kind with no sink. A table of sink sets is turned into contexts by
 * context_with, and each resulting map is compared by kind, by log text and, for file and MQTT, by
 * the number of sinks held. None of the tests starts a shipper, so no runtime is needed; the last
 * one stops a file shipper that never ran.
 */
#include "shippers/shipper.hpp"

#include "config/config.hpp"
#include "shippers/file/file_shipper.hpp"
#include "shippers/mqtt/mqtt_shipper.hpp"
#include "types/runtime_context.hpp"

#include "runtime/runtime_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qf::shippers {
namespace {

// Takes the list by value so the entries can be moved out while the caller's const table keeps its
// own. Sinks are entered under their id, so a case gives each sink a different one.
types::RuntimeContext context_with(std::vector<std::pair<std::string, config::SinkType>> sinks) {
  types::RuntimeContext ctx;
  config::Config cfg;
  for (auto& [id, entry] : sinks) cfg.sinks.entries.emplace(id, std::move(entry));
  ctx.config = cfg;
  return ctx;
}

// One shipper per configured kind, serving every sink of that kind.
TEST(CreateShippers, MakesOneShipperPerConfiguredKind) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, config::SinkType>> sinks;
    std::set<config::ShipperType> made;
    // Texts that must appear in the log; an empty list checks nothing and does not demand silence.
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"no sinks", {}, {}, {"No sink configured, no shippers will be created"}},
      {"two file sinks", {{"f1", config::FileSinkConfig{}}, {"f2", config::FileSinkConfig{}}},
       {config::ShipperType::File}, {}},
      {"file and mqtt",
       {{"f", config::FileSinkConfig{}}, {"m1", config::MqttSinkConfig{}}, {"m2", config::MqttSinkConfig{}}},
       {config::ShipperType::File, config::ShipperType::Mqtt},
       {}},
      {"every kind",
       {{"a", config::SinkAlertConfig{}}, {"o", config::OpenSearchSinkConfig{}}, {"k", config::KafkaSinkConfig{}},
        {"g", config::GrpcSinkConfig{}}, {"f", config::FileSinkConfig{}}, {"m1", config::MqttSinkConfig{}},
        {"m2", config::MqttSinkConfig{}}},
       {config::ShipperType::Alert, config::ShipperType::QuorLen, config::ShipperType::Kafka,
        config::ShipperType::Grpc, config::ShipperType::File, config::ShipperType::Mqtt},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::testing::LogCapture logs;
    auto map = create_shippers(context_with(c.sinks));
    std::set<config::ShipperType> made;
    for (const auto& [kind, shipper] : map) {
      made.insert(kind);
      EXPECT_EQ(shipper->shipper_type(), kind);
      EXPECT_FALSE(shipper->is_running());
    }
    // Comparing whole sets catches a surplus kind as well as a missing one.
    EXPECT_EQ(made, c.made);
    for (const auto& text : c.logged) EXPECT_TRUE(logs.contains(text)) << text;
    if (c.made.count(config::ShipperType::File)) {
      auto* file = dynamic_cast<file::FileShipper*>(map.at(config::ShipperType::File).get());
      ASSERT_NE(file, nullptr);
      size_t files = 0;
      // Each comparison adds 0 or 1, so "two file sinks" gives 2 and "file and mqtt" gives 1.
      for (const auto& [id, entry] : c.sinks) files += entry.shipper_type() == config::ShipperType::File;
      EXPECT_EQ(file->sinks().size(), files);
    }
    if (c.made.count(config::ShipperType::Mqtt)) {
      auto* mqtt = dynamic_cast<mqtt::MqttShipper*>(map.at(config::ShipperType::Mqtt).get());
      ASSERT_NE(mqtt, nullptr);
      // The count is fixed because the cases with MQTT all configure m1 and m2; a case with
      // another number needs a computed count, as for files.
      EXPECT_EQ(mqtt->sinks().size(), 2u);
    }
  }
}

TEST(CreateShipper, RefusesAKindNotConfigured) {
  auto ctx = context_with({{"a", config::SinkAlertConfig{}}});
  auto file = create_shipper(config::ShipperType::File, ctx);
  // Must stop the test here, since the next line reads an error that a successful result would not
  // have.
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().kind(), ErrorKind::not_found);
}

TEST(FileShipperStatus, ANeverStartedShipperFastStopsAndReportsNotRunning) {
  runtime::testing::LogCapture logs;
  file::FileShipper shipper({config::FileSinkConfig{}}, {});
  EXPECT_TRUE(shipper.fast_stop().ok());
  EXPECT_TRUE(logs.contains("Stopping File shipper (fast stop"));
  EXPECT_TRUE(logs.contains("File shipper stopped successfully"));
  EXPECT_EQ(shipper.status(), ComponentStatus{});
  EXPECT_FALSE(shipper.is_running());
}

}  // namespace
}  // namespace qf::shippers
