#pragma once
// The agent's main loop: once a second (on a fixed schedule: ticks that fell
// due during a long turn come back to back) one update pass and the pause
// check, until the shutdown token stops.

#include "orchestrator/orchestrator.hpp"
#include "runtime/clock.hpp"
#include "runtime/stop.hpp"
#include "runtime/task.hpp"

#include <chrono>

namespace qf::orchestrator {

inline constexpr std::string_view kStartTarget = "cli::commands::start";

runtime::Task<void> run_main_loop(Orchestrator& orchestrator, runtime::StopToken shutdown,
                                  runtime::TimeSourcePtr clock = runtime::real_time(),
                                  std::chrono::milliseconds period = std::chrono::seconds(1));

}  // namespace qf::orchestrator
