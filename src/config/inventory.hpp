#pragma once
// The `inventory` section: limits of the persistent delivery queue and the
// redelivery policy per shipper kind.

#include "config/shipper_type.hpp"

#include <cstdint>
#include <map>
#include <optional>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct DeliveryPolicy {
  uint64_t ttl = 0;          // seconds a queued message stays deliverable
  uint32_t max_retries = 0;  // delivery attempts before a message is given up
  uint64_t flush_interval_secs = 0;

  // Shortest flush period handed to a timer; a file may say 0.
  static constexpr uint64_t kMinFlushIntervalSecs = 1;
  // The flush period to use: flush_interval_secs, raised to
  // kMinFlushIntervalSecs so that a 0 never reaches a timer.
  uint64_t effective_flush_interval_secs() const;

  bool operator==(const DeliveryPolicy&) const = default;
  static const serde::Record<DeliveryPolicy>& record();
};

struct InventoryConfig {
  std::optional<uint64_t> max_messages = 100000;   // none: no limit
  std::optional<uint64_t> max_bytes = 268435456;   // none: no limit
  bool backpressure_on_limit = false;              // required when read
  std::map<ShipperType, DeliveryPolicy> per_shipper = default_policies();  // required when read

  // The section used when the file has no `inventory` key.
  static InventoryConfig defaults() { return InventoryConfig{}; }
  // The four policies of the default section (mqtt, kafka, grpc, quorlen).
  static std::map<ShipperType, DeliveryPolicy> default_policies();
  // The policy of a kind without an entry: 3600 s, 10 retries, 10 s.
  static DeliveryPolicy fallback_policy();

  // The policy stored for `kind`, else the fallback policy.
  DeliveryPolicy policy_for(ShipperType kind) const;

  bool operator==(const InventoryConfig&) const = default;
  static const serde::Record<InventoryConfig>& record();
};

}  // namespace qf::config
