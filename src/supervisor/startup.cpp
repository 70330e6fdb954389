#include "supervisor/startup.hpp"

#include "runtime/log.hpp"
#include "storage/context_store.hpp"

// The definition of the string formatter the ConfigSource one builds on.
#include <fmt/format.h>

#include <utility>

namespace qf::supervisor {

using runtime::Task;
using types::RuntimeContext;

namespace {

log::Logger& start_log() {
  static log::Logger& l = log::get("cli::commands::start");
  return l;
}

// A chosen configuration without a `registry` section would cut the agent
// off from the registry: no poller in this run, and at the next start the
// stored copy would run again without the registry being asked. The local
// file's link stays, as an update that drops the section keeps the running
// one.
void keep_registry_link(StartupChoice& choice, const std::optional<config::RegistryConfig>& local) {
  if (choice.config.registry) return;
  start_log().warn("The {} config has no registry section, keeping the local one", choice.source);
  choice.config.registry = local;
}

}  // namespace

Task<Result<StartupChoice>> choose_startup_config(config::Config local, SupervisorOptions options) {
  auto& log = start_log();
  StartupChoice choice{std::move(local), config::ConfigSource::Local};
  if (!choice.config.registry) co_return choice;
  const std::optional<config::RegistryConfig> local_registry = choice.config.registry;

  QF_CO_TRY(std::optional<RuntimeContext> persisted, co_await storage::load_context());
  bool persisted_found = false;
  if (persisted && carries_configuration(*persisted)) {
    // Stored records passed validation when they were fetched; one from an
    // older build may not have.
    if (auto valid = validate_remote_config(*persisted); !valid.ok()) {
      log.warn("Persisted config validation failed: {}, ignoring it", valid.error().full());
    } else {
      choice.config = persisted->effective_config();
      choice.source = config::ConfigSource::Persisted;
      persisted_found = true;
      log.info("Using persisted config as startup config");
      keep_registry_link(choice, local_registry);
    }
  }

  QF_CO_TRY(std::shared_ptr<Supervisor> first, co_await Supervisor::create(choice.config, options));
  bool push = false;
  Result<Supervisor::Fetched> fetched = co_await first->fetch_and_store();
  if (!fetched.ok()) {
    log.warn("Failed to pull remote config: {}", fetched.error().full());
    push = !persisted_found;
  } else if (fetched->refused) {
    // The registry has a configuration for this device, only not a usable
    // one: pushing the local file would overwrite it.
    log.warn("Remote config validation failed: {}, keeping the {} config", fetched->refused->full(),
             config::display_name(choice.source));
  } else if (carries_configuration(fetched->record)) {
    choice.config = fetched->record.effective_config();
    choice.source = config::ConfigSource::Remote;
    log.info("Remote config found and selected as startup config");
    keep_registry_link(choice, local_registry);
  } else {
    log.info("No remote config available from registry");
    push = !persisted_found;
  }
  if (push) {
    log.info("No persisted config found. Pushing local config to registry");
    config::Config pushed = choice.config;
    Result<void> r = co_await first->push_remote_config(std::move(pushed));
    if (!r.ok()) {
      log.warn("Failed to push config to registry: {}", r.error().full());
    } else {
      choice.pushed = true;
    }
  }
  co_return choice;
}

}  // namespace qf::supervisor
