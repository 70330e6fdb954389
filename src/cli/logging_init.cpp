#include "cli/logging_init.hpp"

namespace qf::cli {

Result<void> init_logging(const config::LogConfig& logging, bool service) {
  (void)logging;
  (void)service;
  return ok();
}

void shutdown_logging(std::chrono::milliseconds deadline) { (void)deadline; }

}  // namespace qf::cli
