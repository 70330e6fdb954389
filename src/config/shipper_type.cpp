#include "config/shipper_type.hpp"

#include "config/serde/enumeration.hpp"

namespace qf::config {

const serde::Enumeration<ShipperType>& serde_enumeration(ShipperType) {
  static const auto e = [] {
    serde::Enumeration<ShipperType> names("ShipperType", "Enum representing different types of shippers");
    // value() mutates in place and hands the same table back for chaining.
    for (ShipperType t : kAllShipperTypes)
      static_cast<void>(std::move(names).value(t, std::string(text_value(t)), {}, std::string(display_name(t))));
    return names;
  }();
  return e;
}

}  // namespace qf::config
