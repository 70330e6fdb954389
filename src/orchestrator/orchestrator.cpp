/*
 * Builds the event pipeline from one configuration and runs it: collectors feed transformers,
 * transformers feed shippers, all over one shared channel registry. create() only assembles the
 * parts; start() brings up supervisor, delivery queue, shippers, transformers and collectors in
 * that order, and stop() drains them from the producer end. Pause and resume use the same start
 * and drain routines but leave the delivery queue open. The shipper sender map is shared with the
 * inventory bridge, so it is changed under its write lock. Code that changes config_ must also
 * renew context_, because components are built from the context.
 */
#include "orchestrator/orchestrator.hpp"

#include "config/transforms/graph.hpp"
#include "inventory/manager.hpp"
#include "supervisor/self_feed.hpp"
#include "orchestrator/store_room.hpp"
#include "runtime/admission.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/task_set.hpp"
#include "runtime/timeout.hpp"
#include "shippers/alert/alert_shipper.hpp"
#include "storage/get_db.hpp"
#include "supervisor/supervisor.hpp"
#include "transformers/transformer.hpp"
#include "types/channel_registry.hpp"

#include <deque>
#include <limits>
#include <set>
#include <variant>

namespace qf::orchestrator {

namespace {

log::Logger& logger() { return log::get(kTarget); }

// The record components are built from: the device record with the chosen
// configuration as its effective one.
std::shared_ptr<const types::RuntimeContext> context_with(types::RuntimeContext record, const config::Config& config) {
  // The record came in by value, so this changes only the copy. Holders of an earlier context keep
  // a consistent snapshot, because a change of configuration publishes a new object instead of
  // editing the shared one.
  record.config = config;
  return std::make_shared<const types::RuntimeContext>(std::move(record));
}

// The bound on what the inputs have read and the pipeline has not yet
// delivered or stored: the default, or more when the sinks' batches need
// it, or the bound would cap their throughput. A sink holds up to four
// deliveries in flight, the batch it gathers and what waits in its lane.
runtime::AdmissionGauge::Bound admission_bound(const config::Config& config) {
  // Four deliveries in flight, one batch being gathered and one waiting make six. A sink with an
  // effective batch size of 1000 events therefore adds 6000 to the event bound.
  constexpr std::uint64_t kBatchesPerSink = 6;
  // Both helpers saturate at UINT64_MAX. A wrapped sum would turn a very large configured batch
  // into a tiny bound and stall the inputs.
  const auto add = [](std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
  const auto times = [](std::uint64_t a, std::uint64_t k) { return a > UINT64_MAX / k ? UINT64_MAX : a * k; };
  std::uint64_t events = 0, bytes = 0;
  for (const auto& [id, sink] : config.sinks) {
    std::visit(
        [&](const auto& s) {
          // Sink kinds without a rate_limit member add nothing to the sums; the test is made at
          // compile time for each alternative of the variant.
          if constexpr (requires { s.rate_limit; }) {
            events = add(events, times(s.rate_limit.effective_batch_size(), kBatchesPerSink));
            bytes = add(bytes, times(s.rate_limit.batch_max_bytes, kBatchesPerSink));
          }
        },
        static_cast<const config::SinkType::variant&>(sink));
  }
  constexpr auto kDefault = runtime::AdmissionGauge::kDefaultBound;
  // Where size_t is narrower than 64 bits, a plain cast would cut off the high bits, so the value
  // is capped first.
  const auto clamp = [](std::uint64_t v) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::size_t>::max()));
  };
  // Events and bytes are compared separately, and the default is the floor for each. With no sinks
  // both sums are zero and the default bound stands.
  return {std::max(kDefault.events, clamp(events)), std::max(kDefault.bytes, clamp(bytes))};
}

// Source keys are checked first, then the transforms graph, which needs the source identifiers
// because a transform may take a source as its input. Both failures come back as invalid_input,
// whatever kind the graph check gave its error.
Result<void> validate_pipeline(const config::Config& config) {
  if (auto bad = config::validate_source_keys(config.sources)) return Error(ErrorKind::invalid_input, *bad);
  std::set<std::string> source_ids;
  for (const auto& [id, entry] : config.sources) source_ids.insert(id);
  auto graph = config::validate_transforms_graph(config.transforms, source_ids);
  if (!graph.ok()) return std::move(graph).error().with_kind(ErrorKind::invalid_input);
  return ok();
}

}  // namespace

// Stores what it is given and starts nothing. It leaves context_ null, and set_config() and
// set_local_config() dereference that pointer, so an instance is usable only once create() has
// filled it. It has to be public for std::make_unique to reach it.
Orchestrator::Orchestrator(config::Config config, std::shared_ptr<supervisor::Supervisor> supervisor,
                           std::string config_path,
                           std::optional<runtime::BroadcastReceiver<config::ConfigChange>> config_changes,
                           OrchestratorServices services)
    : supervisor_(std::move(supervisor)),
      channel_registry_(types::ChannelRegistry::create()),
      config_(std::move(config)),
      config_changes_(std::move(config_changes)),
      config_path_(std::move(config_path)),
      shipper_senders_(std::make_shared<ShipperSenderMap>()),
      background_(std::make_unique<runtime::TaskSet>()),
      services_(std::move(services)) {}

// Fills in the services the caller left empty before the factories run, since collectors and
// shippers are made from those services and from context_. An invalid configuration returns before
// any object is made.
runtime::Task<Result<std::unique_ptr<Orchestrator>>> Orchestrator::create(
    config::Config config, std::shared_ptr<supervisor::Supervisor> supervisor, std::string config_path,
    std::optional<runtime::BroadcastReceiver<config::ConfigChange>> config_changes, OrchestratorServices services) {
  logger().info("Initializing Orchestrator");
  // Read before the supervisor pointer is moved into the new object below.
  types::RuntimeContext record = co_await supervisor->current_context();
  QF_CO_TRY_VOID(validate_pipeline(config));

  auto orch = std::make_unique<Orchestrator>(std::move(config), std::move(supervisor), std::move(config_path),
                                             std::move(config_changes), std::move(services));
  // Must come before the record is moved into the context a few lines down.
  orch->device_token_->set_from(record);
  // The local file chosen to run (a start that fell back to it included)
  // runs whole: the server sections, read from the base configuration, are
  // its own and not those of a record stored from the registry.
  if (record.config_source == config::ConfigSource::Local) record.base_config = orch->config_;
  // The configuration is taken from orch->config_ because the parameter has already been moved
  // from.
  orch->context_ = context_with(std::move(record), orch->config_);
  // One bound on what the inputs have read and the pipeline has not yet
  // delivered or stored, shared by every collector this orchestrator makes.
  if (!orch->services_.collector_context.admission) {
    orch->services_.collector_context.admission =
        std::make_shared<runtime::AdmissionGauge>(admission_bound(orch->config_));
    // Marks the gauge as this object's own. Only then does set_config() change its bound and
    // setup_inventory() tie it to the queue's store room; a gauge supplied by the caller is left
    // alone.
    orch->admission_follows_config_ = true;
  }
  orch->channel_registry_->set_channel_bytes(orch->config_.channel_buffers.effective_orchestrator_capacity_bytes());
  // A sender's device joins before its lines go on only where a registry
  // takes the join; without one there is nothing to wait for.
  if (!orch->services_.collector_context.device_joins) {
    // A weak pointer, so the callback kept in the services does not hold the supervisor alive. The
    // answer is false only when a join manager exists and reports no registry; with the supervisor
    // or its manager gone it is true.
    std::weak_ptr<supervisor::Supervisor> weak = orch->supervisor_;
    orch->services_.collector_context.device_joins = [weak] {
      auto supervisor = weak.lock();
      auto manager = supervisor ? supervisor->join_manager() : nullptr;
      return !manager || manager->has_registry();
    };
  }
  // The callback shares ownership of the cell and reads it at each call, so a token set later
  // reaches the shippers without making them anew.
  if (!orch->services_.shipper_services.device_token)
    orch->services_.shipper_services.device_token = [cell = orch->device_token_] { return cell->get(); };
  const OrchestratorServices& s = orch->services_;
  orch->collectors_ = s.make_collectors ? s.make_collectors(*orch->context_)
                                        : collectors::create_collectors(*orch->context_, s.collector_context);
  orch->shippers_ = s.make_shippers ? s.make_shippers(*orch->context_)
                                    : shippers::create_shippers(*orch->context_, s.shipper_services);
  orch->resource_guard_ = s.make_resource_guard
                              ? s.make_resource_guard(orch->config_.resources_threshold)
                              : std::make_unique<ResourceGuard>(orch->config_.resources_threshold);
  co_return orch;
}

Orchestrator::~Orchestrator() {
  // The safety net only: every way out of the start awaits stop(). Here
  // nothing can be awaited, so shippers hand what they hold to the queue and
  // the task sets of the rest abort theirs.
  if (started_) {
    // stop() clears started_, so after an orderly stop this loop is skipped. Errors can only be
    // logged here, as a destructor has no result to return.
    for (auto& [kind, shipper] : shippers_) {
      if (shipper->is_running()) {
        auto r = shipper->fast_stop();
        if (!r.ok()) logger().error("Error stopping Orchestrator during drop: {}", r.error().full());
      }
    }
  }
  // Runs after an orderly stop as well, since stop() keeps the monitor object; the monitor's stop
  // therefore has to accept a second call.
  if (resource_monitor_) resource_monitor_->stop();
}

// Read from the configuration in force at each component start, so a component started after an
// update gets the new capacity.
std::size_t Orchestrator::channel_capacity() const {
  return static_cast<std::size_t>(config_.channel_buffers.effective_orchestrator_capacity());
}

std::shared_ptr<const types::RuntimeContext> Orchestrator::component_context() const { return context_; }

// config_ is replaced first because the context, the channel byte limit and the admission bound
// below are all derived from it. The record's base configuration is carried over unchanged.
// Components already built are not touched here.
void Orchestrator::set_config(config::Config config) {
  config_ = std::move(config);
  context_ = context_with(*context_, config_);
  channel_registry_->set_channel_bytes(config_.channel_buffers.effective_orchestrator_capacity_bytes());
  if (admission_follows_config_) services_.collector_context.admission->set_bound(admission_bound(config_));
  if (store_room_) store_room_->set_sinks(config_.sinks.size());
}

void Orchestrator::set_local_config(config::Config config) {
  types::RuntimeContext record = *context_;
  // Copied before the parameter is moved into config_ on the next line; the other way round the
  // base configuration would be taken from a moved-from object.
  record.base_config = config;
  config_ = std::move(config);
  context_ = context_with(std::move(record), config_);
  channel_registry_->set_channel_bytes(config_.channel_buffers.effective_orchestrator_capacity_bytes());
}

void Orchestrator::tell_configured_sinks() {
  if (!inventory_manager_) return;
  std::map<config::ShipperType, std::vector<std::string>> by_kind;
  // Creates an entry for each shipper kind even when no sink names it, so a kind whose last sink
  // was removed is reported with an empty list instead of keeping its earlier one.
  for (const auto& [kind, shipper] : shippers_) by_kind[kind];
  // Counts alert sinks to know how many positions to add below: two alert sinks yield their two
  // identifiers plus the former names for positions 0 and 1.
  size_t alert_sinks = 0;
  for (const auto& [id, sink] : config_.sinks.entries) {
    by_kind[sink.shipper_type()].push_back(id);
    if (sink.shipper_type() == config::ShipperType::Alert) ++alert_sinks;
  }
  // Alerts were once queued under their sink's position: those still drain.
  for (size_t i = 0; i < alert_sinks; ++i)
    by_kind[config::ShipperType::Alert].push_back(shippers::alert::AlertShipper::former_sink_name(i));
  for (auto& [kind, names] : by_kind) inventory_manager_->set_configured_sinks(kind, std::move(names));
}

std::optional<collectors::TicketSender> Orchestrator::ticket_sender() const { return supervisor_->ticket_sender(); }

// Lists active tasks and not collectors: one collector may contribute several names or none, and
// start_pipeline() takes active_tasks from this count.
std::vector<std::string> Orchestrator::collector_names() const {
  std::vector<std::string> names;
  for (const auto& [kind, collector] : collectors_) {
    auto tasks = collector->active_tasks();
    names.insert(names.end(), tasks.begin(), tasks.end());
  }
  return names;
}

// Turns each transform's inputs into edges from producer to consumer. An input may name a
// transform or one of a route transform's outputs; a route name resolves to the transform that
// owns it. If transform r has a route errors and t lists errors as input, the edge is r to t.
// Inputs matching neither, such as sources, make no edge.
void Orchestrator::build_transform_graph() {
  TransformGraph graph;
  std::map<std::string, std::string> route_owner;
  for (const auto& [id, entry] : config_.transforms) {
    if (const auto* route = std::get_if<config::RouteTransformConfig>(&entry)) {
      for (const auto& [name, condition] : route->routes) route_owner[name] = id;
    }
  }
  // Gives each transform a key, so one without consumers is still present in the graph.
  for (const auto& [id, entry] : config_.transforms) graph[id];
  for (const auto& [id, entry] : config_.transforms) {
    const auto& inputs = entry.common().inputs;
    if (!inputs) continue;
    for (const auto& input : *inputs) {
      // A transform identifier wins over a route of the same name.
      if (config_.transforms.find(input)) {
        graph[input].push_back(id);
      } else if (auto it = route_owner.find(input); it != route_owner.end()) {
        graph[it->second].push_back(id);
      }
    }
  }
  transform_graph_ = std::move(graph);
}

// Topological sort by counting incoming edges: a transform is placed once all its producers are.
// With edges a to b, a to c and b to c the counts are 0, 1 and 2, and the order is a, b, c. It
// reads transform_graph_ as it stands, so build_transform_graph() must run first after the
// transforms change.
std::vector<std::string> Orchestrator::transform_order() const {
  std::map<std::string, std::size_t> in_degree;
  for (const auto& [id, entry] : config_.transforms) in_degree[id] = 0;
  for (const auto& [from, to] : transform_graph_) {
    for (const auto& id : to) {
      // Edges to identifiers no longer configured are ignored, since the graph may be older than
      // the configuration.
      if (auto it = in_degree.find(id); it != in_degree.end()) ++it->second;
    }
  }
  std::deque<std::string> ready;
  // The map is sorted, so transforms that are ready from the outset are queued by identifier and
  // the order is repeatable.
  for (const auto& [id, degree] : in_degree) {
    if (degree == 0) ready.push_back(id);
  }
  std::vector<std::string> order;
  std::set<std::string> placed;
  while (!ready.empty()) {
    std::string id = std::move(ready.front());
    ready.pop_front();
    placed.insert(id);
    order.push_back(id);
    auto edges = transform_graph_.find(id);
    if (edges == transform_graph_.end()) continue;
    for (const auto& next : edges->second) {
      auto it = in_degree.find(next);
      // An input listed twice made two edges and was counted twice, so it is also taken off twice.
      // The test for a positive count keeps the unsigned value from wrapping.
      if (it != in_degree.end() && it->second > 0 && --it->second == 0) ready.push_back(next);
    }
  }
  // A cycle (refused by validation, but the order must stay total).
  for (const auto& [id, entry] : config_.transforms) {
    if (!placed.count(id)) order.push_back(id);
  }
  return order;
}

std::vector<config::ShipperType> Orchestrator::running_shipper_kinds() const {
  std::vector<config::ShipperType> kinds;
  for (const auto& [kind, shipper] : shippers_) {
    if (shipper->is_running()) kinds.push_back(kind);
  }
  return kinds;
}

// Called after each shipper start, stop and drain, so the delivery queue's view follows what
// really runs. Before setup_inventory() there is no queue and the call does nothing.
void Orchestrator::report_active_kinds() {
  if (inventory_manager_) inventory_manager_->set_active_kinds(running_shipper_kinds());
}

void Orchestrator::request_redelivery() {
  if (!inventory_manager_) return;
  auto kinds = running_shipper_kinds();
  if (kinds.empty()) return;
  // Spawned and not awaited, so the caller goes on while the backlog is sent. The task belongs to
  // background_, where stop_redelivery() can end it.
  background_->spawn(inventory::flush_all_inventory(inventory_manager_, std::move(kinds)), kTarget);
}

// Awaited before a drain, so no pass goes on feeding stored events to shippers that are about to
// stop.
runtime::Task<void> Orchestrator::stop_redelivery() { co_await background_->abort_all(); }

// --- Components, one at a time ---

runtime::Task<Result<void>> Orchestrator::start_shipper(config::ShipperType kind) {
  auto it = shippers_.find(kind);
  if (it == shippers_.end()) co_return Error::format(ErrorKind::not_found, "No shipper {}", config::display_name(kind));
  shippers::Shipper& shipper = *it->second;
  // A running shipper counts as success, and its sender stays in the map as it is.
  if (shipper.is_running()) co_return ok();
  // Given before the start, so the shipper has the queue from its first event. It also covers
  // shippers made after setup_inventory() handed the handle out.
  if (inventory_.valid()) shipper.set_inventory(inventory_);
  auto started = co_await shipper.start(channel_registry_);
  if (!started.ok()) co_return std::move(started).error();
  {
    // The inner scope ends the write lock before the report. insert_or_assign matters because a
    // plain insert would keep a stale sender whose channel is closed.
    auto senders = co_await shipper_senders_->write();
    senders->insert_or_assign(kind, std::move(started).value());
  }
  report_active_kinds();
  co_return ok();
}

runtime::Task<void> Orchestrator::stop_shipper(config::ShipperType kind) {
  {
    // Removed before the drain begins, so the bridge finds no sender and cannot push stored events
    // into an input that is closing.
    auto senders = co_await shipper_senders_->write();
    senders->erase(kind);
  }
  auto it = shippers_.find(kind);
  if (it != shippers_.end() && it->second->is_running()) {
    shippers::Shipper& shipper = *it->second;
    auto done = co_await runtime::timeout(*services_.clock, services_.stop_deadline, shipper.stop());
    // An empty result means the timeout cut the stop short, while a result holding an error means
    // the stop finished and failed. Only the first needs the fast stop, followed by the wait for
    // what the shipper held to be handed over.
    if (!done) {
      logger().warn("Shipper {} did not drain within the stop deadline; stopped at once",
                    config::display_name(kind));
      (void)shipper.fast_stop();
      co_await shipper.handed_over();
    } else if (!done->ok()) {
      logger().error("Error stopping shipper: {}", done->error().full());
    }
  }
  report_active_kinds();
}

shippers::ShipperPtr Orchestrator::make_shipper(config::ShipperType kind) const {
  // The factory makes the shippers of the whole context; the one asked for is moved out and the
  // rest are destroyed unstarted with the map.
  shippers::ShipperMap made = services_.make_shippers ? services_.make_shippers(*context_)
                                                      : shippers::create_shippers(*context_, services_.shipper_services);
  auto it = made.find(kind);
  return it == made.end() ? nullptr : std::move(it->second);
}

runtime::Task<Result<void>> Orchestrator::rebuild_shipper(config::ShipperType kind) {
  auto& log = log::get(kShippersTarget);
  log.info("Restarting shipper '{}' with its new settings", config::display_name(kind));
  // Noted before the stop, which would make it false. The contains() test comes first because
  // operator[] would insert a null shipper for an unknown kind.
  const bool was_running = shippers_.contains(kind) && shippers_[kind]->is_running();
  co_await stop_shipper(kind);
  std::unique_ptr<shippers::Shipper> old;
  // When no new shipper can be made, the old one stays in the map and the start below simply
  // starts it again.
  if (auto fresh = make_shipper(kind)) {
    old = std::move(shippers_[kind]);
    shippers_[kind] = std::move(fresh);
  }
  // While the orchestrator is paused, or when the shipper was not running, the new one is only put
  // in place. start_pipeline() starts it on resume.
  if (!status_.running || !was_running) co_return ok();
  auto r = co_await start_shipper(kind);
  if (r.ok()) co_return ok();
  log.error("Failed to start shipper {}: {}", config::display_name(kind), r.error().full());
  Error failed = std::move(r).error().context(fmt::format("Failed to start shipper {}", config::display_name(kind)));
  // Null when the map held no earlier shipper for this kind or no replacement was made, so there
  // is nothing to fall back to.
  if (!old) co_return failed;
  // The old one, with the settings it still holds, rather than none.
  shippers_[kind] = std::move(old);
  auto again = co_await start_shipper(kind);
  if (!again.ok()) {
    log.error("Failed to start shipper {}: {}", config::display_name(kind), again.error().full());
  } else {
    log.warn("Shipper {} runs on with its previous settings", config::display_name(kind));
  }
  // The error is returned even when the old shipper runs again, so the caller learns that the new
  // settings are not in force.
  co_return failed;
}

// Transformers that exist are reused and running ones are left alone, so an update can call this
// again and only missing or stopped ones are affected. The first failure ends the loop; those
// started before it keep running until someone stops them.
runtime::Task<Result<void>> Orchestrator::start_transformers(bool start_them) {
  build_transform_graph();
  const std::size_t capacity = channel_capacity();
  for (const auto& id : transform_order()) {
    const config::TransformType* entry = config_.transforms.find(id);
    if (!entry) continue;
    auto it = transformers_.find(id);
    if (it == transformers_.end()) {
      // A placeholder, since a Result must hold a value or an error; both branches below replace
      // it.
      Result<TransformerPtr> made = Error(ErrorKind::internal, "no transformer");
      if (services_.make_transformer) {
        made = services_.make_transformer(id, *entry);
      } else {
        transformers::TransformerServices services;
        services.clock = services_.clock;
        services.stop_deadline = services_.stop_deadline;
        made = transformers::create_transformer(id, *entry, services);
      }
      if (!made.ok()) co_return std::move(made).error().context(fmt::format("Failed to create transformer '{}'", id));
      it = transformers_.emplace(id, std::move(made).value()).first;
    }
    // With start_them false the transformer is created and kept in the map, where the resume finds
    // and starts it.
    if (!start_them || it->second->is_running()) continue;
    auto registry = channel_registry_;
    auto started = co_await it->second->start(std::move(registry), capacity);
    if (!started.ok()) co_return std::move(started).error();
  }
  co_return ok();
}

runtime::Task<Result<void>> Orchestrator::stop_transformer(const std::string& identifier,
                                                          std::optional<runtime::Clock::time_point> by) {
  auto it = transformers_.find(identifier);
  // Unknown or already stopped counts as success. drain_pipeline() relies on this when it goes
  // over the transformers a second time.
  if (it == transformers_.end() || !it->second->is_running()) co_return ok();
  Result<void> r = ok();
  if (by) r = co_await it->second->stop_by(*by);
  else r = co_await it->second->stop();
  if (!r.ok()) log::get(kTransformersTarget).error("Error stopping transformer: {}", r.error().full());
  co_return r;
}

runtime::Task<Result<void>> Orchestrator::start_collector(collectors::CollectorType kind) {
  auto it = collectors_.find(kind);
  // A kind without a collector is success here, unlike in start_shipper(), where a missing shipper
  // is a not_found error.
  if (it == collectors_.end()) co_return ok();
  auto ticket = ticket_sender();
  if (!ticket) co_return Error(ErrorKind::internal, "No ticket sender available for collectors, the supervisor may not start correctly");
  auto registry = channel_registry_;
  co_return co_await it->second->start(std::move(registry), channel_capacity(), std::move(*ticket));
}

runtime::Task<void> Orchestrator::remove_collector(collectors::CollectorType kind) {
  auto it = collectors_.find(kind);
  if (it == collectors_.end()) co_return;
  // Taken out of the map before the await, so nobody finds a collector that is on its way out. The
  // local owner keeps it alive until its stop has finished.
  std::unique_ptr<collectors::Collector> collector = std::move(it->second);
  collectors_.erase(it);
  if (collector->is_running()) co_await collector->stop();
}

// --- The whole pipeline ---

// Consumers first: shippers, transformers in transform order, then the
// collectors, so every channel has its subscribers before an event enters.
runtime::Task<Result<void>> Orchestrator::start_pipeline(bool during_start) {
  // during_start decides how failures are met. At the first start the first error is returned and
  // start() takes everything down again; on resume each error is logged and the remaining
  // components still get their chance.
  for (auto& [kind, shipper] : shippers_) {
    auto r = co_await start_shipper(kind);
    if (r.ok()) continue;
    if (during_start) co_return std::move(r).error();
    log::get(kShippersTarget).error("Error restarting shipper {}: {}", config::display_name(kind), r.error().full());
  }
  if (during_start) {
    QF_CO_TRY_VOID(co_await start_transformers());
  } else {
    // One failure does not keep the transforms after it from running.
    build_transform_graph();
    for (const auto& id : transform_order()) {
      auto it = transformers_.find(id);
      // A resume starts only transformers that already exist; creating them is left to
      // start_transformers().
      if (it == transformers_.end() || it->second->is_running()) continue;
      auto registry = channel_registry_;
      auto r = co_await it->second->start(std::move(registry), channel_capacity());
      if (!r.ok()) log::get(kTransformersTarget).error("Error restarting transformer: {}", r.error().full());
    }
  }
  // Only the collectors depend on this: with an inactive device the shippers still run and can
  // deliver what is stored in the queue.
  if (!co_await supervisor_->is_device_active()) {
    if (during_start) logger().warn("Device is not active, no collectors will be started");
  } else {
    for (auto& [kind, collector] : collectors_) {
      auto r = co_await start_collector(kind);
      if (r.ok()) continue;
      if (during_start) co_return std::move(r).error();
      log::get(kCollectorsTarget).error("Error restarting collector: {}", r.error().full());
    }
  }
  status_.active_tasks = collector_names().size();
  co_return ok();
}

// Producers first, each stage working off what the one before handed on,
// all by one deadline.
runtime::Task<Result<void>> Orchestrator::drain_pipeline(bool fast_shippers, runtime::Clock::time_point deadline) {
  // Only the first error is kept for the caller; it does not stop the drain, so each later stage
  // is still shut down.
  std::optional<Error> first;
  auto keep = [&first](Result<void> r) {
    if (!r.ok() && !first) first = std::move(r).error();
  };
  const auto& clock = *services_.clock;
  auto left = [&] {
    // Never negative: once the deadline has passed, the remaining time is zero.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - clock.now(), runtime::Clock::duration::zero()));
  };
  // The registry's count runs on across pauses, so the loss of this drain is the difference from
  // this starting value.
  const std::uint64_t dropped_before = channel_registry_ ? channel_registry_->dropped() : 0;
  // Before a consumer stops, what its producers sent last must have left the
  // registry for its input (which its stop works off): a subscription closed
  // first makes the fan-out drop those events, which the end of the stop
  // counts.
  auto settle = [this, &left]() -> runtime::Task<void> {
    if (!channel_registry_) co_return;
    // Waits for what is left of the deadline but at most five seconds, so one stuck channel cannot
    // use up the time of the stages after it.
    if (!co_await channel_registry_->wait_drained(std::min<std::chrono::milliseconds>(left(), std::chrono::seconds(5)))) {
      const size_t queued = co_await channel_registry_->queued();
      logger().warn("Events were still on their way between components when the next stage stopped ({} in their "
                    "channels)",
                    queued);
    }
  };
  for (auto& [kind, collector] : collectors_) {
    if (collector->is_running()) co_await collector->stop();
  }
  // A quarter of the deadline is kept for the shippers and what they hand
  // to the delivery queue.
  const auto transformers_by = deadline - std::chrono::duration_cast<runtime::Clock::duration>(left() / 4);
  build_transform_graph();
  for (const auto& id : transform_order()) {
    // Repeated before each transformer, because the one stopped just before may have sent its last
    // output to this one.
    co_await settle();
    auto r = co_await stop_transformer(id, transformers_by);
    keep(std::move(r));
  }
  // Transformers whose entry an update removed are stopped too.
  for (auto& [id, transformer] : transformers_) {
    auto r = co_await stop_transformer(id, transformers_by);
    keep(std::move(r));
  }
  co_await settle();
  {
    // Cleared before any shipper stops, so the inventory bridge can no longer send stored events
    // into them.
    auto senders = co_await shipper_senders_->write();
    senders->clear();
  }
  // Each shipper's stop is bounded by its own deadline and hands what is left
  // to the queue; cutting it from outside would lose what it had taken in
  // hand, so this one is only the net for a stop that hangs.
  const auto shippers_by = clock.deadline_after(services_.stop_deadline);
  std::size_t cut = 0;
  for (auto& [kind, shipper] : shippers_) {
    if (!shipper->is_running()) continue;
    const auto now = clock.now();
    std::optional<Result<void>> done;
    if (!fast_shippers && now < shippers_by)
      done = co_await runtime::timeout(clock, shippers_by - now, shipper->stop());
    // Empty in three cases: a fast stop was asked for, the shared time was already used up, or
    // this shipper's own stop ran out of time.
    if (!done) {
      ++cut;
      done = shipper->fast_stop();
      // What it held reaches the delivery queue before the queue stops.
      co_await shipper->handed_over();
    }
    if (!done->ok()) log::get(kShippersTarget).error("Error stopping shipper: {}", done->error().full());
    keep(std::move(*done));
  }
  if (cut > 0 && !fast_shippers)
    logger().warn("Stop deadline passed: {} shipper(s) stopped at once, what they held went to the delivery queue",
                  cut);
  if (channel_registry_) {
    // Every consumer has stopped: what the channels still hold goes nowhere,
    // and is counted once the fan-out has given it up.
    (void)co_await channel_registry_->wait_drained(std::chrono::seconds(1));
    if (const std::uint64_t lost = channel_registry_->dropped() - dropped_before; lost > 0)
      logger().error("Stopping the pipeline lost {} events on their way between components (the stage they were "
                     "going to had stopped)",
                     lost);
  }
  report_active_kinds();
  if (first) co_return std::move(*first);
  co_return ok();
}

runtime::Task<Result<void>> Orchestrator::setup_inventory() {
  // Only one queue is opened per orchestrator; a second call keeps the first.
  if (inventory_manager_) co_return ok();
  inventory::RoutedInventoryBridge bridge = make_inventory_bridge(shipper_senders_, services_.clock);
  Result<std::shared_ptr<inventory::InventoryManager>> manager = Error(ErrorKind::internal, "no delivery queue");
  if (services_.start_inventory) {
    manager = co_await services_.start_inventory(std::move(bridge), config_.inventory);
  } else {
    auto store = co_await storage::get_db();
    if (!store.ok()) co_return std::move(store).error();
    inventory::ManagerOptions options;
    options.clock = services_.clock;
    // The gate acts on the admission gauge, so it is made only when that gauge is the
    // orchestrator's own. The callback captures the gate and not this object, so it stays valid
    // however long the queue keeps it.
    if (admission_follows_config_) {
      store_room_ = std::make_shared<StoreRoomGate>(services_.collector_context.admission);
      store_room_->set_sinks(config_.sinks.size());
      options.on_room = [gate = store_room_](inventory::StoreRoom room) { gate->tell(room); };
    }
    manager = co_await inventory::InventoryManager::start(std::move(store).value(), config_.inventory,
                                                          std::move(bridge), std::move(options));
  }
  if (!manager.ok()) co_return std::move(manager).error();
  inventory_manager_ = std::move(manager).value();
  inventory_ = inventory_manager_->handle();
  for (auto& [kind, shipper] : shippers_) shipper->set_inventory(inventory_);
  co_return ok();
}

runtime::Task<Result<void>> Orchestrator::check_startup_resources(runtime::StopToken stop) {
  if (!resource_guard_ || resources_checked_) co_return ok();
  logger().info("Checking system resources before startup...");
  auto checked = co_await resource_guard_->check_startup(std::move(stop));
  if (!checked.ok()) {
    // Passed on unchanged, so the caller can tell a requested stop from an overloaded host.
    if (checked.error().kind() == ErrorKind::closed) co_return std::move(checked).error();
    logger().error("Startup blocked by resource guard: {}", checked.error().full());
    co_return Error::format(ErrorKind::unavailable, "Cannot start orchestrator: system resources are overloaded. {}",
                            checked.error().full());
  }
  resources_checked_ = true;
  logger().info("Resource check passed, proceeding with startup");
  co_return ok();
}

// Each step needs the ones before it, and any failure returns at once with the earlier steps still
// running; start() is what cleans up after it.
runtime::Task<Result<void>> Orchestrator::start_sequence() {
  supervisor::warn_self_feeds(config_);
  QF_CO_TRY_VOID(co_await check_startup_resources());
  auto [updates_tx, updates_rx] = runtime::unbounded_channel<types::RuntimeContext>();
  context_updates_ = std::move(updates_rx);
  // Set before the supervisor starts, so a failure there already leads to a full stop. A failed
  // resource check returns earlier, with nothing to undo.
  started_ = true;
  QF_CO_TRY_VOID(co_await supervisor_->start(std::move(updates_tx)));
  QF_CO_TRY_VOID(co_await setup_inventory());
  // Checked before any shipper starts, so a missing sender fails the start early, even when the
  // device is inactive and no collector would ask for it.
  if (!ticket_sender())
    co_return Error(ErrorKind::internal,
                    "No ticket sender available for collectors, the supervisor may not start correctly");
  QF_CO_TRY_VOID(co_await start_pipeline(true));
  // Told before redelivery begins, so the first pass already knows which sinks are configured.
  tell_configured_sinks();
  request_redelivery();
  status_.running = true;
  status_.started_at = services_.clock->system_now();
  if (resource_guard_) {
    logger().info("Starting background resource monitoring...");
    auto monitor = resource_guard_->start_monitoring();
    if (!monitor.ok()) co_return std::move(monitor).error();
    resource_monitor_ = std::move(monitor).value();
    // Without a resource guard this flag stays empty, and apply_pause_state() then returns at
    // once.
    pause_flag_ = resource_monitor_->pause_flag();
    logger().info("Resource monitoring active");
  }
  logger().info("Orchestrator started successfully");
  co_return ok();
}

runtime::Task<Result<void>> Orchestrator::start() {
  auto r = co_await start_sequence();
  if (r.ok()) co_return r;
  // What the start reached is stopped and drained before the error is told.
  if (started_) {
    // The stop's own result is set aside so the caller gets the error that made the start fail.
    auto stopped = co_await stop();
    (void)stopped;
  }
  co_return r;
}

runtime::Task<Result<void>> Orchestrator::stop() {
  logger().info("Stopping Orchestrator...");
  const auto deadline = services_.clock->deadline_after(services_.stop_deadline);
  // First, so no redelivery pass is still sending while the stages close.
  co_await stop_redelivery();
  Result<void> drained = co_await drain_pipeline(false, deadline);
  if (resource_monitor_) {
    // Joins the monitor thread: off the workers.
    auto stop_monitor = [monitor = resource_monitor_.get()] { monitor->stop(); };
    // The raw pointer holds because this coroutine waits for the call to finish and
    // resource_monitor_ keeps the object meanwhile.
    co_await runtime::spawn_blocking(stop_monitor);
  }
  // Last: what the shippers queued while they drained is stored, within
  // what is left of the stop's deadline (a few seconds at the least: a
  // hand-over cut short is counted, never silent).
  if (inventory_manager_) {
    // May be small or negative after a slow drain. If the drain took 27 of 30 seconds, 3 are left
    // and the queue gets 5, so the whole stop can run past its deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - services_.clock->now());
    co_await inventory_manager_->stop(std::max<std::chrono::milliseconds>(left, std::chrono::seconds(5)));
  }
  status_.running = false;
  started_ = false;
  // Cleared so that a later tick does not take the stopped pipeline for a paused one and resume
  // it.
  paused_ = false;
  logger().info("Orchestrator stopped");
  co_return drained;
}

runtime::Task<void> Orchestrator::apply_pause_state() {
  if (!pause_flag_) co_return;
  // Read once, so both branches judge the same value even if the monitor thread changes the flag
  // meanwhile. When the flag agrees with the present state, neither branch runs.
  const bool raised = pause_flag_->load();
  if (raised && status_.running) {
    auto& log = log::get(kPauseTarget);
    log.warn("PAUSING ORCHESTRATOR due to resource constraints");
    co_await stop_redelivery();
    auto drained = co_await drain_pipeline(false, services_.clock->deadline_after(services_.stop_deadline));
    (void)drained;  // each error was logged
    // Done after the drain, when the components using the channels have stopped.
    co_await channel_registry_->clear();
    status_.running = false;
    // Not running together with paused_ is what marks a pause; a pipeline that was stopped has
    // paused_ false and is never resumed here.
    paused_ = true;
  } else if (!raised && !status_.running && paused_) {
    auto& log = log::get(kPauseTarget);
    log.info("RESUMING ORCHESTRATOR - resources have stabilized");
    if (!ticket_sender()) {
      log.error("Cannot resume: no ticket sender available");
      // paused_ stays true, so the next tick tries the resume again.
      co_return;
    }
    auto r = co_await start_pipeline(false);
    (void)r;
    // The queue stayed open during the pause, so what the shippers handed over while draining can
    // be sent now that they run again.
    request_redelivery();
    status_.running = true;
    paused_ = false;
  }
}

}  // namespace qf::orchestrator
