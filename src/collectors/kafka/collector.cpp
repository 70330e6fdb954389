/*
 * Runs one Kafka consumer and one consume task for each configured source, and feeds their
 * messages into the channel named by the source's identifier. start() gets the senders and the
 * device identity, then for each source builds a SourceRun, creates and subscribes its client and
 * spawns run_kafka_source() on it. stop_runs() goes the other way: it asks the tasks to stop,
 * waits for them, then commits and closes the clients, each phase under its own deadline. A failed
 * start takes the same way down. The runs hold the live counters, whose totals are saved before
 * the runs are dropped.
 */
#include "collectors/kafka/collector.hpp"

#include "collectors/kafka/consume_loop.hpp"
#include "kafka/client.hpp"
#include "kafka/properties.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"
#include "runtime/timeout.hpp"
#include "types/channel_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace qf::collectors::kafka {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get("collectors::kafka::collector");
  return l;
}

// The runtime handed in with the services comes before the one current on this thread; with
// neither, start() ends in the exception.
runtime::Runtime& runtime_of(const CollectorContext& s) {
  if (s.runtime) return *s.runtime;
  if (auto* rt = runtime::Runtime::current()) return *rt;
  throw std::logic_error("Kafka collector: no runtime is running");
}

std::vector<config::KafkaSourceConfig> kafka_sources_of(const types::RuntimeContext& ctx) {
  return ctx.effective_config().sources.kafka_sources();
}

std::optional<types::SharedText> shared(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return types::SharedText(*s);
}

using IdentityFn = std::function<DeviceIdentity(const types::RuntimeContext&)>;

// The last commit and the group leave, in a task of their own: a stop
// that stops waiting for them leaves no library call running on a client
// that is gone.
runtime::Task<void> finish_consumer(std::shared_ptr<qf::kafka::Client> client, std::string identifier) {
  // The commit needs the client still open, so it comes first. Its failure is only logged, and the
  // close follows in either case.
  if (auto committed = co_await client->commit(); !committed)
    logger().warn("Cannot commit the Kafka offsets of source {} at stop: {}", identifier, committed.error().message());
  co_await client->close();
}

void add_counts(std::map<std::string, uint64_t, std::less<>>& out, const ConsumeCounters& c) {
  // Adds to what the map holds, a missing key starting at 0, so calls for several sources sum up:
  // 5 and 7 messages give 12.
  out["messages"] += c.messages.load();
  out["events"] += c.events.load();
  out["tombstones"] += c.tombstones.load();
  out["invalid_utf8"] += c.invalid_utf8.load();
  out["errors"] += c.errors.load();
  out["waits_for_room"] += c.waits_for_room.load();
  out["waits_for_admission"] += c.waits_for_admission.load();
}

}  // namespace

KafkaCollector::KafkaCollector(const types::RuntimeContext& context, CollectorContext services)
    : services_(std::move(services)), context_(context), sources_(kafka_sources_of(context)) {
  // The other methods use the clock without checking it for null.
  if (!services_.clock) services_.clock = runtime::real_time();
}

KafkaCollector::~KafkaCollector() {
  // Read before stop_now(), which empties both.
  const bool started = tasks_ || !runs_.empty();
  stop_now();
  if (started) logger().info("Stopped Kafka consumer");
}

// Without a task to wait on: the tasks are aborted (what they held is read
// again later) and each consumer closes in the background.
void KafkaCollector::stop_now() {
  for (auto& r : runs_) r->stop.request_stop();
  tasks_.reset();
  handles_.clear();
  runs_.clear();
  senders_.clear();
  status_.running = false;
  status_.counter = 0;
}

ContextGuard KafkaCollector::context() { return ContextGuard(ctx_mu_, context_); }

runtime::Task<Result<runtime::UpdateOutcome>> KafkaCollector::update_context(types::RuntimeContext context) {
  // Read before the context is moved into the member below; afterwards the parameter no longer
  // holds a usable configuration.
  auto sources = kafka_sources_of(context);
  {
    std::lock_guard lock(ctx_mu_);
    context_ = std::move(context);
  }
  // Compared before sources_ is overwritten. While stopped the difference does not matter, since
  // start() reads sources_ afresh.
  const bool same = sources == sources_;
  sources_ = std::move(sources);
  status_.updated_at = services_.clock->system_now();
  if (!is_running()) {
    logger().info("Kafka collector context updated while stopped; changes will apply on start");
    co_return runtime::UpdateOutcome::applied;
  }
  // Running consumers keep their settings; other sources need new ones.
  co_return same ? runtime::UpdateOutcome::applied : runtime::UpdateOutcome::restart_needed;
}

runtime::Task<Result<void>> KafkaCollector::start(std::shared_ptr<types::ChannelRegistry> channels,
                                                  std::size_t capacity, TicketSender /*ticket_sender*/) {
  // Starting a collector that still holds tasks or runs first goes through a full stop, so two
  // sets of consumers do not run side by side.
  if (status_.running || tasks_ || !runs_.empty()) co_await stop();
  if (sources_.empty()) co_return Error(ErrorKind::invalid_input, "No Kafka configuration found in context");
  runtime::Runtime& rt = runtime_of(services_);
  // A copy, because update_context() may replace sources_ while this task is suspended at one of
  // the awaits below.
  const std::vector<config::KafkaSourceConfig> sources = sources_;

  std::map<std::string, types::EventSender> senders;
  for (const auto& src : sources) {
    // Sources with the same identifier share one sender. A capacity of 0 is raised to 1 for the
    // channel.
    if (senders.count(src.identifier)) continue;
    auto tx = co_await channels->get_or_create_sender(src.identifier, std::max<std::size_t>(capacity, 1));
    senders.emplace(src.identifier, std::move(tx));
  }
  senders_ = senders;

  // A copy of its own lets the identity function read the context on another thread without
  // ctx_mu_, whatever update_context() does meanwhile.
  auto ctx = std::make_shared<types::RuntimeContext>();
  {
    std::lock_guard lock(ctx_mu_);
    *ctx = context_;
  }
  IdentityFn identity_fn = services_.device_identity ? services_.device_identity : IdentityFn(default_device_identity);
  auto read_identity = [identity_fn, ctx] { return identity_fn(*ctx); };
  // Read once, on the blocking pool, so that a slow lookup does not hold an executor thread; all
  // the sources get the same identity.
  const DeviceIdentity identity = co_await runtime::spawn_blocking(rt.blocking_pool(), read_identity);

  tasks_ = std::make_unique<runtime::TaskSet>(rt.executor());
  for (const auto& src : sources) {
    auto props = qf::kafka::consumer_properties(src);
    if (!props) {
      std::string message = fmt::format("Failed to create Kafka consumer: {}", props.error().message());
      // Sources earlier in the list may already be consuming; fail_start() ends them too.
      co_return co_await fail_start(std::move(message));
    }
    for (const auto& w : props->warnings) logger().warn("Kafka source {}: {}", src.identifier, w);

    KafkaSourceTaskContext tc;
    tc.identifier = src.identifier;
    tc.source.identifier = types::SharedText(src.identifier);
    tc.source.index = shared(src.index);
    tc.source.sourcetype = shared(src.sourcetype);
    tc.source.device_id = types::SharedText(identity.device_id);
    tc.source.tenant_prefix = shared(identity.tenant_prefix);
    tc.source.source_override = src.source_override;
    tc.sender = senders.at(src.identifier);
    tc.admission = services_.admission;
    tc.auto_commit = src.auto_commit_enabled;
    if (services_.runtime) tc.helper = services_.runtime->executor();
    auto run = std::make_shared<SourceRun>(std::move(tc), services_.kafka, services_.clock);

    qf::kafka::ClientOptions options;
    options.log_target = "collectors::kafka::client";
    // The run owns the client, and the client keeps this callback. A shared_ptr captured here
    // would close a cycle and neither would be freed.
    std::weak_ptr<SourceRun> weak = run;
    options.on_error = [weak](const qf::kafka::ClientError& e) {
      if (auto r = weak.lock()) report_client_error(*r, e);
    };
    options.manage_rebalance = true;
    options.clock = services_.clock;
    qf::kafka::ClientProperties client_props = std::move(props).value();
    auto client = co_await qf::kafka::Client::create(qf::kafka::ClientKind::consumer, std::move(client_props),
                                                     std::move(options));
    if (!client) {
      std::string message = fmt::format("Failed to create Kafka consumer: {}", client.error().message());
      co_return co_await fail_start(std::move(message));
    }
    run->client = std::move(client).value();
    // Listed before the awaits of the subscriptions, so stop_runs() finds the client and closes
    // it. A run whose client could not be created is not listed and has nothing to close.
    runs_.push_back(run);

    // Each request names every topic so far: the last one holds them all.
    std::vector<std::string> topics;
    // For topics a and b the requests are {a}, then {a, b}. A failed request is logged and does
    // not fail the start; its topic stays in the list and is asked for again with the next one.
    for (const auto& topic : src.topics) {
      topics.push_back(topic);
      auto subscribed = co_await run->client->subscribe(topics);
      if (subscribed)
        logger().info("Subscribed to Kafka topic {} for source {}", topic, src.identifier);
      else
        logger().error("Failed to subscribe to topic {} for source {}: {}", topic, src.identifier,
                       subscribed.error().message());
    }
    handles_.push_back(tasks_->spawn(run_kafka_source(run), "collectors::kafka::consumer"));
  }

  const auto now = services_.clock->system_now();
  // Set only after the loop has gone through all the sources, so the status does not read as
  // running during a start.
  status_.running = true;
  status_.last_error.reset();
  status_.started_at = now;
  status_.updated_at = now;
  status_.counter = sources.size();
  logger().info("Started Kafka consumer for {} Kafka source(s)", sources.size());
  co_return ok();
}

// A start that fails part-way ends what it started: no consumer or task
// runs while the collector reads as stopped.
runtime::Task<Result<void>> KafkaCollector::fail_start(std::string message) {
  logger().error("{}", message);
  // stop_runs() leaves status_ alone. `running` is already false here, because start() stops a
  // running collector before anything else and sets the flag only at its end.
  co_await stop_runs();
  status_.last_error = message;
  co_return Error(ErrorKind::invalid_input, std::move(message));
}

runtime::Task<void> KafkaCollector::stop_runs() {
  const auto& clock = *services_.clock;
  const auto& limits = services_.kafka;
  // All are asked before any is waited for, so the tasks wind down side by side within the one
  // deadline.
  for (auto& r : runs_) r->stop.request_stop();
  if (tasks_) {
    // Each task stops reading, places what it holds and stores its offsets.
    auto all = tasks_->join_all();
    co_await runtime::timeout(clock, limits.stop_deadline, std::move(all));
    // Called whether or not the join finished in time; tasks that ended by then are not in the
    // count, so a timely stop logs nothing.
    if (const std::size_t cut = co_await tasks_->stop(); cut > 0)
      logger().warn("Stop deadline passed: {} Kafka consume tasks cut off; the messages they held are read again",
                    cut);
  }
  // The closing tasks are spawned here and not in tasks_, which is reset below and would abort
  // those still at work.
  const runtime::Executor ex = co_await runtime::current_executor();
  std::vector<std::pair<std::string, runtime::TaskHandle>> closing;
  for (auto& r : runs_) {
    if (!r->client) continue;
    closing.emplace_back(r->ctx.identifier, runtime::spawn(ex, finish_consumer(r->client, r->ctx.identifier),
                                                            "collectors::kafka::collector"));
  }
  // One deadline for all the consumers together. With 5000 ms, if the first takes 3000 the second
  // has 2000 left; once it has passed, the wait is zero instead of negative.
  const auto deadline = clock.deadline_after(limits.close_deadline);
  for (auto& [id, h] : closing) {
    const auto left = std::max(deadline - clock.now(), runtime::Clock::duration::zero());
    if (!co_await runtime::timeout(clock, left, h.join()))
      logger().warn("The Kafka consumer of source {} did not close within {} ms; it goes on closing in the background",
                    id, limits.close_deadline.count());
  }
  last_counts_.clear();
  // Saved before runs_ is cleared, since status() reports last_counts_ when there are no runs.
  // Clearing first keeps the totals of an earlier run out.
  for (auto& r : runs_) add_counts(last_counts_, r->counters);
  tasks_.reset();
  handles_.clear();
  runs_.clear();
  senders_.clear();
}

runtime::Task<void> KafkaCollector::stop() {
  // Never started (or stopped before): nothing stopped, nothing said.
  const bool started = tasks_ || !runs_.empty();
  co_await stop_runs();
  status_.running = false;
  status_.counter = 0;
  status_.updated_at = services_.clock->system_now();
  if (started) logger().info("Stopped Kafka consumer");
}

CollectorStatus KafkaCollector::status() const {
  CollectorStatus s = status_;
  s.updated_at = services_.clock->system_now();
  for (const auto& h : handles_) {
    // A consume task that failed replaces the stored error in the returned copy only. With several
    // failures the last in spawn order is shown.
    if (auto out = h.outcome(); out && out->is_failed()) s.last_error = out->error().full();
  }
  // Replaces the stored flag, which stays true when a consume task ends by itself.
  s.running = is_running();
  if (runs_.empty()) {
    s.counts = last_counts_;
  } else {
    for (const auto& r : runs_) add_counts(s.counts, r->counters);
  }
  return s;
}

bool KafkaCollector::is_running() const {
  // One finished task is enough for false: with three sources, the collector reads as not running
  // as soon as one of them has ended, although the other two still consume.
  if (!status_.running) return false;
  // A consume task that ended by itself (its channel closed) no longer runs.
  return std::none_of(handles_.begin(), handles_.end(), [](const auto& h) { return h.is_finished(); });
}

std::vector<std::string> KafkaCollector::active_tasks() const {
  // One name stands for the whole collector, however many sources it runs.
  if (!is_running()) return {};
  return {"kafka"};
}

}  // namespace qf::collectors::kafka
