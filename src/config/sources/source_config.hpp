#pragma once
// The `sources` map: source identifier to its entry, the entry's kind named
// by its "type" key. The map key is the identifier that counts: the per-kind
// queries put it into every record they hand out.

#include "config/serde/identifier_map_base.hpp"
#include "config/serde/kinds.hpp"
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

// The list of source kinds, in their fixed order (the order of error texts
// and of the schema). A new kind is its record (with its tag) and one
// alternative here.
struct SourceType
    : std::variant<RsyslogSourceConfig, GrpcSourceConfig, MqttSourceConfig, KafkaSourceConfig, SnmpSourceConfig> {
  using variant::variant;
  static const serde::Family<SourceType>& family();
};

static_assert(serde::check_kinds<SourceType::variant>());

// Kept sorted by identifier, so that equal maps are written identically.
struct SourceConfig : serde::IdentifierMap<SourceType> {
  static constexpr std::string_view serde_name = "SourceConfig";
  static std::string serde_doc();

  // Copies of the records of one kind, each `identifier` set to its map key,
  // in identifier order. Any kind is also reachable as of<Record>() and
  // has<Record>().
  std::vector<RsyslogSourceConfig> rsyslog_sources() const { return of<RsyslogSourceConfig>(); }
  std::vector<GrpcSourceConfig> grpc_sources() const { return of<GrpcSourceConfig>(); }
  std::vector<MqttSourceConfig> mqtt_sources() const { return of<MqttSourceConfig>(); }
  std::vector<KafkaSourceConfig> kafka_sources() const { return of<KafkaSourceConfig>(); }
  std::vector<SnmpSourceConfig> snmp_sources() const { return of<SnmpSourceConfig>(); }

  bool has_rsyslog_source() const { return has<RsyslogSourceConfig>(); }
  bool has_grpc_source() const { return has<GrpcSourceConfig>(); }
  bool has_mqtt_source() const { return has<MqttSourceConfig>(); }
  bool has_kafka_source() const { return has<KafkaSourceConfig>(); }
  bool has_snmp_source() const { return has<SnmpSourceConfig>(); }

  // Out of line: a copy or comparison expands every kind's record.
  SourceConfig();
  SourceConfig(const SourceConfig&);
  SourceConfig(SourceConfig&&) noexcept;
  SourceConfig& operator=(const SourceConfig&);
  SourceConfig& operator=(SourceConfig&&) noexcept;
  ~SourceConfig();
  bool operator==(const SourceConfig&) const;
};

// Checks the identifiers: none may be empty or "*". The message of the first
// offending one, in identifier order; none when every identifier is valid.
std::optional<std::string> validate_source_keys(const SourceConfig& sources);

}  // namespace qf::config
