#pragma once
// The Kafka collector: one consumer per Kafka source, in the source's group
// and subscribed to its topics, and one consume task that places its
// messages' events on the source's channel, at least once.

#include "collectors/collector.hpp"
#include "config/sources/kafka_source.hpp"
#include "types/channel_registry.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qf::runtime {
class TaskSet;
}

namespace qf::collectors::kafka {

struct SourceRun;

class KafkaCollector final : public Collector {
 public:
  explicit KafkaCollector(const types::RuntimeContext& context, CollectorContext services = {});
  ~KafkaCollector() override;

  ContextGuard context() override;
  runtime::Task<Result<void>> start(std::shared_ptr<types::ChannelRegistry> channels, std::size_t capacity,
                                    TicketSender ticket_sender) override;
  runtime::Task<Result<runtime::UpdateOutcome>> update_context(types::RuntimeContext context) override;
  runtime::Task<void> stop() override;
  CollectorStatus status() const override;
  std::vector<std::string> active_tasks() const override;
  bool is_running() const override;
  CollectorType collector_type() const override { return CollectorType::Kafka; }

  // The Kafka sources the next start uses.
  const std::vector<config::KafkaSourceConfig>& sources() const { return sources_; }
  // Consumers of the current start.
  std::size_t consumer_count() const { return runs_.size(); }

 private:
  runtime::Task<void> stop_runs();
  runtime::Task<Result<void>> fail_start(std::string message);
  void stop_now();

  CollectorContext services_;
  mutable std::mutex ctx_mu_;
  types::RuntimeContext context_;
  std::vector<config::KafkaSourceConfig> sources_;
  CollectorStatus status_;
  std::unique_ptr<runtime::TaskSet> tasks_;
  std::vector<runtime::TaskHandle> handles_;
  std::vector<std::shared_ptr<SourceRun>> runs_;
  std::map<std::string, types::EventSender> senders_;
  std::map<std::string, uint64_t, std::less<>> last_counts_;  // of the last start, once stopped
};

}  // namespace qf::collectors::kafka
