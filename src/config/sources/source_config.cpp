#include "config/sources/source_config.hpp"

#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"

#include <fmt/core.h>

namespace qf::config {

const serde::Family<SourceType>& SourceType::family() {
  // Each alternative of the schema carries its record's own description.
  static const auto f =
      serde::Family<SourceType>("SourceType", "Unified named sources map for the new configuration format")
          .kind<RsyslogSourceConfig>("rsyslog", {}, {}, RsyslogSourceConfig::record().doc())
          .kind<GrpcSourceConfig>("grpc", {}, {}, GrpcSourceConfig::record().doc())
          .kind<MqttSourceConfig>("mqtt", {}, {}, MqttSourceConfig::record().doc())
          .kind<KafkaSourceConfig>("kafka", {}, {}, KafkaSourceConfig::record().doc())
          .kind<SnmpSourceConfig>("snmp", {}, {}, SnmpSourceConfig::record().doc());
  return f;
}

std::string SourceConfig::serde_doc() {
  return "Unified named sources map for the new configuration format\n\n"
         "## Source Identifier Naming Rules\n\n"
         "- Cannot be `*` (reserved for wildcard inputs in sinks)\n"
         "- Cannot be empty\n"
         "- Cannot contain whitespace (use underscores or hyphens instead)\n"
         "- Should be descriptive (e.g., `nginx_logs`, `security_events`, `app_metrics`)\n\n"
         "## Examples\n\n"
         "Valid identifiers: `file_logs`, `windows-events`, `apm_metrics`, `syslog_server`\n\n"
         "Invalid identifiers: `*` (reserved), `\"\"` (empty), `my logs` (contains space)";
}

std::vector<RsyslogSourceConfig> SourceConfig::rsyslog_sources() const { return serde::records_of<RsyslogSourceConfig>(*this); }
std::vector<GrpcSourceConfig> SourceConfig::grpc_sources() const { return serde::records_of<GrpcSourceConfig>(*this); }
std::vector<MqttSourceConfig> SourceConfig::mqtt_sources() const { return serde::records_of<MqttSourceConfig>(*this); }
std::vector<KafkaSourceConfig> SourceConfig::kafka_sources() const { return serde::records_of<KafkaSourceConfig>(*this); }
std::vector<SnmpSourceConfig> SourceConfig::snmp_sources() const { return serde::records_of<SnmpSourceConfig>(*this); }

bool SourceConfig::has_rsyslog_source() const { return serde::holds_kind<RsyslogSourceConfig>(*this); }
bool SourceConfig::has_grpc_source() const { return serde::holds_kind<GrpcSourceConfig>(*this); }
bool SourceConfig::has_mqtt_source() const { return serde::holds_kind<MqttSourceConfig>(*this); }
bool SourceConfig::has_kafka_source() const { return serde::holds_kind<KafkaSourceConfig>(*this); }
bool SourceConfig::has_snmp_source() const { return serde::holds_kind<SnmpSourceConfig>(*this); }

std::optional<std::string> validate_source_keys(const SourceConfig& sources) {
  for (const auto& [id, entry] : sources.entries) {
    if (id.empty()) return std::string("Source keys cannot be empty");
    if (id == "*")
      return fmt::format(
          "Source key '{}' is reserved and cannot be used as an identifier. Please use a descriptive name like "
          "'my_file_source' instead.",
          id);
  }
  return std::nullopt;
}

}  // namespace qf::config
