/*
 * Fetches the device's record from the registry at each interval and brings the running context in
 * line with it. A poll first merges the token, id and status into the shared context, then
 * validates, stores and applies the configuration, and sends the result to the updates channel.
 * Failures are logged and end only the poll or the step, so the loop goes on to the next tick. The
 * context's write lock is held just for short in-memory changes, not while storing or sending.
 */
#include "supervisor/config_poller.hpp"

#include "config/config.hpp"
#include "config/hash.hpp"
#include "runtime/log.hpp"
#include "runtime/time.hpp"
#include "supervisor/supervisor.hpp"

#include <utility>

namespace qf::supervisor {

using runtime::Task;
using types::RuntimeContext;

namespace {

log::Logger& poller_log() {
  static log::Logger& l = log::get("supervisor::supervisor");
  return l;
}

}  // namespace

ConfigPoller::ConfigPoller(RegistryApiPtr registry, std::chrono::nanoseconds interval, SharedContext context,
                           std::optional<runtime::UnboundedSender<RuntimeContext>> updates,
                           SupervisorServices services)
    : registry_(std::move(registry)),
      interval_(interval),
      context_(std::move(context)),
      updates_(std::move(updates)),
      services_(services.completed()) {}

// Without a channel this does nothing. A closed channel is only logged: the context already holds
// the change by then.
void ConfigPoller::send(const RuntimeContext& record) {
  auto& log = poller_log();
  if (!updates_) return;
  if (updates_->send(record)) log.info("Successfully sent runtime context update to main thread");
  else log.error("Failed to send runtime context update to main thread: {}", "channel closed");
}

Task<void> ConfigPoller::run() {
  runtime::Interval ticks(interval_, services_.clock);
  // Using up the immediate tick here puts the first poll one full interval after the start.
  co_await ticks.tick();  // the first tick is at once
  for (;;) {
    co_await ticks.tick();
    co_await poll_once();
  }
}

Task<void> ConfigPoller::poll_once() {
  auto& log = poller_log();

  std::optional<std::string> token = co_await device_token_of(context_);
  if (!token) {
    log.warn("Device token not available, skipping config update");
    co_return;
  }

  // The address is required for the request, so a failure ends this poll; the host name is
  // optional and passed on even when absent.
  Result<std::string> ip = services_.host.local_ip();
  if (!ip.ok()) {
    log.error("Failed to fetch remote configuration: {}", ip.error().full());
    co_return;
  }
  std::optional<std::string> name = services_.host.hostname();
  std::string address = *ip;
  Result<RuntimeContext> got =
      co_await registry_->fetch_config(std::move(*token), std::move(address), gateway::DeviceType::Agent, std::move(name));
  if (!got.ok()) {
    log.error("Failed to fetch remote configuration: {}", got.error().full());
    co_return;
  }
  RuntimeContext fetched = std::move(got).value();
  fetched.can_persist = true;
  drop_unusable_token(fetched);
  log.debug("Successfully fetched remote configuration");

  // Token, device id and status first, whatever becomes of the
  // configuration: a revoked token or an inactive status must not wait for
  // a valid one.
  std::optional<RuntimeContext> identity_update;
  {
    // The copy carries the merged state out of this block, so the lock is free again before the
    // slow store call below.
    auto guard = co_await context_->write();
    if (identity_changed(*guard, fetched)) {
      apply_identity(*guard, fetched);
      identity_update = *guard;
    }
  }
  if (identity_update) {
    log.info("Registry changed the device's token, id or status; applied");
    // A failed store does not undo the change: the context keeps the new identity and the poll
    // continues.
    Result<void> stored = co_await store_device_identity(fetched, *identity_update);
    if (!stored.ok()) log.error("Failed to store the device's token, id or status: {}", stored.error().full());
  }

  bool applied = false;
  // A record without any configuration offers nothing to run: the running
  // one stays (replacing it by the defaults would stop the whole pipeline).
  if (!carries_configuration(fetched)) {
    log.debug("No remote config available from registry");
  } else {
    const std::string hash = config::config_hash(fetched.effective_config());
    applied = co_await apply_configuration(fetched, hash);
  }
  // A successful apply has already sent the complete record, so the identity is sent by itself
  // only when the configuration was unchanged, missing, rejected or not stored.
  if (identity_update && !applied) send(*identity_update);
}

// Returns true only once the configuration is stored, in the shared context and handed to send.
// Storing comes before the context changes, so a configuration that could not be stored never
// runs.
Task<bool> ConfigPoller::apply_configuration(const RuntimeContext& fetched, const std::string& hash) {
  auto& log = poller_log();
  if (last_hash_ == hash) {
    log.debug("Remote configuration unchanged, skipping update");
    co_return false;
  }
  Result<void> valid = validate_remote_config(fetched);
  if (!valid.ok()) {
    // Not stored either, so the next start cannot pick it up.
    log.warn("Remote config validation failed: {}, skipping update", valid.error().full());
    co_return false;
  }
  Result<void> stored = co_await store_device_record(fetched);
  if (!stored.ok()) {
    // Neither stored nor applied; the next tick tries again.
    log.error("Failed to fetch remote configuration: {}", stored.error().full());
    co_return false;
  }
  ++update_count_;
  log.warn("Remote config updated (v{}), local changes may be overwritten", update_count_);
  RuntimeContext running = fetched;
  {
    // Missing values are filled in under the same lock as the assignment, so no other writer can
    // change the token or id in between.
    auto guard = co_await context_->write();
    // The registry may leave out what it does not change.
    if (!running.device_token) running.device_token = guard->device_token;
    if (!running.device_id) running.device_id = guard->device_id;
    *guard = running;
    // These follow the assignment because it replaces the whole record and would overwrite them.
    guard->config_version = update_count_;
    guard->config_source = config::ConfigSource::Remote;
    guard->can_persist = true;
  }
  send(running);
  // Remembered only after success. A configuration that was rejected or not stored is therefore
  // tried again at the next poll, even with the same hash.
  last_hash_ = hash;
  co_return true;
}

// Taking the poller by value keeps it in this coroutine's frame, so it outlives the endless loop
// that uses its members.
Task<void> remote_config_poller(ConfigPoller poller) { co_await poller.run(); }

}  // namespace qf::supervisor
