#include "inventory/manager.hpp"

#include "inventory/persistent_queue.hpp"
#include "runtime/bell.hpp"
#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"
#include "runtime/timeout.hpp"
#include "runtime/utc_text.hpp"

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qf::inventory {

namespace {

using config::ShipperType;
using namespace std::chrono_literals;

log::Logger& logger() {
  static log::Logger& l = log::get(kManagerTarget);
  return l;
}

// The names in the enqueue line, as an operator reads them in other logs.
std::string_view enqueue_name(ShipperType k) {
  return k == ShipperType::QuorLen ? std::string_view("OpenSearch") : config::display_name(k);
}

std::string targets_text(const std::vector<ShipperType>& targets) {
  std::string out = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i) out += ", ";
    out += enqueue_name(targets[i]);
  }
  out += "]";
  return out;
}

std::uint64_t unix_seconds(runtime::SystemClock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

Error closed_error() { return Error(ErrorKind::closed, "channel closed"); }

struct EnqueueRequest {
  std::string payload;
  std::vector<ShipperType> targets;
  std::uint64_t created_at = 0;
  std::optional<std::string> sink = std::nullopt;
};

struct FlushWaiter {
  std::uint64_t generation = 0;
  runtime::OneshotSender<Result<void>> tx;
};

struct KindState {
  std::unordered_set<MessageId> handed_back;
  MessageId cursor = 0;  // the last id handed back: the next pass starts after it
  std::uint64_t requested = 0;
  std::vector<FlushWaiter> waiters;
  runtime::BellRinger bell;
  bool active = false;
  std::unordered_set<MessageId> reported_bad;  // undecodable ids already logged
};

// A candidate of a pass: a Pending message of the kind, read ahead.
struct Candidate {
  MessageId id = 0;
  std::string payload;
  std::optional<std::string> sink = std::nullopt;
};

struct GroupRead {
  std::vector<Candidate> candidates;
  std::vector<Outcome> ended;  // expired or out of retries
  std::vector<MessageId> bad;  // undecodable
  std::vector<std::string> bad_reasons;
};

}  // namespace

namespace detail {

struct ManagerState final : InventoryBackend, std::enable_shared_from_this<ManagerState> {
  ManagerState(PersistentQueue q, config::InventoryConfig c, RoutedInventoryBridge b, ManagerOptions o,
               boost::asio::thread_pool& p)
      : queue(std::move(q)), config(std::move(c)), bridge(std::move(b)), options(std::move(o)), pool(p) {}

  const PersistentQueue queue;
  const config::InventoryConfig config;
  const RoutedInventoryBridge bridge;
  const ManagerOptions options;
  boost::asio::thread_pool& pool;

  mutable std::mutex mu;  // everything below; never held across a wait
  bool stopping = false;
  runtime::Sender<EnqueueRequest> requests;
  runtime::BellRinger outcome_bell;
  runtime::BellRinger room_bell;
  std::vector<Outcome> outcomes;
  std::array<KindState, config::kShipperTypeCount> kinds;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t passes = 0;

  // The enqueue line at info: one per second with a count.
  std::uint64_t enqueued_since_report = 0;
  runtime::Clock::time_point last_enqueue_report{};

  // The over-limit side of the manager task (its own fields).
  runtime::Clock::time_point last_drop_pass{};
  runtime::Clock::time_point last_limit_warning{};
  std::uint64_t over_limit_since_warning = 0;
  bool warned_stop_over_limit = false;

  runtime::TaskSet tasks;
  runtime::TaskHandle manager_task;
  runtime::TaskHandle writer_task;
  std::vector<runtime::TaskHandle> pass_tasks;

  KindState& kind(ShipperType k) { return kinds[static_cast<std::size_t>(k)]; }

  // ---- the handle's side ----

  void note_enqueue(const std::vector<ShipperType>& targets, std::size_t n) {
    auto& l = logger();
    if (l.enabled(log::Level::debug)) {
      for (std::size_t i = 0; i < n; ++i) l.debug("Enqueueing event for targets: {}", targets_text(targets));
    }
    if (!l.enabled(log::Level::info)) return;
    std::uint64_t report = 0;
    {
      std::lock_guard lock(mu);
      enqueued_since_report += n;
      const auto now = options.clock->now();
      if (now - last_enqueue_report >= 1s) {
        report = enqueued_since_report;
        enqueued_since_report = 0;
        last_enqueue_report = now;
      }
    }
    if (report) l.info("Enqueueing event for targets: {} ({} events in the last second)", targets_text(targets), report);
  }

  // The queue form of the event, stamped while debug logging is on.
  Result<std::string> payload_of(const types::LogEventPtr& event) {
    if (!event) return Error(ErrorKind::invalid_input, "no event to queue");
    try {
      if (logger().enabled(log::Level::debug)) {
        types::LogEvent copy = *event;
        stamp_extra(copy, "inventory_enqueue_at", utc_stamp(options.clock->system_now()));
        return copy.to_queue_json();
      }
      return event->to_queue_json();
    } catch (...) {
      return error_from(std::current_exception()).with_kind(ErrorKind::invalid_input).context("event cannot be written as JSON");
    }
  }

  runtime::Sender<EnqueueRequest> request_sender() {
    std::lock_guard lock(mu);
    return requests;
  }

  runtime::Task<Result<void>> enqueue(types::LogEventPtr event, std::vector<ShipperType> targets) override {
    note_enqueue(targets, 1);
    auto payload = payload_of(event);
    if (!payload.ok()) {
      logger().error("enqueue failed: {}", payload.error().full());
      co_return std::move(payload).error();
    }
    auto tx = request_sender();
    if (!tx.valid()) co_return closed_error();
    EnqueueRequest req{std::move(payload).value(), std::move(targets), unix_seconds(options.clock->system_now())};
    auto send = tx.send(std::move(req));
    const bool sent = co_await std::move(send);
    if (!sent) co_return closed_error();
    co_return ok();
  }

  runtime::Task<Result<void>> enqueue_batch(std::vector<types::LogEventPtr> events, ShipperType target) override {
    return enqueue_owed(std::move(events), target, std::nullopt);
  }

  runtime::Task<Result<void>> enqueue_batch_for(std::vector<types::LogEventPtr> events, ShipperType target,
                                                std::string sink) override {
    return enqueue_owed(std::move(events), target, std::move(sink));
  }

  runtime::Task<Result<void>> enqueue_owed(std::vector<types::LogEventPtr> events, ShipperType target,
                                           std::optional<std::string> sink) {
    if (events.empty()) co_return ok();
    const std::vector<ShipperType> targets{target};
    note_enqueue(targets, events.size());
    const std::uint64_t created_at = unix_seconds(options.clock->system_now());
    std::vector<EnqueueRequest> reqs;
    reqs.reserve(events.size());
    std::optional<Error> refused;
    for (auto& e : events) {
      auto payload = payload_of(e);
      if (!payload.ok()) {
        logger().error("enqueue failed: {}", payload.error().full());
        if (!refused) refused = std::move(payload).error();
        continue;
      }
      reqs.push_back(EnqueueRequest{std::move(payload).value(), targets, created_at, sink});
    }
    events.clear();
    const std::size_t total = reqs.size();
    auto tx = request_sender();
    if (!tx.valid()) co_return closed_error();
    auto send = tx.send_batch(std::move(reqs));
    const std::size_t sent = co_await std::move(send);
    if (sent < total) {
      co_return Error(ErrorKind::closed, fmt::format("channel closed: {} of {} events not accepted", total - sent, total));
    }
    if (refused) co_return std::move(*refused);
    co_return ok();
  }

  void push_outcome(Outcome o) {
    std::lock_guard lock(mu);
    if (!outcome_bell.valid()) return;  // stopped: the message stays Pending, handed back after a restart
    outcomes.push_back(o);
    outcome_bell.ring();
  }

  void confirm(ShipperType kind, MessageId id) override { push_outcome(Outcome{id, kind, Change::delivered, 0}); }

  void report_failure(ShipperType kind, MessageId id) override {
    push_outcome(Outcome{id, kind, Change::attempt_failed, unix_seconds(options.clock->system_now())});
  }

  void release(ShipperType kind, MessageId id) override {
    std::lock_guard lock(mu);
    this->kind(kind).handed_back.erase(id);
  }

  void request_flush(ShipperType kind) override {
    std::lock_guard lock(mu);
    ring_locked(kind);
  }

  void ring_locked(ShipperType k) {
    auto& ks = kind(k);
    ++ks.requested;
    ks.bell.ring();
  }

  void ring_room() {
    std::lock_guard lock(mu);
    room_bell.ring();
  }

  // Lowers the counters after removals and lets a waiting manager look again.
  void removed(std::uint64_t n, std::uint64_t b) {
    if (n == 0 && b == 0) return;
    std::lock_guard lock(mu);
    count -= std::min(count, n);
    bytes -= std::min(bytes, b);
    room_bell.ring();
  }

  // ---- the manager task ----

  // `extra_count`/`extra_bytes`: accepted in this round, not stored yet.
  bool over_limit(std::uint64_t size, std::uint64_t extra_count = 0, std::uint64_t extra_bytes = 0) const {
    std::lock_guard lock(mu);
    if (config.max_messages && count + extra_count >= *config.max_messages) return true;
    if (config.max_bytes && bytes + extra_bytes + size > *config.max_bytes) return true;
    return false;
  }

  bool is_stopping() const {
    std::lock_guard lock(mu);
    return stopping;
  }

  // Stores a group in one transaction; a failing store is retried with
  // back-off (the request channel fills and enqueue waits meanwhile) until
  // the manager stops, when the group is given up with an error line.
  runtime::Task<void> store_group(std::vector<QueueMessage>& group) {
    if (group.empty()) co_return;
    auto delay = 100ms;
    bool reported = false;
    for (;;) {
      auto work = [&]() -> Result<void> { return queue.put_many(group); };
      auto r = co_await runtime::spawn_blocking(pool, work);
      if (r.ok()) {
        std::uint64_t b = 0;
        for (const auto& m : group) b += m.payload.size();
        std::lock_guard lock(mu);
        count += group.size();
        bytes += b;
        break;
      }
      if (is_stopping()) {
        logger().error("enqueue failed: {} ({} events not stored)", r.error().full(), group.size());
        break;
      }
      if (!reported) {
        logger().error("enqueue failed: {}; retrying, {} events held", r.error().full(), group.size());
        reported = true;
      }
      co_await runtime::sleep_for(*options.clock, delay);
      delay = std::min<std::chrono::milliseconds>(delay * 2, 5s);
    }
    if (reported) logger().info("Inventory store writes recovered");
    group.clear();
  }

  // Without back-pressure: removes complete messages, at most once per
  // drop_pass_interval; the message is stored whatever it frees.
  runtime::Task<void> drop_pass(std::uint64_t size, std::uint64_t extra_count, std::uint64_t extra_bytes) {
    const auto now = options.clock->now();
    if (last_drop_pass != runtime::Clock::time_point{} && now - last_drop_pass < options.drop_pass_interval) {
      co_return;
    }
    last_drop_pass = now;
    std::uint64_t count0 = 0, bytes0 = 0;
    {
      std::lock_guard lock(mu);
      count0 = count + extra_count;
      bytes0 = bytes + extra_bytes;
    }
    const auto& cfg = config;
    auto enough = [&](const Removed& r) {
      const std::uint64_t c = count0 - std::min(count0, r.count);
      const std::uint64_t b = bytes0 - std::min(bytes0, r.bytes);
      return (!cfg.max_messages || c < *cfg.max_messages) && (!cfg.max_bytes || b + size <= *cfg.max_bytes);
    };
    auto work = [&]() -> Result<Removed> { return queue.drop_complete(enough); };
    auto r = co_await runtime::spawn_blocking(pool, work);
    if (!r.ok()) {
      logger().error("Inventory drop pass failed: {}", r.error().full());
      co_return;
    }
    removed(r->count, r->bytes);
  }

  void note_over_limit() {
    ++over_limit_since_warning;
    const auto now = options.clock->now();
    if (last_limit_warning == runtime::Clock::time_point{} || now - last_limit_warning >= options.limit_warning_interval) {
      logger().warn(
          "Backpressure enabled but couldn't free space by dropping completed items ({} events stored beyond the "
          "limit since the last warning)",
          over_limit_since_warning);
      over_limit_since_warning = 0;
      last_limit_warning = now;
    }
  }

  // With back-pressure on the limit: waits until removals make room. The
  // request channel fills meanwhile, so enqueue waits in the shippers.
  runtime::Task<void> wait_for_room(std::uint64_t size, runtime::BellWaiter& room) {
    while (over_limit(size)) {
      if (is_stopping()) {
        if (!warned_stop_over_limit) {
          logger().warn("Inventory is full; storing the requests accepted before the stop beyond the limit");
          warned_stop_over_limit = true;
        }
        co_return;
      }
      auto wait = room.wait();
      auto rang = co_await runtime::timeout(*options.clock, 1s, std::move(wait));
      (void)rang;
    }
  }

  runtime::Task<void> handle_requests(std::vector<EnqueueRequest>& batch, runtime::BellWaiter& room) {
    std::vector<QueueMessage> group;
    group.reserve(batch.size());
    std::uint64_t group_count = 0, group_bytes = 0;
    for (auto& req : batch) {
      const std::uint64_t size = req.payload.size();
      if (over_limit(size, group_count, group_bytes)) {
        if (config.backpressure_on_limit) {
          co_await store_group(group);
          group_count = group_bytes = 0;
          co_await wait_for_room(size, room);
        } else {
          // Stored beyond the limit; the drop pass only frees complete
          // messages, so the group goes on filling meanwhile.
          co_await drop_pass(size, group_count, group_bytes);
          if (over_limit(size, group_count, group_bytes)) note_over_limit();
        }
      }
      group.push_back(QueueMessage::make(0, req.created_at, std::move(req.payload), req.targets));
      group.back().sink = std::move(req.sink);
      ++group_count;
      group_bytes += size;
    }
    co_await store_group(group);
  }

  static runtime::Task<void> run_manager(std::shared_ptr<ManagerState> self, runtime::Receiver<EnqueueRequest> rx,
                                         runtime::BellWaiter room) {
    logger().info("Inventory manager started");
    std::vector<EnqueueRequest> batch;
    for (;;) {
      batch.clear();
      auto recv = rx.recv_many(batch, self->options.store_batch);
      const std::size_t n = co_await std::move(recv);
      if (n == 0) break;  // closed and drained
      co_await self->handle_requests(batch, room);
    }
  }

  // ---- outcomes ----

  void settle(const std::vector<Outcome>& done, const Applied& applied) {
    std::lock_guard lock(mu);
    for (const auto& o : done) kind(o.kind).handed_back.erase(o.id);
    count -= std::min<std::uint64_t>(count, applied.removed);
    bytes -= std::min(bytes, applied.removed_bytes);
    if (applied.removed) room_bell.ring();
  }

  runtime::Task<void> write_outcomes(std::vector<Outcome>& pending) {
    for (std::size_t at = 0; at < pending.size(); at += options.outcome_batch) {
      const std::size_t end = std::min(pending.size(), at + options.outcome_batch);
      std::vector<Outcome> part(pending.begin() + static_cast<std::ptrdiff_t>(at),
                                pending.begin() + static_cast<std::ptrdiff_t>(end));
      auto work = [&]() -> Result<Applied> { return queue.apply(part); };
      auto r = co_await runtime::spawn_blocking(pool, work);
      if (!r.ok()) {
        // Left Pending: handed back again by a later pass, never lost.
        logger().error("Failed to record {} delivery outcomes: {}", part.size(), r.error().full());
        settle(part, Applied{});
        continue;
      }
      settle(part, *r);
    }
    pending.clear();
  }

  static runtime::Task<void> run_writer(std::shared_ptr<ManagerState> self, runtime::BellWaiter bell) {
    std::vector<Outcome> pending;
    for (;;) {
      auto recv = bell.wait();
      auto rang = co_await std::move(recv);
      {
        std::lock_guard lock(self->mu);
        pending.swap(self->outcomes);
      }
      co_await self->write_outcomes(pending);
      if (!rang) break;  // stopped, and what came before is written
    }
  }

  // ---- redelivery passes ----

  GroupRead read_group(ShipperType k, const std::vector<MessageId>& ids, std::uint64_t now,
                       const config::DeliveryPolicy& policy, bool hand_back) const {
    GroupRead out;
    for (MessageId id : ids) {
      auto meta = queue.get_meta(id);
      if (!meta.ok()) {
        out.bad.push_back(id);
        out.bad_reasons.push_back(meta.error().full());
        continue;
      }
      if (!*meta) continue;  // indexed without meta: skipped
      const ShipperAttemptStatus* st = (*meta)->status_of(k);
      if (!st || st->state != AttemptState::Pending) continue;
      const std::uint64_t created = (*meta)->created_at;
      const std::uint64_t age = now > created ? now - created : 0;
      if (age > policy.ttl) {
        out.ended.push_back(Outcome{id, k, Change::expired, now});
        continue;
      }
      if (!hand_back) continue;
      if (st->attempts >= policy.max_retries) {
        out.ended.push_back(Outcome{id, k, Change::failed, now});
        continue;
      }
      auto raw = queue.get_raw(id);
      if (!raw.ok()) {
        out.bad.push_back(id);
        out.bad_reasons.push_back(raw.error().full());
        continue;
      }
      if (!*raw) continue;  // meta without message: skipped
      auto msg = decode_message(**raw);
      if (!msg.ok()) {
        out.bad.push_back(id);
        out.bad_reasons.push_back(msg.error().full());
        continue;
      }
      out.candidates.push_back(Candidate{id, std::move(msg->payload), std::move(msg->sink)});
    }
    return out;
  }

  // One pass of a kind. Returns a store error that ended it.
  runtime::Task<Result<void>> run_pass(ShipperType k, bool hand_back) {
    const config::DeliveryPolicy policy = config.policy_for(k);
    const std::uint64_t now = unix_seconds(options.clock->system_now());
    auto list = [&]() -> Result<std::vector<MessageId>> { return queue.ids_for_kind(k); };
    auto listed = co_await runtime::spawn_blocking(pool, list);
    if (!listed.ok()) co_return std::move(listed).error();
    std::vector<MessageId> ids;
    {
      std::lock_guard lock(mu);
      ++passes;
      auto& ks = kind(k);
      ids.reserve(listed->size());
      // After the last id handed back first, then from the oldest.
      auto split = std::upper_bound(listed->begin(), listed->end(), ks.cursor);
      for (auto it = split; it != listed->end(); ++it)
        if (!ks.handed_back.contains(*it)) ids.push_back(*it);
      for (auto it = listed->begin(); it != split; ++it)
        if (!ks.handed_back.contains(*it)) ids.push_back(*it);
    }
    if (ids.empty()) co_return ok();
    if (hand_back) logger().debug("Flushing {} messages for shipper: {}", ids.size(), config::display_name(k));

    std::uint64_t expired = 0, failed = 0;
    bool ended = false;
    for (std::size_t at = 0; at < ids.size() && !ended; at += options.pass_group) {
      if (is_stopping()) break;
      const std::size_t end = std::min(ids.size(), at + options.pass_group);
      std::vector<MessageId> part(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                  ids.begin() + static_cast<std::ptrdiff_t>(end));
      auto read = [&]() -> GroupRead { return read_group(k, part, now, policy, hand_back); };
      GroupRead g = co_await runtime::spawn_blocking(pool, read);
      for (std::size_t i = 0; i < g.bad.size(); ++i) {
        bool first = false;
        {
          std::lock_guard lock(mu);
          first = kind(k).reported_bad.insert(g.bad[i]).second;
        }
        if (first) {
          logger().error("Skipping undecodable queued message {} for shipper {}: {}", g.bad[i], config::display_name(k),
                         g.bad_reasons[i]);
        }
      }
      std::vector<Outcome> outcomes = std::move(g.ended);
      for (const auto& o : outcomes) (o.change == Change::expired ? expired : failed) += 1;
      for (auto& c : g.candidates) {
        if (is_stopping()) {
          ended = true;
          break;
        }
        {
          std::lock_guard lock(mu);
          if (!kind(k).handed_back.insert(c.id).second) continue;  // already out
        }
        auto call = bridge(k, c.id, std::move(c.payload), std::move(c.sink));
        Result<void> r = co_await std::move(call);
        if (r.ok()) {
          std::lock_guard lock(mu);
          kind(k).cursor = c.id;
          continue;
        }
        {
          std::lock_guard lock(mu);
          kind(k).handed_back.erase(c.id);
        }
        const ErrorKind ek = r.error().kind();
        if (ek == ErrorKind::not_found || ek == ErrorKind::closed) {
          // The shipper is absent or restarting: not the event's fault.
          logger().debug("send failed for {} id={}: {}; pass ended", config::display_name(k), c.id, r.error().full());
          ended = true;
          break;
        }
        logger().debug("send failed for {} id={}: {}", config::display_name(k), c.id, r.error().full());
        outcomes.push_back(Outcome{c.id, k, Change::attempt_failed, now});
      }
      if (!outcomes.empty()) {
        auto work = [&]() -> Result<Applied> { return queue.apply(outcomes); };
        auto applied = co_await runtime::spawn_blocking(pool, work);
        if (!applied.ok()) {
          co_return std::move(applied).error();
        }
        removed(applied->removed, applied->removed_bytes);
      }
    }
    if (expired || failed) {
      logger().warn("Gave up {} queued messages for shipper {}: {} expired (older than {} s), {} failed ({} retries used)",
                    expired + failed, config::display_name(k), expired, policy.ttl, failed, policy.max_retries);
    }
    co_return ok();
  }

  static runtime::Task<void> run_kind(std::shared_ptr<ManagerState> self, ShipperType k, runtime::BellWaiter bell) {
    for (;;) {
      bool active = false;
      {
        std::lock_guard lock(self->mu);
        active = self->kind(k).active;
      }
      const auto period = active
          ? std::chrono::duration_cast<runtime::Clock::duration>(
                std::chrono::seconds(self->config.policy_for(k).effective_flush_interval_secs()))
          : std::chrono::duration_cast<runtime::Clock::duration>(self->options.idle_sweep_interval);
      auto recv = bell.wait();
      auto rang = co_await runtime::timeout(*self->options.clock, period, std::move(recv));
      if (rang && !*rang) break;  // the bell is gone: stopping
      std::uint64_t generation = 0;
      {
        std::lock_guard lock(self->mu);
        if (self->stopping) break;
        generation = self->kind(k).requested;
        active = self->kind(k).active;
      }
      // A requested pass hands back even before the kind is marked active:
      // the bridge says when no shipper runs.
      auto pass = self->run_pass(k, active || rang.has_value());
      Result<void> r = co_await std::move(pass);
      if (!r.ok()) {
        logger().error("Redelivery pass for shipper {} failed: {}", config::display_name(k), r.error().full());
      }
      std::vector<FlushWaiter> done;
      {
        std::lock_guard lock(self->mu);
        auto& w = self->kind(k).waiters;
        auto split = std::stable_partition(w.begin(), w.end(),
                                           [&](const FlushWaiter& f) { return f.generation > generation; });
        std::move(split, w.end(), std::back_inserter(done));
        w.erase(split, w.end());
      }
      for (auto& f : done) f.tx.send(r);
    }
  }
};

}  // namespace detail

// ---- InventoryManager ----

runtime::Task<Result<std::shared_ptr<InventoryManager>>> InventoryManager::start(storage::Store store,
                                                                                config::InventoryConfig config,
                                                                                InventoryBridge bridge,
                                                                                ManagerOptions options) {
  RoutedInventoryBridge routed = [bridge = std::move(bridge)](ShipperType kind, MessageId id, std::string payload,
                                                             std::optional<std::string>) {
    return bridge(kind, id, std::move(payload));
  };
  return start(std::move(store), std::move(config), std::move(routed), std::move(options));
}

runtime::Task<Result<std::shared_ptr<InventoryManager>>> InventoryManager::start(storage::Store store,
                                                                                config::InventoryConfig config,
                                                                                RoutedInventoryBridge bridge,
                                                                                ManagerOptions options) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (!rt) co_return Error(ErrorKind::internal, "the delivery queue starts inside the runtime");
  auto& pool = rt->blocking_pool();
  auto open = [&]() -> Result<std::pair<PersistentQueue, Removed>> {
    QF_TRY(auto q, PersistentQueue::open(store));
    QF_TRY(auto totals, q.totals());
    return std::pair<PersistentQueue, Removed>(std::move(q), totals);
  };
  auto opened = co_await runtime::spawn_blocking(pool, open);
  if (!opened.ok()) co_return std::move(opened).error().context("Failed to open the delivery queue store");
  auto [queue, totals] = std::move(opened).value();

  if (!options.clock) options.clock = runtime::real_time();
  auto state = std::make_shared<detail::ManagerState>(std::move(queue), std::move(config), std::move(bridge),
                                                      std::move(options), pool);
  auto [req_tx, req_rx] = runtime::channel<EnqueueRequest>(std::max<std::size_t>(state->options.request_capacity, 1));
  auto [out_tx, out_rx] = runtime::bell();
  auto [room_tx, room_rx] = runtime::bell();
  std::array<runtime::BellWaiter, config::kShipperTypeCount> bells;
  {
    std::lock_guard lock(state->mu);
    state->count = totals.count;
    state->bytes = totals.bytes;
    state->requests = std::move(req_tx);
    state->outcome_bell = std::move(out_tx);
    state->room_bell = std::move(room_tx);
    for (std::size_t i = 0; i < config::kShipperTypeCount; ++i) {
      auto [tx, rx] = runtime::bell();
      state->kinds[i].bell = std::move(tx);
      bells[i] = std::move(rx);
    }
  }
  state->manager_task =
      state->tasks.spawn(detail::ManagerState::run_manager(state, std::move(req_rx), std::move(room_rx)), kManagerTarget);
  state->writer_task = state->tasks.spawn(detail::ManagerState::run_writer(state, std::move(out_rx)), kManagerTarget);
  for (std::size_t i = 0; i < config::kShipperTypeCount; ++i) {
    state->pass_tasks.push_back(state->tasks.spawn(
        detail::ManagerState::run_kind(state, static_cast<config::ShipperType>(i), std::move(bells[i])), kManagerTarget));
  }
  co_return std::shared_ptr<InventoryManager>(new InventoryManager(std::move(state)));
}

InventoryManager::~InventoryManager() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->requests.reset();
    state_->outcome_bell.reset();
    for (auto& k : state_->kinds) {
      k.bell.reset();
      k.waiters.clear();
    }
    state_->room_bell.ring();
  }
}

InventoryHandle InventoryManager::handle() const { return InventoryHandle(state_); }

void InventoryManager::set_active_kinds(const std::vector<config::ShipperType>& kinds) {
  std::lock_guard lock(state_->mu);
  for (std::size_t i = 0; i < config::kShipperTypeCount; ++i) {
    const auto k = static_cast<config::ShipperType>(i);
    const bool active = std::find(kinds.begin(), kinds.end(), k) != kinds.end();
    auto& ks = state_->kinds[i];
    if (active && !ks.active) {
      ks.active = true;
      state_->ring_locked(k);  // a shipper that just started gets its backlog now
    } else if (!active && ks.active) {
      // Its shipper has stopped: whatever it neither confirmed, failed nor
      // released will not be answered any more, so a later pass may hand it
      // back again (at worst twice, never lost).
      ks.active = false;
      ks.handed_back.clear();
    }
  }
}

runtime::Task<Result<void>> InventoryManager::flush(config::ShipperType kind) const {
  auto state = state_;
  auto [tx, rx] = runtime::oneshot<Result<void>>();
  {
    std::lock_guard lock(state->mu);
    if (state->stopping) co_return closed_error();
    state->ring_locked(kind);
    state->kind(kind).waiters.push_back(FlushWaiter{state->kind(kind).requested, std::move(tx)});
  }
  auto recv = rx.recv();
  auto r = co_await std::move(recv);
  if (!r) co_return closed_error();
  co_return std::move(*r);
}

runtime::Task<void> InventoryManager::stop() const {
  auto state = state_;
  {
    std::lock_guard lock(state->mu);
    if (state->stopping && !state->requests.valid() && !state->outcome_bell.valid()) co_return;
    state->stopping = true;
    state->requests.reset();  // the manager drains what was accepted, then ends
    for (auto& k : state->kinds) {
      k.bell.reset();
      k.waiters.clear();
    }
    state->room_bell.ring();
  }
  // Passes end at their next hand-back; one waiting on a full shipper
  // channel is cut at the deadline (its message is simply Pending again).
  auto passes_done = [](std::vector<runtime::TaskHandle> handles) -> runtime::Task<void> {
    for (auto& h : handles) co_await h.join();
  };
  auto join_passes = passes_done(state->pass_tasks);
  auto joined = co_await runtime::timeout(*runtime::real_time(), state->options.pass_stop_deadline, std::move(join_passes));
  if (!joined) {
    std::size_t cut = 0;
    for (auto& h : state->pass_tasks) {
      if (!h.is_finished()) {
        h.abort();
        ++cut;
      }
    }
    logger().warn("Inventory stop: {} redelivery passes cut at the deadline", cut);
    for (auto& h : state->pass_tasks) co_await h.join();
  }
  co_await state->manager_task.join();
  {
    std::lock_guard lock(state->mu);
    state->outcome_bell.reset();  // the writer writes what came before, then ends
  }
  co_await state->writer_task.join();
  co_await state->tasks.stop();
}

ManagerStats InventoryManager::stats() const {
  std::lock_guard lock(state_->mu);
  ManagerStats s;
  s.count = state_->count;
  s.bytes = state_->bytes;
  s.passes = state_->passes;
  for (const auto& k : state_->kinds) s.handed_back += k.handed_back.size();
  return s;
}

runtime::Task<void> flush_all_inventory(std::shared_ptr<InventoryManager> manager,
                                        std::vector<config::ShipperType> kinds) {
  if (!manager) co_return;
  for (auto k : kinds) {
    auto pass = manager->flush(k);
    auto r = co_await std::move(pass);
    if (!r.ok()) {
      log::get(kBridgeTarget).error("Error flushing inventory for shipper {}: {}", config::display_name(k), r.error().full());
    }
  }
}

// ---- stamps ----

void stamp_extra(types::LogEvent& event, std::string_view key, std::string_view value) {
  event.insert_extra(key, boost::json::value(boost::json::string(value)));
}

std::string utc_stamp(runtime::SystemClock::time_point t) { return runtime::utc_text(t, ' ', " UTC"); }

}  // namespace qf::inventory
