/*
 * Adapts the grouping logic to the transformer framework: configuration text is compiled into one
 * immutable snapshot of programs and strategies, and batches are fed through a reducer built anew
 * at each start. Input processing, the timer and the final flush each load the current snapshot
 * from a shared cell, so an update swaps settings without touching groups already open. The
 * prepare step has to run before tasks start or batches arrive, because it creates the reducer and
 * fixes the age they use. Finished events leave on output 0.
 */
#include "transformers/reduce/reduce.hpp"

#include "runtime/log.hpp"
#include "runtime/stop.hpp"
#include "transformers/common/kind_transformer.hpp"
#include "transformers/common/state_cell.hpp"
#include "transformers/reduce/reducer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace qf::transformers {

namespace {

using reduce::ReducePrograms;
using reduce::Reducer;
using reduce::ReduceWarning;

constexpr KindMessages kMessages{
    "transformers::reduce",
    "ReduceTransformer",
    "ReduceTransformer: No input receivers defined for transformer {}",
};

log::Logger& logger() {
  static log::Logger& l = log::get(kMessages.target);
  return l;
}

// Compiles one program; a failure is logged and gives none.
std::shared_ptr<const vrl::Program> compile_logged(std::string_view text, std::string_view warned_fmt,
                                                   std::string_view failed_fmt) {
  // The message templates arrive as arguments, hence the runtime format. The finished text is then
  // logged through "{}", so braces inside a compiler message are not read as placeholders.
  auto compiled = vrl::compile(text);
  if (!compiled) {
    logger().warn("{}", fmt::format(fmt::runtime(failed_fmt), compiled.error().message()));
    return nullptr;
  }
  if (!compiled->warnings.empty()) logger().warn("{}", fmt::format(fmt::runtime(warned_fmt), compiled->warnings_text()));
  return compiled->program;
}

// The check period of the time flush: a quarter of the age, at least 1 s.
runtime::Clock::duration flush_period(std::chrono::milliseconds age) {
  // With an age of 10 s the check runs every 2.5 s, so a group can stay open for about 12.5 s. An
  // age of 2 s would give 500 ms, which the floor raises to 1 s.
  return std::max<runtime::Clock::duration>(age / 4, std::chrono::seconds(1));
}

class ReduceKind final : public TransformerKind {
 public:
  ReduceKind(std::string identifier, config::ReduceTransformConfig record, const TransformerServices& services)
      : identifier_(std::move(identifier)),
        record_(std::move(record)),
        services_(services),
        warnings_{RateLimitedLog(logger(), services.clock, services.warn_interval),
                  RateLimitedLog(logger(), services.clock, services.warn_interval),
                  RateLimitedLog(logger(), services.clock, services.warn_interval),
                  RateLimitedLog(logger(), services.clock, services.warn_interval),
                  RateLimitedLog(logger(), services.clock, services.warn_interval)} {
    auto condition = compile_logged(record_.condition, "ReduceTransformer: Condition VRL compiled with warnings: {}",
                                    "ReduceTransformer: Failed to compile condition VRL: {}");
    std::shared_ptr<const vrl::Program> group_by;
    if (record_.group_by) {
      group_by = compile_logged(*record_.group_by, "ReduceTransformer: GroupBy VRL compiled with warnings: {}",
                                "ReduceTransformer: Failed to compile group_by VRL: {}");
    }
    // Stored even when a program is null, so every later load finds a snapshot. A null key program
    // selects the default key, while a null condition leaves groups to close by age, limits or
    // stop.
    state_->store(std::make_shared<const ReducePrograms>(
        ReducePrograms::make(std::move(condition), std::move(group_by), record_.merge_strategies)));
  }

  const KindMessages& messages() const override { return kMessages; }
  const config::CommonTransformConfig& common() const override { return record_.common; }
  config::TransformType config() const override { return config::TransformType(record_); }
  std::vector<std::string> output_names() const override { return {identifier_}; }

  runtime::Task<void> prepare() override {
    // A fresh table per start; `time` counts as it stands now until the next.
    if (!state_->load()->condition) {
      logger().warn("ReduceTransformer: No valid condition VRL program, transformer will not function correctly");
    }
    age_.reset();
    if (auto ms = record_.effective_time_ms()) age_ = std::chrono::milliseconds(*ms);
    const TransformerLimits& limits = services_.limits;
    std::optional<runtime::Clock::duration> max_age;
    if (age_) max_age = *age_;
    reduce::GroupTable table(limits.max_groups, limits.max_group_events, max_age);
    table.set_budget(limits.max_held_events, limits.max_held_bytes);
    // The budget counter is shared with the reducer rather than owned by it, so its total carries
    // on when the next start replaces the reducer.
    reducer_ = std::make_shared<Reducer>(
        identifier_, std::move(table), [this](ReduceWarning w, std::string line) { warn(w, std::move(line)); },
        budget_flushes_);
    co_return;
  }

  void start_tasks(KindHost& host) override {
    // Without an age no timer is spawned. The task gets its own references to the reducer and the
    // cell, plus a copy of the age.
    if (age_) host.spawn(time_flush(&host, reducer_, state_, *age_));
  }

  void process(std::span<const types::LogEventPtr> batch, Emitter& out) override {
    // One snapshot and one clock reading serve the whole batch, so an update arriving midway takes
    // effect from the next batch.
    const auto programs = state_->load();
    const auto now = services_.clock->now();
    std::vector<types::LogEventPtr> ready;
    for (const auto& event : batch) reducer_->add(event, *programs, now, ready);
    for (auto& e : ready) out.emit(0, std::move(e));
  }

  void flush(Emitter& out) override {
    // Before the first prepare there is no reducer and so nothing to flush.
    if (!reducer_) return;
    std::vector<types::LogEventPtr> ready;
    reducer_->flush_all(state_->load()->strategies, ready);
    for (auto& e : ready) out.emit(0, std::move(e));
  }

  void add_counts(NamedCounts& counts) const override {
    counts.emplace("budget_flushes", budget_flushes_->load(std::memory_order_relaxed));
  }

  Held held() const override {
    if (!reducer_) return {};
    const auto [groups, events] = reducer_->held();
    return {groups, events};
  }

  runtime::Task<Result<void>> update(const config::TransformType& entry) override {
    const auto* next = std::get_if<config::ReduceTransformConfig>(&entry);
    // An entry of another transform type changes nothing and still reports success.
    if (next == nullptr) co_return ok();
    const auto current = state_->load();
    auto condition = current->condition;
    auto group_by = current->group_by;
    // Programs are recompiled only when their text differs; otherwise the compiled ones from the
    // current snapshot are carried over.
    if (next->condition != record_.condition) {
      // A failure keeps the program in use; the stored text still changes.
      if (auto p = compile_logged(next->condition, "ReduceTransformer: Condition VRL compiled with warnings on update: {}",
                                  "ReduceTransformer: Failed to compile updated condition VRL: {}")) {
        condition = std::move(p);
      }
    }
    if (next->group_by != record_.group_by) {
      // Cleared first, unlike the condition: a removed or uncompilable key program falls back to
      // the default key. Groups opened under old keys stay in the table until something closes
      // them.
      group_by = nullptr;
      if (next->group_by) {
        group_by = compile_logged(*next->group_by, "ReduceTransformer: GroupBy VRL compiled with warnings on update: {}",
                                  "ReduceTransformer: Failed to compile updated group_by VRL: {}");
      }
    }
    record_.condition = next->condition;
    record_.group_by = next->group_by;
    record_.time = next->time;
    record_.merge_strategies = next->merge_strategies;
    // The whole snapshot is replaced at once, so a reader never pairs a new condition with old
    // strategies. Readers that loaded the previous one keep it alive until they finish.
    state_->store(std::make_shared<const ReducePrograms>(
        ReducePrograms::make(std::move(condition), std::move(group_by), record_.merge_strategies)));
    co_return ok();
  }

 private:
  using Cell = StateCell<ReducePrograms>;

  void warn(ReduceWarning w, std::string line) {
    // The enumerator is the index, from group_key at 0 to budget at 4, so a new warning kind needs
    // another limiter in the array and in the constructor.
    warnings_[static_cast<std::size_t>(w)].warn("{}", line);
  }

  // Static, with its state passed by value, so the coroutine frame owns the reducer and cell
  // references it works with across suspensions.
  static runtime::Task<void> time_flush(KindHost* host, std::shared_ptr<Reducer> reducer,
                                        std::shared_ptr<const Cell> state, std::chrono::milliseconds age) {
    const runtime::StopToken stop = host->kind_stop();
    const runtime::TimeSourcePtr clock = host->services().clock;
    const auto period = flush_period(age);
    while (!stop.stop_requested()) {
      // Every slice of a pass uses this same instant, so groups that expire while the pass is
      // delivering wait for the next one.
      const auto now = clock->now();
      bool more = true;
      while (more) {
        std::vector<types::LogEventPtr> ready;
        more = reducer->flush_expired(now, state->load()->strategies, ready);
        // Also ends the pass when the previous slice was full but happened to be the last.
        if (ready.empty()) break;
        Emitter out(host->outputs());
        for (auto& e : ready) out.emit(0, std::move(e));
        // Delivery is awaited before the next slice is taken, so a slow consumer holds back at
        // most one slice of merged events here.
        co_await host->deliver(out);
      }
      // Measured from the start of the pass, not its end, so delivery time does not stretch the
      // period.
      runtime::Task<void> nap = clock->sleep_until(now + period);
      if (!co_await runtime::until_stopped(stop, std::move(nap))) break;
    }
  }

  std::string identifier_;
  config::ReduceTransformConfig record_;
  TransformerServices services_;
  // Shared with the timer task, which holds it and the reducer itself.
  std::shared_ptr<Cell> state_ = std::make_shared<Cell>();
  // One limiter per warning kind, so a flood of one kind does not silence the others.
  std::array<RateLimitedLog, 5> warnings_;
  // Set by prepare; empty means that groups have no age limit and no timer runs.
  std::optional<std::chrono::milliseconds> age_;
  std::shared_ptr<Reducer> reducer_;
  // Groups flushed early over the budget, across starts (each has its own reducer).
  std::shared_ptr<std::atomic<std::uint64_t>> budget_flushes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace

TransformerPtr make_reduce_transformer(std::string identifier, const config::ReduceTransformConfig& record,
                                       const TransformerServices& services) {
  // The identifier is copied here and moved only on the next line, since both objects need it.
  auto kind = std::make_unique<ReduceKind>(identifier, record, services);
  return make_kind_transformer(std::move(identifier), std::move(kind), services);
}

}  // namespace qf::transformers
