/*
 * Drops repeated events by hashing each to a 64-bit key and asking a time-windowed cache whether
 * that key was let through recently. The key fields and window settings sit in a state cell: a
 * batch takes one snapshot, and an update swaps in a new state without touching the keys held.
 * Each start makes a fresh cache in prepare, which must come before start_tasks, since the cleanup
 * task keeps the cache it is handed. Input batches and cleanup then share that cache, which does
 * its own locking.
 */
#include "transformers/dedupe/dedupe.hpp"

#include "runtime/log.hpp"
#include "runtime/stop.hpp"
#include "transformers/common/kind_transformer.hpp"
#include "transformers/common/state_cell.hpp"
#include "transformers/dedupe/dedupe_key.hpp"
#include "transformers/dedupe/seen_cache.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace qf::transformers {

namespace {

using config::DedupeTransformConfig;
using namespace dedupe;

constexpr KindMessages kMessages{"transformers::dedupe", "DedupeTransformer",
                                 "[DedupeTransformer] No input receivers defined for transformer {}"};

struct DedupeState {
  KeySpec spec{config::default_dedupe_fields()};
  WindowParams params;
};

// Builds a whole new state and leaves the one in use alone, so a batch holding an older snapshot
// finishes with fields and window that belong together.
std::shared_ptr<const DedupeState> make_state(const DedupeTransformConfig& record) {
  auto s = std::make_shared<DedupeState>();
  s->spec = KeySpec(record.fields);
  s->params = WindowParams{WindowParams::window_of(record.window.window_ms), record.window.refresh_on_drop};
  return s;
}

// Keys one cleanup slice removes under one lock hold.
constexpr std::size_t kExpirySlice = 4096;

// The cleanup period: a quarter of the window, at least a second.
Clock::duration cleanup_period(std::uint64_t window_ms) {
  // A 60000 ms window gives a pass every 15 s; a 2000 ms window gives 500 ms, raised to 1 s. The
  // floor also keeps a zero window from making the task spin.
  return std::max(WindowParams::window_of(window_ms / 4), Clock::duration(std::chrono::seconds(1)));
}

class DedupeKind final : public TransformerKind {
 public:
  // Members are set up in declaration order: full_log_ uses log_ and cache_ uses max_keys_, so
  // those two must stay declared first.
  DedupeKind(std::string identifier, const DedupeTransformConfig& record, const TransformerServices& services)
      : identifier_(std::move(identifier)),
        record_(record),
        clock_(services.clock),
        max_keys_(services.limits.max_keys),
        log_(log::get(kMessages.target)),
        full_log_(log_, services.clock, services.warn_interval),
        state_(std::make_shared<StateCell<DedupeState>>(make_state(record))),
        cache_(std::make_shared<SeenCache>(max_keys_)) {}

  const KindMessages& messages() const override { return kMessages; }
  const config::CommonTransformConfig& common() const override { return record_.common; }
  config::TransformType config() const override { return record_; }
  std::vector<std::string> output_names() const override { return {identifier_}; }

  // Every start begins with no keys.
  runtime::Task<void> prepare() override {
    // Replacing the pointer rather than emptying the cache leaves a task of an earlier start with
    // its own cache, which lives until its last holder lets go.
    cache_.store(std::make_shared<SeenCache>(max_keys_), std::memory_order_release);
    co_return;
  }

  void start_tasks(KindHost& host) override {
    auto cache = cache_.load(std::memory_order_acquire);
    // The period is worked out once, from the record at start; the window itself is read from the
    // state on each pass.
    host.spawn(cleanup(cache, state_, clock_, cleanup_period(record_.window.window_ms), host.kind_stop()));
  }

  void process(std::span<const types::LogEventPtr> batch, Emitter& out) override {
    const auto state = state_->load();
    const auto cache = cache_.load(std::memory_order_acquire);
    // Hashing happens outside the cache lock; one lock hold decides the batch.
    std::vector<std::uint64_t> keys(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) keys[i] = state->spec.key_of(*batch[i]);
    std::vector<bool> forward;
    // Keys are decided in order at one instant. Of two equal events in a batch, the first opens
    // the window and the second is dropped, unless the window is zero or the key was pushed out
    // for room in between.
    const auto lost = cache->decide(keys, clock_->now(), state->params, forward);
    const bool debug = log_.enabled(log::Level::debug);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (forward[i]) {
        out.emit(0, batch[i]);
      } else if (debug) {
        log_.debug("[DedupeTransformer:{}] Dropping duplicate event", identifier_);
      }
    }
    if (lost > 0) {
      evicted_.add(lost);
      // take() runs inside the message builder, so the count since the last warning is reset only
      // when a message is built.
      full_log_.warn_lazy([&] {
        return fmt::format(
            "[DedupeTransformer:{}] Cache full at {} keys: dropped {} unexpired keys since the last warning ({} in "
            "all), their repeats may pass",
            identifier_, max_keys_, evicted_.take(), evicted_.total());
      });
    }
  }

  void add_counts(NamedCounts& counts) const override { counts.emplace("evicted_keys", evicted_.total()); }

  runtime::Task<Result<void>> update(const config::TransformType& entry) override {
    const auto* next = std::get_if<DedupeTransformConfig>(&entry);
    if (next == nullptr) co_return ok();
    record_ = *next;
    // Held keys keep their instants and are measured against the new window: after a cut from 60 s
    // to 20 s, a key let through 30 s ago no longer blocks.
    state_->store(make_state(record_));
    log_.debug("[DedupeTransformer:{}] Config updated, enabled={}", identifier_, record_.common.enabled);
    co_return ok();
  }

 private:
  // Removes expired keys every period, the first pass at once; each pass
  // uses the window current then. Slice by slice, letting the input tasks
  // of this thread run in between.
  static runtime::Task<void> cleanup(std::shared_ptr<SeenCache> cache,
                                     std::shared_ptr<const StateCell<DedupeState>> state,
                                     runtime::TimeSourcePtr clock, Clock::duration period, runtime::StopToken stop) {
    for (;;) {
      const auto now = clock->now();
      const auto window = state->load()->params.window;
      // A full slice means more expired keys may remain; a shorter one ends the pass. With 10000
      // expired keys the slices remove 4096, 4096 and 1808.
      while (cache->expire(now, window, kExpirySlice) == kExpirySlice) {
        auto ex = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        if (stop.stop_requested()) co_return;
      }
      auto nap = clock->sleep_until(runtime::saturating_add(now, period));
      if (!co_await runtime::until_stopped(stop, std::move(nap))) co_return;
    }
  }

  std::string identifier_;
  DedupeTransformConfig record_;
  runtime::TimeSourcePtr clock_;
  std::size_t max_keys_;
  log::Logger& log_;
  RateLimitedLog full_log_;
  LossTally evicted_;  // unexpired keys dropped for room
  std::shared_ptr<StateCell<DedupeState>> state_;
  // The cache of the current start, shared with its tasks.
  std::atomic<std::shared_ptr<SeenCache>> cache_;
};

}  // namespace

TransformerPtr make_dedupe_transformer(std::string identifier, const DedupeTransformConfig& record,
                                       const TransformerServices& services) {
  // The identifier is copied here because the next line moves it away.
  auto kind = std::make_unique<DedupeKind>(identifier, record, services);
  return make_kind_transformer(std::move(identifier), std::move(kind), services);
}

}  // namespace qf::transformers
