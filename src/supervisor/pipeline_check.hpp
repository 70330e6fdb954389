#pragma once
// One check of everything a start would refuse in a configuration: the
// identifiers, the transforms graph and its rules, what every sink takes,
// loops through the agent's own servers, and every component's settings as
// its family's factory and start check them. A configuration that passes it
// is one the agent can be started with, so it is the check before a
// configuration is started, reloaded, stored, pushed or applied.

#include "config/config.hpp"
#include "config/load.hpp"
#include "runtime/error.hpp"

namespace qf::supervisor {

// The first failure, kind invalid_input, naming the component (and the key
// where there is one).
Result<void> check_pipeline_config(const config::Config& config);

// The same for a configuration read from local files, the failure also
// naming the file that holds the failing section: what a start and a reload
// of those files refuse, with the same error.
Result<void> check_local_config(const config::Config& config, const config::ConfigFiles& files);

// What the registry's records must satisfy beyond that: an alert block needs
// an `alert` sink there. A local file is not held to it, at start or at a
// reload, so that both take the same files.
Result<void> check_remote_alert_routing(const config::Config& config);

}  // namespace qf::supervisor
