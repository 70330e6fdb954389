/*
 * Builds the next configuration apart from the current one and returns it with its plan and device
 * record, or the first failed check, so a refused update changes nothing the caller holds. The
 * registry path fills in what the update lacks before checking; the local path checks the reloaded
 * configuration as it is.
 */
#include "orchestrator/update_pass.hpp"

#include "supervisor/self_feed.hpp"
#include "orchestrator/snmp_keys.hpp"
#include "runtime/log.hpp"
#include "supervisor/pipeline_check.hpp"
#include "supervisor/supervisor.hpp"

#include <utility>

namespace qf::orchestrator {

namespace {

log::Logger& updates_log() {
  static log::Logger& l = log::get("orchestrator::orchestrator::updates");
  return l;
}

}  // namespace

// A `config` already on the record is replaced; otherwise the new one goes into `base_config`. The
// other member keeps its value.
types::RuntimeContext with_effective_config(types::RuntimeContext record, config::Config config) {
  if (record.config) {
    record.config = std::move(config);
  } else {
    record.base_config = std::move(config);
  }
  return record;
}

Result<void> validate_config(const config::Config& config) {
  // The registry's records and the local file pass the same checks.
  return supervisor::check_pipeline_config(config);
}

Result<PreparedUpdate> prepare_registry_update(const config::Config& current, types::RuntimeContext update,
                                               const config::Config* local) {
  config::Config next = update.effective_config();
  if (current.registry && !next.registry) {
    updates_log().warn("New config update dropped registry, preserving existing registry");
    next.registry = current.registry;
  }
  // The current configuration comes first. Filled keys are kept, so the local file supplies only
  // those still blank.
  SnmpKeyCarryOver keys = carry_snmp_keys(current, next);
  if (local && !keys.keyless.empty()) {
    SnmpKeyCarryOver more = carry_snmp_keys(*local, next);
    // The second pass looks at every source of `next` again, so its list replaces the first one;
    // adding them up would name sources twice.
    keys.keyless = std::move(more.keyless);
  }
  warn_keyless_snmp_sources(keys, "remote");
  QF_TRY_VOID(validate_config(next));
  supervisor::warn_self_feeds(next);
  PreparedUpdate out;
  // The plan and the record both read `next`, so it is moved into the result last.
  out.plan = plan_update(current, next);
  out.context = std::make_shared<const types::RuntimeContext>(with_effective_config(std::move(update), next));
  out.config = std::move(next);
  return out;
}

Result<PreparedUpdate> prepare_local_update(const config::Config& current, const types::RuntimeContext& record,
                                            config::Config reloaded, const config::ConfigFiles* files) {
  QF_TRY_VOID(files ? supervisor::check_local_config(reloaded, *files) : validate_config(reloaded));
  supervisor::warn_self_feeds(reloaded);
  PreparedUpdate out;
  out.plan = plan_update(current, reloaded);
  out.context = std::make_shared<const types::RuntimeContext>(with_effective_config(record, reloaded));
  out.config = std::move(reloaded);
  return out;
}

}  // namespace qf::orchestrator
