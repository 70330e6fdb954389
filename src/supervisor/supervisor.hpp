#pragma once
// The agent's link to the registry: the shared device record, the registry
// client, and the supervisor's tasks (the remote-configuration poller, the
// device-join ticket processor and, where the build has it, the REST
// forwarder).
//
// Without a registry the same object gives a local agent its device record
// and a join manager that records every device as joined, so collectors ask
// "may this device send?" the same way in both cases.
//
// The record sits behind an asynchronous lock (device_record.hpp): every
// access is a short copy, read or replacement, and a waiting caller never
// holds a runtime thread.

#include "config/config.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "runtime/task_set.hpp"
#include "supervisor/device_join_manager.hpp"
#include "supervisor/device_record.hpp"
#include "supervisor/registry_api.hpp"
#include "types/device_join_ticket.hpp"
#include "types/runtime_context.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qf::supervisor {

// A REST forwarder that runs until its stop, which drains it: the listener
// closes and requests under way finish (within a bounded time).
class RunningForwarder {
 public:
  virtual ~RunningForwarder() = default;
  virtual runtime::Task<void> stop() = 0;
};

// Starts the REST forwarder of a `registry` section for the device id given.
// An error refuses the supervisor's start; a forwarder that cannot listen
// reports that itself and the agent runs on. Supplied by the module that
// has it.
using ForwarderStarter = std::function<runtime::Task<Result<std::unique_ptr<RunningForwarder>>>(
    const config::RegistryConfig& registry, const std::string& device_id)>;

struct SupervisorOptions {
  SupervisorServices services;
  JoinManagerOptions join;
  ForwarderStarter start_forwarder;  // empty: no forwarder in this build
};

class Supervisor {
 public:
  // Builds the supervisor from the configuration to start from: the
  // registry client when it has a `registry` section (a client that cannot
  // be built is the error), and the device record from the store (the
  // default one when nothing can be read), which then always carries a
  // configuration and the current-device mark.
  static runtime::Task<Result<std::shared_ptr<Supervisor>>> create(config::Config config,
                                                                   SupervisorOptions options = {});

  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Builds the join manager and starts the tasks; `updates` receives every
  // record the poller accepts. Call once.
  runtime::Task<Result<void>> start(runtime::UnboundedSender<types::RuntimeContext> updates);
  // Drains the REST forwarder, then ends the supervisor's tasks.
  runtime::Task<void> stop();

  runtime::Task<types::RuntimeContext> current_context() const;
  // Exclusive access to the shared record until the guard goes.
  runtime::Task<ContextLock::WriteGuard> lock_context();
  const SharedContext& shared_context() const { return context_; }

  // Empty before start.
  std::optional<runtime::UnboundedSender<types::DeviceJoinTicket>> ticket_sender() const { return ticket_sender_; }
  std::shared_ptr<DeviceJoinManager> join_manager() const { return join_manager_; }

  // True without a registry; else whether the record's status is active.
  runtime::Task<bool> is_device_active() const;

  // This device's record from the registry, stored once it has passed
  // validate_remote_config. A record whose configuration fails it is
  // refused ("Remote config validation failed: {}", kind invalid_input)
  // after its token, device id and status were applied and stored all the
  // same: a revoked token or an inactive status never waits for a valid
  // configuration.
  runtime::Task<Result<types::RuntimeContext>> fetch_remote_config();

  // Sends the configuration to the registry (in the form that leaves the
  // host), then stores it as the record's configuration.
  runtime::Task<Result<void>> push_remote_config(config::Config config);

  struct Fetched {
    types::RuntimeContext record;
    std::optional<Error> refused;  // the validation failure of its configuration
  };
  // fetch_remote_config with the refusal apart from the record.
  runtime::Task<Result<Fetched>> fetch_and_store();

  bool has_registry() const { return registry_ != nullptr; }
  bool is_running() const { return running_; }
  std::optional<runtime::SystemClock::time_point> started_at() const { return started_at_; }
  const config::Config& config() const { return config_; }
  const SupervisorServices& services() const { return options_.services; }

  Supervisor(config::Config config, RegistryApiPtr registry, types::RuntimeContext context, SupervisorOptions options);

 private:
  config::Config config_;
  RegistryApiPtr registry_;
  SupervisorOptions options_;
  SharedContext context_;
  std::optional<runtime::SystemClock::time_point> started_at_;
  bool running_ = false;
  std::optional<runtime::UnboundedSender<types::RuntimeContext>> update_sender_;
  std::optional<runtime::UnboundedSender<types::DeviceJoinTicket>> ticket_sender_;
  std::shared_ptr<DeviceJoinManager> join_manager_;
  std::unique_ptr<RunningForwarder> forwarder_;
  std::unique_ptr<runtime::TaskSet> tasks_;
};

// The checks a registry record passes before it is stored or used, on its
// effective configuration; the first failure is the result.
Result<void> validate_remote_config(const types::RuntimeContext& record);

// The registry's status and identity as the record should carry them:
// whether `fetched` changes the token, device id or status of `current`.
bool identity_changed(const types::RuntimeContext& current, const types::RuntimeContext& fetched);
// `current` with the fetched token, device id (where the registry sent
// them) and status.
void apply_identity(types::RuntimeContext& current, const types::RuntimeContext& fetched);

// Whether `token` can be sent as a header value: no control character but
// tab (a CR or LF would make every later request fail before it is sent).
bool usable_device_token(std::string_view token);
// Drops a fetched token that is not usable, with a warning (the token is not
// shown), so the stored one stays in force. True when it dropped one.
bool drop_unusable_token(types::RuntimeContext& fetched);

// "15s", "1.5s", "250ms": a period as it appears in log lines.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace qf::supervisor
