/*
 * Limits events per bucket in three steps: process() classifies the batch with the compiled
 * programs, asks the shared BucketTable about all the keys that count in a single call, then emits
 * what may pass in the order received. The table's lock is therefore not held while programs run
 * or events are emitted. A sweep task started by start_tasks() removes refilled buckets in the
 * background. update() compiles new programs and empties the same table, so a running sweep keeps
 * working on the right one.
 */
#include "transformers/throttle/throttle.hpp"

#include "runtime/log.hpp"
#include "transformers/common/kind_transformer.hpp"
#include "transformers/common/state_cell.hpp"
#include "transformers/throttle/bucket_table.hpp"
#include "transformers/throttle/throttle_programs.hpp"

#include "runtime/stop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace qf::transformers {

namespace {

using config::ThrottleTransformConfig;
using namespace throttle;

constexpr KindMessages kMessages{"transformers::throttle", "ThrottleTransformer",
                                 "ThrottleTransformer: No input receivers defined for transformer {}"};

class ThrottleKind final : public TransformerKind {
 public:
  // The table takes its limiter from `programs` before the pointer is moved into state_;
  // afterwards `programs` is null.
  ThrottleKind(std::string identifier, const ThrottleTransformConfig& record, const TransformerServices& services)
      : identifier_(std::move(identifier)),
        record_(record),
        clock_(services.clock),
        max_keys_(services.limits.max_keys),
        log_(log::get(kMessages.target)),
        exclude_error_log_(log_, services.clock, services.warn_interval),
        key_error_log_(log_, services.clock, services.warn_interval),
        full_log_(log_, services.clock, services.warn_interval) {
    auto programs = std::make_shared<ThrottlePrograms>(compile_programs(record_, identifier_, log_));
    buckets_ = std::make_shared<BucketTable>(max_keys_, programs->limiter);
    state_.store(std::move(programs));
  }

  const KindMessages& messages() const override { return kMessages; }
  const config::CommonTransformConfig& common() const override { return record_.common; }
  config::TransformType config() const override { return record_; }
  std::vector<std::string> output_names() const override { return {identifier_}; }

  void process(std::span<const types::LogEventPtr> batch, Emitter& out) override {
    const auto state = state_.load();
    // Sized once and not resized afterwards: `keys` holds pointers to the bucket strings inside
    // these elements, and a reallocation would leave them dangling.
    std::vector<Classified> where(batch.size());
    std::vector<const std::string*> keys;
    keys.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Classified& c = where[i];
      classify(*state, *batch[i], c);
      if (!c.exclude_error.empty())
        exclude_error_log_.warn("ThrottleTransformer:{} Exclude VRL execution error: {}", identifier_,
                                c.exclude_error);
      if (!c.key_error.empty())
        key_error_log_.warn("ThrottleTransformer:{} Key field VRL execution error: {}, using default bucket",
                            identifier_, c.key_error);
      // Excluded events get no key, so `keys` and `pass` can be shorter than the batch.
      if (!c.excluded) keys.push_back(&c.bucket);
    }
    std::vector<bool> pass;
    // One clock reading serves the whole batch, so all its events are judged at the same instant
    // and in order.
    const auto lost = buckets_->admit(keys, clock_->now(), pass);
    std::size_t k = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // `k` moves on only for events that have a key, because the short circuit skips pass[k++]
      // for excluded ones. With three events and the second excluded, `pass` has two entries:
      // event 0 uses pass[0] and event 2 uses pass[1].
      if (where[i].excluded || pass[k++]) out.emit(0, batch[i]);
    }
    if (lost > 0) {
      evicted_.add(lost);
      // take() is called inside the callback, so that losses add up across warnings that are held
      // back and the next line written reports them together.
      full_log_.warn_lazy([&] {
        return fmt::format(
            "ThrottleTransformer:{} Bucket table full at {} buckets: dropped {} buckets still refilling since the "
            "last warning ({} in all)",
            identifier_, max_keys_, evicted_.take(), evicted_.total());
      });
    }
  }

  void add_counts(NamedCounts& counts) const override { counts.emplace("evicted_buckets", evicted_.total()); }

  // The sweep shares ownership of the table and gets its period by value. A window changed by a
  // later update does not alter the period of a sweep already running.
  void start_tasks(KindHost& host) override {
    host.spawn(sweep(buckets_, host.services().clock, sweep_period(record_.window_ms), host.kind_stop()));
  }

  runtime::Task<Result<void>> update(const config::TransformType& entry) override {
    // An entry of another kind is ignored and reported as success, leaving programs and buckets as
    // they are.
    const auto* next = std::get_if<ThrottleTransformConfig>(&entry);
    if (next == nullptr) co_return ok();
    record_ = *next;
    // Always rebuilt, and every bucket starts full with the new limits.
    auto programs = std::make_shared<ThrottlePrograms>(compile_programs(record_, identifier_, log_));
    // Has to come before the move below, which leaves `programs` null.
    buckets_->reset(programs->limiter);
    state_.store(std::move(programs));
    co_return ok();
  }

 private:
  std::string identifier_;
  ThrottleTransformConfig record_;
  runtime::TimeSourcePtr clock_;
  std::size_t max_keys_;
  // Declared before the rate-limited logs, which are constructed from it.
  log::Logger& log_;
  RateLimitedLog exclude_error_log_;
  RateLimitedLog key_error_log_;
  RateLimitedLog full_log_;
  LossTally evicted_;  // buckets still refilling dropped for room
  StateCell<ThrottlePrograms> state_;
  // The transformer's own: kept across stop and start, emptied by updates;
  // shared with the sweep of the current start.
  std::shared_ptr<BucketTable> buckets_;

  // Buckets one sweep slice removes under one lock hold.
  static constexpr std::size_t kSweepSlice = 4096;

  // A quarter of the window, between 1 s and 60 s.
  static runtime::Clock::duration sweep_period(std::uint64_t window_ms) {
    // A window of 2000 ms gives 500, raised to 1000; 100000 ms gives 25000; 600000 ms gives
    // 150000, cut to 60000. The lower bound keeps tiny windows from making the sweep spin.
    const std::uint64_t ms = std::clamp<std::uint64_t>(window_ms / 4, 1000, 60'000);
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }

  // Forgets refilled buckets every period (a new bucket starts full, so
  // nothing changes), slice by slice, letting the input tasks run between.
  static runtime::Task<void> sweep(std::shared_ptr<BucketTable> buckets, runtime::TimeSourcePtr clock,
                                   runtime::Clock::duration period, runtime::StopToken stop) {
    for (;;) {
      // One reading for the whole round: all its slices use the same instant, and the next round
      // is timed from it.
      const auto now = clock->now();
      // A full slice means that more may be due. With 10000 refilled buckets the calls remove
      // 4096, 4096 and 1808, and the last one ends the loop.
      while (buckets->expire(now, kSweepSlice) == kSweepSlice) {
        auto ex = co_await boost::asio::this_coro::executor;
        // Queues this coroutine behind the work already waiting on the executor. Without it, a
        // long run of slices would hold the thread until the table was swept.
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        // Checked between slices as well, so that a stop does not have to wait for a long round to
        // end.
        if (stop.stop_requested()) co_return;
      }
      // The saturating sum keeps the deadline from overflowing. The wait ends early on a stop,
      // which also ends the task.
      auto nap = clock->sleep_until(runtime::saturating_add(now, period));
      if (!co_await runtime::until_stopped(stop, std::move(nap))) co_return;
    }
  }
};

}  // namespace

TransformerPtr make_throttle_transformer(std::string identifier, const ThrottleTransformConfig& record,
                                         const TransformerServices& services) {
  // The identifier is copied here because the next line moves it.
  auto kind = std::make_unique<ThrottleKind>(identifier, record, services);
  return make_kind_transformer(std::move(identifier), std::move(kind), services);
}

}  // namespace qf::transformers
