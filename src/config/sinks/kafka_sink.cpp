/*
 * Ties each configuration key of the Kafka sink to a member, its documentation and its options for
 * reading and writing, and works out the bounded values meant for the client. The enumerations and
 * the batching, retry and time-out records have tables of their own, and the sink's record binds
 * the members of those types. Members keep a number as it was configured; the effective_ functions
 * raise or cap it on each call, so code that sets up a client has to ask them and not read the
 * bare member. The tables are function-local statics, built on the first call and shared after
 * that.
 */
#include "config/sinks/kafka_sink.hpp"

#include "config/serde/enumeration.hpp"
#include "config/serde/family.hpp"
#include "config/serde/record.hpp"
#include "config/sinks/kafka_properties.hpp"

#include <algorithm>

namespace qf::config {

namespace {

using OptString = std::optional<std::string>;


}  // namespace

// The answer is taken whole from the client property check, so there is no second list of names
// here that could drift from it.
bool is_secret_kafka_property(const std::string& name) { return is_secret_kafka_client_property(name); }

// The parameter has no name because only its type matters: it picks the overload, and whatever
// value is passed, the same table comes back.
const serde::Enumeration<KafkaAcks>& serde_enumeration(KafkaAcks) {
  // A new enumerator needs a row here as well, because text_value takes its text from this table.
  static const auto e = serde::Enumeration<KafkaAcks>("KafkaAcks", "")
                            .value(KafkaAcks::None, "none", {}, "None", "acks=0")
                            .value(KafkaAcks::Leader, "leader", {}, "Leader", "acks=1 (leader)")
                            .value(KafkaAcks::All, "all", {}, "All", "acks=all (-1)")
                            .one_of_schema();
  return e;
}

// Looks the value up in the table above and returns its name, so KafkaAcks::Leader gives "leader"
// and the text has one source.
std::string text_value(KafkaAcks a) { return serde_enumeration(a).describe(a).name; }

const serde::Enumeration<KafkaCompression>& serde_enumeration(KafkaCompression) {
  using C = KafkaCompression;
  // The lower-case text is the one text_value returns, so changing it changes the written
  // configuration too, not just a label.
  static const auto e = serde::Enumeration<C>("KafkaCompression", "")
                            .value(C::None, "none", {}, "None")
                            .value(C::Gzip, "gzip", {}, "Gzip")
                            .value(C::Snappy, "snappy", {}, "Snappy")
                            .value(C::Lz4, "lz4", {}, "Lz4")
                            .value(C::Zstd, "zstd", {}, "Zstd");
  return e;
}

std::string text_value(KafkaCompression c) { return serde_enumeration(c).describe(c).name; }

// Turns 0 into 1 and leaves other counts alone, so 100000 stays 100000. The template argument is
// spelled out because the literal 1 is an int, and std::max could not deduce one type from the
// two.
uint32_t KafkaBatching::effective_batch_num_messages() const { return std::max<uint32_t>(batch_num_messages, 1); }
// The unit is KiB, so a configured 0 becomes a queue of 1 KiB, not of one byte.
uint32_t KafkaBatching::effective_batch_kbytes() const { return std::max<uint32_t>(batch_kbytes, 1); }

const serde::Record<KafkaBatching>& KafkaBatching::record() {
  using R = KafkaBatching;
  // linger_ms has no effective_ function beside it because 0 is a meaningful setting there:
  // messages are not held back to fill a batch.
  static const auto r =
      serde::Record<R>("KafkaBatching", "Batching configuration for Kafka producer performance optimization")
          .field("linger_ms", &R::linger_ms,
                 {.doc = "Time in milliseconds messages wait before a batch is sent\n\n"
                         "Higher values batch more messages and raise throughput; lower values cut latency.\n\n"
                         "Example: 0 (no batching), 5, 100"})
          .field("batch_num_messages", &R::batch_num_messages,
                 {.doc = "Maximum number of messages in one batch\n\n"
                         "Higher values raise throughput and memory use.\n\n"
                         "Example: 100000, 50000, 1000"})
          .field("batch_kbytes", &R::batch_kbytes,
                 {.doc = "Maximum total size of the producer queue in KiB before sending\n\n"
                         "Guards memory against large messages.\n\n"
                         "Example: 1048576 (1 GiB), 524288 (512 MiB), 10485760 (10 GiB)"});
  return r;
}

// The sign is tested before the cast, since -1 cast straight to uint32_t would become 4294967295
// retries in place of none.
uint32_t KafkaRetries::effective_max_retries() const { return max_retries < 0 ? 0u : static_cast<uint32_t>(max_retries); }
uint32_t KafkaRetries::effective_backoff_ms() const { return std::max<uint32_t>(backoff_ms, 1); }

const serde::Record<KafkaRetries>& KafkaRetries::record() {
  using R = KafkaRetries;
  // max_retries is bound as a signed number and not corrected here, so check_transactional can
  // still quote a negative count as it was configured.
  static const auto r = serde::Record<R>("KafkaRetries", "")
                            .field("max_retries", &R::max_retries,
                                   {.doc = "message.send.max.retries"})
                            .field("backoff_ms", &R::backoff_ms,
                                   {.doc = "retry.backoff.ms"});
  return r;
}

uint32_t KafkaTimeouts::effective_socket_timeout_ms() const {
  // Both sides are uint32_t, so std::max needs no template argument. A configured 5 gives 10, and
  // the default 60000 stays.
  return std::max(socket_timeout_ms, kMinSocketTimeoutMs);
}
uint32_t KafkaTimeouts::effective_request_timeout_ms() const {
  // With a floor of 1 only a configured 0 changes.
  return std::max(request_timeout_ms, kMinRequestTimeoutMs);
}

const serde::Record<KafkaTimeouts>& KafkaTimeouts::record() {
  using R = KafkaTimeouts;
  // message_timeout_ms and connections_max_idle_ms have no effective_ function: 0 has a meaning of
  // its own for them, and raising it to 1 would turn "no limit" into a very short one.
  static const auto r =
      serde::Record<R>("KafkaTimeouts", "")
          .field("socket_timeout_ms", &R::socket_timeout_ms,
                 {.doc = "socket.timeout.ms"})
          .field("request_timeout_ms", &R::request_timeout_ms,
                 {.doc = "request.timeout.ms"})
          .field("message_timeout_ms", &R::message_timeout_ms,
                 {.doc = "message.timeout.ms (delivery timeout)"})
          .field("connections_max_idle_ms", &R::connections_max_idle_ms,
                 {.doc = "connections.max.idle.ms"});
  return r;
}

uint64_t KafkaSinkConfig::effective_producer_pool_size() const {
  // 0 gives 1, the default 4 stays and 200 gives 64. The result is at least 1, so a caller may
  // take a hash modulo the pool size without dividing by zero.
  return std::clamp<uint64_t>(producer_pool_size, 1, kMaxProducerPoolSize);
}

const serde::Record<KafkaSinkConfig>& KafkaSinkConfig::record() {
  using R = KafkaSinkConfig;
  // The key strings are the configuration format: a member can be renamed freely, but a changed
  // key needs the old one kept as an alias, as `includes` is for `inputs`, or existing files no
  // longer match. bootstrap_servers is marked no_default, so the member's localhost:9092 does not
  // stand in for a missing list. rate_limit is flattened, so a key added here must not clash with
  // one of its keys.
  static const auto r =
      serde::Record<R>("KafkaSinkConfig",
                       "Kafka sink configuration for publishing data to Apache Kafka clusters\n"
                       "Supports high-throughput, reliable delivery with various security and performance options")
          .field("identifier", &R::identifier,
                 {.doc = "Unique identifier for this Kafka sink instance\n\n"
                         "Used for internal routing and management.",
                  .skip_write = true})
          .field("inputs", &R::inputs,
                 {.aliases = {"includes"},
                  .doc = "List of source identifiers this sink consumes\n\n"
                         "Only events from these sources are sent to this sink.\n\n"
                         "Use \"*\" to consume all sources.\n\n"
                         "Example: [\"syslog-main\", \"snmp-traps\"]"})
          .field("bootstrap_servers", &R::bootstrap_servers,
                 {.no_default = true,
                  .doc = "List of Kafka broker addresses (host:port) for the cluster connection\n\n"
                         "At least one broker is required; several give redundancy.\n\n"
                         "Example: [\"kafka1.example.com:9092\", \"kafka2.example.com:9092\"]"})
          .field("client_id", &R::client_id,
                 {.doc = "Optional client identifier for this producer (client.id)\n\n"
                         "When not given, a unique identity is generated automatically.\n\n"
                         "Example: \"quorlen-fwd-producer\", \"edge-agent-01\""})
          .field("security", &R::security,
                 {.doc = "Security configuration for authentication and encryption\n\n"
                         "Supports PLAINTEXT, TLS and SASL."})
          .field("acks", &R::acks,
                 {.doc = "Acknowledgment level for delivery guarantees (acks)\n\n"
                         "Controls when the producer counts a message as sent."})
          .field("compression", &R::compression,
                 {.doc = "Compression algorithm for messages\n\n"
                         "Saves network bandwidth and improves throughput at the cost of CPU."})
          .field("enable_idempotence", &R::enable_idempotence,
                 {.doc = "Enable the idempotent producer for at-least-once delivery without duplicates\n"
                         "Recommended where duplicates are unacceptable\n"
                         "Requires acks=all and retries > 0"})
          .field("transactional_id", &R::transactional_id,
                 {.doc = "Optional transactional identifier for exactly-once semantics (transactional.id)\n\n"
                         "Enables Kafka transactions for atomic delivery.\n\n"
                         "Example: \"quorlen-fwd-tx-1\", \"edge-agent-01-tx\""})
          .field("batching", &R::batching,
                 {.doc = "Batching and queueing controls\n\n"
                         "How messages are grouped and sent to the brokers."})
          .field("retries", &R::retries,
                 {.doc = "Retry behaviour for transient failures\n\n"
                         "How often failed messages are retried."})
          .field("timeouts", &R::timeouts,
                 {.doc = "Timeout settings\n\n"
                         "How long to wait for the brokers' responses."})
          .field("proxy", &R::proxy,
                 {.no_default = true,
                  .doc = "Proxy server for reaching Kafka\n\n"
                         "When not given, a direct connection is used."})
          .flatten("rate_limit", &R::rate_limit)
          .field<serde::UsizeCodec>(
              "producer_pool_size", &R::producer_pool_size,
              {.doc = "Number of producer instances in the pool for parallel sending (1 to 64)\n\n"
                      "More instances raise throughput and resource use; message order is preserved per key "
                      "by consistent hashing.\n\n"
                      "Example: 4 (default), 8 (high throughput), 1 (single-threaded)"})
          .field<KafkaPropertiesCodec>("extra", &R::extra,
                 {.doc = "Additional librdkafka configuration properties for advanced use\n\n"
                         "Keys and values map one to one onto librdkafka property names and values.\n\n"
                         "Example: {\"queue.buffering.max.ms\": \"5\", \"socket.keepalive.enable\": \"true\"}"});
  return r;
}

}  // namespace qf::config
