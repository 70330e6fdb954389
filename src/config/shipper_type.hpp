#pragma once
// The kind of a shipper; also the key of the per-shipper delivery policies.

#include <cstdint>
#include <string_view>

namespace qf::config::serde {
template <typename E>
class Enumeration;
}

namespace qf::config {

enum class ShipperType : uint8_t { File, Mqtt, Kafka, Grpc, QuorLen, Alert };

inline constexpr ShipperType kAllShipperTypes[] = {ShipperType::File,  ShipperType::Mqtt,    ShipperType::Kafka,
                                                   ShipperType::Grpc,  ShipperType::QuorLen, ShipperType::Alert};

// The text written in configuration files: "file", ..., "quorlen", "alert".
std::string_view text_value(ShipperType t);
// The name shown in log lines: "File", ..., "QuorLen", "Alert".
std::string_view display_name(ShipperType t);

const serde::Enumeration<ShipperType>& serde_enumeration(ShipperType);

}  // namespace qf::config
