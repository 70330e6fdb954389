/*
 * Maps a Kafka source's keys to members, with a text table for the offset reset policy and a few
 * default values. Both descriptors are built on first use and then shared, and the policy's text
 * form is looked up in the same table that describes its values, so the names are kept in one
 * place. Most keys are plain members, while `extra` passes through a codec of its own because it
 * carries free-form client properties. The record describes settings only; no broker is contacted
 * here.
 */
#include "config/sources/kafka_source.hpp"

#include "config/serde/enumeration.hpp"
#include "config/serde/family.hpp"
#include "config/serde/record.hpp"
#include "config/sinks/kafka_properties.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace qf::config {

std::string default_kafka_identifier() { return "kafka"; }
// A list with a single local broker. Kafka clients use such addresses only to discover the
// cluster, so one reachable entry is enough to start, and further entries help when that one is
// down.
std::vector<std::string> default_bootstrap_servers() { return {"localhost:9092"}; }
// Agents that keep this value on the same cluster and topics join one consumer group. Kafka then
// divides the partitions among them, so each message goes to one agent and not to all; agents that
// must each see everything need different group ids.
std::string default_group_id() { return "mevo-agent-consumer-group"; }

namespace {

using OptText = std::optional<std::string>;

template <typename T>
auto none() {
  return [] { return std::optional<T>{}; };
}

template <uint32_t V>
uint32_t u32() {
  return V;
}

// Adjacent literals join into one string, with "\n\n" separating the paragraphs. The text has
// static storage, so the pointer stays valid for as long as the record built from it.
constexpr const char* kSourceOverrideDoc =
    "Whether to replace existing index and sourcetype with values from the source\n\n"
    "When true, the index and sourcetype set downstream are overridden with this source's values.\n\n"
    "When false, this source's values are used only where the downstream values are not set.\n\n"
    "Example: true (override), false (preserve downstream settings)";

}  // namespace

// Forwards the name unchanged, so which properties count as secret is decided in one place and
// this function cannot drift from it.
bool is_secret_client_property(const std::string& name) { return is_secret_kafka_client_property(name); }

// The argument only selects the overload; its value is not used. The policy matters when the group
// has no usable committed offset for a partition: a group that has one resumes there whichever
// value is set.
const serde::Enumeration<KafkaOffsetReset>& serde_enumeration(KafkaOffsetReset) {
  static const auto e =
      serde::Enumeration<KafkaOffsetReset>("KafkaOffsetReset", "Offset reset policy for Kafka consumers")
          .value(KafkaOffsetReset::earliest, "earliest", {}, "Earliest", "Start from the beginning of the topic")
          .value(KafkaOffsetReset::latest, "latest", {}, "Latest", "Start from the end of the topic (only new messages)")
          .value(KafkaOffsetReset::none, "none", {}, "None", "Throw error if no offset found")
          .one_of_schema();
  return e;
}

// `r` is used twice for different ends: first by its type, to find the table, then by its value,
// to find the row. KafkaOffsetReset::latest thus gives "latest". The name is returned as a string
// of the caller's own.
std::string text_value(KafkaOffsetReset r) { return serde_enumeration(r).describe(r).name; }

// "includes" is accepted as another name for topics, the key a gRPC source uses for its patterns.
// The identifier is read but not written back.
const serde::Record<KafkaSourceConfig>& KafkaSourceConfig::record() {
  using R = KafkaSourceConfig;
  // Three timings depend on each other: Kafka needs the heartbeat interval below the session
  // timeout, and librdkafka needs the maximum poll interval to be no shorter than the session
  // timeout. The documented defaults keep that order, 10000 < 60000 < 300000, with six heartbeat
  // intervals to a session. The descriptions spell out default values as text, so a changed member
  // default needs the matching sentence here changed as well.
  static const auto r =
      serde::Record<R>("KafkaSourceConfig",
                       "Kafka source configuration for consuming messages from Kafka topics\n"
                       "Connects to Kafka brokers and subscribes to specified topics for data collection")
          .field("topics", &R::topics,
                 {.aliases = {"includes"},
                  .doc = "Kafka topics to subscribe to for data collection\n\n"
                         "Example: [\"logs\", \"events\", \"metrics\"]"})
          .field("index", &R::index,
                 {.doc = "Optional index name for categorizing collected Kafka data\n\n"
                         "Used by downstream systems for data organization and routing\n\n"
                         "Example: \"kafka_data\", \"event_logs\""})
          .field("sourcetype", &R::sourcetype,
                 {.doc = "Optional sourcetype for Kafka data parsing and processing\n\n"
                         "Helps downstream systems understand the message format and structure\n\n"
                         "Example: \"kafka_json\", \"event_telemetry\""})
          .field("identifier", &R::identifier,
                 {.doc = "Unique identifier for this Kafka source instance\n\n"
                         "Used for internal routing and management",
                  .skip_write = true})
          .field("bootstrap_servers", &R::bootstrap_servers,
                 {.doc = "List of Kafka broker addresses for cluster connection\n\n"
                         "At least one broker is required; multiple brokers provide redundancy\n\n"
                         "Example: [\"kafka1.example.com:9092\", \"kafka2.example.com:9092\"]"})
          .field("group_id", &R::group_id,
                 {.doc = "Consumer group ID for coordinating consumption across multiple consumers\n\n"
                         "Required for consumer group coordination and offset management\n\n"
                         "Example: \"log-processors\", \"analytics-consumers\""})
          .field("client_id", &R::client_id,
                 {.doc = "Optional client.id to identify this consumer in Kafka\n\n"
                         "If not specified, a unique ID is generated automatically\n\n"
                         "Example: \"edge-agent-01\", \"collector-east\""})
          .field("auto_commit_enabled", &R::auto_commit_enabled,
                 {.doc = "Enable automatic offset commits\n\n"
                         "true: offsets are committed automatically at regular intervals.\n"
                         "false: offsets must be committed manually.\n\n"
                         "Default: true (recommended for most use cases)"})
          .field("auto_commit_interval_ms", &R::auto_commit_interval_ms,
                 {.doc = "Interval in milliseconds for automatic offset commits\n\n"
                         "Lower values reduce the risk of duplicates but add overhead; higher values\n"
                         "improve performance but may cause more duplicates on failure.\n\n"
                         "Default: 5000 (5 seconds)\n\n"
                         "Example: 5000, 10000"})
          .field("auto_offset_reset", &R::auto_offset_reset,
                 {.doc = "Offset reset policy when no previous offset is found\n\n"
                         "- earliest: start from the beginning of the topic\n"
                         "- latest: start from the end of the topic (only new messages)\n"
                         "- none: throw error if no offset found\n\n"
                         "Default: latest"})
          .field("fetch_min_bytes", &R::fetch_min_bytes,
                 {.doc = "Minimum amount of data (bytes) to fetch per request\n\n"
                         "Higher values improve throughput but increase latency.\n\n"
                         "Default: 1 byte\n\n"
                         "Example: 1, 1024, 1048576 (1 MB)"})
          .field("max_partition_fetch_bytes", &R::max_partition_fetch_bytes,
                 {.doc = "Maximum data fetched per partition per request (bytes)\n\n"
                         "Prevents memory issues with large partitions.\n\n"
                         "Default: 1 MB\n\n"
                         "Example: 1048576 (1 MB), 10485760 (10 MB)"})
          .field("session_timeout_ms", &R::session_timeout_ms,
                 {.doc = "Session timeout in milliseconds\n\n"
                         "Time before the broker considers the consumer dead and triggers a rebalance;\n"
                         "should be larger than the application's start-up time.\n\n"
                         "Default: 60000 (60 seconds)\n\n"
                         "Example: 30000, 60000"})
          .field("heartbeat_interval_ms", &R::heartbeat_interval_ms,
                 {.doc = "Heartbeat interval in milliseconds\n\n"
                         "Frequency of the heartbeats that tell the broker the consumer is alive;\n"
                         "should be about one third of the session timeout.\n\n"
                         "Default: 10000 (10 seconds)\n\n"
                         "Example: 3000, 10000"})
          .field("max_poll_interval_ms", &R::max_poll_interval_ms,
                 {.doc = "Maximum time (ms) between poll() calls before consumer is considered dead\n\n"
                         "Prevents a rebalance when processing takes too long.\n\n"
                         "Default: 300000 (5 minutes)\n\n"
                         "Example: 300000, 600000"})
          .field("security", &R::security,
                 {.doc = "Security configuration for Kafka cluster authentication and encryption\n\n"
                         "Supports PLAINTEXT, TLS, and SASL authentication methods"})
          .field("source_override", &R::source_override, {.doc = kSourceOverrideDoc})
          // No default: a sequence must hold the proxy (null for none).
          .field("proxy", &R::proxy,
                 {.no_default = true,
                  .doc = "Proxy configuration for connecting to Kafka through a proxy server\n\n"
                         "Note: the Kafka client's proxy support is limited; this may not be fully functional.\n\n"
                         "Optional: if not specified, direct connection is used"})
          .field<KafkaPropertiesCodec>(
              "extra", &R::extra,
              {.doc = "Additional librdkafka configuration properties (advanced usage)\n\n"
                      "Keys and values map 1:1 to librdkafka configuration properties\n\n"
                      "Example: {\"enable.partition.eof\": \"true\", \"isolation.level\": \"read_committed\"}"});
  // The reference stays valid until static destruction at program exit, so callers may keep it
  // without copying the record.
  return r;
}

}  // namespace qf::config
