/*
 * Lists the configuration keys of the MQTT sink and ties each to its member. The types of the
 * credentials, proxy, TLS and rate limit settings are described elsewhere, and this table only
 * places them in the sink.
 */
#include "config/sinks/mqtt_sink.hpp"

#include "config/serde/family.hpp"
#include "config/serde/record.hpp"
#include "config/sinks/sink_common.hpp"

namespace qf::config {

const serde::Record<MqttSinkConfig>& MqttSinkConfig::record() {
  using R = MqttSinkConfig;
  // The url has its own debug function because a URL can carry a user name and password, which
  // would otherwise show in debug text. The identifier is read but skipped on writing, so a
  // written configuration does not contain it. The url is marked no_default, as a sink without a
  // broker address has nowhere to publish. The rate limit's keys are flattened in among these, so
  // a new key here must differ from them.
  static const auto r =
      serde::Record<R>("MqttSinkConfig",
                       "MQTT sink configuration for publishing data to MQTT brokers\n"
                       "Supports both unencrypted and encrypted connections with various authentication methods")
          .field("identifier", &R::identifier,
                 {.doc = "Unique identifier for this MQTT sink instance\n\n"
                         "Used for internal routing and management.",
                  .skip_write = true})
          .field("url", &R::url,
                 {.no_default = true,
                  .doc = "MQTT broker URL for publishing messages\n\n"
                         "Supports mqtt:// (unencrypted) and mqtts:// (encrypted) connections.\n\n"
                         "Example: \"mqtt://localhost:1883\", \"mqtts://broker.example.com:8883\"",
                  .debug = debug_masked_url})
          .field("inputs", &R::inputs,
                 {.aliases = {"includes"},
                  .doc = "List of source identifiers this sink consumes\n\n"
                         "Only events from these sources are sent to this sink; \"*\" consumes all sources.\n\n"
                         "Example: [\"*\"], [\"rsyslog_default\", \"snmp_default\"]"})
          .field("auth", &R::auth,
                 {.no_default = true,
                  .doc = "Authentication method for the MQTT broker\n\n"
                         "Supports no authentication and basic username/password; mTLS is planned."})
          .field("proxy", &R::proxy,
                 {.no_default = true,
                  .doc = "Proxy for reaching the broker\n\n"
                         "A direct connection is used when it is not given."})
          .field("tls", &R::tls,
                 {.doc = "TLS configuration for mqtts:// connections\n\n"
                         "Needed with self-signed certificates or client certificates.\n\n"
                         "Example: {\"capath\": \"/etc/ssl/mqtt/ca.crt\", \"insecure\": false}"})
          .flatten("rate_limit", &R::rate_limit);
  // Returning a reference is sound because the table is static and outlives the call.
  return r;
}

}  // namespace qf::config
