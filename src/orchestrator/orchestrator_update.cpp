// The update pass of the orchestrator: registry updates and local file
// changes, each checked whole before anything is touched, then applied by
// identifier-level differences. Stops go upstream first (collectors,
// transformers, shippers), so a stage works off what it holds while its
// consumers still run; starts go downstream first (shippers, transformers in
// transform order, collectors), so no event finds its consumer missing.

#include "config/load.hpp"
#include "config/save.hpp"
#include "orchestrator/differences.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/update_pass.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "supervisor/supervisor.hpp"
#include "transformers/transformer.hpp"
#include "types/channel_registry.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

namespace qf::orchestrator {

namespace {

log::Logger& updates_log() { return log::get("orchestrator::orchestrator::updates"); }
log::Logger& collectors_log() { return log::get(kCollectorsTarget); }
log::Logger& shippers_log() { return log::get(kShippersTarget); }
log::Logger& transformers_log() { return log::get(kTransformersTarget); }

// What went wrong while a plan was applied: each step is logged where it
// failed, and the update is reported as failed with all of them.
class Failures {
 public:
  template <typename... Args>
  void error(log::Logger& log, fmt::format_string<Args...> f, Args&&... args) {
    std::string text = fmt::format(f, std::forward<Args>(args)...);
    log.error("{}", text);
    items_.push_back(std::move(text));
  }
  void add(std::string text) { items_.push_back(std::move(text)); }
  bool empty() const { return items_.empty(); }
  std::string joined() const {
    std::string out;
    for (const auto& item : items_) out += (out.empty() ? "" : "; ") + item;
    return out;
  }

 private:
  std::vector<std::string> items_;
};

bool has_snmp_v3(const config::Config& c) {
  for (const auto& [id, entry] : c.sources.entries)
    if (const auto* snmp = std::get_if<config::SnmpSourceConfig>(&entry); snmp && snmp->credentials.v3) return true;
  return false;
}

bool local_config_in_force(const types::RuntimeContext& record) {
  return !record.config_source || *record.config_source == config::ConfigSource::Local;
}

// A collector of `kind` made from the orchestrator's current record.
std::unique_ptr<collectors::Collector> make_collector(const Orchestrator& o, collectors::CollectorType kind) {
  const OrchestratorServices& s = o.services();
  auto context = o.component_context();
  collectors::CollectorMap made =
      s.make_collectors ? s.make_collectors(*context) : collectors::create_collectors(*context, s.collector_context);
  auto it = made.find(kind);
  return it == made.end() ? nullptr : std::move(it->second);
}

// --- Holds: consumers are replaced while their producers keep running ---

// The channels a set of consumers reads: named ones, or every channel.
struct InputSet {
  bool every = false;
  std::set<std::string> ids;

  void add(const std::optional<std::vector<std::string>>& inputs) {
    if (!inputs) return;
    for (const auto& id : *inputs) {
      if (id == "*") every = true;
      else ids.insert(id);
    }
  }
  bool empty() const { return !every && ids.empty(); }
  std::optional<std::vector<std::string>> for_hold() const {
    if (every) return std::nullopt;
    return std::vector<std::string>(ids.begin(), ids.end());
  }
};

void add_sink_inputs(InputSet& set, const config::Config& c, config::ShipperType kind) {
  for (const auto& [id, sink] : c.sinks.entries)
    if (sink.shipper_type() == kind) set.add(sink_inputs(sink));
}

// Holds the fan-out of what the given consumers read until it is released,
// so that nothing their producers send meanwhile meets a consumer on its way
// out or no consumer at all (see ChannelRegistry::hold).
runtime::Task<types::ChannelRegistry::Hold> hold_inputs(Orchestrator& o, const InputSet& set) {
  if (!o.running() || set.empty()) co_return types::ChannelRegistry::Hold{};
  co_return co_await o.channel_registry()->hold(set.for_hold());
}

// --- Stops, upstream first ---

// `old_order`: the transform order before the update.
runtime::Task<void> stop_removed_transformers(Orchestrator& o, const TransformerPlan& plan,
                                              const std::vector<std::string>& old_order, Failures& failed) {
  const std::set<std::string> removed(plan.remove.begin(), plan.remove.end());
  for (const auto& id : old_order) {
    if (!removed.contains(id)) continue;
    transformers_log().info("Removing transformer '{}'", id);
    auto r = co_await o.stop_transformer(id);
    if (!r.ok()) failed.error(transformers_log(), "Failed to stop transformer '{}' during removal: {}", id, r.error().full());
    o.transformers().erase(id);
  }
}

// --- Shippers ---

// A shipper of `kind` made from the orchestrator's current record, replacing
// the one in the map (kept by the caller) and started when the pipeline runs.
runtime::Task<void> add_shipper(Orchestrator& o, config::ShipperType kind, Failures& failed) {
  shippers_log().info("Adding new shipper '{}' — new sink identifiers require this type", config::display_name(kind));
  shippers::ShipperPtr shipper = o.make_shipper(kind);
  if (!shipper) co_return;  // the factory logged why
  o.shippers().insert_or_assign(kind, std::move(shipper));
  if (!o.running()) co_return;
  auto r = co_await o.start_shipper(kind);
  if (!r.ok()) failed.error(shippers_log(), "Failed to add shipper '{}': {}", config::display_name(kind), r.error().full());
}

// `before`: the configuration the running shippers were made from.
runtime::Task<void> apply_shippers(Orchestrator& o, const ShipperPlan& plan, const config::Config& before,
                                   bool active, Failures& failed) {
  for (config::ShipperType kind : plan.remove) {
    shippers_log().info("Removing shipper '{}' — all sink identifiers of this type were removed",
                        config::display_name(kind));
    co_await o.stop_shipper(kind);
    o.shippers().erase(kind);
  }
  // Settings first: what cannot be taken in place joins the rebuilds.
  std::set<config::ShipperType> rebuild = plan.restart;
  for (auto& [kind, shipper] : o.shippers()) {
    if (plan.add.contains(kind) || rebuild.contains(kind)) continue;
    if (!plan.update.contains(kind)) {
      if (o.running())
        shippers_log().info("Skipping shipper {}: not affected by config change", config::display_name(kind));
      continue;
    }
    auto context = o.component_context();
    auto r = co_await shipper->update_config(std::move(context));
    if (!r.ok()) {
      failed.error(shippers_log(), "Failed to update shipper configuration {}: {}", config::display_name(kind),
                   r.error().full());
    } else if (*r == runtime::UpdateOutcome::restart_needed) {
      rebuild.insert(kind);
    } else if (o.running() && active && !shipper->is_running()) {
      auto started = co_await o.start_shipper(kind);
      if (!started.ok())
        failed.error(shippers_log(), "Failed to start shipper {}: {}", config::display_name(kind), started.error().full());
    }
  }
  InputSet held;
  for (config::ShipperType kind : rebuild) {
    add_sink_inputs(held, before, kind);
    add_sink_inputs(held, o.config(), kind);
  }
  auto hold = co_await hold_inputs(o, held);
  for (config::ShipperType kind : rebuild) {
    // Logged where it failed; the old shipper runs on when it could start.
    if (auto r = co_await o.rebuild_shipper(kind); !r.ok()) failed.add(r.error().full());
  }
  hold.release();
  for (config::ShipperType kind : plan.add) co_await add_shipper(o, kind, failed);
}

// --- Transformers ---

runtime::Task<void> apply_transformers(Orchestrator& o, const TransformerPlan& plan, Failures& failed) {
  transformers_log().info("Handling transformer update");
  // Made from the new entries; while paused only made, the resume starts them.
  if (auto made = co_await o.start_transformers(false); !made.ok())
    failed.error(transformers_log(), "Failed to create transformer: {}", made.error().full());
  if (o.running()) {
    const std::set<std::string> added(plan.add.begin(), plan.add.end());
    for (const auto& id : o.transform_order()) {
      if (!added.contains(id)) continue;
      auto it = o.transformers().find(id);
      if (it == o.transformers().end()) continue;
      transformers_log().info("Adding transformer '{}'", id);
      auto registry = o.channel_registry();
      auto r = co_await it->second->start(std::move(registry), o.channel_capacity());
      if (!r.ok()) {
        failed.error(transformers_log(), "Failed to start transformer '{}': {}", id, r.error().full());
        o.transformers().erase(id);
        continue;
      }
      transformers_log().debug("Transformer '{}' started successfully", id);
    }
  }
  for (const auto& id : plan.update) {
    auto it = o.transformers().find(id);
    if (it == o.transformers().end()) {
      transformers_log().warn("Transformer '{}' in diff.changed but not found in runtime map, skipping update", id);
      continue;
    }
    transformers_log().info("Updating transformer '{}'", id);
    auto context = o.component_context();
    auto r = co_await it->second->update_config(std::move(context));
    if (!r.ok()) failed.error(transformers_log(), "Failed to update transformer '{}': {}", id, r.error().full());
  }
}

// --- Collectors ---

// A kind that appears: made and started (when the pipeline runs and the
// device is active); a start failure leaves it made, for the next pass.
runtime::Task<void> add_collector(Orchestrator& o, collectors::CollectorType kind, bool active, Failures& failed) {
  std::unique_ptr<collectors::Collector> fresh = make_collector(o, kind);
  if (!fresh) co_return;  // the factory logged why
  auto& map = o.collectors();
  if (auto it = map.find(kind); it != map.end() && it->second->is_running()) co_await it->second->stop();
  map.insert_or_assign(kind, std::move(fresh));
  if (!o.running() || !active) co_return;
  auto r = co_await o.start_collector(kind);
  if (!r.ok())
    failed.error(collectors_log(), "Failed to add collector '{}': {}", collectors::display_name(kind), r.error().full());
}

// A running collector that cannot take its new settings in place: stopped
// and started with them. Their check passed, but a start can still fail
// (a client the library refuses only when it is made): then the collector
// is given back `previous`, the record it ran with, and started again, so
// collection goes on as before the update.
runtime::Task<void> restart_collector(Orchestrator& o, collectors::CollectorType kind,
                                      const std::shared_ptr<const types::RuntimeContext>& previous, Failures& failed) {
  auto& collector = *o.collectors().at(kind);
  const auto name = collectors::display_name(kind);
  collectors_log().info("Restarting collector {} with its new settings", name);
  co_await collector.stop();
  auto r = co_await o.start_collector(kind);
  if (r.ok()) co_return;
  failed.error(collectors_log(), "Failed to update collector context for {}: {}", name, r.error().full());
  if (!previous) co_return;
  // Stopped: the record is only kept for the start.
  if (auto back = co_await collector.update_context(*previous); !back.ok()) co_return;
  auto again = co_await o.start_collector(kind);
  if (again.ok()) {
    collectors_log().warn("Collector {} runs on with its previous settings", name);
  } else {
    collectors_log().error("Failed to start collector {} with its previous settings: {}", name,
                           again.error().full());
  }
}

runtime::Task<void> apply_collectors(Orchestrator& o, const CollectorPlan& plan, bool active,
                                     const std::shared_ptr<const types::RuntimeContext>& previous, Failures& failed) {
  for (collectors::CollectorType kind : plan.rebuild) co_await add_collector(o, kind, active, failed);
  for (collectors::CollectorType kind : plan.update) {
    auto it = o.collectors().find(kind);
    if (it == o.collectors().end()) continue;
    collectors_log().info("Updating context for affected collector: {}", collectors::display_name(kind));
    auto updated = co_await it->second->update_context(*o.component_context());
    if (!updated.ok()) {
      failed.error(collectors_log(), "Failed to update collector context for {}: {}", collectors::display_name(kind),
                   updated.error().full());
    } else if (*updated == runtime::UpdateOutcome::restart_needed && o.running() && active) {
      co_await restart_collector(o, kind, previous, failed);
    }
  }
  if (!o.running()) co_return;
  // The device-activity step, on every update.
  for (auto& [kind, collector] : o.collectors()) {
    if (active && !collector->is_running()) {
      auto r = co_await o.start_collector(kind);
      if (!r.ok())
        failed.error(collectors_log(), "Failed to start collector {}: {}", collectors::display_name(kind),
                     r.error().full());
    } else if (!active && collector->is_running()) {
      collectors_log().warn("Stopping collector {}: device is no longer active", collectors::display_name(kind));
      co_await collector->stop();
    }
  }
  o.status().active_tasks = o.collector_names().size();
  o.status().updated_at = o.services().clock->system_now();
}

void log_plan(const UpdatePlan& plan) {
  auto& log = updates_log();
  const auto& s = plan.collectors.diff;
  const auto& k = plan.shippers.diff;
  const auto& t = plan.transformers.diff;
  log.info("Source diff computed added={} removed={} changed={}", s.added.size() + s.kind_changed.size(),
           s.removed.size() + s.kind_changed.size(), s.changed.size());
  log.info("Sink diff computed added={} removed={} changed={}", k.added.size() + k.kind_changed.size(),
           k.removed.size() + k.kind_changed.size(), k.changed.size());
  log.info("Transform diff computed added={} removed={} changed={}", t.added.size() + t.kind_changed.size(),
           t.removed.size() + t.kind_changed.size(), t.changed.size());
}

// The sections read only when the agent starts.
void report_start_only_sections(const config::Config& before, const config::Config& after) {
  auto& log = updates_log();
  if (before.mqtt_server != after.mqtt_server)
    log.warn("The mqtt_server section changed; it takes effect at the next start");
  if (before.grpc_server != after.grpc_server)
    log.warn("The grpc_server section changed; it takes effect at the next start");
  if (before.proxy_server != after.proxy_server)
    log.warn("The proxy_server section changed; it takes effect at the next start");
}

// Applies a plan whose configuration the orchestrator already holds;
// `before` is the configuration it replaced and `previous` the record the
// components ran with. Producers keep running: a consumer that is replaced
// has its inputs held meanwhile, and only a collector whose own sources or
// server section changed is touched. Returns what failed; a component that
// failed so runs on with its previous settings where it could.
runtime::Task<Failures> apply_plan(Orchestrator& o, UpdatePlan plan, std::vector<std::string> old_order,
                                   config::Config before, std::shared_ptr<const types::RuntimeContext> previous) {
  Failures failed;
  report_start_only_sections(before, o.config());
  log_plan(plan);
  const bool active = co_await o.supervisor()->is_device_active();
  for (collectors::CollectorType kind : plan.collectors.remove) {
    collectors_log().info("Removing collector '{}' — all source identifiers of this type were removed",
                          collectors::display_name(kind));
    co_await o.remove_collector(kind);
  }

  // What added transformers read is held from before any consumer stops
  // until they have subscribed: a transformer made anew under the same
  // identifier reads its inputs again, and a new one may take over a
  // channel whose sink is rebuilt to read the transformer instead (with
  // nobody subscribed in between, the fan-out would give those events up).
  InputSet transformer_inputs;
  for (const auto& id : plan.transformers.add) {
    if (const auto* e = before.transforms.find(id)) transformer_inputs.add(e->common().inputs);
    if (const auto* e = o.config().transforms.find(id)) transformer_inputs.add(e->common().inputs);
  }
  auto hold = co_await hold_inputs(o, transformer_inputs);
  co_await stop_removed_transformers(o, plan.transformers, old_order, failed);
  co_await apply_shippers(o, plan.shippers, before, active, failed);
  co_await apply_transformers(o, plan.transformers, failed);
  hold.release();
  co_await apply_collectors(o, plan.collectors, active, previous, failed);
  o.tell_configured_sinks();
  if (o.running()) o.request_redelivery();
  co_return failed;
}

}  // namespace

runtime::Task<Result<void>> Orchestrator::check_updates() {
  // 1. Registry updates: the newest one counts.
  std::optional<types::RuntimeContext> update;
  if (!context_updates_) {
    updates_log().info("No MQTT update receiver available");
  } else {
    types::RuntimeContext next;
    while (context_updates_->try_recv(next) == runtime::RecvStatus::ok) {
      updates_log().debug("Received update in main thread: {}", next.debug_text());
      update = std::move(next);
      next = types::RuntimeContext{};
    }
  }
  if (update) {
    // A new token reaches the shippers' next calls whatever becomes of the
    // configuration.
    device_token_->set_from(*update);
    std::optional<config::Config> local;
    if (has_snmp_v3(update->effective_config())) {
      // SNMPv3 keys never come from the registry: those of new sources come
      // from the local files.
      auto load = [path = config_path_] { return config::load_layered(path); };
      auto loaded = co_await runtime::spawn_blocking(load);
      if (loaded.ok()) local = std::move(loaded).value();
    }
    update->config_source = config::ConfigSource::Remote;
    // Checked whole before anything is touched (on the blocking pool: the
    // check reads the TLS files the clients would); a refused update
    // changes nothing.
    auto prepare = [current = config_, record = std::move(*update), local = std::move(local)]() mutable {
      return prepare_registry_update(current, std::move(record), local ? &*local : nullptr);
    };
    QF_CO_TRY(PreparedUpdate prepared, co_await runtime::spawn_blocking(prepare));
    build_transform_graph();
    std::vector<std::string> old_order = transform_order();
    config::Config before = config_;
    std::shared_ptr<const types::RuntimeContext> previous = context_;
    context_ = prepared.context;
    set_config(std::move(prepared.config));
    Failures failed = co_await apply_plan(*this, std::move(prepared.plan), std::move(old_order), std::move(before),
                                          std::move(previous));
    if (!failed.empty()) updates_log().error("Remote config update failed: {}", failed.joined());
  }

  // 2. Local file changes: the newest notification counts.
  std::optional<config::ConfigChange> change;
  if (config_changes_) {
    for (;;) {
      auto got = config_changes_->try_recv();
      if (got.status == runtime::BroadcastRecv<config::ConfigChange>::Status::lagged) {
        updates_log().warn("Config change receiver lagged, {} messages missed", got.skipped);
        continue;
      }
      if (!got.ok()) break;
      updates_log().debug("Received config change notification: {}", got.value->debug_text());
      change = std::move(got.value);
    }
  }
  if (!change) co_return ok();

  auto& log = log::get(kTarget);
  if (!local_config_in_force(*context_)) {
    log.warn("Remote config is active — ignoring local config change ({} files)", change->changed_files.size());
    co_return ok();
  }
  log.info("Processing local config change changed_count={}", change->changed_files.size());
  auto load = [path = config_path_] { return config::read_config(path); };
  Result<config::LoadedConfig> loaded = co_await runtime::spawn_blocking(load);
  if (!loaded.ok()) {
    log.warn("Failed to reload config from local files error={}", loaded.error().full());
    co_return ok();
  }
  for (const auto& w : loaded->warnings) log::get("config").warn("{}", w);
  // Refused as a start with these files would be, naming the file.
  auto prepare = [current = config_, record = context_, reloaded = std::move(loaded).value()]() mutable {
    return prepare_local_update(current, *record, std::move(reloaded.config), &reloaded.files);
  };
  Result<PreparedUpdate> prepared = co_await runtime::spawn_blocking(prepare);
  if (!prepared.ok()) {
    log.warn("Failed to reload config from local files error={}", prepared.error().full());
    co_return ok();
  }
  if (prepared->config == config_) {
    // An edit that reads as the configuration already running (a comment,
    // a key the agent does not know) or a re-read of unchanged files.
    log.info("Local config reloaded: nothing changed, nothing applied");
    co_return ok();
  }
  build_transform_graph();
  std::vector<std::string> old_order = transform_order();
  config::Config before = config_;
  std::shared_ptr<const types::RuntimeContext> previous = context_;
  // The local file is in force: it is the base configuration too, so the
  // sections read from there (the servers') follow the edit.
  set_local_config(prepared->config);
  Failures failed = co_await apply_plan(*this, std::move(prepared->plan), std::move(old_order), std::move(before),
                                        std::move(previous));
  auto snapshot = [cfg = config_, path = config_path_] {
    return config::write_resolved_snapshot(cfg, path, config::ConfigSource::Local);
  };
  if (auto written = co_await runtime::spawn_blocking(snapshot); !written.ok())
    log.warn("Failed to write config snapshot after local reload error={}", written.error().full());
  if (failed.empty()) {
    log.info("Local config reloaded successfully");
  } else {
    log.error("Local config reload failed: {}", failed.joined());
  }
  co_return ok();
}

}  // namespace qf::orchestrator
