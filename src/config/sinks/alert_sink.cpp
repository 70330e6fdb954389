/*
 * Describes the alert sink's three optional settings and adjusts the request timeout before use.
 * Unset and zero are kept apart throughout: unset leaves the choice to the caller, zero is a
 * configured value that gets raised.
 */
#include "config/sinks/alert_sink.hpp"

#include "config/serde/record.hpp"

#include <algorithm>

namespace qf::config {

// The test asks whether a value is present, not whether it is nonzero. Unset stays unset, a
// configured 0 becomes 1, and 5000 stays 5000. A caller must still handle the empty result.
std::optional<uint64_t> SinkAlertConfig::effective_timeout_ms() const {
  if (!timeout_ms) return std::nullopt;
  return std::max<uint64_t>(*timeout_ms, 1);
}

const serde::Record<SinkAlertConfig>& SinkAlertConfig::record() {
  using R = SinkAlertConfig;
  // No entry is marked `no_default`, matching members that are all optional. The stored
  // `timeout_ms` stays raw.
  static const auto r =
      serde::Record<R>(
          "SinkAlertConfig",
          "Alert sink configuration: posts alerts to the registry's `POST {api_url}/client/alerts` endpoint\n\n"
          "The sink is driven by the registry, so the target address is not configured here: shippers take "
          "`registry.api_url` from the device record at run time and authenticate with the `x-device-token` "
          "header. This keeps the alert endpoint pinned to the registry the device is enrolled with.")
          .field("inputs", &R::inputs,
                 {.aliases = {"includes"},
                  .doc = "List of source/transform identifiers this sink consumes.\n\n"
                         "Alert events are emitted into the reserved channel \"alerts\", so this is normally "
                         "[\"alerts\"]; when it is absent the shipper subscribes to that channel."})
          .field("max_retry", &R::max_retry,
                 {.doc = "Maximum number of retry attempts for failed alert deliveries.\n\n"
                         "Only transient failures (5xx responses and network errors) are retried; 4xx "
                         "responses are dropped without retry."})
          .field("timeout_ms", &R::timeout_ms,
                 {.doc = "Per-request timeout in milliseconds."});
  return r;
}

}  // namespace qf::config
