/*
 * Turns configured sources into collectors, one per source type however many sources of that type
 * exist. create_collectors works from a runtime context and answers a missing server section with
 * a warning, while check_source_configs takes a bare configuration and returns an error at the
 * first bad address or client setting. The check builds no collector.
 */
#include "collectors/collector.hpp"

#include "collectors/grpc/collector.hpp"
#include "collectors/mqtt/collector.hpp"
#include "collectors/kafka/collector.hpp"
#include "collectors/mqtt/options.hpp"
#include "collectors/rsyslog/collector.hpp"
#include "collectors/snmp/collector.hpp"
#include "collectors/snmp/routing.hpp"
#include "net/listen_socket.hpp"
#include "config/config.hpp"
#include "kafka/trial_config.hpp"
#include "runtime/log.hpp"
#include "storage/context_store.hpp"

namespace qf::collectors {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get("collectors");
  return l;
}

}  // namespace

std::string_view display_name(CollectorType type) {
  switch (type) {
    case CollectorType::Rsyslog: return "Rsyslog";
    case CollectorType::MQTT: return "MQTT";
    case CollectorType::Kafka: return "Kafka";
    case CollectorType::Snmp: return "Snmp";
    case CollectorType::Grpc: return "Grpc";
  }
  // Reached only by a value outside the enumerators above.
  return "Unknown";
}

// Without tenant info the tenant fields keep their defaults and only the device id is filled in.
DeviceIdentity default_device_identity(const types::RuntimeContext& context) {
  DeviceIdentity id;
  id.device_id = storage::device_id(context);
  if (context.tenant_info) {
    id.tenant = context.tenant_info->name;
    id.tenant_prefix = context.tenant_info->prefix;
  }
  return id;
}

CollectorMap create_collectors(const types::RuntimeContext& context, const CollectorContext& services) {
  CollectorMap out;
  // Which collectors are wanted is read from the effective configuration, whereas the server
  // sections below come from base_config, so the two must not be swapped.
  const config::Config effective = context.effective_config();
  const auto& sources = effective.sources;
  if (sources.empty()) {
    logger().warn("No source found for collector, no collector will be created");
    return out;
  }
  // Server sections come from the base configuration only.
  const auto& base = context.base_config;
  // Rsyslog and SNMP need both a source and a server section; the MQTT, Kafka and gRPC branches
  // look at the sources alone.
  if (sources.has_rsyslog_source()) {
    if (base.rsyslog_server) out.emplace(CollectorType::Rsyslog, std::make_unique<rsyslog::RsyslogCollector>(context, services));
    else logger().warn("No rsyslog server configured, rsyslog collector will not be created");
  }
  if (sources.has_snmp_source()) {
    if (base.snmp_server) out.emplace(CollectorType::Snmp, std::make_unique<snmp::SnmpCollector>(context, services));
    else logger().warn("No SNMP server configured, SNMP collector will not be created");
  }
  if (sources.has_mqtt_source()) out.emplace(CollectorType::MQTT, std::make_unique<mqtt::MqttCollector>(context, services));
  if (sources.has_kafka_source())
    out.emplace(CollectorType::Kafka, std::make_unique<kafka::KafkaCollector>(context, services));
  if (sources.has_grpc_source()) out.emplace(CollectorType::Grpc, std::make_unique<grpc::GrpcCollector>(context, services));
  // Sources exist at this point, yet none gave a collector: with only an rsyslog source and no
  // rsyslog_server, the warning above is followed by this one.
  if (out.empty()) logger().warn("No sources configured, no collectors will be created");
  return out;
}

Result<void> check_source_configs(const config::Config& config) {
  // A source without its server section passes this check, matching create_collectors, which skips
  // it with a warning.
  if (config.sources.has_rsyslog_source() && config.rsyslog_server) {
    const auto& server = *config.rsyslog_server;
    for (const auto& [proto, addr] : {std::pair{"UDP", &server.udp_addr}, std::pair{"TCP", &server.tcp_addr}}) {
      // `addr` points to an optional: one star tests whether this protocol has an address, two
      // stars read its text. An unset protocol is skipped.
      if (!*addr) continue;
      // The address is only parsed, not bound, so a port already in use is not noticed here. The
      // parser's error kind is kept, and the message names the protocol and address.
      if (auto parsed = net::parse_listen_address(**addr); !parsed.ok())
        return Error::format(parsed.error().kind(), "{} bind failed on {}: {}", proto, **addr,
                             parsed.error().message());
    }
  }
  // The client settings as the start builds them (broker URL and its
  // options, TLS files), with a stand-in device id: it only names a client
  // whose source has no identifier.
  for (const auto& src : config.sources.mqtt_sources()) {
    // The built options are dropped; only success matters, and the error gains the source's
    // identifier so that one bad entry among several can be found.
    if (auto built = mqtt::build_mqtt_options(src, "device"); !built)
      return std::move(built).error().context(fmt::format("MQTT source '{}'", src.identifier));
  }
  for (const auto& src : config.sources.kafka_sources()) {
    if (auto checked = qf::kafka::check_consumer_settings(src); !checked.ok())
      return std::move(checked).error().context(fmt::format("Kafka source '{}'", src.identifier));
  }
  // Not refused, but said: an SNMPv3 source without a v3 user takes no traps.
  if (config.snmp_server && config.sources.has_snmp_source())
    snmp::warn_of_snmp_sources(config.sources.snmp_sources(), *config.snmp_server);
  return ok();
}

}  // namespace qf::collectors
