/*
 * Owns the life of SNMP collection: start() turns the configured sources into a routing plan and
 * spawns the tasks, update_context() changes them while they run, and stop() drains and ends them.
 * Pollers and the trap listener put events on the channel of the current run, and the dispatcher
 * works that channel off. Both start() and update_context() go through apply(), which keeps the
 * senders, key tables, listener and pollers that still fit. Mutexes cover the context and the
 * listener with its task; the other members rely on start(), update_context() and stop() not
 * overlapping.
 */
#include "collectors/snmp/collector.hpp"

#include "collectors/common/identity.hpp"
#include "collectors/snmp/dispatcher.hpp"
#include "collectors/snmp/poller.hpp"
#include "collectors/snmp/routing.hpp"
#include "collectors/snmp/trap_listener.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task_set.hpp"
#include "runtime/timeout.hpp"
#include "types/channel_registry.hpp"


#include <openssl/crypto.h>

#include <set>
#include <stdexcept>

namespace qf::collectors::snmp {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get("collectors::snmp::collector");
  return l;
}

log::Logger& snmp_logger() {
  static log::Logger& l = log::get("snmp");
  return l;
}

// An explicitly supplied runtime wins over the one the caller runs on; with neither, it throws
// instead of returning an error.
runtime::Runtime& runtime_of(const CollectorContext& s) {
  if (s.runtime) return *s.runtime;
  if (auto* rt = runtime::Runtime::current()) return *rt;
  throw std::logic_error("SNMP collector: no runtime is running");
}

// Zeroes the octets before clear(), which only sets the size and would leave them in memory.
// OPENSSL_cleanse is used because a plain memset on a dying buffer may be optimised away.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// The result holds plaintext copies of both passwords, so the caller has to wipe them after use.
// Without auth or privacy the matching fields keep their defaults.
UsmUserConfig usm_user(const SnmpV3Credentials& c) {
  UsmUserConfig u;
  u.user_name = c.username;
  if (c.auth) {
    u.auth = c.auth->protocol;
    u.auth_password = std::string(c.auth->key.view());
  }
  if (c.privacy) {
    u.priv = c.privacy->protocol;
    u.priv_password = std::string(c.privacy->key.view());
  }
  return u;
}

// The trap users of this start, reusing the tables (and derived keys) of
// the previous start where a source keeps its users.
std::shared_ptr<const TrapUsers> make_trap_users(const std::shared_ptr<const TrapUsers>& old,
                                                 const std::vector<SnmpTrapUser>& users,
                                                 const std::vector<SnmpTrapCheck>& checks,
                                                 const runtime::TimeSourcePtr& clock, std::size_t max_engines) {
  // Builds two views of the same users: a table per source and one over all sources. The
  // credentials are converted twice, which makes two sets of password copies to wipe.
  auto out = std::make_shared<TrapUsers>();
  for (const auto& c : checks) out->checks.emplace(c.source, TrapUsers::Check{c.community, c.v3_only});
  // Captures the clock pointer by value, so the closure stays usable after this function returns.
  auto usm_clock = [clock] { return clock->now(); };
  std::map<std::string, std::vector<UsmUserConfig>, std::less<>> by_source;
  std::vector<UsmUserConfig> all;
  for (const auto& u : users) {
    by_source[u.source].push_back(usm_user(u.credentials));
    all.push_back(usm_user(u.credentials));
  }
  for (auto& [source, list] : by_source) {
    std::shared_ptr<Usm> usm;
    // A table found here is shared with the old TrapUsers, so set_users() below also changes what
    // holders of the old object see.
    if (old)
      if (auto it = old->by_source.find(source); it != old->by_source.end()) usm = it->second;
    if (!usm) usm = std::make_shared<Usm>(usm_clock, max_engines);
    for (const auto& e : usm->set_users(list))
      snmp_logger().error("SNMPv3 trap user left out error={}", Error(e).context(fmt::format("SNMP source '{}'", source)).full());
    out->by_source.emplace(source, std::move(usm));
    // The plaintext is needed only for set_users(), so it is wiped as soon as the source is done.
    for (auto& u : list) wipe(u.auth_password), wipe(u.priv_password);
  }
  out->all = old && old->all ? old->all : std::make_shared<Usm>(usm_clock, max_engines);
  (void)out->all->set_users(all);  // each failure was reported per source above
  for (auto& u : all) wipe(u.auth_password), wipe(u.priv_password);
  return out;
}

}  // namespace

// Routing starts from the default table, so routing_ is set even before the first apply().
SnmpCollector::SnmpCollector(const types::RuntimeContext& context, CollectorContext services)
    : services_(std::move(services)),
      context_(context),
      routing_(std::make_shared<const SnmpRoutingTable>(default_routing_table())) {
  if (!services_.clock) services_.clock = runtime::real_time();
}

SnmpCollector::~SnmpCollector() { end_tasks(); }

// The teardown for the destructor, which cannot await: nothing is drained or counted as in stop().
// The tasks must be gone before the sockets are unwatched and run_ is released, because they work
// on both.
void SnmpCollector::end_tasks() {
  if (run_) run_->stop.request_stop();
  tasks_.reset();  // aborts what is left and waits for it
  if (run_) run_->unwatch_sockets();
  run_.reset();
  set_listener(nullptr, {});
  dispatcher_task_ = {};
  pollers_.clear();
}

ContextGuard SnmpCollector::context() { return ContextGuard(ctx_mu_, context_); }

// Swaps the state and its task under one lock, so that apply_listener() cannot pair one listener's
// state with another's task.
void SnmpCollector::set_listener(std::shared_ptr<TrapListenerState> l, runtime::TaskHandle task) {
  std::lock_guard lock(listener_mu_);
  listener_ = std::move(l);
  trap_task_ = std::move(task);
}

// Depends on pollers_ and trap_task_ being up to date, so it runs after both were applied. Three
// pollers and a listener give 3 + 1 + 1 = 5.
void SnmpCollector::count_tasks() {
  status_.counter = pollers_.size() + (trap_task_.valid() ? 1 : 0) + 1;
}

// Waits for a task that has already been asked to stop, and aborts it once the deadline passes.
// The second join matters: when this returns, the task no longer runs. An empty or finished handle
// returns at once.
runtime::Task<void> SnmpCollector::end_task(runtime::TaskHandle task) {
  if (!task.valid() || task.is_finished()) co_return;
  auto joined = task.join();
  const auto ended = co_await runtime::timeout(*services_.clock, services_.snmp.stop_deadline, std::move(joined));
  if (ended.has_value()) co_return;
  task.abort();
  auto aborted = task.join();
  co_await std::move(aborted);
}

runtime::Task<void> SnmpCollector::retire_listener(std::shared_ptr<TrapListenerState> old, runtime::TaskHandle task) {
  if (!old) co_return;
  // It takes what its socket holds, hands it on, then closes.
  old->stop.request_stop();
  // The socket stays watched until the task has ended, since the listener may read from it up to
  // then.
  co_await end_task(std::move(task));
  run_->unwatch_socket(old->socket);
}

// Brings the listener in line with the config: retire it, leave it alone, start a first one or
// move it. A failure is returned only for a move.
runtime::Task<Result<void>> SnmpCollector::apply_listener(bool needed, const config::SnmpServerConfig& server) {
  runtime::Runtime& rt = runtime_of(services_);
  std::shared_ptr<TrapListenerState> old;
  runtime::TaskHandle old_task;
  {
    // Copies the pair and lets go of the mutex before any co_await, because a suspended coroutine
    // may resume on another thread.
    std::lock_guard lock(listener_mu_);
    old = listener_;
    old_task = trap_task_;
  }
  if (!needed) {
    // Cleared first, so trap_port() already reports 0 while the old listener drains.
    set_listener(nullptr, {});
    co_await retire_listener(std::move(old), std::move(old_task));
    co_return ok();
  }
  // An unchanged address needs no restart: the running listener holds the view_ cell, which
  // apply() has just updated.
  if (old && old->addr == server.trap_addr) co_return ok();
  // Stays null for a first listener, which is then spawned without a bound socket; a bind problem
  // there does not come back through this result.
  std::shared_ptr<BoundTrapSocket> bound;
  if (old) {
    // Moving: the new address is bound before the old one closes, and a
    // bind that fails keeps the old one.
    auto b = co_await bind_trap_socket(server.trap_addr, rt.blocking_pool());
    if (!b) {
      auto msg = fmt::format("Failed to bind SNMP trap listener at {}: {} (the listener on {} goes on)",
                             server.trap_addr, b.error().message(), old->addr);
      snmp_logger().error("{}", msg);
      co_return Error(b.error().kind(), msg);
    }
    bound = std::move(*b);
  }
  auto self = std::make_shared<TrapListenerState>(server.trap_addr);
  // On a move the new listener is running and published before the old one is retired, so there is
  // no gap without one.
  auto task = tasks_->spawn(run_trap_listener(run_, self, view_, run_->producer, rt.blocking_pool(), std::move(bound)),
                            "snmp");
  set_listener(self, task);
  co_await retire_listener(std::move(old), std::move(old_task));
  co_return ok();
}

// Matches the running pollers to the wanted devices: equal ones are kept, the others stopped,
// missing ones started. Devices that need a new poller are moved out of the vector, so the caller
// must not use it afterwards.
runtime::Task<void> SnmpCollector::apply_pollers(std::vector<SnmpDevice>& devices,
                                                 const config::SnmpServerConfig& server) {
  // Capped at 1u << 20, which is 1048576 permits.
  const uint64_t permits = std::min<uint64_t>(server.effective_max_poll_concurrency(), 1u << 20);
  // Running pollers hold the semaphore they were spawned with, so a new permit count means
  // restarting them all; otherwise old and new pollers would draw on separate limits.
  const bool new_permits = !permits_ || permits != permit_count_;
  if (new_permits) {
    permits_ = std::make_shared<runtime::Semaphore>(static_cast<std::size_t>(permits));
    permit_count_ = permits;
  }
  std::vector<Poller> old = std::move(pollers_);
  pollers_.clear();
  std::vector<std::shared_ptr<const SnmpDevice>> start;
  for (auto& device : devices) {
    // A skipped device joins neither list, so a poller it had before stays in old and is stopped
    // below.
    if (server.require_v3 && device.version != config::SnmpVersion::V3) {
      snmp_logger().warn("Device skipped because SNMPv3 is required device={}", device.identifier);
      continue;
    }
    if (server.warn_insecure_versions && device.version != config::SnmpVersion::V3)
      snmp_logger().warn("SNMP source using insecure protocol version device={}", device.identifier);
    // A device polled as before keeps its poller (and its session).
    auto same = new_permits ? old.end() : std::find_if(old.begin(), old.end(), [&](const Poller& p) {
      // The validity test must come first: an entry claimed by an earlier device has been moved
      // from, and its device pointer is empty. A duplicate device thus finds no match and gets a
      // poller of its own.
      return p.task.valid() && *p.device == device;
    });
    if (same != old.end()) {
      pollers_.push_back(std::move(*same));
      // Marks the entry as claimed, so later searches and the stop loops pass it over.
      same->task = {};
      continue;
    }
    start.push_back(std::make_shared<const SnmpDevice>(std::move(device)));
  }
  // All are asked to stop before any is awaited, so they wind down side by side instead of one
  // after another.
  for (auto& p : old)
    if (p.task.valid()) p.stop->request_stop();
  for (auto& p : old)
    if (p.task.valid()) co_await end_task(p.task);
  // Starts only after the replaced pollers have ended, so a device with changed settings is not
  // polled by its old and new poller at once.
  for (auto& shared : start) {
    Poller p;
    p.device = shared;
    p.stop = std::make_shared<runtime::StopSource>();
    p.task = tasks_->spawn(run_snmp_poller(shared, run_->producer, permits_, p.stop->token(),
                                           PollerServices{services_.snmp_engine, services_.clock}),
                           "snmp");
    pollers_.push_back(std::move(p));
  }
}

// Installs a plan on the current run, so tasks_, run_ and channels_ must be set before. Only the
// listener can make it fail, and the pollers are applied even then.
runtime::Task<Result<void>> SnmpCollector::apply(SnmpRoutingPlan& plan, const config::SnmpServerConfig& server) {
  for (const auto& w : plan.warnings) snmp_logger().error("SNMPv3 trap user left out error={}", w.full());
  for (const auto& id : plan.trapless_sources) snmp_logger().warn("{}", trapless_source_warning(id));
  // Senders before routes: a trap routed to a new source finds its channel.
  auto senders = std::make_shared<SnmpSenderMap>();
  const auto old = run_->senders();
  // Reuses the sender of a source that stays; one missing from the plan drops out with the old
  // map. The captures live in the lambda object, so each call must be awaited while want is in
  // scope, as the loop does.
  auto want = [&](const std::string& id) -> runtime::Task<void> {
    if (senders->count(id)) co_return;
    if (old)
      if (auto it = old->find(id); it != old->end()) {
        senders->emplace(id, it->second);
        co_return;
      }
    senders->emplace(id, co_await channels_->get_or_create_sender(id, capacity_));
  };
  for (const auto& id : plan.source_ids) co_await want(id);
  run_->set_senders(senders);

  routing_ = std::make_shared<const SnmpRoutingTable>(plan.routing);
  users_ = make_trap_users(users_, plan.trap_users, plan.trap_checks, services_.clock, run_->limits.max_engines);
  TrapView view;
  view.routing = routing_;
  view.users = users_;
  view.datagram_size = static_cast<std::size_t>(std::min<uint64_t>(server.effective_max_datagram_size(), kMaxDatagramSize));
  // Updated in place when it exists, because a running listener keeps the cell it was given at
  // spawn. It has to be filled before apply_listener(), which hands it to new listeners.
  if (view_) view_->set(std::move(view));
  else view_ = std::make_shared<TrapViewCell>(std::move(view));

  auto listened = co_await apply_listener(plan.trap_listener_needed, server);
  co_await apply_pollers(plan.devices, server);
  count_tasks();
  co_return listened;
}

// Stores the new context first, even when nothing runs, so that the next start() picks it up. A
// config that is refused puts the previous context back.
runtime::Task<Result<runtime::UpdateOutcome>> SnmpCollector::update_context(types::RuntimeContext context) {
  types::RuntimeContext previous;
  {
    std::lock_guard lock(ctx_mu_);
    previous = context_;
    context_ = context;
  }
  status_.updated_at = services_.clock->system_now();
  if (!is_running() || !run_) co_return runtime::UpdateOutcome::applied;

  // Checked before anything changes: what cannot run leaves the collector
  // running as it was.
  if (!context.base_config.snmp_server) {
    std::lock_guard lock(ctx_mu_);
    context_ = std::move(previous);
    co_return Error(ErrorKind::invalid_input, "SNMP server config required");
  }
  const config::SnmpServerConfig server = *context.base_config.snmp_server;
  // When a restart is asked for below, the new context stays stored, because that restart has to
  // read it.
  const auto sources = context.effective_config().sources.snmp_sources();
  // The event channel is made at start: a new size needs one.
  if (sources.empty() || std::min<uint64_t>(server.effective_trap_channel_capacity(), 1u << 24) != channel_capacity_)
    co_return runtime::UpdateOutcome::restart_needed;
  auto plan = build_snmp_routing(sources, server);
  if (!plan) {
    // A later start runs what still runs, not what was refused.
    std::lock_guard lock(ctx_mu_);
    context_ = std::move(previous);
    co_return std::move(plan).error();
  }
  // There is no way back from here: if the listener cannot move, routes, users and pollers are
  // already the new ones. That is why only trap_addr is corrected afterwards, not the whole
  // context.
  auto applied = co_await apply(*plan, server);
  status_.updated_at = services_.clock->system_now();
  if (!applied) {
    // The trap listener stayed where it was: a later start binds that.
    std::lock_guard lock(ctx_mu_);
    // Taken while ctx_mu_ is held; code that needs both locks must keep this order or risk a
    // deadlock.
    std::lock_guard listening(listener_mu_);
    if (listener_ && context_.base_config.snmp_server) context_.base_config.snmp_server->trap_addr = listener_->addr;
    co_return std::move(applied).error();
  }
  co_return runtime::UpdateOutcome::applied;
}

runtime::Task<Result<void>> SnmpCollector::start(std::shared_ptr<types::ChannelRegistry> channels,
                                                 std::size_t capacity, TicketSender ticket_sender) {
  // Ends a previous run first, since the members below are about to be overwritten.
  co_await stop();
  runtime::Runtime& rt = runtime_of(services_);

  // A snapshot shared with the identity closures, which may run long after start() returns and
  // must not depend on later changes to context_.
  auto ctx = std::make_shared<types::RuntimeContext>();
  {
    std::lock_guard lock(ctx_mu_);
    *ctx = context_;
  }
  if (!ctx->base_config.snmp_server) co_return Error(ErrorKind::invalid_input, "SNMP server config required");
  const config::SnmpServerConfig server = *ctx->base_config.snmp_server;
  const auto sources = ctx->effective_config().sources.snmp_sources();
  // Idle is a success, but running stays false and run_ null, so update_context() will only store
  // a new context.
  if (sources.empty()) {
    logger().warn("No SNMP sources configured, collector will remain idle");
    co_return ok();
  }
  // Before anything runs: a bad source fails the start with nothing started.
  auto plan = build_snmp_routing(sources, server);
  if (!plan) co_return std::move(plan).error();

  IdentityFn identity_fn = services_.device_identity ? services_.device_identity : IdentityFn(default_device_identity);
  auto read_identity = [identity_fn, ctx] { return identity_fn(*ctx); };
  // Runs on the blocking pool, so that a slow identity lookup does not hold up the executor.
  DeviceIdentity identity = co_await runtime::spawn_blocking(rt.blocking_pool(), read_identity);
  // An empty device id does not fail the start; a background task is spawned further down to
  // refresh it.
  const bool needs_refresh = identity.device_id.empty();

  auto run = std::make_shared<SnmpRun>();
  run->clock = services_.clock;
  run->limits = services_.snmp;
  run->identity = std::make_shared<IdentityCell>(std::move(identity));
  // Capped at 16777216. update_context() applies the same cap before comparing; if the two
  // differed, a larger setting would ask for a restart at every update.
  channel_capacity_ = std::min<uint64_t>(server.effective_trap_channel_capacity(), 1u << 24);
  auto [events_tx, events_rx] = runtime::channel<SnmpEvent>(static_cast<std::size_t>(channel_capacity_));
  run->events = std::move(events_rx);
  run->producer = std::move(events_tx);
  channels_ = std::move(channels);
  // A capacity of 0 is raised to 1.
  capacity_ = std::max<std::size_t>(capacity, 1);
  tickets_ = std::move(ticket_sender);

  const auto ex = rt.executor();
  tasks_ = std::make_unique<runtime::TaskSet>(ex);
  run_ = run;
  // Dropped so that apply() makes a fresh semaphore and view cell for this run.
  permits_.reset();
  view_.reset();
  run->set_senders(std::make_shared<SnmpSenderMap>());
  if (auto applied = co_await apply(*plan, server); !applied) {
    // Only a moved listener fails to apply; a start has none to move.
    snmp_logger().error("{}", applied.error().full());
  }
  // Spawned after apply(), so senders and routes are in place before the first event is handled;
  // earlier events wait in the channel.
  dispatcher_task_ = tasks_->spawn(run_snmp_dispatcher(run), "snmp");
  tasks_->spawn(run_snmp_drop_report(run), "snmp");
  if (needs_refresh)
    tasks_->spawn(refresh_identity(run->identity, identity_fn, ctx, run->clock, run->stop.token(), rt.blocking_pool()),
                  "collectors::snmp::collector");

  const auto now = services_.clock->system_now();
  status_.running = true;
  status_.last_error.reset();
  status_.started_at = now;
  status_.updated_at = now;
  count_tasks();
  logger().info("SNMP collector started");
  co_return ok();
}

// Drains within the deadline, then cuts off what is left. The order of the later steps decides
// what the final counts contain. A call with nothing running only resets the tickets and the
// status.
runtime::Task<void> SnmpCollector::stop() {
  if (tasks_) {
    // Producers stop taking input (the listener takes what its socket
    // holds, pollers end their cycles); the dispatcher works off the channel
    // within the deadline, and what is cut is counted.
    run_->stop.request_stop();
    {
      std::lock_guard lock(listener_mu_);
      if (listener_) listener_->stop.request_stop();
    }
    for (auto& p : pollers_) p.stop->request_stop();
    // Gives up the run's own sending end, which would otherwise outlast those of the listener and
    // the pollers.
    run_->producer.reset();
    auto all = tasks_->join_all();
    co_await runtime::timeout(*services_.clock, services_.snmp.stop_deadline, std::move(all));
    const std::size_t cut = co_await tasks_->stop();
    // Read after the tasks have ended, when the numbers no longer move: 12 events queued and 1 in
    // hand give 13 lost.
    const uint64_t lost = run_->events.size() + run_->in_hand.load();
    if (lost > 0) run_->counters.add(SnmpCount::lost_at_stop, lost);
    if (cut > 0 || lost > 0)
      logger().warn("Stop deadline passed: {} tasks cut off, {} SNMP events not handed on", cut, lost);
    // A listener cut off left its socket: what the kernel dropped counts too.
    run_->unwatch_sockets();
    report_snmp_drops(*run_);
    // Saved while run_ still exists and after the losses were added, because counts() falls back
    // to this copy once run_ is gone.
    last_counts_ = counts();
    run_->events.reset();
    tasks_.reset();
    run_.reset();
    set_listener(nullptr, {});
    dispatcher_task_ = {};
    pollers_.clear();
    permits_.reset();
    view_.reset();
    channels_.reset();
    logger().info("SNMP collector stopped");
  }
  // Never started (or stopped before): nothing stopped, nothing said.
  tickets_.reset();
  status_.running = false;
  status_.counter = 0;
  status_.updated_at = services_.clock->system_now();
}

// Reads the live counters during a run and the final numbers of the last run after it.
std::map<std::string, uint64_t, std::less<>> SnmpCollector::counts() const {
  if (!run_) return last_counts_;
  std::map<std::string, uint64_t, std::less<>> out;
  for (std::size_t i = 0; i < kSnmpCountSize; ++i) {
    const auto c = static_cast<SnmpCount>(i);
    out.emplace(std::string(count_name(c)), run_->counters.get(c));
  }
  return out;
}

// Works on a copy, so the listener's current error and the fresh timestamp do not get stored in
// status_.
CollectorStatus SnmpCollector::status() const {
  CollectorStatus s = status_;
  s.updated_at = services_.clock->system_now();
  if (run_)
    if (auto e = run_->get_listener_error()) s.last_error = std::move(e);
  s.counts = counts();
  return s;
}

bool SnmpCollector::is_running() const { return status_.running; }

// Taken from the listener's state, not from the config; 0 means there is no listener.
uint16_t SnmpCollector::trap_port() const {
  std::lock_guard lock(listener_mu_);
  return listener_ ? listener_->port.load() : 0;
}

// Lists kinds of work, not single tasks: any number of pollers appears as one entry.
std::vector<std::string> SnmpCollector::active_tasks() const {
  std::vector<std::string> out;
  if (!pollers_.empty()) out.emplace_back("snmp_poll");
  std::lock_guard lock(listener_mu_);
  if (trap_task_.valid()) out.emplace_back("snmp_trap");
  return out;
}

}  // namespace qf::collectors::snmp
