#pragma once
// The interface every shipper kind stands behind, and the factory that makes
// one shipper per configured sink kind.
//
// One shipper serves every sink of its kind. It subscribes its sinks' inputs
// in the channel registry (sink_inputs.hpp), hands each sink the events of
// that sink's own inputs, and delivers them. The sender `start` returns is the
// shipper's own channel: the delivery queue hands stored events back through
// it (with their message ids), and the shipper confirms each one once its
// sink took it.

#include "config/shipper_type.hpp"
#include "inventory/delivery.hpp"
#include "inventory/inventory_handle.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "runtime/update_outcome.hpp"
#include "runtime/component_status.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qf::types {
class ChannelRegistry;
struct RuntimeContext;
}  // namespace qf::types

namespace qf::shippers {

using runtime::ComponentStatus;
using runtime::NamedCounts;

using ShipperSender = runtime::Sender<inventory::ShipperEvent>;

// The shared services a shipper uses, handed over when it is made.
struct ShipperServices {
  runtime::TimeSourcePtr clock = runtime::real_time();
  // This device's current token, read for every call that carries it (a
  // rotation reaches the next call); never waits. Empty or none: no token.
  std::function<std::optional<std::string>()> device_token;
};

class Shipper {
 public:
  virtual ~Shipper() = default;

  // Subscribes the sinks' inputs, opens what the kind needs and starts its
  // tasks; returns a sender of the shipper's own channel. Called only on a
  // shipper that is not running; a failed start leaves it not running.
  virtual runtime::Task<Result<ShipperSender>> start(std::shared_ptr<types::ChannelRegistry> registry) = 0;
  // Stops at once without waiting for a sink: what the shipper holds (its
  // pending batches, its channels' contents) is handed to the delivery queue
  // (or, for the file kind, written). Never fails. The hand-over may still
  // be on its way when it returns: handed_over() waits for it.
  virtual Result<void> fast_stop() = 0;
  // Once fast_stop returned: waits until what it handed to the delivery
  // queue was accepted there (or its loss counted in the log), so the queue
  // may stop after it.
  virtual runtime::Task<void> handed_over() { co_return; }
  // Stops taking input, works off what was taken (delivers or queues it)
  // within a deadline, then ends; what is left at the deadline is aborted as
  // in fast_stop and counted in the log.
  virtual runtime::Task<Result<void>> stop() = 0;
  // Takes the sinks of its kind from the context's pipeline configuration.
  // Not running: they are kept for the next start (applied). Running: a
  // change it can take in place is applied and it keeps running; any other
  // answers restart_needed and changes nothing running: the caller stops it
  // (draining), makes a new one from the context and starts that. It never
  // stops itself here.
  virtual runtime::Task<Result<runtime::UpdateOutcome>> update_config(
      std::shared_ptr<const types::RuntimeContext> context) = 0;
  // A copy of the status; never waits.
  virtual ComponentStatus status() const = 0;
  // True from a successful start until a stop.
  virtual bool is_running() const = 0;
  virtual config::ShipperType shipper_type() const = 0;
  // Tasks started earlier keep the handle they were started with.
  virtual void set_inventory(inventory::InventoryHandle handle) = 0;
};

using ShipperPtr = std::unique_ptr<Shipper>;

// Reads a shipper's running flag and last error off its sink tasks: running
// while any of them still runs; a task that failed is the last error.
void add_sink_task_outcomes(ComponentStatus& status, const std::vector<runtime::TaskHandle>& tasks);
using ShipperMap = std::unordered_map<config::ShipperType, ShipperPtr>;

// A shipper of one kind for the sinks of that kind in the context's pipeline
// configuration (the device token and registry section come from the context
// too, for the kinds that use them). Does no input or output. Fails with kind
// `not_found` when the configuration has no sink of that kind, `unavailable`
// for a kind this build cannot make.
Result<ShipperPtr> create_shipper(config::ShipperType kind, const types::RuntimeContext& context,
                                  const ShipperServices& services = {});

// One shipper per sink kind present in the context's pipeline configuration;
// a kind that cannot be made is logged (naming the kind) and left out.
// Nothing is started; never fails.
ShipperMap create_shippers(const types::RuntimeContext& context, const ShipperServices& services = {});

}  // namespace qf::shippers

namespace qf::config {
struct Config;
}

namespace qf::shippers {

// What the shippers' start would refuse in the configuration's sinks, checked
// without making or starting anything: a file sink's identifier and whether
// its directory could be made and written (looked at, never created), an
// OpenSearch sink's url and credentials settings (files they name are read
// at start, not here), what the MQTT and Kafka clients and the gRPC sink's
// setup would refuse (url, options, headers). The first problem found, named
// by its sink, with the text the start gives.
Result<void> check_sink_configs(const config::Config& config);

}  // namespace qf::shippers
