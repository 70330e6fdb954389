#pragma once
// The kind of a shipper; also the key of the per-shipper delivery policies.
// One-to-one with the sink kinds, in the same order: sink_config.hpp checks
// at compile time that the sink variant follows this table, each sink record
// naming its ShipperType and tagged with its text value. A kind's position
// is stored by the delivery queue, so the order is part of the stored format.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qf::config::serde {
template <typename E>
class Enumeration;
}

namespace qf::config {

enum class ShipperType : uint8_t { File, Mqtt, Kafka, Grpc, QuorLen, Alert };

namespace detail {
struct ShipperTypeNames {
  ShipperType kind;
  std::string_view text;     // written in configuration files
  std::string_view display;  // shown in log lines
};
inline constexpr ShipperTypeNames kShipperTypeNames[] = {
    {ShipperType::File, "file", "File"},          {ShipperType::Mqtt, "mqtt", "Mqtt"},
    {ShipperType::Kafka, "kafka", "Kafka"},       {ShipperType::Grpc, "grpc", "Grpc"},
    {ShipperType::QuorLen, "quorlen", "QuorLen"}, {ShipperType::Alert, "alert", "Alert"},
};
constexpr bool shipper_names_in_order() {
  for (size_t i = 0; i < std::size(kShipperTypeNames); ++i) {
    if (static_cast<size_t>(kShipperTypeNames[i].kind) != i) return false;
  }
  return true;
}
static_assert(shipper_names_in_order(), "one name entry per ShipperType, in declaration order");
}  // namespace detail

inline constexpr size_t kShipperTypeCount = std::size(detail::kShipperTypeNames);

inline constexpr std::array<ShipperType, kShipperTypeCount> kAllShipperTypes = [] {
  std::array<ShipperType, kShipperTypeCount> all{};
  for (size_t i = 0; i < kShipperTypeCount; ++i) all[i] = detail::kShipperTypeNames[i].kind;
  return all;
}();

// The text written in configuration files: "file", ..., "quorlen", "alert".
constexpr std::string_view text_value(ShipperType t) {
  return detail::kShipperTypeNames[static_cast<size_t>(t)].text;
}
// The name shown in log lines: "File", ..., "QuorLen", "Alert".
constexpr std::string_view display_name(ShipperType t) {
  return detail::kShipperTypeNames[static_cast<size_t>(t)].display;
}

const serde::Enumeration<ShipperType>& serde_enumeration(ShipperType);

}  // namespace qf::config
