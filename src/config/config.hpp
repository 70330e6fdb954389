#pragma once
// The root configuration record: every setting of the agent in one plain
// value, one section per top-level key of the configuration file. Holders
// keep their own copies; a new configuration arrives as a new value.

#include "config/channel_buffers.hpp"
#include "config/hot_reload_config.hpp"
#include "config/inventory.hpp"
#include "config/logging.hpp"
#include "config/registry.hpp"
#include "config/resources.hpp"
#include "config/servers/grpc_server.hpp"
#include "config/servers/mqtt_server.hpp"
#include "config/servers/proxy_server.hpp"
#include "config/servers/rsyslog_server.hpp"
#include "config/servers/snmp_server.hpp"
#include "config/sinks/sink_config.hpp"
#include "config/sources/source_config.hpp"
#include "config/transforms/transform_config.hpp"
#include "runtime/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace boost::json {
class value;
class object;
}  // namespace boost::json

namespace qf::config::serde {
template <typename R>
class Record;
class SchemaGen;
}  // namespace qf::config::serde

namespace qf::config {

struct Config {
  SourceConfig sources;
  SinkConfig sinks;
  TransformConfig transforms;
  LogConfig logging;
  InventoryConfig inventory;
  ChannelBufferConfig channel_buffers;
  std::optional<RegistryConfig> registry;  // none: no registry
  ResourceThresholdConfig resources_threshold;
  std::optional<HotReloadConfig> hot_reload;  // none: the watcher runs with HotReloadConfig's defaults
  std::optional<RsyslogServerConfig> rsyslog_server;
  std::optional<SnmpServerConfig> snmp_server;
  std::optional<ProxyServerConfig> proxy_server;
  std::optional<MqttServerConfig> mqtt_server;
  std::optional<GrpcServerConfig> grpc_server;

  // Out of line: copying, comparing or destroying a whole configuration
  // expands every record's members, so that code lives once in config.cpp
  // instead of in every object that passes a Config around.
  Config();
  Config(const Config&);
  Config(Config&&) noexcept;
  Config& operator=(const Config&);
  Config& operator=(Config&&) noexcept;
  ~Config();

  // What every reader gives for a document without keys: no sources, sinks
  // or transforms, no registry, no servers.
  static Config defaults() { return Config{}; }
  // The starter configuration saved for users to edit: one source of every
  // kind, one sink of every kind, the registry section and every server, each
  // with its record's defaults.
  static Config template_config();

  // Readers; the error text carries the reader's position where it has one.
  static Result<Config> from_yaml(std::string_view text);
  static Result<Config> from_json(std::string_view text);
  static Result<Config> from_value(const boost::json::value& v);

  // Writers: every key in declaration order, absent sections as null.
  std::string to_yaml() const;
  std::string to_json() const;  // compact
  boost::json::value to_value() const;
  std::string debug_text() const;

  // The form that leaves the host: what a configuration push sends to the
  // registry. The JSON forms above without the values that stay on the host
  // (the SNMPv3 key material; the fields whose records keep them out of
  // every form written for elsewhere, YAML text included). The store's
  // device record keeps the full form, so that polls work after a restart.
  boost::json::value to_registry_value() const;
  std::string to_registry_json() const;  // compact

  // The root object schema; the definitions it refers to are added to `g`.
  static boost::json::object json_schema(serde::SchemaGen& g);

  bool operator==(const Config&) const;
  static const serde::Record<Config>& record();
};

}  // namespace qf::config
