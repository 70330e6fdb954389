/*
 * Builds, compares, reads and writes the agent's root configuration value. One table, made in
 * record(), ties each top-level key to its member and its documentation, and the readers, writers
 * and schema function are thin calls into serde for the same type. Readers hand back a fresh value
 * or an error, and writers leave the configuration untouched. Output takes two routes: the full
 * form goes straight to text or JSON, while the registry form passes through a node tree so that
 * host-only values can be dropped first. The starter configuration is made separately, by filling
 * in the empty defaults section by section.
 */
#include "config/config.hpp"

#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"
#include "config/serde/io.hpp"
#include "config/serde/record.hpp"
#include "config/serde/text.hpp"

namespace qf::config {

Config::Config() = default;
Config::Config(const Config&) = default;
// A moved-from Config is not an empty one: a moved-from std::optional still counts as holding a
// value, so sections such as registry stay engaged with spent contents. Assign a new value before
// reading the source again.
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(const Config&) = default;
Config& Config::operator=(Config&&) noexcept = default;
Config::~Config() = default;
// Compares member by member, and an absent section differs from a present one that holds defaults.
// A Config without hot_reload is therefore unequal to one whose hot_reload is HotReloadConfig's
// defaults, even though the watcher behaves the same for both.
bool Config::operator==(const Config&) const = default;

namespace {
// Only produces documentation text and does not test whether the feature is built in. Given "X"
// and "server_snmp" it returns "X", a blank line, then the sentence naming server_snmp. The first
// argument must come without a closing blank line, since this adds one.
std::string server_doc(std::string_view first, std::string_view feature) {
  return std::string(first) + "\n\nAvailable only when the agent is built with the `" + std::string(feature) +
         "` feature.";
}
}  // namespace

Config Config::template_config() {
  // Sections not assigned below keep what defaults() gives: transforms stays empty and hot_reload
  // stays absent, so the written starter file shows hot_reload as null.
  Config c = defaults();
  c.registry = RegistryConfig::defaults();
  // The list is kept by hand. A new source kind compiles without an entry here, but the starter
  // file would then no longer show one of every kind; the same goes for the sinks.
  c.sources.entries = {
      {"rsyslog_default", RsyslogSourceConfig::defaults()}, {"mqtt_default", MqttSourceConfig::defaults()},
      {"kafka_default", KafkaSourceConfig::defaults()},     {"snmp_default", SnmpSourceConfig::defaults()},
      {"grpc_default", GrpcSourceConfig::defaults()},
  };
  // The gRPC and MQTT sinks aim at the agent's own ingest server and broker,
  // whose sources the other sinks take (`*`): whatever they sent would come
  // back in and reach every other sink twice, or go round without end. They
  // take nothing until they are aimed at a peer.
  MqttSinkConfig mqtt_sink = MqttSinkConfig::defaults();
  // Clearing has to come before the sink is moved into the entries below, because the local is
  // spent after that.
  mqtt_sink.inputs = {};
  GrpcSinkConfig grpc_sink = GrpcSinkConfig::defaults();
  grpc_sink.inputs = {};
  c.sinks.entries = {
      {"file-sink", FileSinkConfig::defaults()},       {"mqtt-sink", std::move(mqtt_sink)},
      {"kafka-sink", KafkaSinkConfig::defaults()},     {"grpc-sink", std::move(grpc_sink)},
      {"quorlen-sink", OpenSearchSinkConfig::defaults()}, {"alert-sink", SinkAlertConfig::defaults()},
  };
  // Assigning a value is what makes an optional section present. Without these lines each server
  // would be written as null instead of as a block the user can edit.
  c.rsyslog_server = RsyslogServerConfig::defaults();
  c.snmp_server = SnmpServerConfig::defaults();
  c.proxy_server = ProxyServerConfig::defaults();
  c.mqtt_server = MqttServerConfig::defaults();
  // This must precede the listen_addr change, since reaching through an empty optional is
  // undefined behaviour.
  c.grpc_server = GrpcServerConfig::defaults();
  // The starter file serves ingest with no TLS and no key: loopback only,
  // until whoever edits it chooses otherwise.
  c.grpc_server->listen_addr = "127.0.0.1:50051";
  return c;
}

// The table is a function-local static, so it is built on the first call, exactly once even when
// threads race, and the returned reference stays good until the program exits. Fields are listed
// in the order in which the writers emit their keys. Moving one therefore changes the JSON text,
// and with it the value config_hash gives for an otherwise equal configuration. A new member of
// Config needs an entry here as well as its declaration.
const serde::Record<Config>& Config::record() {
  static const auto r =
      serde::Record<Config>("Config",
                            "Main application configuration for the MEVO agent\n"
                            "This is the root configuration structure that defines all aspects of the agent's "
                            "behavior")
          .field("sources", &Config::sources,
                 {.doc = "Source configuration defining data collection sources\n\n"
                         "Named map format: `source_id -> SourceDefinition`\n\n"
                         "Example: { \"file_logs\": FileSourceConfig, \"apm_metrics\": ApmSourceConfig }"})
          .field("sinks", &Config::sinks,
                 {.doc = "Sink configuration defining data output destinations\n\n"
                         "Named map format: `sink_id -> SinkDefinition`\n\n"
                         "Example: { \"kafka_sink\": KafkaSinkConfig, \"mqtt_sink\": MqttSinkConfig }"})
          .field("transforms", &Config::transforms,
                 {.doc = "Transform configuration defining intermediate processing topologies\n\n"
                         "Named map format: `transform_id -> TransformDefinition`\n\n"
                         "Example: { \"mask_pii\": FilterTransformConfig, \"enrich_routing\": RouteTransformConfig }"})
          .field("logging", &Config::logging,
                 {.doc = "Logging configuration for application logs and debugging\n\n"
                         "Controls log levels, file locations, and rotation settings"})
          .field("inventory", &Config::inventory,
                 {.doc = "Inventory configuration for persistent message queuing and delivery policies\n\n"
                         "Manages message retention, retry behavior, and queue limits"})
          .field("channel_buffers", &Config::channel_buffers,
                 {.doc = "Channel buffer configuration for performance tuning and memory management\n\n"
                         "Controls internal buffer sizes and concurrency limits"})
          .field("registry", &Config::registry,
                 {.no_default = true,
                  .doc = "Registry configuration for connecting to the MEVO registry/gateway\n\n"
                         "Defines MQTT broker, API endpoints, and authentication settings"})
          .field("resources_threshold", &Config::resources_threshold,
                 {.doc = "Resource threshold configuration for managing resource usage\n\n"
                         "Controls CPU, memory, and disk usage thresholds and intervals"})
          // Absent when missing, also from a short sequence (hence a default of none).
          .field("hot_reload", &Config::hot_reload,
                 {.doc = "Hot-reload configuration for live config updates\n\n"
                         "When enabled, the watcher polls config files for changes and\n"
                         "reloads the configuration automatically."})
          .field("rsyslog_server", &Config::rsyslog_server,
                 {.no_default = true, .doc = server_doc("Rsyslog listener configuration for receiving syslog messages", "server_rsyslog")})
          .field("snmp_server", &Config::snmp_server,
                 {.no_default = true, .doc = server_doc("SNMP server configuration for polling/trap listeners", "server_snmp")})
          .field("proxy_server", &Config::proxy_server,
                 {.no_default = true, .doc = server_doc("Proxy server configuration for running an embedded HTTP proxy", "server_proxy")})
          .field("mqtt_server", &Config::mqtt_server,
                 {.no_default = true,
                  .doc = server_doc("MQTT broker server configuration for running an embedded MQTT broker",
                                    "server_mqtt")})
          .field("grpc_server", &Config::grpc_server,
                 {.no_default = true, .doc = server_doc("gRPC server configuration for running an embedded gRPC server", "server_grpc")});
  return r;
}

Result<Config> Config::from_yaml(std::string_view text) { return serde::from_yaml<Config>(text); }
Result<Config> Config::from_json(std::string_view text) { return serde::from_json<Config>(text); }
Result<Config> Config::from_value(const boost::json::value& v) { return serde::from_value<Config>(v); }

std::string Config::to_yaml() const { return serde::to_yaml(*this); }
std::string Config::to_json() const { return serde::to_json(*this); }
boost::json::value Config::to_value() const { return serde::to_value(*this); }
std::string Config::debug_text() const { return serde::debug_text(*this); }

// What the records keep on the host is marked in the written tree, and left
// out of everything written for elsewhere: YAML text for people and the
// registry alike.
boost::json::value Config::to_registry_value() const {
  // The filter has to run on the node tree, before the conversion to JSON, because the marks it
  // looks for belong to that tree. Calling to_value() and trimming the result afterwards would
  // have no marks to go by.
  return serde::to_json_value(serde::for_people(serde::to_node(*this)));
}
// Applies the same filter as to_registry_value(), so the two must change together or a push could
// carry different content depending on which form is used.
std::string Config::to_registry_json() const { return serde::write_json(serde::for_people(serde::to_node(*this))); }

// The return value is the root object alone. Keep the generator together with it, since the
// definitions it refers to are collected there.
boost::json::object Config::json_schema(serde::SchemaGen& g) { return serde::schema_of<Config>(g); }

}  // namespace qf::config
