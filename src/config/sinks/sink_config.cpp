#include "config/sinks/sink_config.hpp"

#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"
#include "config/serde/record.hpp"

namespace qf::config {

static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(ShipperType::QuorLen), SinkType::variant>,
                             OpenSearchSinkConfig>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(ShipperType::Alert), SinkType::variant>,
                             SinkAlertConfig>);

const serde::Family<SinkType>& SinkType::family() {
  static const auto f = serde::Family<SinkType>("SinkType", "Unified named sinks map for the new configuration format")
                            .kind<FileSinkConfig>("file", {}, "File", FileSinkConfig::record().doc())
                            .kind<MqttSinkConfig>("mqtt", {"forwarder_mqtt"}, "Mqtt", MqttSinkConfig::record().doc())
                            .kind<KafkaSinkConfig>("kafka", {"forwarder_kafka"}, "Kafka",
                                                   KafkaSinkConfig::record().doc())
                            .kind<GrpcSinkConfig>("grpc", {"forwarder_grpc"}, "Grpc", GrpcSinkConfig::record().doc())
                            .kind<OpenSearchSinkConfig>("quorlen", {}, "OpenSearch",
                                                        OpenSearchSinkConfig::record().doc())
                            .kind<SinkAlertConfig>("alert", {}, "Alert", SinkAlertConfig::record().doc());
  return f;
}

std::vector<FileSinkConfig> SinkConfig::file_sinks() const { return serde::records_of<FileSinkConfig>(*this); }
std::vector<GrpcSinkConfig> SinkConfig::grpc_sinks() const { return serde::records_of<GrpcSinkConfig>(*this); }
std::vector<MqttSinkConfig> SinkConfig::mqtt_sinks() const { return serde::records_of<MqttSinkConfig>(*this); }
std::vector<KafkaSinkConfig> SinkConfig::kafka_sinks() const { return serde::records_of<KafkaSinkConfig>(*this); }
std::vector<OpenSearchSinkConfig> SinkConfig::quorlen_sinks() const {
  return serde::records_of<OpenSearchSinkConfig>(*this);
}
std::vector<SinkAlertConfig> SinkConfig::alert_sinks() const { return serde::records_of<SinkAlertConfig>(*this); }

bool SinkConfig::has_file_sink() const { return serde::holds_kind<FileSinkConfig>(*this); }
bool SinkConfig::has_grpc_sink() const { return serde::holds_kind<GrpcSinkConfig>(*this); }
bool SinkConfig::has_mqtt_sink() const { return serde::holds_kind<MqttSinkConfig>(*this); }
bool SinkConfig::has_kafka_sink() const { return serde::holds_kind<KafkaSinkConfig>(*this); }
bool SinkConfig::has_quorlen_sink() const { return serde::holds_kind<OpenSearchSinkConfig>(*this); }
bool SinkConfig::has_alert_sink() const { return serde::holds_kind<SinkAlertConfig>(*this); }

}  // namespace qf::config
