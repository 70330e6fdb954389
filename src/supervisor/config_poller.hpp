#pragma once
// The remote-configuration poller: at a fixed period it fetches this
// device's record from the registry. A changed token, device id or status is
// applied, stored and sent to the main loop at once; a changed configuration
// only once it has passed validation, and only then is it stored.

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "supervisor/device_record.hpp"
#include "supervisor/registry_api.hpp"
#include "types/runtime_context.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qf::supervisor {

class ConfigPoller {
 public:
  ConfigPoller(RegistryApiPtr registry, std::chrono::nanoseconds interval, SharedContext context,
               std::optional<runtime::UnboundedSender<types::RuntimeContext>> updates, SupervisorServices services);

  // The first fetch one full interval after the start, then one per
  // interval, until the task is aborted.
  runtime::Task<void> run();
  // One cycle.
  runtime::Task<void> poll_once();

  uint64_t update_count() const { return update_count_; }
  const std::optional<std::string>& last_hash() const { return last_hash_; }

 private:
  void send(const types::RuntimeContext& record);
  // Validates, stores and applies a changed configuration; true when applied.
  runtime::Task<bool> apply_configuration(const types::RuntimeContext& fetched, const std::string& hash);

  RegistryApiPtr registry_;
  std::chrono::nanoseconds interval_;
  SharedContext context_;
  std::optional<runtime::UnboundedSender<types::RuntimeContext>> updates_;
  SupervisorServices services_;
  std::optional<std::string> last_hash_;
  uint64_t update_count_ = 0;
};

// The task body spawned by the supervisor.
runtime::Task<void> remote_config_poller(ConfigPoller poller);

}  // namespace qf::supervisor
