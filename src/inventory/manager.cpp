#include "inventory/manager.hpp"

#include "inventory/manager_state.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "runtime/utc_text.hpp"

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace qf::inventory {

namespace detail {

using config::ShipperType;
using namespace std::chrono_literals;

log::Logger& logger() {
  static log::Logger& l = log::get(kManagerTarget);
  return l;
}

std::uint64_t unix_seconds(runtime::SystemClock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

namespace {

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

Error full_error() { return Error(ErrorKind::unavailable, "inventory is full; backpressure enabled"); }

}  // namespace

// ---- the handle's side ----

void ManagerState::note_enqueue(const std::vector<ShipperType>& targets, std::size_t n) {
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
Result<std::string> ManagerState::payload_of(const types::LogEventPtr& event) {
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

runtime::Sender<EnqueueRequest> ManagerState::request_sender() {
  std::lock_guard lock(mu);
  return requests;
}

bool ManagerState::beyond_limit_locked(std::uint64_t n, std::uint64_t b) const {
  if (config.max_messages && count + admitted_count + n > *config.max_messages) return true;
  if (config.max_bytes && bytes + admitted_bytes + b > *config.max_bytes) return true;
  return false;
}

// With back-pressure, what a stop hands over is stored beyond the limit
// rather than lost: one warning per episode over the limit.
void ManagerState::warn_beyond_limit(std::size_t n) {
  if (!config.backpressure_on_limit || !has_limit()) return;
  {
    std::lock_guard lock(mu);
    if (warned_beyond_limit || !beyond_limit_locked(n, 0)) return;
    warned_beyond_limit = true;
  }
  logger().warn("Inventory is full; storing events handed over by stopping shippers beyond the limit");
}

runtime::Task<Result<void>> ManagerState::enqueue(types::LogEventPtr event, std::vector<ShipperType> targets) {
  note_enqueue(targets, 1);
  auto payload = payload_of(event);
  if (!payload.ok()) {
    logger().error("enqueue failed: {}", payload.error().full());
    co_return std::move(payload).error();
  }
  auto tx = request_sender();
  if (!tx.valid()) co_return closed_error();
  warn_beyond_limit(1);
  EnqueueRequest req{std::move(payload).value(), std::move(targets), unix_seconds(options.clock->system_now()),
                     std::nullopt, false, event->admission()};
  auto send = tx.send(std::move(req));
  const bool sent = co_await std::move(send);
  if (!sent) co_return closed_error();
  co_return ok();
}

runtime::Task<Result<void>> ManagerState::enqueue_batch(std::vector<types::LogEventPtr> events, ShipperType target) {
  return enqueue_owed(std::move(events), target, std::nullopt, false);
}

runtime::Task<Result<void>> ManagerState::enqueue_batch_for(std::vector<types::LogEventPtr> events, ShipperType target,
                                                            std::string sink) {
  return enqueue_owed(std::move(events), target, std::move(sink), false);
}

runtime::Task<Result<void>> ManagerState::offer_batch(std::vector<types::LogEventPtr> events, ShipperType target,
                                                      std::string sink) {
  return enqueue_owed(std::move(events), target, std::move(sink), true);
}

runtime::Task<Result<void>> ManagerState::enqueue_owed(std::vector<types::LogEventPtr> events, ShipperType target,
                                                       std::optional<std::string> sink, bool offer) {
  if (events.empty()) co_return ok();
  const bool admit = offer && config.backpressure_on_limit && has_limit();
  if (admit) {
    // Refused before the events are written out, when their number alone
    // passes the limit: a full queue answers at once.
    std::lock_guard lock(mu);
    if (beyond_limit_locked(events.size(), 0)) co_return full_error();
  }
  const std::vector<ShipperType> targets{target};
  const std::uint64_t created_at = unix_seconds(options.clock->system_now());
  std::vector<EnqueueRequest> reqs;
  reqs.reserve(events.size());
  std::optional<Error> refused;
  std::uint64_t total_bytes = 0;
  std::vector<std::uint64_t> sizes;
  for (auto& e : events) {
    auto payload = payload_of(e);
    if (!payload.ok()) {
      logger().error("enqueue failed: {}", payload.error().full());
      if (!refused) refused = std::move(payload).error();
      continue;
    }
    total_bytes += payload->size();
    sizes.push_back(payload->size());
    reqs.push_back(EnqueueRequest{std::move(payload).value(), targets, created_at, sink, false, e->admission()});
  }
  events.clear();
  const std::size_t total = reqs.size();
  auto tx = request_sender();
  if (!tx.valid()) co_return closed_error();
  if (admit) {
    // Decided here, whole or not at all, so that a refusal is immediate and
    // the caller keeps every event of a refused offer.
    std::lock_guard lock(mu);
    if (beyond_limit_locked(total, total_bytes)) co_return full_error();
    admitted_count += total;
    admitted_bytes += total_bytes;
    warned_beyond_limit = false;
    for (auto& r : reqs) r.admitted = true;
  } else {
    warn_beyond_limit(total);
  }
  note_enqueue(targets, total);
  // What the channel has not taken when the caller's task is cut short (a
  // stop past its deadline) is neither stored nor handed back: it is given
  // up here and counted in the stop's line.
  std::size_t next = 0;
  bool ended = false;
  auto unsent = [&, this](bool cut) {
    if (next >= total) return;
    std::uint64_t b = 0;
    for (std::size_t i = next; i < total; ++i) b += sizes[i];
    const std::uint64_t n = total - next;
    std::lock_guard lock(mu);
    if (admit) {
      admitted_count -= std::min(admitted_count, n);
      admitted_bytes -= std::min(admitted_bytes, b);
    }
    if (cut) cut_offers += n;
  };
  struct OnCut {
    decltype(unsent)& give_up;
    const bool& ended;
    ~OnCut() {
      if (!ended) give_up(true);
    }
  } on_cut{unsent, ended};
  auto send = tx.send_from(reqs, next);
  (void)co_await std::move(send);
  ended = true;
  if (next < total) {
    unsent(false);
    co_return Error(ErrorKind::closed, fmt::format("channel closed: {} of {} events not accepted", total - next, total));
  }
  if (refused) co_return std::move(*refused);
  co_return ok();
}

void ManagerState::push_outcome(Outcome o) {
  std::lock_guard lock(mu);
  if (!outcome_bell.valid()) return;  // stopped: the message stays Pending, handed back after a restart
  outcomes.push_back(o);
  outcome_bell.ring();
}

void ManagerState::confirm(ShipperType kind, MessageId id) { push_outcome(Outcome{id, kind, Change::delivered, 0}); }

void ManagerState::report_failure(ShipperType kind, MessageId id) {
  {
    std::lock_guard lock(mu);
    this->kind(kind).idle = false;  // to be handed back again
  }
  push_outcome(Outcome{id, kind, Change::attempt_failed, unix_seconds(options.clock->system_now())});
}

void ManagerState::release(ShipperType kind, MessageId id) {
  std::lock_guard lock(mu);
  auto& ks = this->kind(kind);
  ks.handed_back.erase(id);
  ks.idle = false;
  ks.room.ring();
}

void ManagerState::set_away(ShipperType kind, const std::string& sink, bool away) {
  std::lock_guard lock(mu);
  auto& ks = this->kind(kind);
  if (away) {
    if (ks.away.insert(sink).second) ks.room.ring();  // a pass waiting for room looks again
    return;
  }
  if (ks.away.erase(sink) == 0) return;
  ks.idle = false;
  ks.room.ring();
  ring_locked(kind);  // back: what it is owed goes now
}

void ManagerState::probe(ShipperType kind, const std::string& sink) {
  std::lock_guard lock(mu);
  auto& ks = this->kind(kind);
  if (!ks.away.contains(sink)) return;  // not away: passes hand it what it is owed
  ks.probes.insert(sink);
  ring_locked(kind);
}

void ManagerState::request_flush(ShipperType kind) {
  std::lock_guard lock(mu);
  ring_locked(kind);
}

void ManagerState::ring_locked(ShipperType k) {
  auto& ks = kind(k);
  ++ks.requested;
  ks.bell.ring();
}

void ManagerState::removed(std::uint64_t n, std::uint64_t b) {
  if (n == 0 && b == 0) return;
  std::lock_guard lock(mu);
  removed_since_give_back += b;
  count -= std::min(count, n);
  bytes -= std::min(bytes, b);
  if (!beyond_limit_locked(0, 0)) warned_beyond_limit = false;
}

void ManagerState::error_line(RepeatedError& which, const std::string& text) {
  std::uint64_t suppressed = 0;
  {
    std::lock_guard lock(mu);
    const auto now = runtime::Clock::now();
    if (which.last != runtime::Clock::time_point{} && now - which.last < options.error_line_interval) {
      ++which.suppressed;
      return;
    }
    which.last = now;
    suppressed = std::exchange(which.suppressed, 0);
  }
  if (suppressed) logger().error("{} ({} more such errors since the last report)", text, suppressed);
  else logger().error("{}", text);
}

bool ManagerState::is_stopping() const {
  std::lock_guard lock(mu);
  return stopping;
}

// ---- the manager task ----

// `extra_count`/`extra_bytes`: accepted in this round, not stored yet.
bool ManagerState::over_limit(std::uint64_t size, std::uint64_t extra_count, std::uint64_t extra_bytes) const {
  std::lock_guard lock(mu);
  if (config.max_messages && count + extra_count >= *config.max_messages) return true;
  if (config.max_bytes && bytes + extra_bytes + size > *config.max_bytes) return true;
  return false;
}

bool ManagerState::past_store_deadline() const {
  std::lock_guard lock(mu);
  return store_deadline && runtime::Clock::now() >= *store_deadline;
}

void ManagerState::unadmit(const std::vector<EnqueueRequest>& reqs) {
  std::uint64_t n = 0, b = 0;
  for (const auto& r : reqs) {
    if (!r.admitted) continue;
    ++n;
    b += r.payload.size();
  }
  if (n == 0) return;
  std::lock_guard lock(mu);
  admitted_count -= std::min(admitted_count, n);
  admitted_bytes -= std::min(admitted_bytes, b);
}

// Stores a group in one transaction; a failing store is retried with
// back-off (the request channel fills and enqueue waits meanwhile) until
// the manager stops, when the group is given up. False when it was.
runtime::Task<bool> ManagerState::store_group(std::vector<QueueMessage>& group, std::uint64_t admitted_n,
                                              std::uint64_t admitted_b) {
  if (group.empty()) co_return true;
  auto delay = 100ms;
  bool reported = false;
  bool stored = false;
  for (;;) {
    auto work = [&]() -> Result<void> {
      auto put = queue.put_many(group);
      measure_room();
      return put;
    };
    auto r = co_await runtime::spawn_blocking(pool, work);
    if (r.ok()) {
      stored = true;
      break;
    }
    if (is_stopping()) {
      logger().error("enqueue failed: {}", r.error().full());
      break;
    }
    error_line(store_errors,
               fmt::format("enqueue failed: {}; retrying, {} events held", r.error().full(), group.size()));
    reported = true;
    co_await runtime::sleep_for(*options.clock, delay);
    delay = std::min<std::chrono::milliseconds>(delay * 2, 5s);
  }
  if (reported && stored) logger().info("Inventory store writes recovered");
  std::uint64_t n = 0, b = 0;
  for (const auto& m : group) {
    ++n;
    b += m.payload.size();
    // Stored without a Pending status (no targets): complete at once.
    if (stored && !m.meta.has_pending()) complete.push_back(m.meta.id);
  }
  {
    std::lock_guard lock(mu);
    if (stored) {
      count += n;
      bytes += b;
      for (const auto& m : group)
        for (auto k : m.meta.targets) kind(k).idle = false;  // something new to hand back
    }
    admitted_count -= std::min(admitted_count, admitted_n);
    admitted_bytes -= std::min(admitted_bytes, admitted_b);
  }
  group.clear();
  co_return stored;
}

// Without back-pressure: removes complete messages, at most once per
// drop_pass_interval; the message is stored whatever it frees. Only the
// known complete ids are visited (found once at start, and those stored
// complete since): the passes remove a message as soon as none of its
// statuses is Pending, so no other can be complete.
runtime::Task<void> ManagerState::drop_pass(std::uint64_t size, std::uint64_t extra_count, std::uint64_t extra_bytes) {
  {
    std::lock_guard lock(mu);
    if (!found_complete.empty()) {
      complete.insert(complete.end(), found_complete.begin(), found_complete.end());
      found_complete.clear();
      std::sort(complete.begin(), complete.end());
      complete.erase(std::unique(complete.begin(), complete.end()), complete.end());
    }
  }
  if (complete.empty()) co_return;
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
  // A bounded transaction; the next pass goes on from there.
  std::vector<MessageId> candidates(complete.begin(),
                                    complete.begin() + static_cast<std::ptrdiff_t>(std::min(complete.size(), options.store_batch)));
  auto work = [&]() -> Result<Dropped> { return queue.drop_complete(candidates, enough); };
  auto r = co_await runtime::spawn_blocking(pool, work);
  if (!r.ok()) {
    logger().error("Inventory drop pass failed: {}", r.error().full());
    co_return;
  }
  complete.erase(complete.begin(), complete.begin() + static_cast<std::ptrdiff_t>(r->visited));
  removed(r->removed.count, r->removed.bytes);
}

// Without back-pressure the limits never refuse an event: one beyond them
// with nothing delivered to drop is stored anyway. The start of such an
// episode is told at once; how many were stored beyond the limit is told
// once per interval and when the episode ends, so the counts add up.
void ManagerState::note_over_limit() {
  ++over_limit_since_warning;
  if (beyond_episode) return;
  beyond_episode = true;
  last_limit_warning = options.clock->now();
  auto limit_text = [](const std::optional<std::uint64_t>& l) {
    return l ? fmt::format("{}", *l) : std::string("none");
  };
  logger().warn("Delivery queue beyond its limit (max_messages {}, max_bytes {}) with nothing delivered to drop: "
                "new events are stored beyond it",
                limit_text(config.max_messages), limit_text(config.max_bytes));
}

void ManagerState::report_beyond_limit(bool still_beyond) {
  if (over_limit_since_warning == 0) {
    if (!still_beyond) beyond_episode = false;
    return;
  }
  const auto now = options.clock->now();
  if (still_beyond && now - last_limit_warning < options.limit_warning_interval) return;
  std::uint64_t c = 0, b = 0;
  {
    std::lock_guard lock(mu);
    c = count;
    b = bytes;
  }
  logger().warn("{} events stored beyond the delivery queue's limit since the last report ({} messages, {} bytes "
                "stored)",
                over_limit_since_warning, c, b);
  over_limit_since_warning = 0;
  last_limit_warning = now;
  if (!still_beyond) beyond_episode = false;
}

// Stores what came in, in groups. With back-pressure the limit was decided
// when the events were offered, so nothing here waits for room.
runtime::Task<void> ManagerState::handle_requests(std::vector<EnqueueRequest>& batch, std::uint64_t& lost) {
  std::vector<QueueMessage> group;
  group.reserve(batch.size());
  std::uint64_t group_count = 0, group_bytes = 0, admitted_n = 0, admitted_b = 0;
  const bool drops = !config.backpressure_on_limit && has_limit();
  for (auto& req : batch) {
    const std::uint64_t size = req.payload.size();
    if (drops && over_limit(size, group_count, group_bytes)) {
      // Stored beyond the limit; the drop pass only frees complete
      // messages, so the group goes on filling meanwhile.
      co_await drop_pass(size, group_count, group_bytes);
      if (over_limit(size, group_count, group_bytes)) note_over_limit();
    }
    group.push_back(QueueMessage::make(0, req.created_at, std::move(req.payload), req.targets));
    group.back().sink = std::move(req.sink);
    if (req.admitted) {
      ++admitted_n;
      admitted_b += size;
    }
    ++group_count;
    group_bytes += size;
  }
  const std::size_t n = group.size();
  if (!co_await store_group(group, admitted_n, admitted_b)) lost += n;
  if (drops) report_beyond_limit(over_limit(0, 0, 0));
}

void ManagerState::measure_room() {
  if (!options.on_room) return;
  auto free = queue.store().free_disk_bytes();
  if (!free.ok()) return;  // the room last told holds
  std::uint64_t c = 0, b = 0;
  {
    std::lock_guard lock(mu);
    c = count;
    b = bytes;
  }
  // A message takes its payload and its index and status records; pages
  // are not always full: twice the average, and the records' share.
  const std::uint64_t average = c ? b / c : 1024;
  StoreRoom room{*free > options.room_reserve ? *free - options.room_reserve : 0,
                 std::max<std::uint64_t>(2 * average + 256, 512)};
  short_of_room.store(room.free_bytes < options.give_back_after_bytes, std::memory_order_relaxed);
  options.on_room(room);
}

runtime::Task<void> ManagerState::run_room(std::shared_ptr<ManagerState> self) {
  if (!self->options.on_room) co_return;
  while (!self->is_stopping()) {
    auto work = [&] {
      self->measure_room();
      return 0;
    };
    (void)co_await runtime::spawn_blocking(self->pool, work);
    co_await runtime::sleep_for(*self->options.clock, self->options.room_interval);
  }
}

runtime::Task<void> ManagerState::run_manager(std::shared_ptr<ManagerState> self, runtime::Receiver<EnqueueRequest> rx) {
  logger().info("Inventory manager started");
  std::vector<EnqueueRequest> batch;
  std::uint64_t lost = 0, cut = 0;
  for (;;) {
    batch.clear();
    auto recv = rx.recv_many(batch, self->options.store_batch);
    const std::size_t n = co_await std::move(recv);
    if (n == 0) break;  // closed and drained
    if (self->past_store_deadline()) {
      // Stopping, and out of time: counted, not stored.
      cut += n;
      self->unadmit(batch);
      continue;
    }
    co_await self->handle_requests(batch, lost);
  }
  self->report_beyond_limit(false);
  {
    // Offers cut short on their way in count as past the deadline.
    std::lock_guard lock(self->mu);
    cut += std::exchange(self->cut_offers, 0);
  }
  if (lost || cut) {
    logger().error("Inventory stopped with {} accepted events not stored ({} past the stop deadline, {} the store "
                   "refused)",
                   lost + cut, cut, lost);
  }
}

}  // namespace detail

// ---- InventoryManager ----

using detail::ManagerState;

runtime::Task<Result<std::shared_ptr<InventoryManager>>> InventoryManager::start(storage::Store store,
                                                                                config::InventoryConfig config,
                                                                                InventoryBridge bridge,
                                                                                ManagerOptions options) {
  RoutedInventoryBridge routed = [bridge = std::move(bridge)](config::ShipperType kind, MessageId id,
                                                             std::string payload, std::optional<std::string>) {
    return bridge(kind, id, std::move(payload));
  };
  return start(std::move(store), std::move(config), std::move(routed), std::move(options));
}

namespace {
struct Opened {
  PersistentQueue queue;
  Removed totals;
  std::vector<MessageId> complete;
};
}  // namespace

runtime::Task<Result<std::shared_ptr<InventoryManager>>> InventoryManager::start(storage::Store store,
                                                                                config::InventoryConfig config,
                                                                                RoutedInventoryBridge bridge,
                                                                                ManagerOptions options) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (!rt) co_return Error(ErrorKind::internal, "the delivery queue starts inside the runtime");
  auto& pool = rt->blocking_pool();
  // Opening reads two stored numbers; what is complete is looked for after
  // the start, in pieces.
  auto open = [&]() -> Result<Opened> {
    QF_TRY(auto q, PersistentQueue::open(store));
    QF_TRY(auto totals, q.totals());
    return Opened{std::move(q), totals, {}};
  };
  auto opened = co_await runtime::spawn_blocking(pool, open);
  if (!opened.ok()) co_return std::move(opened).error().context("Failed to open the delivery queue store");
  Opened o = std::move(opened).value();

  if (!options.clock) options.clock = runtime::real_time();
  auto state = std::make_shared<ManagerState>(std::move(o.queue), std::move(config), std::move(bridge),
                                              std::move(options), pool);
  state->complete.assign(o.complete.begin(), o.complete.end());
  const runtime::ByteBound<detail::EnqueueRequest> request_bytes{
      state->options.request_bytes,
      [](const detail::EnqueueRequest& r) { return sizeof(detail::EnqueueRequest) + r.payload.size(); }};
  auto [req_tx, req_rx] = runtime::channel<detail::EnqueueRequest>(
      std::max<std::size_t>(state->options.request_capacity, 1), request_bytes);
  auto [out_tx, out_rx] = runtime::bell();
  auto [sweep_tx, sweep_rx] = runtime::bell();
  std::array<runtime::BellWaiter, config::kShipperTypeCount> bells;
  std::array<runtime::BellWaiter, config::kShipperTypeCount> rooms;
  {
    std::lock_guard lock(state->mu);
    state->count = o.totals.count;
    state->bytes = o.totals.bytes;
    state->requests = std::move(req_tx);
    state->outcome_bell = std::move(out_tx);
    state->sweep_bell = std::move(sweep_tx);
    for (std::size_t i = 0; i < config::kShipperTypeCount; ++i) {
      auto [tx, rx] = runtime::bell();
      state->kinds[i].bell = std::move(tx);
      bells[i] = std::move(rx);
      auto [room_tx, room_rx] = runtime::bell();
      state->kinds[i].room = std::move(room_tx);
      rooms[i] = std::move(room_rx);
    }
  }
  state->manager_task = state->tasks.spawn(ManagerState::run_manager(state, std::move(req_rx)), kManagerTarget);
  state->writer_task = state->tasks.spawn(ManagerState::run_writer(state, std::move(out_rx)), kManagerTarget);
  state->sweep_task = state->tasks.spawn(ManagerState::run_sweep(state, std::move(sweep_rx)), kManagerTarget);
  for (std::size_t i = 0; i < config::kShipperTypeCount; ++i) {
    state->pass_tasks.push_back(state->tasks.spawn(
        ManagerState::run_kind(state, static_cast<config::ShipperType>(i), std::move(bells[i]), std::move(rooms[i])),
        kManagerTarget));
  }
  state->complete_task = state->tasks.spawn(ManagerState::find_complete(state), kManagerTarget);
  state->room_task = state->tasks.spawn(ManagerState::run_room(state), kManagerTarget);
  co_return std::shared_ptr<InventoryManager>(new InventoryManager(std::move(state)));
}

InventoryManager::~InventoryManager() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->requests.reset();
  state_->outcome_bell.reset();
  state_->sweep_bell.reset();
  for (auto& k : state_->kinds) {
    k.bell.reset();
    k.room.reset();
    k.waiters.clear();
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
      ks.idle = false;
      state_->ring_locked(k);  // a shipper that just started gets its backlog now
    } else if (!active && ks.active) {
      // Its shipper has stopped: whatever it neither confirmed, failed nor
      // released will not be answered any more, so a later pass may hand it
      // back again (at worst twice, never lost).
      ks.active = false;
      ks.handed_back.clear();
      ks.away.clear();  // its sinks are gone; the next shipper's tell afresh
      ks.probes.clear();
      ks.room.ring();
    }
  }
}

void InventoryManager::set_configured_sinks(config::ShipperType kind, std::vector<std::string> sinks) {
  std::lock_guard lock(state_->mu);
  auto& ks = state_->kind(kind);
  ks.configured_sinks.emplace(std::make_move_iterator(sinks.begin()), std::make_move_iterator(sinks.end()));
  std::erase_if(ks.away, [&](const std::string& s) { return !ks.configured_sinks->contains(s); });
  ks.idle = false;
  state_->ring_locked(kind);  // a sink configured again gets what it is owed now
}

runtime::Task<Result<void>> InventoryManager::flush(config::ShipperType kind) const {
  auto state = state_;
  auto [tx, rx] = runtime::oneshot<Result<void>>();
  {
    std::lock_guard lock(state->mu);
    if (state->stopping) co_return detail::closed_error();
    state->ring_locked(kind);
    state->kind(kind).forced = true;
    state->kind(kind).waiters.push_back(detail::FlushWaiter{state->kind(kind).requested, std::move(tx)});
  }
  auto recv = rx.recv();
  auto r = co_await std::move(recv);
  if (!r) co_return detail::closed_error();
  co_return std::move(*r);
}

runtime::Task<void> InventoryManager::stop(std::optional<std::chrono::milliseconds> deadline) const {
  auto state = state_;
  const auto limit = deadline.value_or(state->options.stop_deadline);
  const auto ends = runtime::saturating_add(runtime::Clock::now(), limit);
  {
    std::lock_guard lock(state->mu);
    if (state->stopping && !state->requests.valid() && !state->outcome_bell.valid()) co_return;
    state->stopping = true;
    state->store_deadline = ends;
    state->requests.reset();  // the manager drains what was accepted, then ends
    state->sweep_bell.reset();
    for (auto& k : state->kinds) {
      k.bell.reset();
      k.room.reset();
      k.waiters.clear();
    }
  }
  // Passes end at their next hand-back; one waiting on a full shipper
  // channel is cut at the deadline (its message is simply Pending again).
  auto passes_done = [](std::vector<runtime::TaskHandle> handles) -> runtime::Task<void> {
    for (auto& h : handles) co_await h.join();
  };
  std::vector<runtime::TaskHandle> waited = state->pass_tasks;
  waited.push_back(state->sweep_task);
  waited.push_back(state->complete_task);
  auto join_passes = passes_done(waited);
  const auto pass_limit = std::min<runtime::Clock::duration>(state->options.pass_stop_deadline, limit);
  auto joined = co_await runtime::timeout(*runtime::real_time(), pass_limit, std::move(join_passes));
  if (!joined) {
    std::size_t cut = 0;
    for (auto& h : waited) {
      if (!h.is_finished()) {
        h.abort();
        ++cut;
      }
    }
    detail::logger().warn("Inventory stop: {} redelivery passes cut at the deadline", cut);
    for (auto& h : waited) co_await h.join();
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
  s.finding_complete = !state_->complete_task.is_finished();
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
