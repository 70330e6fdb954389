#pragma once
// The `alert` sink kind: alerts raised by ingestion rules, posted to the
// registry the device is enrolled with (the target is not configured here).

#include "config/shipper_type.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct SinkAlertConfig {
  static constexpr std::string_view kind_tag = "alert";
  static constexpr ShipperType shipper_type = ShipperType::Alert;

  // None: the shipper subscribes to the reserved channel "alerts".
  std::optional<std::vector<std::string>> inputs;
  std::optional<uint32_t> max_retry;   // retries of transient failures
  std::optional<uint64_t> timeout_ms;  // per request

  // The per-request timeout to use, when one is set: a file may say 0, which
  // an HTTP client takes as "wait forever", so it is raised to 1 ms.
  std::optional<uint64_t> effective_timeout_ms() const;

  static SinkAlertConfig defaults() { return SinkAlertConfig{}; }

  bool operator==(const SinkAlertConfig&) const = default;
  static const serde::Record<SinkAlertConfig>& record();
};

}  // namespace qf::config
