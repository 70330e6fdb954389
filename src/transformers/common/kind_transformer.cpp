/*
 * Moves event batches from a transformer's input channels through its kind and on to the output
 * channels. start opens the outputs and subscribes the inputs, with one task for each
 * subscription; run_input receives a batch, work_off runs the kind on it into an Emitter, and
 * deliver sends what was queued, so a full output holds up the input that feeds it. stop_by ends
 * inputs, kind tasks and held events in that order under one shared deadline. The tasks share the
 * current output set, swapped under a mutex, and atomic counters.
 */
#include "transformers/common/kind_transformer.hpp"

#include "runtime/log.hpp"
#include "runtime/task_set.hpp"
#include "runtime/timeout.hpp"
#include "types/channel_registry.hpp"
#include "types/runtime_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace qf::transformers {

using runtime::Task;

namespace {

// Events one input task takes at once.
constexpr std::size_t kInputBatch = 1024;

// Callers hold this as a Transformer, while the kind's own tasks call back into it as their
// KindHost, so it has to outlive those tasks.
class KindTransformer final : public Transformer, public KindHost {
 public:
  // Members initialise in declaration order: logger_ reads the messages through kind_, and
  // closed_log_ needs logger_ and services_, so these must stay declared in that order.
  KindTransformer(std::string identifier, std::unique_ptr<TransformerKind> kind, const TransformerServices& services)
      : identifier_(std::move(identifier)),
        kind_(std::move(kind)),
        services_(services),
        logger_(&log::get(kind_->messages().target)),
        closed_log_(*logger_, services_.clock, services_.warn_interval),
        enabled_(kind_->common().enabled) {}

  ~KindTransformer() override = default;

  Task<Result<void>> start(std::shared_ptr<types::ChannelRegistry> registry, std::size_t capacity) override;
  Task<Result<void>> stop() override;
  Task<Result<void>> stop_by(runtime::Clock::time_point deadline) override;
  Task<Result<void>> update_config(std::shared_ptr<const types::RuntimeContext> context) override;

  ComponentStatus status() const override {
    ComponentStatus s;
    s.running = running_.load(std::memory_order_acquire);
    // kNever marks a transformer that was not started yet. A stop leaves the last start time in
    // place.
    if (auto started = started_at_.load(std::memory_order_relaxed); started != kNever)
      s.started_at = std::chrono::system_clock::time_point(std::chrono::system_clock::duration(started));
    s.counters = {received_.load(std::memory_order_relaxed), handed_on_.load(std::memory_order_relaxed)};
    kind_->add_counts(s.counts);
    return s;
  }
  bool is_running() const override { return running_.load(std::memory_order_acquire); }
  bool is_enabled() const override { return enabled_.load(std::memory_order_relaxed); }
  config::TransformType config() const override { return kind_->config(); }
  const std::string& identifier() const override { return identifier_; }

  // KindHost
  const TransformerServices& services() const override { return services_; }
  runtime::StopToken kind_stop() const override { return kind_stop_.token(); }
  void spawn(Task<void> task) override { kind_tasks_->spawn(std::move(task), kind_->messages().target); }
  // Hands out a shared snapshot: a batch keeps the set it began with even if an update swaps in a
  // larger one meanwhile.
  std::shared_ptr<const OutputSet> outputs() const override {
    std::lock_guard lock(outputs_mu_);
    return outputs_;
  }
  Task<void> deliver(Emitter& out) override;

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

  // Takes its arguments by value because the coroutine outlives the loop in start that spawns it;
  // references would dangle.
  Task<void> run_input(std::string input, types::EventReceiver rx, runtime::StopToken stop);
  Task<void> work_off(std::vector<types::LogEventPtr>& batch);
  // Opens the outputs the kind names that are not open yet.
  Task<void> open_outputs();

  std::string identifier_;
  std::unique_ptr<TransformerKind> kind_;
  TransformerServices services_;
  log::Logger* logger_;
  RateLimitedLog closed_log_;

  std::atomic<bool> enabled_;
  std::atomic<bool> running_{false};
  std::atomic<std::int64_t> started_at_{kNever};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> handed_on_{0};
  // Builds up until a stop logs the total and sets it back to 0; closed_log_ reports single cases
  // in between.
  std::atomic<std::uint64_t> dropped_closed_{0};
  std::atomic<std::uint64_t> lost_{0};  // at a stop cut short

  // Kept from start, so that an update can open the channels it adds.
  std::shared_ptr<types::ChannelRegistry> registry_;
  std::size_t capacity_ = 1;
  std::vector<std::string> inputs_;  // those of the last start
  mutable std::mutex outputs_mu_;  // the pointer only; never held across a wait
  std::shared_ptr<const OutputSet> outputs_ = std::make_shared<const OutputSet>();

  runtime::StopSource input_stop_;
  runtime::StopSource kind_stop_;
  // Last: they end before anything the tasks use goes.
  std::unique_ptr<runtime::TaskSet> input_tasks_;
  std::unique_ptr<runtime::TaskSet> kind_tasks_;
};

// Extends a copy of the current set and then publishes it, so emitters holding the old set are
// undisturbed. Names are only appended, which keeps existing indices valid. Needs inputs_,
// registry_ and capacity_ from start.
Task<void> KindTransformer::open_outputs() {
  auto current = outputs();
  auto next = std::make_shared<OutputSet>(*current);
  bool added = false;
  for (auto& name : kind_->output_names()) {
    // Also skips a name the kind lists twice, since the copy holds it after the first round.
    if (next->index_of(name)) continue;
    if (std::find(inputs_.begin(), inputs_.end(), name) != inputs_.end()) {
      // Added by an update: publishing there would feed this transformer its own events.
      logger_->warn("{}:{} output '{}' is one of its inputs and is not opened", kind_->messages().name, identifier_,
                    name);
      continue;
    }
    auto sender = co_await registry_->get_or_create_sender(name, capacity_);
    next->names.push_back(std::move(name));
    next->senders.push_back(std::move(sender));
    added = true;
  }
  if (!added) co_return;
  // Locked only after the last co_await, so the coroutine is not suspended while holding the
  // mutex.
  std::lock_guard lock(outputs_mu_);
  outputs_ = std::move(next);
}

Task<Result<void>> KindTransformer::start(std::shared_ptr<types::ChannelRegistry> registry, std::size_t capacity) {
  if (running_.load(std::memory_order_acquire)) co_return ok();
  const auto& msg = kind_->messages();
  // Stored before open_outputs runs, which compares output names with it. No configured inputs
  // gives an empty list; start then warns but still succeeds.
  inputs_ = kind_->common().inputs.value_or(std::vector<std::string>{});
  const auto& inputs = inputs_;
  const auto forbidden = kind_->forbidden_inputs();
  // Checked before anything is opened, so a refusal creates no channel and no task.
  for (const auto& input : inputs) {
    if (std::find(forbidden.begin(), forbidden.end(), input) != forbidden.end()) {
      logger_->warn("{}:{} refused to start: input '{}' is one of its own outputs", msg.name, identifier_, input);
      co_return Error(ErrorKind::invalid_input,
                      fmt::format("transform '{}' reads its own output '{}'", identifier_, input));
    }
  }

  co_await kind_->prepare();
  registry_ = std::move(registry);
  capacity_ = std::max<std::size_t>(capacity, 1);
  {
    std::lock_guard lock(outputs_mu_);
    // Begins with an empty set so that outputs are opened through the registry just given, not
    // kept from an earlier run.
    outputs_ = std::make_shared<const OutputSet>();
  }
  // Must come before the inputs: a task spawned below may take a batch at once, and an Emitter
  // built on an empty set ignores what is emitted into it.
  co_await open_outputs();

  // Fresh sources for each start, as the old ones may still carry the stop request of the last
  // run.
  input_stop_ = runtime::StopSource();
  kind_stop_ = runtime::StopSource();
  input_tasks_ = std::make_unique<runtime::TaskSet>();
  kind_tasks_ = std::make_unique<runtime::TaskSet>();
  std::size_t subscribed = 0;
  for (const auto& input : inputs) {
    auto rx = co_await registry_->subscribe(input);
    if (!rx) {
      // Not there yet (its collector starts later): made now, so the
      // events it gets later still reach this transformer.
      auto sender = co_await registry_->get_or_create_sender(input, capacity_);
      (void)sender;
      rx = co_await registry_->subscribe(input);
    }
    if (!rx) {
      logger_->warn("{}:{} input channel {} not available", msg.name, identifier_, input);
      continue;
    }
    input_tasks_->spawn(run_input(input, std::move(*rx), input_stop_.token()), msg.target);
    ++subscribed;
  }
  if (subscribed == 0) logger_->warn(fmt::runtime(msg.no_inputs), identifier_);
  kind_->start_tasks(*this);

  started_at_.store(services_.clock->system_now().time_since_epoch().count(), std::memory_order_relaxed);
  // Stored last and with release, so a reader that sees true through an acquire load also sees the
  // start time.
  running_.store(true, std::memory_order_release);
  co_return ok();
}

// Sends the outputs' queues one after the other, waiting while a channel is full. If a closed
// channel took 7 of 10 events, handed_on_ grows by 7 and dropped_closed_ by 3.
Task<void> KindTransformer::deliver(Emitter& out) {
  const auto& set = out.outputs();
  auto& queued = out.queued();
  try {
    for (std::size_t i = 0; i < queued.size(); ++i) {
      if (queued[i].empty()) continue;
      Emitter::Sending& sending = out.sending(i);
      // Recorded before the wait, so that the catch block can tell how far an interrupted send
      // came.
      sending = {queued[i].size(), 0};
      const auto& sender = set.senders[i];
      co_await sender.send_from(queued[i], sending.next);
      const std::size_t accepted = std::min(sending.next, sending.total);
      const std::size_t total = sending.total;
      // Queue and progress are both reset before the next output, so a later cut does not count
      // these events again.
      queued[i].clear();
      sending = {};
      handed_on_.fetch_add(accepted, std::memory_order_relaxed);
      if (accepted < total) {
        const auto lost = total - accepted;
        dropped_closed_.fetch_add(lost, std::memory_order_relaxed);
        closed_log_.warn("{}:{} output channel {} is closed, dropped {} events", kind_->messages().name, identifier_,
                         set.names[i], lost);
      }
    }
  } catch (...) {
    // Cut short (a stop's deadline): what the channels took counts as handed
    // on, the rest exactly as lost.
    for (std::size_t i = 0; i < queued.size(); ++i) {
      // Finished outputs were reset and later ones have not begun, so only the interrupted send
      // adds here. If it took 4 of 10 while another output still queues 5, handed_on_ gains 4 and
      // lost_ gains 6 + 5 = 11.
      const Emitter::Sending& sending = out.sending(i);
      handed_on_.fetch_add(std::min(sending.next, sending.total), std::memory_order_relaxed);
    }
    lost_.fetch_add(out.unsent(), std::memory_order_relaxed);
    // Rethrown so that run_input can go on to count what still waits in its channel.
    throw;
  }
}

Task<void> KindTransformer::work_off(std::vector<types::LogEventPtr>& batch) {
  received_.fetch_add(batch.size(), std::memory_order_relaxed);
  Emitter out(outputs());
  const std::span<const types::LogEventPtr> events(batch);
  // Read once per batch, so a changed flag applies from the next batch and does not split one.
  if (enabled_.load(std::memory_order_relaxed))
    kind_->process(events, out);
  else
    kind_->pass_disabled(events, out);
  // The emitter holds its own pointers by now, so the batch lets go of its events before a wait
  // that may be long.
  batch.clear();
  co_await deliver(out);
}

Task<void> KindTransformer::run_input(std::string input, types::EventReceiver rx, runtime::StopToken stop) {
  std::vector<types::LogEventPtr> batch;
  batch.reserve(kInputBatch);
  try {
    for (;;) {
      // No value means a stop was requested, while a count of 0 means the channel ended; only the
      // stop leads to the draining below.
      auto n = co_await runtime::until_stopped(stop, rx.recv_many(batch, kInputBatch));
      if (!n) break;
      if (*n == 0) co_return;  // the input ended
      co_await work_off(batch);
    }
    // Stopping: nothing new comes in; what was sent before is worked off.
    rx.close();
    while (rx.try_recv_many(batch, kInputBatch) == runtime::RecvStatus::ok) co_await work_off(batch);
  } catch (...) {
    // Cut short at the stop deadline: what waits in its input (the output of
    // the batch in hand was counted by deliver).
    rx.close();
    lost_.fetch_add(rx.size(), std::memory_order_relaxed);
    throw;
  }
  logger_->debug("{}:{} input {} drained", kind_->messages().name, identifier_, input);
}

Task<Result<void>> KindTransformer::stop() {
  return stop_by(services_.clock->deadline_after(services_.stop_deadline));
}

Task<Result<void>> KindTransformer::stop_by(runtime::Clock::time_point by) {
  running_.store(false, std::memory_order_release);
  // Either nothing was started or an earlier stop has already reset the task sets.
  if (!input_tasks_) co_return ok();
  const auto& msg = kind_->messages();
  const auto& clock = *services_.clock;
  // The earlier deadline wins, so a caller can shorten the configured stop time but not extend it.
  const auto deadline = std::min(by, clock.deadline_after(services_.stop_deadline));
  // Clamped at zero, so steps reached after the deadline get no time instead of a negative one.
  auto left = [&] { return std::max(deadline - clock.now(), runtime::Clock::duration::zero()); };

  // A quarter of the time is kept for handing on what the kind holds, so
  // that a blocked output does not leave open groups no time at all.
  const auto input_deadline = deadline - left() / 4;
  // With 8 s left, the inputs get up to 6 s. Time they do not use is not lost, since the later
  // steps measure what is left anew.
  const auto inputs_left = std::max(input_deadline - clock.now(), runtime::Clock::duration::zero());

  input_stop_.request_stop();
  bool drained = co_await runtime::timeout(clock, inputs_left, input_tasks_->join_all());
  // Requested only after the wait for the inputs, because their batches may still feed the kind
  // until then.
  kind_stop_.request_stop();
  // The wait stands left of && so that the kind's tasks are joined even when the inputs ran out of
  // time.
  drained = co_await runtime::timeout(clock, left(), kind_tasks_->join_all()) && drained;
  std::size_t cut = co_await input_tasks_->stop();
  cut += co_await kind_tasks_->stop();
  // Taken before the flush, so that events lost by cut tasks and events lost while flushing are
  // reported apart.
  const std::uint64_t cut_lost = lost_.exchange(0);
  // Nothing runs in the kind now: what it holds goes out whether or not the
  // inputs were worked off, within what is left of the deadline.
  const TransformerKind::Held held = kind_->held();
  Emitter out(outputs());
  kind_->flush(out);
  const std::size_t flushed_events = out.pending();
  // With nothing pending this counts as flushed without a wait, even if the deadline has passed.
  const bool flushed = flushed_events == 0 || co_await runtime::timeout(clock, left(), deliver(out));
  const std::uint64_t flush_lost = lost_.exchange(0);
  if (!drained)
    logger_->warn("{}:{} stop deadline passed: {} tasks cut short, {} events not handed on", msg.name, identifier_,
                  cut, cut_lost);
  if (!flushed)
    logger_->warn("{}:{} stop deadline passed: {} events it held not handed on (of {} flushed from {} open groups)",
                  msg.name, identifier_, flush_lost, flushed_events, held.groups);
  input_tasks_.reset();
  kind_tasks_.reset();
  if (auto dropped = dropped_closed_.exchange(0))
    logger_->warn("{}:{} dropped {} events on closed output channels", msg.name, identifier_, dropped);
  co_return ok();
}

Task<Result<void>> KindTransformer::update_config(std::shared_ptr<const types::RuntimeContext> context) {
  const config::Config cfg = context->effective_config();
  const config::TransformType* entry = cfg.transforms.find(identifier_);
  // An entry of another kind under the same identifier is treated like a missing one: the kind and
  // the enabled flag stay as they are.
  if (!entry || entry->index() != kind_->config().index()) co_return kind_->missing_entry();
  enabled_.store(entry->common().enabled, std::memory_order_relaxed);
  auto updated = co_await kind_->update(*entry);
  // A failed update opens nothing, though the enabled flag set above stands. While stopped,
  // opening is left to the next start.
  if (updated && running_.load(std::memory_order_acquire) && registry_) co_await open_outputs();
  co_return updated;
}

}  // namespace

// The kind must not be null, as the constructor reads its messages and its enabled flag.
TransformerPtr make_kind_transformer(std::string identifier, std::unique_ptr<TransformerKind> kind,
                                     const TransformerServices& services) {
  return std::make_unique<KindTransformer>(std::move(identifier), std::move(kind), services);
}

}  // namespace qf::transformers
