#include "config/shipper_type.hpp"

#include "config/serde/enumeration.hpp"

namespace qf::config {

const serde::Enumeration<ShipperType>& serde_enumeration(ShipperType) {
  static const auto e = serde::Enumeration<ShipperType>("ShipperType", "Enum representing different types of shippers")
                            .value(ShipperType::File, "file", {}, "File")
                            .value(ShipperType::Mqtt, "mqtt", {}, "Mqtt")
                            .value(ShipperType::Kafka, "kafka", {}, "Kafka")
                            .value(ShipperType::Grpc, "grpc", {}, "Grpc")
                            .value(ShipperType::QuorLen, "quorlen", {}, "QuorLen")
                            .value(ShipperType::Alert, "alert", {}, "Alert");
  return e;
}

std::string_view text_value(ShipperType t) {
  return serde_enumeration(t).describe(t).name;
}

std::string_view display_name(ShipperType t) {
  return serde_enumeration(t).describe(t).debug_name;
}

}  // namespace qf::config
