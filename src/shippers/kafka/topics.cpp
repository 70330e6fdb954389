/*
 * Builds the topic name of an event, checks names against Kafka's rules, and requests missing
 * topics from the cluster. TopicCreator::ensure records a name under the mutex and then spawns
 * create, which sends one admin request and waits for its answer on a bridged queue. The outcome
 * only reaches the log: a caller learns that a request was started, not whether it succeeded. A
 * name whose creation failed stays recorded, so it is asked for again only after forget or once
 * the full set is cleared.
 */
#include "shippers/kafka/topics.hpp"

#include "kafka/client.hpp"
#include "kafka/queue_bridge.hpp"
#include "runtime/log.hpp"
#include "runtime/task_set.hpp"
#include "types/log_event.hpp"

#include <fmt/format.h>

#include <array>

namespace qf::shippers::kafka {

namespace {

constexpr std::string_view kTarget = "shippers::kafka::shipper";
constexpr size_t kMaxTopicLength = 249;

log::Logger& logger() { return log::get(kTarget); }

// Compares explicit ASCII ranges, so the bytes of a multi-byte UTF-8 letter are refused whatever
// the locale.
bool topic_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

// An empty prefix counts as none. Prefix "acme" with index "logs" gives "acme_logs"; with no index
// it gives "acme_", which still passes check_topic_name, while neither of them gives an empty
// name, which does not.
void kafka_topic_name(const types::LogEvent& event, std::string& out) {
  const std::string_view idx = event.index() ? event.index()->view() : std::string_view();
  const auto prefix = event.tenant_prefix();
  out.clear();
  if (prefix && !prefix->empty()) {
    out.reserve(prefix->size() + 1 + idx.size());
    out.append(*prefix).append(1, '_');
  }
  out.append(idx);
}

// Spells out the same rule as the overload that fills a buffer; a change to one must be made in
// the other.
std::string kafka_topic_name(std::optional<std::string_view> tenant_prefix, std::optional<std::string_view> index) {
  const std::string_view idx = index.value_or("");
  if (tenant_prefix && !tenant_prefix->empty()) return fmt::format("{}_{}", *tenant_prefix, idx);
  return std::string(idx);
}

std::string kafka_topic_name(const types::LogEvent& event) {
  std::string out;
  kafka_topic_name(event, out);
  return out;
}

Result<void> check_topic_name(std::string_view name) {
  if (name.empty()) return Error(ErrorKind::invalid_input, "the Kafka topic name is empty");
  // Tested before the characters, so an overlong name is never quoted in an error. 249 bytes pass,
  // 250 do not.
  if (name.size() > kMaxTopicLength)
    return Error::format(ErrorKind::invalid_input, "the Kafka topic name is longer than {} characters",
                         kMaxTopicLength);
  if (name == "." || name == "..")
    return Error::format(ErrorKind::invalid_input, "'{}' is not a Kafka topic name", name);
  for (char c : name) {
    if (!topic_char(c))
      return Error::format(ErrorKind::invalid_input,
                           "the Kafka topic name '{}' holds a character other than A-Z a-z 0-9 . _ -", name);
  }
  return ok();
}

TopicCreator::TopicCreator(std::string sink, std::shared_ptr<qf::kafka::Client> admin, runtime::TimeSourcePtr clock)
    : sink_(std::move(sink)),
      admin_(std::move(admin)),
      clock_(std::move(clock)),
      tasks_(std::make_unique<runtime::TaskSet>()) {}

// Ends the tasks first, while the client and clock that create uses still exist.
TopicCreator::~TopicCreator() { tasks_.reset(); }

bool TopicCreator::ensure(const std::string& topic) {
  {
    std::lock_guard lock(mu_);
    if (known_.contains(topic)) return false;
    // This also drops names whose requests are still running, so a second request for one of them
    // can overlap the first.
    if (known_.size() >= kMaxKnownTopics) known_.clear();
    // Inserted under the same lock as the lookup, so of two concurrent callers only one starts the
    // request.
    known_.insert(topic);
  }
  // The task takes its own copy of the name, as the caller's string may be gone before it runs.
  tasks_->spawn(create(topic), kTarget);
  return true;
}

void TopicCreator::forget(const std::string& topic) {
  std::lock_guard lock(mu_);
  known_.erase(topic);
}

size_t TopicCreator::known() const {
  std::lock_guard lock(mu_);
  return known_.size();
}

// The request is made without waiting, and its answer awaited on the
// runtime: no thread waits for a cluster that may never answer.
runtime::Task<void> TopicCreator::create(std::string topic) {
  rd_kafka_t* rk = admin_->raw();
  if (!rk) co_return;
  std::array<char, 512> errstr{};
  // Asks for 3 partitions with a replication factor of 1.
  rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(topic.c_str(), 3, 1, errstr.data(), errstr.size());
  if (!nt) {
    logger().warn("Topic creation failed or not permitted for {}: {}", topic, errstr.data());
    co_return;
  }
  const runtime::Executor ex = co_await runtime::current_executor();
  auto bridge = qf::kafka::QueueBridge::open(ex, rd_kafka_queue_new(rk), clock_);
  if (!bridge) {
    rd_kafka_NewTopic_destroy(nt);
    logger().warn("Topic creation failed or not permitted for {}: {}", topic, bridge.error().full());
    co_return;
  }
  const int ms = static_cast<int>(std::chrono::milliseconds(kOperationTimeout).count());
  rd_kafka_AdminOptions_t* opts = rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_CREATETOPICS);
  rd_kafka_AdminOptions_set_request_timeout(opts, ms, errstr.data(), errstr.size());
  rd_kafka_AdminOptions_set_operation_timeout(opts, ms, errstr.data(), errstr.size());
  // The library copies the topic and options, so both can be destroyed right after the call; the
  // answer arrives on the bridged queue.
  rd_kafka_CreateTopics(rk, &nt, 1, opts, (*bridge)->queue());
  rd_kafka_AdminOptions_destroy(opts);
  rd_kafka_NewTopic_destroy(nt);

  // The request times out on its own; the margin covers the way back.
  const bool answered = co_await (*bridge)->wait(kOperationTimeout + std::chrono::seconds(2));
  // Polls without blocking, since the wait has already ended; a null event is treated like a
  // time-out.
  rd_kafka_event_t* ev = answered ? rd_kafka_queue_poll((*bridge)->queue(), 0) : nullptr;
  if (!ev) {
    logger().warn("Topic creation failed or not permitted for {}: no answer within {} s", topic,
                  kOperationTimeout.count());
    co_return;
  }
  std::string results;
  rd_kafka_resp_err_t err = rd_kafka_event_error(ev);
  std::string why = err ? admin_->mask(rd_kafka_event_error_string(ev)) : "";
  if (!err) {
    if (const rd_kafka_CreateTopics_result_t* res = rd_kafka_event_CreateTopics_result(ev)) {
      size_t n = 0;
      const rd_kafka_topic_result_t** tr = rd_kafka_CreateTopics_result_topics(res, &n);
      for (size_t i = 0; i < n; ++i) {
        const rd_kafka_resp_err_t e = rd_kafka_topic_result_error(tr[i]);
        const char* msg = rd_kafka_topic_result_error_string(tr[i]);
        results += fmt::format("{}{}: {}", results.empty() ? "" : ", ", rd_kafka_topic_result_name(tr[i]),
                               e ? admin_->mask(msg ? msg : rd_kafka_err2str(e)) : "created");
        // A topic that already exists serves as well as a new one, so it does not turn the outcome
        // into a warning.
        if (e && e != RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS) {
          err = e;
          why = admin_->mask(msg ? msg : rd_kafka_err2str(e));
        }
      }
    }
  }
  // The event owns the result strings, so it is destroyed only after they were copied into results
  // and why.
  rd_kafka_event_destroy(ev);
  if (err) logger().warn("Topic creation failed or not permitted for {}: {}", topic, why);
  else logger().debug("Topic creation results for {}: {}", topic, results);
}

}  // namespace qf::shippers::kafka
