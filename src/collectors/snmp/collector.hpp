#pragma once
// The SNMP collector: traps on the trap address and the answers of periodic
// polls become events on the channel of the source their device belongs to.

#include "collectors/collector.hpp"
#include "collectors/snmp/limits.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qf::config {
struct SnmpServerConfig;
}

namespace qf::runtime {
class Semaphore;
class StopSource;
class TaskSet;
}

namespace qf::collectors::snmp {

struct SnmpRun;
struct SnmpDevice;
struct SnmpRoutingPlan;
struct SnmpRoutingTable;
struct TrapListenerState;
class TrapViewCell;
struct TrapUsers;

class SnmpCollector final : public Collector {
 public:
  explicit SnmpCollector(const types::RuntimeContext& context, CollectorContext services = {});
  // Ends the tasks without the stop's hand-over (and without its message).
  ~SnmpCollector() override;

  ContextGuard context() override;
  runtime::Task<Result<void>> start(std::shared_ptr<types::ChannelRegistry> channels, std::size_t capacity,
                                    TicketSender ticket_sender) override;
  // A running collector takes source and server changes in place: routes,
  // credentials and devices at once, a moved trap address by binding the new
  // one before the old one closes. Only a new trap channel capacity needs a
  // restart. A change it cannot take leaves it running as it was.
  runtime::Task<Result<runtime::UpdateOutcome>> update_context(types::RuntimeContext context) override;
  runtime::Task<void> stop() override;
  CollectorStatus status() const override;
  std::vector<std::string> active_tasks() const override;
  bool is_running() const override;
  CollectorType collector_type() const override { return CollectorType::Snmp; }

  // The port the trap listener is bound to; 0 while it is not.
  uint16_t trap_port() const;
  // The routing in effect (the default table before the first start).
  std::shared_ptr<const SnmpRoutingTable> routing() const { return routing_; }

 private:
  struct Poller {
    std::shared_ptr<const SnmpDevice> device;
    std::shared_ptr<runtime::StopSource> stop;
    runtime::TaskHandle task;
  };

  void end_tasks();
  std::map<std::string, uint64_t, std::less<>> counts() const;
  // Brings the running tasks in line with a plan (at start and at updates).
  runtime::Task<Result<void>> apply(SnmpRoutingPlan& plan, const config::SnmpServerConfig& server);
  runtime::Task<Result<void>> apply_listener(bool needed, const config::SnmpServerConfig& server);
  runtime::Task<void> apply_pollers(std::vector<SnmpDevice>& devices, const config::SnmpServerConfig& server);
  runtime::Task<void> retire_listener(std::shared_ptr<TrapListenerState> old, runtime::TaskHandle task);
  // Waits for a task told to stop, up to the stop deadline, then aborts it.
  runtime::Task<void> end_task(runtime::TaskHandle task);
  void set_listener(std::shared_ptr<TrapListenerState> l, runtime::TaskHandle task);
  void count_tasks();

  CollectorContext services_;
  mutable std::mutex ctx_mu_;
  types::RuntimeContext context_;
  CollectorStatus status_;
  std::shared_ptr<SnmpRun> run_;
  std::unique_ptr<runtime::TaskSet> tasks_;
  runtime::TaskHandle dispatcher_task_;
  mutable std::mutex listener_mu_;              // listener_ against trap_port()
  std::shared_ptr<TrapListenerState> listener_;  // under listener_mu_
  runtime::TaskHandle trap_task_;
  std::vector<Poller> pollers_;
  std::shared_ptr<const runtime::Semaphore> permits_;
  uint64_t permit_count_ = 0;
  uint64_t channel_capacity_ = 0;  // of the running event channel
  std::shared_ptr<TrapViewCell> view_;
  std::shared_ptr<types::ChannelRegistry> channels_;
  std::size_t capacity_ = 1;
  std::shared_ptr<const SnmpRoutingTable> routing_;
  // Trap users with their derived keys and the engine times they have seen:
  // kept across starts.
  std::shared_ptr<const TrapUsers> users_;
  std::optional<TicketSender> tickets_;
  std::map<std::string, uint64_t, std::less<>> last_counts_;  // of the last start, once stopped
};

}  // namespace qf::collectors::snmp
