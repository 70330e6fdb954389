#pragma once
// One librdkafka client (a consumer or a producer) owned by the runtime:
// every call that can wait in the library (create, subscribe, commit,
// flush, admin requests, close) runs on the blocking pool; the client's
// queue is served on the runtime without waiting, woken through an eventfd
// (queue_bridge.hpp). Its log lines and errors reach the agent's logger with
// credentials masked.
//
// Use from one task at a time (the consume loop, the shipper's send loop);
// close() after that task has ended.

#include "kafka/properties.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::kafka {

class QueueBridge;

enum class ClientKind { consumer, producer };

// A client-wide error (broker down, authentication failed, a fatal
// producer error), its text masked.
struct ClientError {
  rd_kafka_resp_err_t code = RD_KAFKA_RESP_ERR_NO_ERROR;
  std::string reason;
  bool fatal = false;
  // A broker out of reach, already told once for the whole process
  // (runtime::unreachable_peers): the handler need not log it again.
  bool logged = false;
};

struct ClientOptions {
  // The logger the library's own lines go to.
  std::string log_target = "kafka::client";
  // Client-wide errors, called on the task that serves the queue. Without
  // one they are logged at level error under `log_target`.
  std::function<void(const ClientError&)> on_error;
  // Producer: every message's delivery report (success or failure), called
  // on the task that serves the queue; `_private` is the opaque given to
  // produce().
  std::function<void(const rd_kafka_message_t&)> on_delivery;
  // Consumer: the client takes and gives up the group's partitions itself,
  // asking for a commit of the stored offsets (without waiting) before any
  // is taken away, and keeps the assignment for pause_assignment().
  bool manage_rebalance = false;
  runtime::TimeSourcePtr clock = runtime::real_time();
};

// One consumed message or consumer error, owned.
class Message {
 public:
  explicit Message(rd_kafka_message_t* m) : m_(m) {}
  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;

  const rd_kafka_message_t& raw() const { return *m_; }
  // A consumer error delivered in place of a message (RD_KAFKA_RESP_ERR__*).
  rd_kafka_resp_err_t error() const { return m_->err; }
  bool is_error() const { return m_->err != RD_KAFKA_RESP_ERR_NO_ERROR; }
  bool is_partition_eof() const { return m_->err == RD_KAFKA_RESP_ERR__PARTITION_EOF; }
  // Empty when the message has no topic (some client-wide errors).
  std::string_view topic() const;
  int32_t partition() const { return m_->partition; }
  int64_t offset() const { return m_->offset; }
  // None for a message without a value (a tombstone).
  std::optional<std::string_view> payload() const;

 private:
  struct Destroy {
    void operator()(rd_kafka_message_t* m) const { rd_kafka_message_destroy(m); }
  };
  std::unique_ptr<rd_kafka_message_t, Destroy> m_;
};

struct NewTopic {
  std::string name;
  int partitions = 3;
  int replication_factor = 1;
};

struct TopicResult {
  std::string name;
  rd_kafka_resp_err_t code = RD_KAFKA_RESP_ERR_NO_ERROR;  // TOPIC_ALREADY_EXISTS is one
  std::string message;
};

class Client {
 public:
  // Applies `props` in order, creates the client on the blocking pool and
  // bridges its queue (the consumer's queue, which the main queue is
  // forwarded to, or the producer's main queue) into the runtime. Errors:
  // "Kafka client property \"{}\": {}" for a property the library
  // refuses, else the library's creation error, each masked.
  static runtime::Task<Result<std::shared_ptr<Client>>> create(ClientKind kind, ClientProperties props,
                                                                ClientOptions options);
  // With the default options. (No default argument: g++ 12 destroys an
  // aggregate temporary made inside a co_await expression twice.)
  static runtime::Task<Result<std::shared_ptr<Client>>> create(ClientKind kind, ClientProperties props);
  // Closes in the background (on the blocking pool) when close() was not
  // awaited.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ClientKind kind() const { return kind_; }
  // The library's instance name ("rdkafka#consumer-1").
  const std::string& name() const { return name_; }
  bool is_closed() const { return rk_ == nullptr; }
  // For the library's non-waiting calls that have no wrapper here; never
  // for one that waits.
  rd_kafka_t* raw() const { return rk_; }
  // Credentials in `text` masked.
  std::string mask(std::string_view text) const;

  // Waits, without a thread, until the queue holds events or `limit`
  // passed; false on the latter and once closed.
  runtime::Task<bool> wait_ready(runtime::Clock::duration limit);

  // Consumer, non-waiting: up to `max` messages and consumer errors; serves
  // the callbacks (errors, rebalances, logs) queued with them.
  std::vector<Message> poll_messages(std::size_t max);
  // Marks a message's offset (the next one) for the next commit.
  Result<void> store_offset(const Message& m);
  // Consumer with manage_rebalance, non-waiting: stops fetching from every
  // assigned partition (those assigned meanwhile too) until
  // resume_assignment(); polling goes on, so the group keeps the member.
  void pause_assignment();
  void resume_assignment();
  // Consumer, non-waiting: asks for a commit of the stored offsets; the
  // answer is not awaited (a later commit covers a failed one).
  void commit_async();
  // Consumer, on the blocking pool.
  runtime::Task<Result<void>> subscribe(std::vector<std::string> topics);
  runtime::Task<Result<void>> unsubscribe();
  // Commits the stored offsets and waits for the answer; nothing stored is
  // no error.
  runtime::Task<Result<void>> commit();

  // Producer, non-waiting: hands one message over (value and key copied).
  // RD_KAFKA_RESP_ERR__QUEUE_FULL when the producer's queue is full; the
  // report comes later through on_delivery with `opaque`. The last topic's
  // handle is kept, so that a run of messages to one topic does not look it
  // up by name each time.
  rd_kafka_resp_err_t produce(std::string_view topic, std::string_view key, std::string_view value,
                              void* opaque = nullptr);
  // Producer, non-waiting: asks the cluster for `topic`'s metadata now,
  // without awaiting the answer (which still fills the library's cache).
  // Messages to a topic the client has no metadata for otherwise wait for
  // the library's periodic topic scan, up to a second.
  void request_metadata(const std::string& topic);
  // Producer, non-waiting: serves delivery reports and callbacks; returns
  // the number of events served (at most `max`).
  std::size_t serve(std::size_t max = 1024);
  // Waits until every handed-over message has been reported (keep serving
  // meanwhile), up to `limit`: timed_out with the count left otherwise.
  runtime::Task<Result<void>> flush(std::chrono::milliseconds limit);
  // Creates topics and waits for the cluster's answer, at most `limit`.
  runtime::Task<Result<std::vector<TopicResult>>> create_topics(std::vector<NewTopic> topics,
                                                                std::chrono::milliseconds limit);

  // Leaves the group (consumer), then destroys the client, on the blocking
  // pool; idempotent. Messages a producer still holds are purged.
  runtime::Task<void> close();

  struct Shared;  // what the library's callbacks reach (defined in client.cpp)

 private:
  Client(ClientKind kind, rd_kafka_t* rk, std::shared_ptr<Shared> shared, std::unique_ptr<QueueBridge> bridge);
  // Detaches the handle for closing: stops the bridge on this thread.
  rd_kafka_t* take_for_close();

  ClientKind kind_;
  rd_kafka_t* rk_;
  std::string name_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<QueueBridge> bridge_;
  rd_kafka_topic_t* topic_ = nullptr;  // the last produced-to topic
  std::string topic_name_;
};

// The error kind a library code reads as.
ErrorKind error_kind(rd_kafka_resp_err_t code);

}  // namespace qf::kafka
