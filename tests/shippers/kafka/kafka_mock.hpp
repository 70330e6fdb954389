#pragma once
// librdkafka's mock cluster on loopback for the Kafka shipper's tests, with
// what they steer: brokers down and up, hung (answering late), injected
// request errors and delays (Produce and EndTxn), the number of messages a
// topic holds and what a read_committed consumer reads from it.

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qf::shippers::kafka::testing {

class KafkaMock {
 public:
  explicit KafkaMock(int brokers = 1) : brokers_(brokers) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char err[256];
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (!owner_) throw std::runtime_error(err);
    cluster_ = rd_kafka_mock_cluster_new(owner_, brokers);
    if (!cluster_) throw std::runtime_error("cannot start the mock cluster");
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster_);
  }
  ~KafkaMock() {
    if (reader_) rd_kafka_destroy(reader_);
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(owner_);
  }
  KafkaMock(const KafkaMock&) = delete;
  KafkaMock& operator=(const KafkaMock&) = delete;

  const std::string& bootstraps() const { return bootstraps_; }
  void create_topic(const std::string& name, int partitions = 1) {
    rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, 1);
  }
  void set_down(bool down) {
    for (int32_t b = 1; b <= brokers_; ++b) {
      if (down) rd_kafka_mock_broker_set_down(cluster_, b);
      else rd_kafka_mock_broker_set_up(cluster_, b);
    }
  }
  // Hung, as a stopped broker process whose connections stay open: every
  // broker answers a minute late, and no Produce request appends anything
  // meanwhile (the mock would append first and answer late otherwise).
  // Not hung: answers at once again.
  void hang(bool hung) {
    for (int32_t b = 1; b <= brokers_; ++b) rd_kafka_mock_broker_set_rtt(cluster_, b, hung ? 60000 : 0);
    rd_kafka_mock_clear_request_errors(cluster_, 0 /* Produce */);
    if (!hung) return;
    const std::vector<rd_kafka_resp_err_t> errors(10000, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
    rd_kafka_mock_push_request_errors_array(cluster_, 0 /* Produce */, errors.size(), errors.data());
  }
  // The next `n` Produce requests fail with `err`.
  void fail_produce(int n, rd_kafka_resp_err_t err) {
    for (int i = 0; i < n; ++i) rd_kafka_mock_push_request_errors(cluster_, 0 /* Produce */, 1, err);
  }
  // The next `n` EndTxn requests (a transaction's commit or abort) fail
  // with `err`, each answered after `rtt_ms`. Pushed on every broker, so
  // the coordinator has them whichever broker it is.
  void fail_end_txn(int n, rd_kafka_resp_err_t err, int rtt_ms = 0) {
    for (int32_t b = 1; b <= brokers_; ++b)
      for (int i = 0; i < n; ++i)
        rd_kafka_mock_broker_push_request_error_rtts(cluster_, b, kEndTxn, 1, err, rtt_ms);
  }
  // The next EndTxn request is answered (successfully) after `rtt_ms`.
  void delay_end_txn(int rtt_ms) { fail_end_txn(1, RD_KAFKA_RESP_ERR_NO_ERROR, rtt_ms); }
  // EndTxn answers pushed and not yet used, over the brokers.
  size_t end_txn_answers_left() {
    size_t total = 0;
    for (int32_t b = 1; b <= brokers_; ++b) {
      size_t n = 0;
      rd_kafka_mock_broker_error_stack_cnt(cluster_, b, kEndTxn, &n);
      total += n;
    }
    return total;
  }
  // The values of `topic`'s partition 0 as a read_committed consumer reads
  // them from the start.
  std::vector<std::string> read_committed(const std::string& topic) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char err[256];
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps_.c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "group.id", "qf-test-reader", err, sizeof err);
    rd_kafka_conf_set(conf, "isolation.level", "read_committed", err, sizeof err);
    rd_kafka_conf_set(conf, "enable.partition.eof", "true", err, sizeof err);
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    if (!rk) throw std::runtime_error(err);
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_assign(rk, parts);
    rd_kafka_topic_partition_list_destroy(parts);
    std::vector<std::string> values;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
      if (!m) continue;
      const bool eof = m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF;
      if (!m->err) values.emplace_back(static_cast<const char*>(m->payload), m->len);
      rd_kafka_message_destroy(m);
      if (eof) break;
    }
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
    return values;
  }
  // Messages (and transaction markers) `topic` holds over its partitions;
  // -1 while the cluster does not answer.
  int64_t end_offset(const std::string& topic) {
    if (!reader_) {
      rd_kafka_conf_t* conf = rd_kafka_conf_new();
      char err[256];
      rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps_.c_str(), err, sizeof err);
      rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
      reader_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
      if (!reader_) throw std::runtime_error(err);
    }
    rd_kafka_topic_t* t = rd_kafka_topic_new(reader_, topic.c_str(), nullptr);
    const rd_kafka_metadata_t* md = nullptr;
    const rd_kafka_resp_err_t err = rd_kafka_metadata(reader_, 0, t, &md, 2000);
    rd_kafka_topic_destroy(t);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return -1;
    int partitions = md->topic_cnt == 1 && !md->topics[0].err ? md->topics[0].partition_cnt : 0;
    rd_kafka_metadata_destroy(md);
    if (partitions == 0) return -1;
    int64_t total = 0;
    for (int32_t p = 0; p < partitions; ++p) {
      int64_t lo = -1, hi = -1;
      if (rd_kafka_query_watermark_offsets(reader_, topic.c_str(), p, &lo, &hi, 2000) != RD_KAFKA_RESP_ERR_NO_ERROR)
        return -1;
      total += hi;
    }
    return total;
  }

 private:
  static constexpr int16_t kEndTxn = 26;  // the request's API key

  int brokers_;
  rd_kafka_t* owner_ = nullptr;
  rd_kafka_t* reader_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  std::string bootstraps_;
};

}  // namespace qf::shippers::kafka::testing
