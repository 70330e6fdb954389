#pragma once
// Where log lines go. Included only by the code that sets up logging.

#include <spdlog/common.h>

#include <vector>

namespace qf::log {

// Replaces the sinks of every logger, existing and future. The default is one
// sink on standard error (see stderr_sink).
void set_sinks(std::vector<spdlog::sink_ptr> sinks);
std::vector<spdlog::sink_ptr> sinks();

// False while the environment variable NO_COLOR is set and not empty.
bool colour_allowed();
// Standard error, coloured only when it is a terminal and colour is allowed.
spdlog::sink_ptr stderr_sink();

}  // namespace qf::log
