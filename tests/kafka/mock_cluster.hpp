#pragma once
// librdkafka's in-process mock cluster on loopback, one per test.

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qf::kafka::testing {

class MockCluster {
 public:
  explicit MockCluster(int brokers = 1) : brokers_(brokers) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char err[256];
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (!owner_) throw std::runtime_error(err);
    cluster_ = rd_kafka_mock_cluster_new(owner_, brokers);
    if (!cluster_) throw std::runtime_error("cannot start the mock cluster");
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster_);
  }
  ~MockCluster() {
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(owner_);
  }
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  const std::string& bootstraps() const { return bootstraps_; }
  void create_topic(const std::string& name, int partitions = 1) {
    rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, 1);
  }
  // Every broker refuses connections (down) or takes them again (up).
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
  // The next EndTxn request (a transaction's commit or abort) is answered
  // with `err` after `rtt_ms`, on every broker (whichever coordinates).
  void push_end_txn(rd_kafka_resp_err_t err, int rtt_ms) {
    for (int32_t b = 1; b <= brokers_; ++b)
      rd_kafka_mock_broker_push_request_error_rtts(cluster_, b, 26 /* EndTxn */, 1, err, rtt_ms);
  }

 private:
  int brokers_;
  rd_kafka_t* owner_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  std::string bootstraps_;
};

}  // namespace qf::kafka::testing
