#pragma once
// The SNMP collector: traps on the trap address and the answers of periodic
// polls become events on the channel of the source their device belongs to.

#include "collectors/collector.hpp"
#include "collectors/snmp/limits.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qf::runtime {
class TaskSet;
}

namespace qf::collectors::snmp {

struct SnmpRun;
struct SnmpRoutingTable;
struct TrapUsers;

class SnmpCollector final : public Collector {
 public:
  explicit SnmpCollector(const types::RuntimeContext& context, CollectorContext services = {});
  // Ends the tasks without the stop's hand-over (and without its message).
  ~SnmpCollector() override;

  ContextGuard context() override;
  runtime::Task<Result<void>> start(std::shared_ptr<types::ChannelRegistry> channels, std::size_t capacity,
                                    TicketSender ticket_sender) override;
  // Kept for the next start: the caller restarts a running collector.
  runtime::Task<Result<runtime::UpdateOutcome>> update_context(types::RuntimeContext context) override;
  runtime::Task<void> stop() override;
  CollectorStatus status() const override;
  std::vector<std::string> active_tasks() const override;
  bool is_running() const override;
  CollectorType collector_type() const override { return CollectorType::Snmp; }

  // The port the trap listener is bound to; 0 while it is not.
  uint16_t trap_port() const;
  // The routing of the last start (the default table before the first).
  std::shared_ptr<const SnmpRoutingTable> routing() const { return routing_; }

 private:
  void end_tasks();
  std::map<std::string, uint64_t, std::less<>> counts() const;

  CollectorContext services_;
  mutable std::mutex ctx_mu_;
  types::RuntimeContext context_;
  CollectorStatus status_;
  std::shared_ptr<SnmpRun> run_;
  std::unique_ptr<runtime::TaskSet> tasks_;
  runtime::TaskHandle trap_task_, dispatcher_task_;
  std::vector<runtime::TaskHandle> pollers_;
  std::shared_ptr<const SnmpRoutingTable> routing_;
  // Trap users with their derived keys and the engine times they have seen:
  // kept across starts.
  std::shared_ptr<const TrapUsers> users_;
  std::optional<TicketSender> tickets_;
  std::map<std::string, uint64_t, std::less<>> last_counts_;  // of the last start, once stopped
};

}  // namespace qf::collectors::snmp
