#pragma once
// One check of everything a start would refuse in a configuration: the
// source keys, the transforms graph and its rules, and every component's
// settings as its family's factory and start check them. A configuration
// that passes it is one the agent can be started with, so it is the check
// before a configuration from outside is stored, pushed or applied.

#include "config/config.hpp"
#include "runtime/error.hpp"

namespace qf::supervisor {

// The first failure, kind invalid_input.
Result<void> check_pipeline_config(const config::Config& config);

// What the registry's records must satisfy beyond that: an alert block needs
// an `alert` sink there. A local file is not held to it, at start or at a
// reload, so that both take the same files.
Result<void> check_remote_alert_routing(const config::Config& config);

}  // namespace qf::supervisor
