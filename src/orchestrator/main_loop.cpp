/*
 * Runs the orchestrator's periodic work until shutdown: each round checks for updates, then
 * applies the pause state. A failed check is logged and the loop goes on.
 */
#include "orchestrator/main_loop.hpp"

#include "runtime/log.hpp"

namespace qf::orchestrator {

runtime::Task<void> run_main_loop(Orchestrator& orchestrator, runtime::StopToken shutdown,
                                  runtime::TimeSourcePtr clock, std::chrono::milliseconds period) {
  auto& log = log::get(kStartTarget);
  log.info("Entering main processing loop. Press Ctrl+C to stop.");
  auto next = clock->now();
  while (true) {
    runtime::Task<void> tick = clock->sleep_until(next);
    if (!co_await runtime::until_stopped(shutdown, std::move(tick))) break;
    // Counted from the previous deadline, not from now: with a period of 1000 ms and 300 ms of
    // work, the next wait is 700 ms.
    next += period;
    auto updated = co_await orchestrator.check_updates();
    if (!updated.ok()) log.error("Error checking for updates: {}", updated.error().full());
    co_await orchestrator.apply_pause_state();
  }
  log.info("Shutdown signal received. Exiting.");
}

}  // namespace qf::orchestrator
