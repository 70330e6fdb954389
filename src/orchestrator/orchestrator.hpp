#pragma once
// The orchestrator: owner of the event pipeline. It builds one collector per
// source kind, one shipper per sink kind and one transformer per transform
// identifier from the one configuration the start chose, starts them in the
// order events flow backwards (channels, shippers, transformers in transform
// order, collectors) so nothing accepted finds its consumer missing, pauses
// and resumes them for the resource guard, and stops them draining, stage by
// stage, under one deadline.
//
// Every operation runs on the start command's root task, one at a time; only
// the shipper sender map is shared (with the inventory bridge).

#include "collectors/collector.hpp"
#include "config/config.hpp"
#include "config/shipper_type.hpp"
#include "config/watcher.hpp"
#include "inventory/delivery.hpp"
#include "inventory/inventory_handle.hpp"
#include "orchestrator/resource_guard.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/task.hpp"
#include "shippers/shipper.hpp"
#include "supervisor/device_record.hpp"
#include "types/runtime_context.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qf::types {
class ChannelRegistry;
}
namespace qf::supervisor {
class Supervisor;
}
namespace qf::inventory {
class InventoryManager;
}
namespace qf::runtime {
class TaskSet;
}
namespace qf::transformers {
class Transformer;
}

namespace qf::orchestrator {

class StoreRoomGate;

inline constexpr std::string_view kTarget = "orchestrator::orchestrator";
inline constexpr std::string_view kCollectorsTarget = "orchestrator::orchestrator::collectors";
inline constexpr std::string_view kShippersTarget = "orchestrator::orchestrator::shippers";
inline constexpr std::string_view kTransformersTarget = "orchestrator::orchestrator::transformers";
inline constexpr std::string_view kPauseTarget = "orchestrator::orchestrator::resource_pause";

// Shipper kind -> the input sender its start returned, while it runs.
using ShipperSenders = std::unordered_map<config::ShipperType, shippers::ShipperSender>;
using ShipperSenderMap = runtime::RwLock<ShipperSenders>;
using SharedShipperSenders = std::shared_ptr<ShipperSenderMap>;

using TransformerPtr = std::unique_ptr<transformers::Transformer>;
using TransformerMap = std::map<std::string, TransformerPtr>;
// Transform identifier or route name -> the transforms consuming its output.
using TransformGraph = std::map<std::string, std::vector<std::string>>;

struct OrchestratorStatus {
  std::optional<runtime::SystemClock::time_point> started_at;  // first start only
  std::optional<runtime::SystemClock::time_point> updated_at;  // last applied source update
  std::size_t active_tasks = 0;
  bool running = false;
};

// What the orchestrator builds its components with. Every factory left
// empty is the real one; tests put recording fakes in.
struct OrchestratorServices {
  runtime::TimeSourcePtr clock = runtime::real_time();
  collectors::CollectorContext collector_context;
  shippers::ShipperServices shipper_services;
  std::function<collectors::CollectorMap(const types::RuntimeContext&)> make_collectors;
  std::function<shippers::ShipperMap(const types::RuntimeContext&)> make_shippers;
  std::function<Result<TransformerPtr>(const std::string& identifier, const config::TransformType& entry)>
      make_transformer;
  // Opens the delivery queue over the bridge; empty: the process store.
  std::function<runtime::Task<Result<std::shared_ptr<inventory::InventoryManager>>>(
      inventory::RoutedInventoryBridge, config::InventoryConfig)>
      start_inventory;
  // Null: a guard from the configuration's thresholds when the device
  // record has a configuration of its own (none otherwise).
  std::function<std::unique_ptr<ResourceGuard>(const config::ResourceThresholdConfig&)> make_resource_guard;
  // One deadline for a whole draining stop, every stage together; what is
  // left when it passes is aborted and counted in the log.
  std::chrono::milliseconds stop_deadline{std::chrono::seconds(30)};
};

class Orchestrator {
 public:
  // Validates the supervisor's current record (source keys, transforms
  // graph) and builds the collectors and shippers from `config`, the one
  // configuration the start chose; nothing is started.
  static runtime::Task<Result<std::unique_ptr<Orchestrator>>> create(
      config::Config config, std::shared_ptr<supervisor::Supervisor> supervisor, std::string config_path,
      std::optional<runtime::BroadcastReceiver<config::ConfigChange>> config_changes,
      OrchestratorServices services = {});

  // Stops the pipeline when it is still running (a failed start included).
  // Prefer `co_await stop()`: the destructor can only fast-stop.
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // The start-up resource check on its own, for a start that must know the
  // host can take the agent before it binds anything (the embedded
  // servers): it waits while a resource is over its threshold, up to that
  // resource's sustained time, and fails "Cannot start orchestrator: system
  // resources are overloaded. ..." after that. A `stop` requested meanwhile
  // ends it with a `closed` error. Once passed, start() does not check again.
  runtime::Task<Result<void>> check_startup_resources(runtime::StopToken stop = {});

  // The start: resource check, supervisor, delivery queue, then shippers,
  // transformers in transform order and collectors (when the device is
  // active), redelivery and the resource monitor. A failed start stops and
  // drains what it started, then returns the error.
  runtime::Task<Result<void>> start();

  // The draining stop of everything, stage by stage under one deadline:
  // collectors, transformers, shippers, then the delivery queue. Every
  // component is stopped whatever the others do; each error is logged and
  // the first is returned. `running` is false afterwards.
  runtime::Task<Result<void>> stop();

  // Once per main-loop tick: pauses while the pause flag is raised, resumes
  // once it clears.
  runtime::Task<void> apply_pause_state();

  // --- Used by the update pass and the difference application. ---

  // One update pass: takes what the poller and the watcher queued and
  // applies it. Defined by the update pass (update_pass.cpp).
  runtime::Task<Result<void>> check_updates();

  // The pipeline's component starters, each in the order the whole pipeline
  // uses. A shipper start registers its sender (replacing a stale one) and
  // gives it the delivery-queue handle.
  runtime::Task<Result<void>> start_shipper(config::ShipperType kind);
  // A draining stop of one shipper; its sender leaves the map first.
  runtime::Task<void> stop_shipper(config::ShipperType kind);
  // A running shipper that cannot take its new settings in place: stopped
  // (draining), made anew from the current record and started with a fresh
  // sender. When the new one cannot be made or started, the old one is
  // started again, and the new one's error is returned.
  runtime::Task<Result<void>> rebuild_shipper(config::ShipperType kind);
  // A shipper of `kind` made from the current record; null when the record
  // has none (the factory logged why).
  shippers::ShipperPtr make_shipper(config::ShipperType kind) const;
  // Creates (when missing) and starts the transformers of `config` in
  // transform order; with `start_them` false they are only created (an
  // update while paused).
  runtime::Task<Result<void>> start_transformers(bool start_them = true);
  // Logs and returns its error. `by`: done by then (a whole stop's deadline).
  runtime::Task<Result<void>> stop_transformer(const std::string& identifier,
                                               std::optional<runtime::Clock::time_point> by = std::nullopt);
  runtime::Task<Result<void>> start_collector(collectors::CollectorType kind);
  // Takes the collector out of the map, stopping it (draining) when running.
  runtime::Task<void> remove_collector(collectors::CollectorType kind);
  // A new redelivery pass for the kinds whose shipper runs, in the
  // background (owned, stopped with the orchestrator).
  void request_redelivery();

  std::vector<std::string> collector_names() const;
  void build_transform_graph();
  std::vector<std::string> transform_order() const;

  // The record every component is built from: the chosen configuration as
  // its effective one (the device record's own fields as they are).
  std::shared_ptr<const types::RuntimeContext> component_context() const;
  // Replaces the configuration (the base of later differences) and the
  // record handed to components.
  void set_config(config::Config config);
  // The same for a local file in force: it becomes the record's base
  // configuration as well.
  void set_local_config(config::Config config);
  // Tells the delivery queue which sinks each running shipper kind has, so
  // that what is owed to a sink no longer configured waits for it.
  void tell_configured_sinks();

  std::size_t channel_capacity() const;
  bool running() const { return status_.running; }
  bool paused() const { return paused_; }

  // Plain access to the fields, for the update pass.
  const config::Config& config() const { return config_; }
  collectors::CollectorMap& collectors() { return collectors_; }
  shippers::ShipperMap& shippers() { return shippers_; }
  TransformerMap& transformers() { return transformers_; }
  const TransformGraph& transform_graph() const { return transform_graph_; }
  const std::shared_ptr<types::ChannelRegistry>& channel_registry() const { return channel_registry_; }
  const std::shared_ptr<supervisor::Supervisor>& supervisor() const { return supervisor_; }
  std::optional<runtime::Receiver<types::RuntimeContext>>& context_updates() { return context_updates_; }
  std::optional<runtime::BroadcastReceiver<config::ConfigChange>>& config_changes() { return config_changes_; }
  const std::string& config_path() const { return config_path_; }
  OrchestratorStatus& status() { return status_; }
  const OrchestratorStatus& status() const { return status_; }
  const inventory::InventoryHandle& inventory() const { return inventory_; }
  const SharedShipperSenders& shipper_senders() const { return shipper_senders_; }
  const OrchestratorServices& services() const { return services_; }
  const PauseFlag& pause_flag() const { return pause_flag_; }
  // The ticket sender of the supervisor, for collector starts.
  std::optional<collectors::TicketSender> ticket_sender() const;

  Orchestrator(config::Config config, std::shared_ptr<supervisor::Supervisor> supervisor, std::string config_path,
               std::optional<runtime::BroadcastReceiver<config::ConfigChange>> config_changes,
               OrchestratorServices services);

 private:
  runtime::Task<Result<void>> start_sequence();
  runtime::Task<Result<void>> setup_inventory();
  runtime::Task<Result<void>> start_pipeline(bool during_start);
  runtime::Task<Result<void>> drain_pipeline(bool fast_shippers, runtime::Clock::time_point deadline);
  runtime::Task<void> stop_redelivery();
  std::vector<config::ShipperType> running_shipper_kinds() const;
  void report_active_kinds();

  std::shared_ptr<supervisor::Supervisor> supervisor_;
  collectors::CollectorMap collectors_;
  shippers::ShipperMap shippers_;
  TransformerMap transformers_;
  TransformGraph transform_graph_;
  std::shared_ptr<types::ChannelRegistry> channel_registry_;
  config::Config config_;
  std::shared_ptr<const types::RuntimeContext> context_;
  // The current record's device token, read by the shippers' calls.
  std::shared_ptr<supervisor::DeviceTokenCell> device_token_ = std::make_shared<supervisor::DeviceTokenCell>();
  std::optional<runtime::Receiver<types::RuntimeContext>> context_updates_;
  std::optional<runtime::BroadcastReceiver<config::ConfigChange>> config_changes_;
  std::string config_path_;
  OrchestratorStatus status_;
  std::shared_ptr<inventory::InventoryManager> inventory_manager_;
  inventory::InventoryHandle inventory_;
  SharedShipperSenders shipper_senders_;
  PauseFlag pause_flag_;
  std::unique_ptr<ResourceGuard> resource_guard_;
  std::unique_ptr<ResourceMonitor> resource_monitor_;
  std::unique_ptr<runtime::TaskSet> background_;  // redelivery passes
  OrchestratorServices services_;
  // The collectors' admission is the orchestrator's own, its bound set from
  // the sinks' batches (a given one is left as it came).
  bool admission_follows_config_ = false;
  // Lowers the admission to what the delivery queue's disk can still take.
  std::shared_ptr<StoreRoomGate> store_room_;
  bool paused_ = false;
  bool resources_checked_ = false;
  bool started_ = false;  // something may be running: the destructor stops it
};

// The inventory bridge over the shipper sender map: decodes a stored event
// and sends it, with its message id and the sink it is owed to, to the
// running shipper of its kind, waiting for room. Errors: invalid_input "Failed to decode LogEvent: {}",
// not_found "No active sender for shipper", closed "channel send failed:
// channel closed".
inventory::RoutedInventoryBridge make_inventory_bridge(SharedShipperSenders senders,
                                                 runtime::TimeSourcePtr clock = runtime::real_time());

}  // namespace qf::orchestrator
