#pragma once
// The `sinks` map: sink identifier to its entry, the entry's kind named by
// its "type" key.

#include "config/serde/identifier_map_base.hpp"
#include "config/serde/kinds.hpp"
#include "config/shipper_type.hpp"
#include "config/sinks/alert_sink.hpp"
#include "config/sinks/file_sink.hpp"
#include "config/sinks/grpc_sink.hpp"
#include "config/sinks/kafka_sink.hpp"
#include "config/sinks/mqtt_sink.hpp"
#include "config/sinks/opensearch_sink.hpp"

#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qf::config::serde {
template <typename F>
class Family;
}

namespace qf::config {

// One entry of `sinks`: the list of sink kinds. A new kind is its record
// (with its tag and ShipperType) and one alternative here.
struct SinkType : std::variant<FileSinkConfig, MqttSinkConfig, KafkaSinkConfig, GrpcSinkConfig,
                               OpenSearchSinkConfig, SinkAlertConfig> {
  using variant::variant;

  ShipperType shipper_type() const { return static_cast<ShipperType>(index()); }

  static const serde::Family<SinkType>& family();
};

// True when the alternatives of V stand in ShipperType order, one per kind,
// each naming its own ShipperType and tagged with that kind's text value;
// then an entry's position is its shipper kind.
template <typename V>
constexpr bool follows_shipper_types() {
  return []<size_t... I>(std::index_sequence<I...>) {
    return sizeof...(I) == kShipperTypeCount &&
           ((std::variant_alternative_t<I, V>::shipper_type == static_cast<ShipperType>(I) &&
             std::variant_alternative_t<I, V>::kind_tag == text_value(static_cast<ShipperType>(I))) &&
            ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

static_assert(serde::check_kinds<SinkType::variant>());
static_assert(follows_shipper_types<SinkType::variant>(),
              "the sink kinds must stand in ShipperType order, each with its ShipperType and text value");

struct SinkConfig : serde::IdentifierMap<SinkType> {
  static constexpr std::string_view serde_name = "SinkConfig";
  // Out of line: a copy or comparison expands every kind's record.
  SinkConfig();
  SinkConfig(const SinkConfig&);
  SinkConfig(SinkConfig&&) noexcept;
  SinkConfig& operator=(const SinkConfig&);
  SinkConfig& operator=(SinkConfig&&) noexcept;
  ~SinkConfig();
  bool operator==(const SinkConfig&) const;

  // Copies of the entries of one kind, the map key as `identifier` (alert
  // sinks have none and are copied as stored). In map order. Any kind is
  // also reachable as of<Record>() and has<Record>().
  std::vector<FileSinkConfig> file_sinks() const { return of<FileSinkConfig>(); }
  std::vector<GrpcSinkConfig> grpc_sinks() const { return of<GrpcSinkConfig>(); }
  std::vector<MqttSinkConfig> mqtt_sinks() const { return of<MqttSinkConfig>(); }
  std::vector<KafkaSinkConfig> kafka_sinks() const { return of<KafkaSinkConfig>(); }
  std::vector<OpenSearchSinkConfig> quorlen_sinks() const { return of<OpenSearchSinkConfig>(); }
  std::vector<SinkAlertConfig> alert_sinks() const { return of<SinkAlertConfig>(); }

  bool has_file_sink() const { return has<FileSinkConfig>(); }
  bool has_grpc_sink() const { return has<GrpcSinkConfig>(); }
  bool has_mqtt_sink() const { return has<MqttSinkConfig>(); }
  bool has_kafka_sink() const { return has<KafkaSinkConfig>(); }
  bool has_quorlen_sink() const { return has<OpenSearchSinkConfig>(); }
  bool has_alert_sink() const { return has<SinkAlertConfig>(); }
};

}  // namespace qf::config
