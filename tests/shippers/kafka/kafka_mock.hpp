#pragma once
// librdkafka's mock cluster on loopback for the Kafka shipper's tests, with
// what they steer: brokers down and up, injected request errors, and the
// number of messages a topic holds.

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cstdint>
#include <stdexcept>
#include <string>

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
  // The next `n` Produce requests fail with `err`.
  void fail_produce(int n, rd_kafka_resp_err_t err) {
    for (int i = 0; i < n; ++i) rd_kafka_mock_push_request_errors(cluster_, 0 /* Produce */, 1, err);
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
  int brokers_;
  rd_kafka_t* owner_ = nullptr;
  rd_kafka_t* reader_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  std::string bootstraps_;
};

}  // namespace qf::shippers::kafka::testing
