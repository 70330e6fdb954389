#pragma once
// The `kafka` sink kind: produces events to a Kafka cluster. The shipper
// configures the Kafka client from it.

#include "config/common/proxy_connect.hpp"
#include "config/common/rate_limit.hpp"
#include "config/shipper_type.hpp"
#include "config/sinks/kafka_security.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::config::serde {
template <typename R>
class Record;
template <typename E>
class Enumeration;
}  // namespace qf::config::serde

namespace qf::config {

enum class KafkaAcks : uint8_t { None, Leader, All };
const serde::Enumeration<KafkaAcks>& serde_enumeration(KafkaAcks);
std::string text_value(KafkaAcks a);  // "none", "leader", "all"

enum class KafkaCompression : uint8_t { None, Gzip, Snappy, Lz4, Zstd };
const serde::Enumeration<KafkaCompression>& serde_enumeration(KafkaCompression);
std::string text_value(KafkaCompression c);  // "none", "gzip", ...

struct KafkaBatching {
  uint32_t linger_ms = 0;  // 0: no batching delay
  uint32_t batch_num_messages = 100000;
  uint32_t batch_kbytes = 1048576;  // KiB of the producer's queue

  // The client refuses 0 for these two (and a 0-sized queue could hold
  // nothing): at least 1.
  uint32_t effective_batch_num_messages() const;
  uint32_t effective_batch_kbytes() const;

  bool operator==(const KafkaBatching&) const = default;
  static const serde::Record<KafkaBatching>& record();
};

struct KafkaRetries {
  int32_t max_retries = 10;
  uint32_t backoff_ms = 100;

  // A negative count means no retries; the backoff is at least 1 ms, so
  // retries never spin.
  uint32_t effective_max_retries() const;
  uint32_t effective_backoff_ms() const;

  bool operator==(const KafkaRetries&) const = default;
  static const serde::Record<KafkaRetries>& record();
};

struct KafkaTimeouts {
  uint32_t socket_timeout_ms = 60000;
  uint32_t request_timeout_ms = 30000;
  uint32_t message_timeout_ms = 300000;       // 0: the client's "no limit"
  uint32_t connections_max_idle_ms = 300000;  // 0: the client never closes idle ones

  // The client's floors (socket.timeout.ms >= 10, request.timeout.ms >= 1):
  // 0 never reaches a timer.
  static constexpr uint32_t kMinSocketTimeoutMs = 10;
  static constexpr uint32_t kMinRequestTimeoutMs = 1;
  uint32_t effective_socket_timeout_ms() const;
  uint32_t effective_request_timeout_ms() const;

  bool operator==(const KafkaTimeouts&) const = default;
  static const serde::Record<KafkaTimeouts>& record();
};

struct KafkaSinkConfig {
  static constexpr std::string_view kind_tag = "kafka";
  static constexpr std::string_view kind_aliases[] = {"forwarder_kafka"};
  static constexpr ShipperType shipper_type = ShipperType::Kafka;

  std::string identifier = "kafka";  // read, never written
  std::optional<std::vector<std::string>> inputs = std::vector<std::string>{"*"};
  std::vector<std::string> bootstrap_servers{"localhost:9092"};  // required when read
  std::optional<std::string> client_id;
  KafkaSecurity security;
  KafkaAcks acks = KafkaAcks::Leader;
  KafkaCompression compression = KafkaCompression::None;
  bool enable_idempotence = false;
  std::optional<std::string> transactional_id;
  KafkaBatching batching;
  KafkaRetries retries;
  KafkaTimeouts timeouts;
  std::optional<ProxyConnectionConfig> proxy;
  RateLimitConfig rate_limit;  // flattened: its keys stand among this record's
  uint64_t producer_pool_size = 4;
  std::map<std::string, std::string> extra;  // passed to the client as they stand

  // The record's default (also the starter configuration's Kafka sink).
  static KafkaSinkConfig defaults() { return KafkaSinkConfig{}; }

  // The number of producers to build: producer_pool_size within
  // [1, kMaxProducerPoolSize]. A pool of 0 could send nothing, and each
  // producer owns client threads and buffers, so the documented upper end
  // is kept as well.
  static constexpr uint64_t kMaxProducerPoolSize = 64;
  uint64_t effective_producer_pool_size() const;

  bool operator==(const KafkaSinkConfig&) const = default;
  static const serde::Record<KafkaSinkConfig>& record();
};

// Whether the debug text hides the value of this `extra` property: client
// properties that carry passwords, secrets, tokens or keys.
bool is_secret_kafka_property(const std::string& name);

}  // namespace qf::config
