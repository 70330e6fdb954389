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

shippers::ShipperPtr make_shipper(const Orchestrator& o, config::ShipperType kind) {
  const OrchestratorServices& s = o.services();
  auto context = o.component_context();
  shippers::ShipperMap made =
      s.make_shippers ? s.make_shippers(*context) : shippers::create_shippers(*context, s.shipper_services);
  auto it = made.find(kind);
  return it == made.end() ? nullptr : std::move(it->second);
}

// --- Stops, upstream first ---

// `old_order`: the transform order before the update.
runtime::Task<void> stop_removed(Orchestrator& o, const UpdatePlan& plan, const std::vector<std::string>& old_order) {
  for (collectors::CollectorType kind : plan.collectors.remove) {
    collectors_log().info("Removing collector '{}' — all source identifiers of this type were removed",
                          collectors::display_name(kind));
    co_await o.remove_collector(kind);
  }
  const std::set<std::string> removed(plan.transformers.remove.begin(), plan.transformers.remove.end());
  for (const auto& id : old_order) {
    if (!removed.contains(id)) continue;
    transformers_log().info("Removing transformer '{}'", id);
    auto r = co_await o.stop_transformer(id);
    if (!r.ok()) transformers_log().error("Failed to stop transformer '{}' during removal: {}", id, r.error().full());
    o.transformers().erase(id);
  }
  for (config::ShipperType kind : plan.shippers.remove) {
    shippers_log().info("Removing shipper '{}' — all sink identifiers of this type were removed",
                        config::display_name(kind));
    co_await o.stop_shipper(kind);
    o.shippers().erase(kind);
  }
  for (config::ShipperType kind : plan.shippers.restart) {
    shippers_log().info("Restarting shipper '{}': its inputs changed", config::display_name(kind));
    co_await o.stop_shipper(kind);
    o.shippers().erase(kind);
  }
}

// --- Starts, downstream first ---

runtime::Task<void> apply_shippers(Orchestrator& o, const ShipperPlan& plan, bool active) {
  std::set<config::ShipperType> fresh = plan.add;
  fresh.insert(plan.restart.begin(), plan.restart.end());
  for (config::ShipperType kind : fresh) {
    shippers_log().info("Adding new shipper '{}' — new sink identifiers require this type", config::display_name(kind));
    shippers::ShipperPtr shipper = make_shipper(o, kind);
    if (!shipper) continue;  // the factory logged why
    o.shippers().insert_or_assign(kind, std::move(shipper));
    if (!o.running()) continue;
    auto r = co_await o.start_shipper(kind);
    if (!r.ok()) shippers_log().error("Failed to add shipper '{}': {}", config::display_name(kind), r.error().full());
  }
  if (!o.running()) co_return;
  std::set<config::ShipperType> rebuild;
  for (auto& [kind, shipper] : o.shippers()) {
    if (fresh.contains(kind)) continue;
    if (!plan.update.contains(kind)) {
      shippers_log().info("Skipping shipper {}: not affected by config change", config::display_name(kind));
      continue;
    }
    if (shipper->is_running()) {
      auto context = o.component_context();
      auto r = co_await shipper->update_config(std::move(context));
      if (!r.ok())
        shippers_log().error("Failed to update shipper configuration {}: {}", config::display_name(kind),
                             r.error().full());
      else if (*r == runtime::UpdateOutcome::restart_needed)
        rebuild.insert(kind);
    } else if (active) {
      auto r = co_await o.start_shipper(kind);
      if (!r.ok())
        shippers_log().error("Failed to start shipper {}: {}", config::display_name(kind), r.error().full());
    }
  }
  for (config::ShipperType kind : rebuild) co_await o.rebuild_shipper(kind);
}

runtime::Task<void> apply_transformers(Orchestrator& o, const TransformerPlan& plan) {
  transformers_log().info("Handling transformer update");
  // Made from the new entries; while paused only made, the resume starts them.
  if (auto made = co_await o.start_transformers(false); !made.ok())
    transformers_log().error("Failed to create transformer: {}", made.error().full());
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
        transformers_log().error("Failed to start transformer '{}': {}", id, r.error().full());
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
    if (!r.ok()) transformers_log().error("Failed to update transformer '{}': {}", id, r.error().full());
  }
}

// Rebuilt kinds replace the running collector only once the new one runs;
// when it does not start the old one is started again.
runtime::Task<void> rebuild_collector(Orchestrator& o, collectors::CollectorType kind, bool active) {
  std::unique_ptr<collectors::Collector> fresh = make_collector(o, kind);
  if (!fresh) co_return;  // the factory logged why
  auto& map = o.collectors();
  std::unique_ptr<collectors::Collector> old;
  if (auto it = map.find(kind); it != map.end()) {
    old = std::move(it->second);
    map.erase(it);
  }
  const bool was_running = old && old->is_running();
  if (was_running) co_await old->stop();
  map.insert_or_assign(kind, std::move(fresh));
  if (!o.running() || !active) co_return;
  auto r = co_await o.start_collector(kind);
  if (r.ok()) co_return;
  collectors_log().error("Failed to add collector '{}': {}", collectors::display_name(kind), r.error().full());
  if (!old) co_return;
  map.insert_or_assign(kind, std::move(old));
  if (!was_running) co_return;
  auto again = co_await o.start_collector(kind);
  if (!again.ok())
    collectors_log().error("Failed to start collector {}: {}", collectors::display_name(kind), again.error().full());
}

runtime::Task<void> apply_collectors(Orchestrator& o, const CollectorPlan& plan, bool active) {
  for (collectors::CollectorType kind : plan.rebuild) co_await rebuild_collector(o, kind, active);
  for (collectors::CollectorType kind : plan.update) {
    auto it = o.collectors().find(kind);
    if (it == o.collectors().end()) continue;
    collectors_log().info("Updating context for affected collector: {}", collectors::display_name(kind));
    auto updated = co_await it->second->update_context(*o.component_context());
    if (!updated.ok()) {
      collectors_log().error("Failed to update collector context for {}: {}", collectors::display_name(kind),
                             updated.error().full());
    } else if (*updated == runtime::UpdateOutcome::restart_needed && o.running() && active) {
      co_await it->second->stop();
      auto r = co_await o.start_collector(kind);
      if (!r.ok())
        collectors_log().error("Failed to update collector context for {}: {}", collectors::display_name(kind),
                               r.error().full());
    }
  }
  if (!o.running()) co_return;
  // The device-activity step, on every update.
  for (auto& [kind, collector] : o.collectors()) {
    if (active && !collector->is_running()) {
      auto r = co_await o.start_collector(kind);
      if (!r.ok())
        collectors_log().error("Failed to start collector {}: {}", collectors::display_name(kind), r.error().full());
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

// Whether a consumer goes away and comes back under the same identifier:
// in between its channels would have no subscriber, and what the sources
// send there would be lost.
bool replaces_consumers(const UpdatePlan& plan) {
  if (!plan.shippers.restart.empty() || !plan.shippers.diff.kind_changed.empty()) return true;
  const auto& removed = plan.transformers.remove;
  for (const auto& id : plan.transformers.add)
    if (std::binary_search(removed.begin(), removed.end(), id)) return true;
  return false;
}

// Applies a plan whose configuration the orchestrator already holds.
runtime::Task<void> apply_plan(Orchestrator& o, UpdatePlan plan, std::vector<std::string> old_order) {
  log_plan(plan);
  const bool active = co_await o.supervisor()->is_device_active();
  if (o.running() && replaces_consumers(plan)) {
    // Intake pauses (the collectors hand on what they took) until the new
    // consumers run; the device-activity step starts the collectors again.
    updates_log().info("Pausing collectors while consumers are replaced");
    for (auto& [kind, collector] : o.collectors())
      if (collector->is_running()) co_await collector->stop();
  }
  co_await stop_removed(o, plan, old_order);
  co_await apply_shippers(o, plan.shippers, active);
  co_await apply_transformers(o, plan.transformers);
  co_await apply_collectors(o, plan.collectors, active);
  if (o.running()) o.request_redelivery();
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
    std::optional<config::Config> local;
    if (has_snmp_v3(update->effective_config())) {
      // SNMPv3 keys never come from the registry: those of new sources come
      // from the local files.
      auto load = [path = config_path_] { return config::load_layered(path); };
      auto loaded = co_await runtime::spawn_blocking(load);
      if (loaded.ok()) local = std::move(loaded).value();
    }
    update->config_source = config::ConfigSource::Remote;
    // Checked whole before anything is touched; a refused update changes nothing.
    QF_CO_TRY(PreparedUpdate prepared, prepare_registry_update(config_, std::move(*update), local ? &*local : nullptr));
    build_transform_graph();
    std::vector<std::string> old_order = transform_order();
    context_ = prepared.context;
    set_config(std::move(prepared.config));
    co_await apply_plan(*this, std::move(prepared.plan), std::move(old_order));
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
  auto load = [path = config_path_] { return config::load_layered(path); };
  Result<config::Config> loaded = co_await runtime::spawn_blocking(load);
  if (!loaded.ok()) {
    log.warn("Failed to reload config from local files error={}", loaded.error().full());
    co_return ok();
  }
  Result<PreparedUpdate> prepared = prepare_local_update(config_, *context_, std::move(loaded).value());
  if (!prepared.ok()) {
    log.warn("Failed to reload config from local files error={}", prepared.error().full());
    co_return ok();
  }
  build_transform_graph();
  std::vector<std::string> old_order = transform_order();
  set_config(prepared->config);
  co_await apply_plan(*this, std::move(prepared->plan), std::move(old_order));
  auto snapshot = [cfg = config_, path = config_path_] {
    return config::write_resolved_snapshot(cfg, path, config::ConfigSource::Local);
  };
  if (auto written = co_await runtime::spawn_blocking(snapshot); !written.ok())
    log.warn("Failed to write config snapshot after local reload error={}", written.error().full());
  log.info("Local config reloaded successfully");
  co_return ok();
}

}  // namespace qf::orchestrator
