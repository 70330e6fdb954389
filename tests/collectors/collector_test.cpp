/*
 * Checks which collectors the factory builds from a pair of configurations and what it logs about
 * the ones it leaves out. Each parameter set gives a base configuration and, optionally, the
 * device's own one; the test turns them into a context, calls the factory and compares the kinds
 * in the returned map with the expected ones. The collectors are created but not started here. A
 * separate test pins the display names and one numeric enum value.
 */
#include "collectors/collector.hpp"

#include "rsyslog/collector_support.hpp"
#include "runtime/runtime_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cl = qf::collectors;
namespace ct = qf::collectors::testing;
using qf::runtime::testing::LogCapture;

namespace {

const char* kAllKinds =
    "sources:\n"
    "  s1: {type: rsyslog}\n"
    "  s2: {type: snmp}\n"
    "  s3: {type: mqtt}\n"
    "  s4: {type: kafka}\n"
    "  s5: {type: grpc}\n";

struct FactoryCase {
  const char* name;
  std::string base;                      // base configuration
  std::optional<std::string> own;        // the device's own configuration
  // Kinds in the map's iteration order, not the order of the sources: all_kinds lists snmp before
  // mqtt, yet expects MQTT before Snmp.
  std::vector<cl::CollectorType> made;
  // Texts that must each appear in the log. Further messages are tolerated, so an empty list
  // checks nothing about logging.
  std::vector<std::string> logged;
};

class Factory : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(Factory, MakesWhatItCanAndSaysWhy) {
  const auto& c = GetParam();
  qf::runtime::Runtime rt(qf::runtime::testing::workers(1));
  // Has to exist before create_collectors runs, or the messages about skipped kinds would not be
  // captured.
  LogCapture logs;
  auto ctx = ct::context_from_yaml(c.base);
  // Replaces ctx.config alone. The base configuration parsed from c.base stays, so a case can put
  // the sources in one and the server section in the other.
  if (c.own) ctx.config = ct::context_from_yaml(*c.own).base_config;
  auto map = cl::create_collectors(ctx, ct::services(rt));
  std::vector<cl::CollectorType> made;
  for (const auto& [type, collector] : map) {
    made.push_back(type);
    // Catches a collector filed under another kind's key.
    EXPECT_EQ(collector->collector_type(), type);
    EXPECT_FALSE(collector->is_running());
  }
  EXPECT_EQ(made, c.made) << c.name;
  for (const auto& l : c.logged) EXPECT_TRUE(logs.contains(l)) << c.name << ": " << l;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Factory,
    ::testing::Values(
        FactoryCase{"no_sources", "{}", std::nullopt, {}, {"No source found for collector, no collector will be created"}},
        FactoryCase{"syslog_without_server",
                    "sources: {a: {type: rsyslog}}",
                    std::nullopt,
                    {},
                    {"No rsyslog server configured, rsyslog collector will not be created",
                     "No sources configured, no collectors will be created"}},
        FactoryCase{"all_kinds",
                    std::string(kAllKinds) + "rsyslog_server: {udp_addr: \"127.0.0.1:0\"}\nsnmp_server: {}\n",
                    std::nullopt,
                    {cl::CollectorType::Rsyslog, cl::CollectorType::MQTT, cl::CollectorType::Kafka,
                     cl::CollectorType::Snmp, cl::CollectorType::Grpc},
                    {}},
        // MQTT needs no server section, nor a base configuration.
        FactoryCase{"mqtt_from_own_config", "{}", "sources: {m: {type: mqtt}}\n", {cl::CollectorType::MQTT}, {}},
        FactoryCase{"snmp_without_server",
                    "sources: {a: {type: snmp}, b: {type: rsyslog}}\nrsyslog_server: {}\n",
                    std::nullopt,
                    {cl::CollectorType::Rsyslog},
                    {"No SNMP server configured, SNMP collector will not be created"}},
        // The sources come from the device's own configuration, the server
        // section from the base one only.
        FactoryCase{"server_from_base_only",
                    "rsyslog_server: {}\n",
                    "sources: {a: {type: rsyslog}}\n",
                    {cl::CollectorType::Rsyslog},
                    {}},
        FactoryCase{"server_in_own_config_only",
                    "{}",
                    "sources: {a: {type: rsyslog}}\nrsyslog_server: {}\n",
                    {},
                    {"No rsyslog server configured, rsyslog collector will not be created"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CollectorType, DisplayNames) {
  EXPECT_EQ(cl::display_name(cl::CollectorType::Rsyslog), "Rsyslog");
  EXPECT_EQ(cl::display_name(cl::CollectorType::MQTT), "MQTT");
  EXPECT_EQ(cl::display_name(cl::CollectorType::Kafka), "Kafka");
  EXPECT_EQ(cl::display_name(cl::CollectorType::Snmp), "Snmp");
  EXPECT_EQ(cl::display_name(cl::CollectorType::Grpc), "Grpc");
  // Pins the number itself, so a kind inserted ahead of Grpc that shifts its value fails here.
  EXPECT_EQ(static_cast<int>(cl::CollectorType::Grpc), 4);
}

}  // namespace
