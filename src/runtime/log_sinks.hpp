#pragma once
// Where log lines go. Included only by the code that sets up logging.

#include <spdlog/common.h>

#include <vector>

namespace qf::log {

// Replaces the sinks of every logger, existing and future. The default is one
// colour sink on standard error.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);
std::vector<spdlog::sink_ptr> sinks();

}  // namespace qf::log
