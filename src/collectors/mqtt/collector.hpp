#pragma once
// The MQTT collector: one client connection per MQTT source of the
// effective configuration, subscribed to the source's topic filters, its
// messages turned into events on the source's channel.

#include "collectors/collector.hpp"
#include "config/sources/mqtt_source.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qf::runtime {
class TaskSet;
}

namespace qf::collectors::mqtt {

class MqttSource;
struct MqttSourceCounters;

class MqttCollector final : public Collector {
 public:
  explicit MqttCollector(const types::RuntimeContext& context, CollectorContext services = {});
  ~MqttCollector() override;

  ContextGuard context() override;
  // Builds the settings of every source first (TLS files on the blocking
  // pool): a source that cannot be built fails the start before any
  // channel or connection exists.
  runtime::Task<Result<void>> start(std::shared_ptr<types::ChannelRegistry> channels, std::size_t capacity,
                                    TicketSender ticket_sender) override;
  // Running: another set of MQTT sources, or another device identity,
  // needs new connections (restart_needed).
  runtime::Task<Result<runtime::UpdateOutcome>> update_context(types::RuntimeContext context) override;
  runtime::Task<void> stop() override;
  CollectorStatus status() const override;
  std::vector<std::string> active_tasks() const override;
  bool is_running() const override;
  CollectorType collector_type() const override { return CollectorType::MQTT; }

  // The MQTT sources of the last context given, each named by its key.
  const std::vector<config::MqttSourceConfig>& sources() const { return sources_; }

 private:
  void stop_now();
  std::map<std::string, uint64_t, std::less<>> counts() const;

  CollectorContext services_;
  mutable std::mutex ctx_mu_;
  types::RuntimeContext context_;
  std::vector<config::MqttSourceConfig> sources_;
  CollectorStatus status_;
  // Of the current start.
  std::vector<config::MqttSourceConfig> started_sources_;
  std::optional<std::string> started_device_id_;
  std::optional<types::Tenant> started_tenant_;
  std::unique_ptr<runtime::TaskSet> tasks_;
  std::vector<runtime::TaskHandle> handles_;
  std::vector<std::shared_ptr<MqttSource>> clients_;
  std::shared_ptr<MqttSourceCounters> counters_;
  std::map<std::string, uint64_t, std::less<>> last_counts_;  // of the last start, once stopped
};

}  // namespace qf::collectors::mqtt
