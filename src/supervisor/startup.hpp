#pragma once
// The choice of the configuration the agent starts with: the registry's
// record of this device, else the one persisted by an earlier run, else the
// local file (which is then pushed to the registry, when neither of the
// other two exists). A registry configuration that fails validation is
// refused with a warning and never stored; the device's token, id and status
// from that record still apply. A chosen configuration without a `registry`
// section takes the local file's, so the agent stays linked to the registry.

#include "config/config.hpp"
#include "config/config_source.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "supervisor/supervisor.hpp"

namespace qf::supervisor {

struct StartupChoice {
  config::Config config;
  config::ConfigSource source = config::ConfigSource::Local;
  bool pushed = false;  // the local configuration reached the registry
};

// Without a `registry` section the local configuration, reading nothing.
// Errors: the stored record cannot be read, or the first supervisor cannot
// be built; registry failures are warnings.
runtime::Task<Result<StartupChoice>> choose_startup_config(config::Config local, SupervisorOptions options = {});

}  // namespace qf::supervisor
