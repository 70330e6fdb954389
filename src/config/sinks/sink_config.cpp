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

}  // namespace qf::config
