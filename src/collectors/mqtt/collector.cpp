/*
 * Runs one MQTT session and one task per configured source, and ties both to start and stop. start
 * copies the context, builds the options of all sources on the blocking pool, and only then opens
 * channels and sessions. stop drains the sessions before it ends the tasks, as a task ends once
 * its session is closed. tasks_ and counters_ exist only between a start and its stop; after that
 * last_counts_ answers for the counters. sources_ is what the next start uses, while the started_
 * fields record what the open connections were built from, and update_context compares the two.
 */
#include "collectors/mqtt/collector.hpp"

#include "collectors/mqtt/options.hpp"
#include "collectors/mqtt/source_task.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"
#include "runtime/timeout.hpp"
#include "types/channel_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace qf::collectors::mqtt {

namespace mq = ::qf::mqtt;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "collectors::mqtt::collector";
// What the source tasks get, once their sessions are closed, to end by
// themselves; only one still waiting for room in its channel needs it.
constexpr runtime::Clock::duration kTaskEndMargin = 200ms;
// Beyond the drain: the client's own margin for ending its connection.
constexpr runtime::Clock::duration kClientStopMargin = 5s;

log::Logger& logger() {
  static log::Logger& l = log::get(kTarget);
  return l;
}

// A runtime given in the services wins over the current one; with neither, this throws instead of
// returning an Error.
runtime::Runtime& runtime_of(const CollectorContext& s) {
  if (s.runtime) return *s.runtime;
  if (auto* rt = runtime::Runtime::current()) return *rt;
  throw std::logic_error("MQTT collector: no runtime is running");
}

std::vector<config::MqttSourceConfig> mqtt_sources_of(const types::RuntimeContext& ctx) {
  return ctx.effective_config().sources.mqtt_sources();
}

using IdentityFn = std::function<DeviceIdentity(const types::RuntimeContext&)>;

// What a start needs from the file system and the store, made on the
// blocking pool before anything opens.
struct Prepared {
  DeviceIdentity identity;
  std::vector<mq::MqttOptions> options;  // in the order of the sources
};

}  // namespace

MqttCollector::MqttCollector(const types::RuntimeContext& context, CollectorContext services)
    : services_(std::move(services)), context_(context), sources_(mqtt_sources_of(context)) {
  // Filled in here because start, stop, status and update_context dereference the clock without a
  // check.
  if (!services_.clock) services_.clock = runtime::real_time();
}

// After a completed stop both conditions are false, so nothing is torn down or logged a second
// time.
MqttCollector::~MqttCollector() {
  if (tasks_ || status_.running) {
    stop_now();
    logger().info("Stopped MQTT client");
  }
}

// Without draining: the connections end without DISCONNECT.
void MqttCollector::stop_now() {
  tasks_.reset();  // aborts the source tasks and waits for them
  handles_.clear();
  clients_.clear();
  // The snapshot has to come before the reset, because counts() reads the live counters.
  if (counters_) last_counts_ = counts();
  counters_.reset();
  status_.running = false;
  status_.counter = 0;
}

ContextGuard MqttCollector::context() { return ContextGuard(ctx_mu_, context_); }

runtime::Task<Result<void>> MqttCollector::start(std::shared_ptr<types::ChannelRegistry> channels, std::size_t capacity,
                                                 TicketSender ticket_sender) {
  (void)ticket_sender;
  // Starting again is a full restart: the previous run drains first, since its task set and
  // clients would otherwise be mixed with the new ones.
  if (tasks_ || status_.running) co_await stop();
  if (sources_.empty()) {
    Error e(ErrorKind::invalid_input, "No MQTT configuration found in context");
    status_.last_error = e.full();
    co_return e;
  }
  runtime::Runtime& rt = runtime_of(services_);

  // Everything that can fail is made first, off the runtime's workers and
  // without the context lock: a failed start opens nothing.
  auto ctx = std::make_shared<types::RuntimeContext>();
  {
    std::lock_guard lock(ctx_mu_);
    *ctx = context_;
  }
  // Options are matched to sources by index further down, so both come from this one copy, even if
  // sources_ is replaced while start is suspended.
  auto sources = std::make_shared<const std::vector<config::MqttSourceConfig>>(sources_);
  IdentityFn identity_fn = services_.device_identity ? services_.device_identity : IdentityFn(default_device_identity);
  auto prepare = [identity_fn, ctx, sources]() -> Result<Prepared> {
    Prepared p;
    p.identity = identity_fn(*ctx);
    for (const auto& src : *sources) {
      auto built = build_mqtt_options(src, p.identity.device_id);
      // One bad source fails the whole start: with three sources and the second invalid, the first
      // is not opened either.
      if (!built) return std::move(built).error();
      p.options.push_back(std::move(*built));
    }
    return p;
  };
  auto prepared = co_await runtime::spawn_blocking(rt.blocking_pool(), prepare);
  if (!prepared) {
    Error e = std::move(prepared).error();
    logger().error("MQTT collector not started: {}", e.full());
    status_.last_error = e.full();
    co_return e;
  }

  const auto ex = rt.executor();
  auto counters = std::make_shared<MqttSourceCounters>();
  std::map<std::string, types::EventSender> senders;
  for (const auto& src : *sources) {
    // A capacity of 0 is raised to 1. Sources that share an identifier also share the first sender
    // entered for it, as emplace keeps an existing entry.
    auto tx = co_await channels->get_or_create_sender(src.identifier, std::max<std::size_t>(capacity, 1));
    senders.emplace(src.identifier, std::move(tx));
  }

  tasks_ = std::make_unique<runtime::TaskSet>(ex);
  const auto& limits = services_.mqtt;
  for (std::size_t i = 0; i < sources->size(); ++i) {
    const auto& src = (*sources)[i];
    mq::MqttOptions o = std::move(prepared->options[i]);
    o.incoming_capacity = std::max<std::size_t>(limits.incoming_capacity, 1);
    o.min_backoff = limits.min_backoff;
    // Keeps the backoff range from being inverted: a minimum of 5 s with a maximum of 1 s gives a
    // maximum of 5 s.
    o.max_backoff = std::max(limits.max_backoff, limits.min_backoff);

    MqttSourceTaskContext tc;
    tc.identifier = src.identifier;
    tc.payload.identifier = src.identifier;
    if (src.index) tc.payload.index = types::SharedText(*src.index);
    if (src.sourcetype) tc.payload.sourcetype = types::SharedText(*src.sourcetype);
    tc.payload.device_id = prepared->identity.device_id;
    if (prepared->identity.tenant_prefix) tc.payload.tenant_prefix = types::SharedText(*prepared->identity.tenant_prefix);
    tc.payload.source_override = src.source_override;
    // at() finds an entry here, because the loop above entered the identifier of each source in
    // the same copy.
    tc.sender = senders.at(src.identifier);
    tc.admission = services_.admission;

    mq::ClientContext cc;
    cc.clock = services_.clock;
    auto source = std::make_shared<MqttSource>(std::move(tc), std::move(o), std::move(cc), counters);
    source->start(ex);
    handles_.push_back(tasks_->spawn(run_mqtt_source(source), "collectors::mqtt::source"));
    // clients_ shares the object its task runs on, so stop can close the session and still ask for
    // in_hand() once the task is gone.
    clients_.push_back(std::move(source));
  }
  counters_ = std::move(counters);
  started_sources_ = *sources;
  // Taken from the context rather than from the prepared identity, because update_context compares
  // it with the same field of a new context.
  started_device_id_ = ctx->device_id;
  started_tenant_ = ctx->tenant_info;

  const auto now = services_.clock->system_now();
  status_.running = true;
  status_.last_error.reset();
  status_.started_at = now;
  status_.updated_at = now;
  status_.counter = 1;
  logger().info("Started MQTT client for {} MQTT source(s)", sources->size());
  co_return ok();
}

runtime::Task<Result<runtime::UpdateOutcome>> MqttCollector::update_context(types::RuntimeContext context) {
  // The sources and the identity comparison are both taken before context is moved from below.
  auto fresh = mqtt_sources_of(context);
  const bool same_identity = context.device_id == started_device_id_ && context.tenant_info == started_tenant_;
  {
    std::lock_guard lock(ctx_mu_);
    context_ = std::move(context);
  }
  // Stored even when a restart turns out to be needed: the open connections keep their old
  // settings and the next start picks these up.
  sources_ = std::move(fresh);
  status_.updated_at = services_.clock->system_now();
  if (!status_.running) {
    logger().info("MQTT collector context updated while stopped; changes will apply on start");
    co_return runtime::UpdateOutcome::applied;
  }
  // The connections carry their settings and identity: others need new ones.
  if (sources_ != started_sources_ || !same_identity) co_return runtime::UpdateOutcome::restart_needed;
  // The comparison is with the running start, not the previous update: changing A to B asks for a
  // restart, and going back to A before it happens counts as applied.
  co_return runtime::UpdateOutcome::applied;
}

runtime::Task<void> MqttCollector::stop() {
  if (tasks_) {
    // The waits are shared by all sources, not added up per source: a stop_deadline of 10 s gives
    // the sessions 15 s together, then the tasks another 200 ms before they are cut off.
    const runtime::Clock::duration drain = services_.mqtt.stop_deadline;
    const auto ex = runtime_of(services_).executor();
    {
      // Every source at once: stop reading, hand on and acknowledge what
      // was received, DISCONNECT. Closing the sessions ends the tasks.
      runtime::TaskSet stopping(ex);
      for (auto& c : clients_) stopping.spawn(c->stop(drain), kTarget);
      (void)co_await runtime::timeout(*services_.clock, drain + kClientStopMargin, stopping.join_all());
      (void)co_await stopping.stop();
    }
    (void)co_await runtime::timeout(*services_.clock, kTaskEndMargin, tasks_->join_all());
    const std::size_t cut = co_await tasks_->stop();
    uint64_t lost = 0;
    // Read after the tasks have stopped, when none of them can hand on further events.
    for (const auto& c : clients_) lost += c->in_hand();
    // Added before counts() is taken below, so that the final snapshot includes the loss.
    counters_->lost_at_stop += lost;
    if (cut > 0 || lost > 0)
      logger().warn("Stop deadline passed: {} MQTT source tasks cut off, {} decoded events not handed on (their "
                    "messages stay unacknowledged)",
                    cut, lost);
    last_counts_ = counts();
    tasks_.reset();
    handles_.clear();
    clients_.clear();
    counters_.reset();
    logger().info("Stopped MQTT client");
  }
  // Never started (or stopped before): nothing stopped, nothing said.
  status_.running = false;
  status_.counter = 0;
  status_.updated_at = services_.clock->system_now();
}

// The counters are shared by all sources, so these are totals. Each is loaded separately, so under
// load the values may stem from slightly different moments.
std::map<std::string, uint64_t, std::less<>> MqttCollector::counts() const {
  if (!counters_) return last_counts_;
  const auto& c = *counters_;
  return {{"messages", c.messages.load()},
          {"events", c.events.load()},
          {"oversized", c.oversized.load()},
          {"connections", c.connections.load()},
          {"subscribed", c.subscribed.load()},
          {"refused_subscriptions", c.refused_subscriptions.load()},
          {"dropped_closed", c.dropped_closed.load()},
          {"foreign_topic", c.foreign_topic.load()},
          {"lost_at_stop", c.lost_at_stop.load()}};
}

CollectorStatus MqttCollector::status() const {
  CollectorStatus s = status_;
  s.updated_at = services_.clock->system_now();
  // A failed task overrides last_error in the returned copy only; if several failed, the last in
  // source order shows. stop clears handles_, and such an error is then no longer reported.
  for (const auto& h : handles_) {
    if (auto out = h.outcome(); out && out->is_failed()) s.last_error = out->error().full();
  }
  s.running = is_running();
  s.counts = counts();
  return s;
}

// One finished task out of several is enough to report false, while status_.running stays set
// until stop, so the remaining sessions are still torn down by it.
bool MqttCollector::is_running() const {
  if (!status_.running) return false;
  // A source task ends by itself only when its session went away.
  for (const auto& h : handles_)
    if (h.valid() && h.is_finished()) return false;
  return true;
}

// Goes by the started flag, not by is_running(), so the entry remains after a source task has
// ended by itself.
std::vector<std::string> MqttCollector::active_tasks() const {
  if (!status_.running) return {};
  return {"mqtt"};
}

}  // namespace qf::collectors::mqtt
