/*
 * Ties an agent to its registry around one device record behind an asynchronous lock. create
 * builds the object from a configuration and the stored record; start makes the checks that can
 * fail before it spawns the tasks that share the record and the channels, and stop ends them.
 * Fetching and pushing go through the registry client and write the outcome to the store. A fetch
 * without a usable configuration merges only the device's identity, into the store and then into
 * the shared record.
 */
#include "supervisor/supervisor.hpp"

#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "storage/context_store.hpp"
#include "storage/get_db.hpp"
#include "supervisor/config_poller.hpp"
#include "supervisor/pipeline_check.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>
#include <variant>

namespace qf::supervisor {

using runtime::Task;
using types::RuntimeContext;

namespace {

log::Logger& supervisor_log() {
  static log::Logger& l = log::get("supervisor::supervisor");
  return l;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  const long long ns = d.count();
  auto trimmed = [](long long whole, long long frac, int digits, std::string_view unit) {
    // The zero padding keeps the place value: 1050 ns leaves a fraction of 50, padded to "050" and
    // trimmed to "05", which gives "1.05µs". Unpadded it would read as 1.5.
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, f, unit);
  };
  if (ns >= 1'000'000'000) return trimmed(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return trimmed(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return trimmed(ns / 1'000, ns % 1'000, 3, "µs");
  // Zero and negative durations end here too, as they fail each threshold above.
  return fmt::format("{}ns", ns);
}

Result<void> validate_remote_config(const RuntimeContext& record) {
  const config::Config cfg = record.effective_config();
  // A failure returns at once, so the routing check runs only on a configuration whose pipeline
  // check passed.
  QF_TRY_VOID(check_pipeline_config(cfg));
  return check_remote_alert_routing(cfg);
}

bool usable_device_token(std::string_view token) {
  // The bytes are read as unsigned, since with a signed char those from 0x80 up would be negative
  // and count as control characters. An empty token passes.
  for (unsigned char c : token)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool drop_unusable_token(RuntimeContext& fetched) {
  // False also covers a record without a token, so it does not tell the caller that a usable one
  // is present.
  if (!fetched.device_token || usable_device_token(*fetched.device_token)) return false;
  // An absent token reads as "not sent" in identity_changed and apply_identity, which then leave
  // the current one alone.
  fetched.device_token.reset();
  supervisor_log().warn(
      "Refusing the device token sent by the registry: it is not a valid header value (it holds a control "
      "character); keeping the stored one");
  return true;
}

bool identity_changed(const RuntimeContext& current, const RuntimeContext& fetched) {
  if (fetched.device_token && fetched.device_token != current.device_token) return true;
  if (fetched.device_id && fetched.device_id != current.device_id) return true;
  return fetched.device_status != current.device_status;
}

void apply_identity(RuntimeContext& current, const RuntimeContext& fetched) {
  if (fetched.device_token) current.device_token = fetched.device_token;
  if (fetched.device_id) current.device_id = fetched.device_id;
  // Copied unconditionally, unlike the token and id, so a status change in either direction takes
  // effect.
  current.device_status = fetched.device_status;
}

Supervisor::Supervisor(config::Config config, RegistryApiPtr registry, RuntimeContext context,
                       SupervisorOptions options)
    : config_(std::move(config)),
      registry_(std::move(registry)),
      options_(std::move(options)),
      context_(std::make_shared<ContextLock>(std::move(context))) {}

Supervisor::~Supervisor() = default;

Task<Result<std::shared_ptr<Supervisor>>> Supervisor::create(config::Config config, SupervisorOptions options) {
  auto& log = supervisor_log();
  options.services = options.services.completed();

  RegistryApiPtr registry;
  // Without the section the pointer stays null, which is what is_device_active, fetch_and_store
  // and push_remote_config test.
  if (config.registry) {
    QF_CO_TRY(registry, options.services.make_registry(*config.registry));
  }

  RuntimeContext context;
  // Set before the load, so that a failed or empty read still leaves a record with a
  // configuration. A load error is not passed on to the caller.
  context.base_config = config;
  Result<std::optional<RuntimeContext>> loaded = co_await storage::load_context();
  if (loaded.ok() && loaded->has_value()) {
    context = std::move(**loaded);
    // A stored record may hold only an identity; it keeps that and takes the given configuration.
    if (!carries_configuration(context)) context.base_config = config;
    if (!config.registry) {
      // Without a registry the local file is the configuration: a record left
      // by an earlier registry-managed run must not override it.
      context.base_config = config;
      context.config.reset();
    }
  } else {
    log.info("No runtime context found, using default context");
  }
  context.can_persist = true;
  co_return std::make_shared<Supervisor>(std::move(config), std::move(registry), std::move(context),
                                         std::move(options));
}

Task<RuntimeContext> Supervisor::current_context() const { co_return co_await copy_of(context_); }

Task<ContextLock::WriteGuard> Supervisor::lock_context() { co_return co_await context_->write(); }

Task<bool> Supervisor::is_device_active() const {
  if (!registry_) co_return true;
  auto guard = co_await context_->read();
  co_return guard->device_status == types::DeviceStatus::Active;
}

Task<Result<void>> Supervisor::start(runtime::UnboundedSender<RuntimeContext> updates) {
  auto& log = supervisor_log();
  // stop leaves tasks_ set, so a stopped supervisor cannot be started again. A start that failed
  // before the task set was made can be retried.
  if (running_ || tasks_) co_return Error("the supervisor has already been started");
  // Must be set before the poller is built below, which is handed this member.
  update_sender_ = updates;

  RuntimeContext context = co_await current_context();
  QF_CO_TRY(storage::Store store, co_await storage::get_db());
  // The lambda owns a copy of the record, so the blocking call needs no lock on the shared one.
  auto read_id = [context] { return storage::device_id(context); };
  std::string device_id = co_await runtime::spawn_blocking(read_id);
  QF_CO_TRY(join_manager_, DeviceJoinManager::create(store, context, device_id, options_.services, options_.join));

  // Everything that can refuse the start is checked before a task runs.
  std::unique_ptr<RunningForwarder> forwarder;
  if (!config_.registry) {
    log.info("No registry configured, skipping config update polling");
  } else if (config_.registry->http_server && config_.registry->http_server->enabled) {
    // An empty id refuses the start only when the forwarder is enabled; otherwise the start goes
    // on with it.
    if (device_id.empty()) co_return Error(ErrorKind::invalid_input, "device_id is not available");
    if (!config_.registry->api_key)
      co_return Error(ErrorKind::invalid_input, "registry.rest_forwarder.enabled=true requires registry.api_key");
    if (options_.start_forwarder) {
      QF_CO_TRY(forwarder, co_await options_.start_forwarder(*config_.registry, device_id));
    } else {
      log.debug("REST forwarder not started: the supervisor was given no way to start one");
    }
  }

  tasks_ = std::make_unique<runtime::TaskSet>(co_await runtime::current_executor());
  if (config_.registry) {
    const auto interval = config::config_update_interval(*config_.registry);
    log.info("Starting config updater with interval: {}", duration_text(interval));
    ConfigPoller poller(registry_, interval, context_, update_sender_, options_.services);
    tasks_->spawn(remote_config_poller(std::move(poller)), "supervisor::supervisor");
  }
  forwarder_ = std::move(forwarder);

  // The processor owns the receiving end, while ticket_sender() hands out copies of the sending
  // end kept here.
  auto [tx, rx] = runtime::unbounded_channel<types::DeviceJoinTicket>();
  ticket_sender_ = std::move(tx);
  tasks_->spawn(join_ticket_processor(std::move(rx), join_manager_), "supervisor::supervisor");

  running_ = true;
  started_at_ = options_.services.clock->system_now();
  log.info("SysCollector started successfully");
  co_return ok();
}

Task<void> Supervisor::stop() {
  // The forwarder drains while the other tasks still run. The reset lets a second stop skip it.
  if (forwarder_) {
    co_await forwarder_->stop();
    forwarder_.reset();
  }
  if (!tasks_) co_return;
  co_await tasks_->stop();
  running_ = false;
}

Task<Result<Supervisor::Fetched>> Supervisor::fetch_and_store() {
  if (!registry_) co_return Error(ErrorKind::internal, "no registry configured");
  std::optional<std::string> token = co_await device_token_of(context_);
  // A device without a token still asks, with an empty one, whereas push_remote_config refuses to
  // go on without a token.
  std::string device_token = token.value_or(std::string());
  QF_CO_TRY(std::string ip, options_.services.host.local_ip());
  std::optional<std::string> name = options_.services.host.hostname();
  QF_CO_TRY(RuntimeContext record, co_await registry_->fetch_config(std::move(device_token), std::move(ip),
                                                                    gateway::DeviceType::Forwarder, std::move(name)));
  record.can_persist = true;
  // Comes before any store or merge, so an unusable token reaches neither the store nor the shared
  // record.
  drop_unusable_token(record);

  Fetched out{std::move(record), std::nullopt};
  const bool offers_configuration = carries_configuration(out.record);
  if (offers_configuration) {
    // The failure is kept rather than returned, so that the identity part below still runs.
    if (auto valid = validate_remote_config(out.record); !valid.ok()) out.refused = std::move(valid).error();
  }
  if (offers_configuration && !out.refused) {
    // An accepted record goes to the store and not into context_ here; a supervisor created later
    // loads it from there.
    QF_CO_TRY_VOID(co_await store_device_record(out.record));
    co_return out;
  }
  // The configuration is refused, or there is none to replace the stored
  // one with; who the device is and whether it may run still count.
  RuntimeContext current = co_await current_context();
  apply_identity(current, out.record);
  QF_CO_TRY_VOID(co_await store_device_identity(out.record, current));
  {
    // The identity is merged again into the live record instead of assigning `current`, which was
    // copied before the store was awaited: other changes made meanwhile would be lost. A failed
    // store returns earlier and leaves the shared record as it was.
    auto guard = co_await context_->write();
    apply_identity(*guard, out.record);
  }
  co_return out;
}

Task<Result<RuntimeContext>> Supervisor::fetch_remote_config() {
  QF_CO_TRY(Fetched fetched, co_await fetch_and_store());
  if (fetched.refused)
    co_return Error::format(ErrorKind::invalid_input, "Remote config validation failed: {}", fetched.refused->full());
  co_return std::move(fetched.record);
}

Task<Result<void>> Supervisor::push_remote_config(config::Config config) {
  if (!registry_) co_return Error(ErrorKind::internal, "no registry configured");
  std::optional<std::string> token = co_await device_token_of(context_);
  if (!token) co_return Error(ErrorKind::invalid_input, "device token not available, you need to authenticate first");
  QF_CO_TRY(std::string ip, options_.services.host.local_ip());
  config::Config pushed = config;
  // A failed push returns here, before the store is touched.
  QF_CO_TRY_VOID(co_await registry_->push_config(std::move(*token), std::move(ip), std::move(pushed)));

  QF_CO_TRY(std::optional<RuntimeContext> stored, co_await storage::load_context());
  // Starting from the stored record keeps its other fields; only the configuration is replaced.
  RuntimeContext record = stored ? std::move(*stored) : RuntimeContext::defaults();
  record.base_config = std::move(config);
  // Otherwise a configuration fetched earlier would stay in the record beside the pushed one.
  record.config.reset();
  record.can_persist = true;
  co_return co_await store_device_record(std::move(record));
}

}  // namespace qf::supervisor
