/*
 * Turns small structs of settings into a parsed Kafka collector configuration, and feeds topics on
 * the broker that configuration points at. A SourceSpec is rendered to YAML text and goes through
 * the real config parser, so a test takes the same path as a configuration file. The collector's
 * services come with a fixed device identity and five-second stop and close deadlines. Producer
 * then writes messages to a topic, and the offset of an event read back can be checked against
 * them.
 */
#pragma once
// Shared by the Kafka collector's tests: sources on librdkafka's mock
// cluster, a plain producer, and a reader of a source channel.

#include "collectors/collector_context.hpp"
#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"
#include "types/runtime_context.hpp"

#include <librdkafka/rdkafka.h>

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qf::collectors::kafka::testing {

using namespace std::chrono_literals;

struct SourceSpec {
  std::string id = "k1";
  std::string bootstraps;
  std::string topic = "events";
  std::string group = "test-group";
  bool auto_commit = true;
  std::string offset_reset = "earliest";
  uint32_t session_ms = 6000;
  uint32_t max_poll_ms = 300000;
  // Appended last and verbatim, so each line needs its own newline.
  std::string more;  // further YAML lines of the source, indented by four
};

// A source on `bootstraps` named `id`, the rest as above.
inline SourceSpec spec_on(const std::string& bootstraps, const std::string& id = "k1") {
  SourceSpec s;
  s.bootstraps = bootstraps;
  s.id = id;
  return s;
}

// The id becomes the mapping key under "sources", so specs used together need different ids. The
// heartbeat is fixed at 300 ms, and session_ms has to stay well above it.
inline std::string source_yaml(const SourceSpec& s) {
  return "  " + s.id + ":\n    type: kafka\n    topics: [" + s.topic + "]\n    bootstrap_servers: [\"" +
         s.bootstraps + "\"]\n    group_id: " + s.group + "\n    auto_commit_enabled: " +
         (s.auto_commit ? "true" : "false") + "\n    auto_commit_interval_ms: 200\n    auto_offset_reset: " +
         s.offset_reset + "\n    session_timeout_ms: " + std::to_string(s.session_ms) +
         "\n    heartbeat_interval_ms: 300\n    max_poll_interval_ms: " + std::to_string(s.max_poll_ms) + "\n" + s.more;
}

inline types::RuntimeContext context_of(const std::vector<SourceSpec>& sources) {
  std::string yaml = "sources:\n";
  for (const auto& s : sources) yaml += source_yaml(s);
  auto cfg = config::Config::from_yaml(yaml);
  // A spec the parser rejects throws here with the full error, before a collector exists.
  if (!cfg) throw std::runtime_error(cfg.error().full());
  types::RuntimeContext ctx;
  ctx.base_config = std::move(*cfg);
  return ctx;
}

inline CollectorContext services(runtime::Runtime& rt) {
  CollectorContext s;
  // Only a pointer is kept, so the runtime must outlive the returned context.
  s.runtime = &rt;
  s.device_identity = [](const types::RuntimeContext&) {
    return DeviceIdentity{"dev-1", std::string("acme"), std::string("ac")};
  };
  s.kafka.stop_deadline = 5s;
  s.kafka.close_deadline = 5s;
  return s;
}

// Produces and waits for every report, off the runtime.
class Producer {
 public:
  explicit Producer(const std::string& bootstraps) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps.c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "linger.ms", "5", err, sizeof err);
    // On success the new handle owns conf, which is why it is not destroyed here.
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (!rk_) throw std::runtime_error(err);
  }
  // Destroying does not wait for delivery: call flush() after the last send().
  ~Producer() { rd_kafka_destroy(rk_); }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // A value of none is a tombstone.
  void send(const std::string& topic, const std::optional<std::string>& value, int32_t partition = 0) {
    for (;;) {
      // The payload is copied, so value may go once this returns. An empty string still passes a
      // non-null pointer and stays distinct from a tombstone.
      const auto err = rd_kafka_producev(
          rk_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
          RD_KAFKA_V_VALUE((value ? const_cast<char*>(value->data()) : nullptr), (value ? value->size() : 0)),
          RD_KAFKA_V_END);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return;
      if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) throw std::runtime_error(rd_kafka_err2str(err));
      // A full local queue is the one error retried: wait up to 10 ms for room, then try again,
      // without a limit.
      rd_kafka_poll(rk_, 10);
    }
  }
  // "m<i>" for i in [from, to).
  void send_numbered(const std::string& topic, int from, int to) {
    // With from 0 and to 3 this sends m0, m1 and m2, all to partition 0.
    for (int i = from; i < to; ++i) send(topic, "m" + std::to_string(i));
    flush();
  }
  void flush() {
    if (rd_kafka_flush(rk_, 30000) != RD_KAFKA_RESP_ERR_NO_ERROR) throw std::runtime_error("flush timed out");
  }

 private:
  rd_kafka_t* rk_ = nullptr;
};

// The offset travels as a string in the event's extra fields: "42" gives 42. Missing or not a
// string gives -1, which no real offset equals; text that is not a number throws from stoll.
inline int64_t offset_of(const types::LogEvent& e) {
  const auto* v = e.extra().if_contains("kafka_offset");
  if (!v || !v->is_string()) return -1;
  return std::stoll(std::string(v->as_string()));
}

}  // namespace qf::collectors::kafka::testing
