#pragma once
// The `sinks` map: sink identifier to its entry, the entry's kind named by
// its "type" key.

#include "config/serde/identifier_map_base.hpp"
#include "config/shipper_type.hpp"
#include "config/sinks/alert_sink.hpp"
#include "config/sinks/file_sink.hpp"
#include "config/sinks/grpc_sink.hpp"
#include "config/sinks/kafka_sink.hpp"
#include "config/sinks/mqtt_sink.hpp"
#include "config/sinks/opensearch_sink.hpp"

#include <string_view>
#include <variant>
#include <vector>

namespace qf::config::serde {
template <typename F>
class Family;
}

namespace qf::config {

// One entry of `sinks`. The alternatives stand in the order of ShipperType,
// so that an entry's index is its shipper kind.
struct SinkType : std::variant<FileSinkConfig, MqttSinkConfig, KafkaSinkConfig, GrpcSinkConfig,
                               OpenSearchSinkConfig, SinkAlertConfig> {
  using variant::variant;

  ShipperType shipper_type() const { return static_cast<ShipperType>(index()); }

  static const serde::Family<SinkType>& family();
};

struct SinkConfig : serde::IdentifierMap<SinkType> {
  static constexpr std::string_view serde_name = "SinkConfig";
  bool operator==(const SinkConfig&) const = default;

  // Copies of the entries of one kind, the map key as `identifier` (alert
  // sinks have none and are copied as stored). In map order.
  std::vector<FileSinkConfig> file_sinks() const;
  std::vector<GrpcSinkConfig> grpc_sinks() const;
  std::vector<MqttSinkConfig> mqtt_sinks() const;
  std::vector<KafkaSinkConfig> kafka_sinks() const;
  std::vector<OpenSearchSinkConfig> quorlen_sinks() const;
  std::vector<SinkAlertConfig> alert_sinks() const;

  bool has_file_sink() const;
  bool has_grpc_sink() const;
  bool has_mqtt_sink() const;
  bool has_kafka_sink() const;
  bool has_quorlen_sink() const;
  bool has_alert_sink() const;
};

}  // namespace qf::config
