#include "cli/local_starter.hpp"
#include "supervisor/self_feed.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qf::cli;

TEST(LocalStarter, ListensOnLoopbackOnlyWithoutRegistry) {
  const auto c = local_starter_config();
  EXPECT_FALSE(c.registry.has_value());
  ASSERT_TRUE(c.rsyslog_server && c.snmp_server && c.mqtt_server && c.grpc_server && c.proxy_server);
  // The credential-less proxy serves this host only.
  EXPECT_EQ(c.proxy_server->addr, "127.0.0.1:8080");
  EXPECT_FALSE(c.proxy_server->username || c.proxy_server->password);
  EXPECT_EQ(c.rsyslog_server->udp_addr, "127.0.0.1:514");
  EXPECT_EQ(c.rsyslog_server->tcp_addr, "127.0.0.1:514");
  EXPECT_EQ(c.snmp_server->trap_addr, "127.0.0.1:162");
  // Its SNMP source names no device: no trap listener is needed.
  const auto snmp = c.sources.snmp_sources();
  ASSERT_EQ(snmp.size(), 1u);
  EXPECT_EQ(snmp[0].identifier, "snmp_default");
  EXPECT_TRUE(snmp[0].includes.empty());
  // The sample keeps listening on every address.
  EXPECT_EQ(qf::config::Config::template_config().snmp_server->trap_addr, "0.0.0.0:162");
  EXPECT_EQ(c.mqtt_server->server.listen, "127.0.0.1:1883");
  EXPECT_EQ(c.grpc_server->listen_addr, "127.0.0.1:50051");
  // Everything else is the starter configuration.
  const auto t = qf::config::Config::template_config();
  EXPECT_EQ(c.sources, t.sources);
  EXPECT_EQ(c.sinks, t.sinks);
  EXPECT_EQ(c.logging, t.logging);
  // No sink sends into the agent's own servers what came from them.
  EXPECT_TRUE(qf::supervisor::find_self_feeds(c, qf::supervisor::ThisHost::probe()).empty());
  // Nothing in the written form listens on every address.
  EXPECT_EQ(c.to_yaml().find("0.0.0.0"), std::string::npos) << c.to_yaml();
}

TEST(LocalStarter, LoopbackAddressKeepsThePort) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0:514", "127.0.0.1:514"}, {"[::]:1883", "127.0.0.1:1883"}, {"host:1", "127.0.0.1:1"}, {"noport", "noport"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(loopback_address(in), want) << in;
}

}  // namespace
