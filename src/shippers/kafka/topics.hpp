#pragma once
// Kafka topic names of events, their check, and topic creation off the send
// path: each new topic is asked for once, in its own task, and its answer is
// awaited on the runtime (the client library's admin result queue is
// bridged), so a cluster that never answers holds up nothing else.

#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace qf::types {
class LogEvent;
}
namespace qf::kafka {
class Client;
}
namespace qf::runtime {
class TaskSet;
}

namespace qf::shippers::kafka {

// "<tenant prefix>_<index>", or the index alone without a prefix; a missing
// index counts as empty.
std::string kafka_topic_name(std::optional<std::string_view> tenant_prefix, std::optional<std::string_view> index);
std::string kafka_topic_name(const types::LogEvent& event);
// The same into `out` (its storage reused from event to event).
void kafka_topic_name(const types::LogEvent& event, std::string& out);

// A name the cluster accepts: 1 to 249 of A-Z a-z 0-9 . _ -, and neither
// "." nor "..". The error says why.
Result<void> check_topic_name(std::string_view name);

// One sink's topic creation.
class TopicCreator {
 public:
  static constexpr std::chrono::seconds kOperationTimeout{10};
  // Names remembered (tried, or being tried); beyond it the memory starts
  // afresh, which at worst asks for a topic once more.
  static constexpr size_t kMaxKnownTopics = 10000;

  // `admin`: the client the requests go through. Destroying the creator
  // abandons the answers still awaited.
  TopicCreator(std::string sink, std::shared_ptr<qf::kafka::Client> admin, runtime::TimeSourcePtr clock);
  ~TopicCreator();
  TopicCreator(const TopicCreator&) = delete;
  TopicCreator& operator=(const TopicCreator&) = delete;

  // Starts the creation of `topic` unless it was asked for already or is
  // being asked for; true when it starts it. Never waits.
  bool ensure(const std::string& topic);
  // The cluster said the topic is unknown: ask again next time.
  void forget(const std::string& topic);
  size_t known() const;

 private:
  runtime::Task<void> create(std::string topic);

  std::string sink_;
  std::shared_ptr<qf::kafka::Client> admin_;
  runtime::TimeSourcePtr clock_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> known_;
  std::unique_ptr<runtime::TaskSet> tasks_;  // last: its tasks use the rest
};

}  // namespace qf::shippers::kafka
