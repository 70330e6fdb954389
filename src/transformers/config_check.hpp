#pragma once
// What the transformer factory and a transformer's start would make of a
// transforms section, checked without making anything: every program a
// transform runs must compile (one that does not would pass every event
// through, or drop it, until the configuration changes).

#include "config/config.hpp"
#include "runtime/error.hpp"

namespace qf::transformers {

// The first problem found, named by its transform: "transform '{}': {}".
Result<void> check_transform_configs(const config::Config& config);

}  // namespace qf::transformers
