#pragma once
// The preparation of one configuration update, before anything running is
// touched: the new configuration as the components will get it (the
// `registry` section kept when an update drops it, SNMPv3 keys carried over),
// checked whole (source keys, transforms graph and rules), and the plan of
// what it changes. A registry update and a local file change (while the
// local configuration is in force) go through the same preparation.

#include "config/config.hpp"
#include "config/load.hpp"
#include "orchestrator/differences.hpp"
#include "runtime/error.hpp"
#include "types/runtime_context.hpp"

#include <memory>
#include <optional>

namespace qf::orchestrator {

// Every check a configuration passes before the agent runs with it, pushes
// it or stores it; the first failure is the result.
Result<void> validate_config(const config::Config& config);

struct PreparedUpdate {
  config::Config config;  // the orchestrator's next configuration
  // The device record the components are built from and updated with; its
  // effective configuration is `config`.
  std::shared_ptr<const types::RuntimeContext> context;
  UpdatePlan plan;
};

// A device record from the registry. `current` is the orchestrator's
// configuration (the base of the differences); `local` the local file's,
// where SNMPv3 keys come from when `current` has none for a source.
Result<PreparedUpdate> prepare_registry_update(const config::Config& current, types::RuntimeContext update,
                                               const config::Config* local = nullptr);

// The reloaded local configuration, applied onto the current device record.
// With `files` (where its sections were read), a refusal names the file, as
// the same refusal at a start does.
Result<PreparedUpdate> prepare_local_update(const config::Config& current, const types::RuntimeContext& record,
                                            config::Config reloaded, const config::ConfigFiles* files = nullptr);

// `record` with `config` as its effective configuration.
types::RuntimeContext with_effective_config(types::RuntimeContext record, config::Config config);

}  // namespace qf::orchestrator
