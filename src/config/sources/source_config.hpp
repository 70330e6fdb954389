#pragma once
// The `sources` map: source identifier to its entry, the entry's kind named
// by its "type" key. The map key is the identifier that counts: the per-kind
// queries put it into every record they hand out.

#include "config/serde/identifier_map_base.hpp"
#include "config/sources/grpc_source.hpp"
#include "config/sources/kafka_source.hpp"
#include "config/sources/mqtt_source.hpp"
#include "config/sources/rsyslog_source.hpp"
#include "config/sources/snmp_source.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qf::config::serde {
template <typename F>
class Family;
}

namespace qf::config {

// The kinds in their fixed order (the order of error texts and of the schema).
struct SourceType
    : std::variant<RsyslogSourceConfig, GrpcSourceConfig, MqttSourceConfig, KafkaSourceConfig, SnmpSourceConfig> {
  using variant::variant;
  static const serde::Family<SourceType>& family();
};

// Kept sorted by identifier, so that equal maps are written identically.
struct SourceConfig : serde::IdentifierMap<SourceType> {
  static constexpr std::string_view serde_name = "SourceConfig";
  static std::string serde_doc();

  // Copies of the records of one kind, each `identifier` set to its map key,
  // in identifier order.
  std::vector<RsyslogSourceConfig> rsyslog_sources() const;
  std::vector<GrpcSourceConfig> grpc_sources() const;
  std::vector<MqttSourceConfig> mqtt_sources() const;
  std::vector<KafkaSourceConfig> kafka_sources() const;
  std::vector<SnmpSourceConfig> snmp_sources() const;

  bool has_rsyslog_source() const;
  bool has_grpc_source() const;
  bool has_mqtt_source() const;
  bool has_kafka_source() const;
  bool has_snmp_source() const;

  bool operator==(const SourceConfig&) const = default;
};

// Checks the identifiers: none may be empty or "*". The message of the first
// offending one, in identifier order; none when every identifier is valid.
std::optional<std::string> validate_source_keys(const SourceConfig& sources);

}  // namespace qf::config
