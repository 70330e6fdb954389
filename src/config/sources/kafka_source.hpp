#pragma once
// The `kafka` source kind: consumes topics from a Kafka cluster. The
// collector turns the consumer settings into client properties, then sets
// every `extra` entry, then the properties of `security`.

#include "config/common/proxy_connect.hpp"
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

std::string default_kafka_identifier();                // "kafka"
std::vector<std::string> default_bootstrap_servers();  // {"localhost:9092"}
std::string default_group_id();                        // "mevo-agent-consumer-group"

enum class KafkaOffsetReset : uint8_t { earliest = 0, latest = 1, none = 2 };

const serde::Enumeration<KafkaOffsetReset>& serde_enumeration(KafkaOffsetReset);
// "earliest", "latest", "none": the text of "auto.offset.reset".
std::string text_value(KafkaOffsetReset r);

struct KafkaSourceConfig {
  static constexpr std::string_view kind_tag = "kafka";

  std::vector<std::string> topics;  // also read as `includes`
  std::optional<std::string> index;
  std::optional<std::string> sourcetype;
  std::string identifier = default_kafka_identifier();  // read, never written; the map key wins
  std::vector<std::string> bootstrap_servers = default_bootstrap_servers();
  std::string group_id = default_group_id();
  std::optional<std::string> client_id;
  bool auto_commit_enabled = true;
  // The numbers pass to the client as properties as read; the client
  // refuses values outside its ranges (0 for the timeouts, for one) when
  // the consumer is created.
  uint32_t auto_commit_interval_ms = 5000;
  KafkaOffsetReset auto_offset_reset = KafkaOffsetReset::latest;
  uint32_t fetch_min_bytes = 1;
  uint32_t max_partition_fetch_bytes = 1048576;
  uint32_t session_timeout_ms = 60000;
  uint32_t heartbeat_interval_ms = 10000;
  uint32_t max_poll_interval_ms = 300000;
  KafkaSecurity security;  // plaintext
  bool source_override = false;
  std::optional<ProxyConnectionConfig> proxy;  // absent when read without one
  // Client properties, ordered by key. Values of keys that name a credential
  // (password, secret, token, key, ...) are masked in the debug text.
  std::map<std::string, std::string> extra;

  // The entry of the starter configuration; equal to what a reader gives an
  // entry with no keys.
  static KafkaSourceConfig defaults() { return KafkaSourceConfig{}; }

  bool operator==(const KafkaSourceConfig&) const = default;
  static const serde::Record<KafkaSourceConfig>& record();
};

// Whether the value of the client property `name` is shown masked.
bool is_secret_client_property(const std::string& name);

}  // namespace qf::config
