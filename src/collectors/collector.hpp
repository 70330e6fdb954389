#pragma once
// The collector family: every way events enter the agent from outside sits
// behind `Collector`, and `create_collectors` makes the ones a device record
// asks for.

#include "collectors/collector_context.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "runtime/update_outcome.hpp"
#include "types/runtime_context.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::types {
class ChannelRegistry;
}

namespace qf::collectors {

enum class CollectorType : uint8_t { Rsyslog = 0, MQTT = 1, Kafka = 2, Snmp = 3, Grpc = 4 };

// "Rsyslog", "MQTT", "Kafka", "Snmp", "Grpc".
std::string_view display_name(CollectorType type);

struct CollectorStatus {
  std::optional<std::string> last_error;
  std::optional<runtime::SystemClock::time_point> started_at;
  std::optional<runtime::SystemClock::time_point> updated_at;
  uint64_t counter = 0;  // tasks started (the syslog collector: one per listener)
  bool running = false;
  // What the collector counts since its last start (after a stop: until
  // it), under stable names ("lines", "dropped_full", ...); empty for the
  // kinds that count nothing.
  std::map<std::string, uint64_t, std::less<>> counts;

  bool operator==(const CollectorStatus&) const = default;
};

// Read and write access to a collector's context copy while it is held.
class ContextGuard {
 public:
  ContextGuard(std::mutex& mu, types::RuntimeContext& context) : lock_(mu), context_(&context) {}
  types::RuntimeContext& operator*() const { return *context_; }
  types::RuntimeContext* operator->() const { return context_; }

 private:
  std::unique_lock<std::mutex> lock_;
  types::RuntimeContext* context_;
};

class Collector {
 public:
  virtual ~Collector() = default;

  // The collector's own context copy, locked until the guard is dropped.
  virtual ContextGuard context() = 0;
  // Starts (after stopping what an earlier start left running). `capacity`
  // sizes every source channel the collector creates (0 counts as 1).
  // Awaited at once by the caller.
  virtual runtime::Task<Result<void>> start(std::shared_ptr<types::ChannelRegistry> channels, std::size_t capacity,
                                            TicketSender ticket_sender) = 0;
  // Not running: kept for the next start (applied). Running: what the
  // collector can take in place (its sources, its server section) is
  // applied without dropping a connection; anything else answers
  // restart_needed, and the caller stops and starts it again. Never stops
  // itself here.
  virtual runtime::Task<Result<runtime::UpdateOutcome>> update_context(types::RuntimeContext context) = 0;
  // Stops taking input, hands on what was already taken (bounded by a
  // deadline), then ends every task it started. Never fails.
  virtual runtime::Task<void> stop() = 0;
  // A copy, with `updated_at` set to now.
  virtual CollectorStatus status() const = 0;
  // Names of the live task groups.
  virtual std::vector<std::string> active_tasks() const = 0;
  virtual bool is_running() const = 0;
  virtual CollectorType collector_type() const = 0;
};

using CollectorMap = std::map<CollectorType, std::unique_ptr<Collector>>;

// One collector per source kind the effective configuration holds. Kinds
// that cannot be made here are logged at error level and skipped; the
// others are still made.
CollectorMap create_collectors(const types::RuntimeContext& context, const CollectorContext& services = {});

// What the collectors' start would refuse in the configuration, checked
// without binding anything: the syslog server's listen addresses must be
// "host:port" (whether the port is free shows only at start). The text is
// the start's.
Result<void> check_source_configs(const config::Config& config);

}  // namespace qf::collectors
