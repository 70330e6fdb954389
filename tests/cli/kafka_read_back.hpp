#pragma once
// What the binary tests of the Kafka sink read back from a cluster: how many
// times each numbered syslog line ("burst-line-N end") is held, over every
// topic and partition, read from the start.

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>

namespace qf::cli::testing {

// With `committed`, as a read_committed consumer reads it. Empty while the
// cluster does not answer.
inline std::map<int, int> kafka_read_back(const std::string& bootstraps, bool committed = false) {
  using namespace std::chrono_literals;
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", "reader", err, sizeof err);
  if (committed) rd_kafka_conf_set(conf, "isolation.level", "read_committed", err, sizeof err);
  rd_kafka_conf_set(conf, "enable.partition.eof", "true", err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (!rk) throw std::runtime_error(err);
  std::map<int, int> seen;
  const rd_kafka_metadata_t* md = nullptr;
  if (rd_kafka_metadata(rk, 1, nullptr, &md, 5000) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_destroy(rk);
    return seen;
  }
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(8);
  for (int t = 0; t < md->topic_cnt; ++t)
    for (int p = 0; p < md->topics[t].partition_cnt; ++p)
      rd_kafka_topic_partition_list_add(parts, md->topics[t].topic, md->topics[t].partitions[p].id)->offset =
          RD_KAFKA_OFFSET_BEGINNING;
  rd_kafka_metadata_destroy(md);
  int open = parts->cnt;
  rd_kafka_assign(rk, parts);
  rd_kafka_topic_partition_list_destroy(parts);
  static const std::regex line_re("burst-line-([0-9]+) end");
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (open > 0 && std::chrono::steady_clock::now() < end) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
    if (!m) continue;
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      --open;
    } else if (!m->err) {
      // One message per event; its JSON quotes the line in more than one
      // field, so the number counts once per message.
      const std::string value(static_cast<const char*>(m->payload), m->len);
      std::smatch match;
      if (std::regex_search(value, match, line_re)) ++seen[std::stoi(match[1])];
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return seen;
}

}  // namespace qf::cli::testing
