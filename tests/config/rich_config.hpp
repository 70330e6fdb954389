#pragma once
// A configuration with every section set to something other than its default,
// shared by the record tests and the schema validation tests.

#include "config/config.hpp"

namespace qf::config::testing {

inline Config rich_config() {
  Config c;
  c.logging.level = "debug";
  c.logging.dir = "/var/log/quorlen";
  c.logging.error_file.reset();
  c.logging.max_size_mb = 3;
  c.inventory.max_messages.reset();
  c.inventory.max_bytes = 1024;
  c.inventory.backpressure_on_limit = true;
  c.inventory.per_shipper = {{ShipperType::File, {60, 1, 2}}, {ShipperType::Alert, {7, 4294967295u, 0}}};
  c.channel_buffers = {10, 0, 8};
  RegistryConfig reg;
  reg.api_url = "https://registry.example.test/api";
  reg.api_key = "k-123";
  c.registry = reg;
  c.resources_threshold.cpu = {55.5, 5};
  c.resources_threshold.disk = {90.0, 120};
  c.resources_threshold.check_interval = 0;
  c.hot_reload = HotReloadConfig{false, 250, 0};
  c.rsyslog_server = RsyslogServerConfig{};
  c.snmp_server = SnmpServerConfig{};
  c.proxy_server = ProxyServerConfig{};
  c.mqtt_server = MqttServerConfig{};
  c.grpc_server = GrpcServerConfig{};
  return c;
}

}  // namespace qf::config::testing
