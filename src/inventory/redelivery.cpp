// The delivery queue's way back: the outcome writer, the redelivery passes
// of each kind and the expiry sweep.

#include "inventory/manager_state.hpp"
#include "runtime/blocking.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace qf::inventory::detail {

using config::ShipperType;
using namespace std::chrono_literals;

// ---- outcomes ----

void ManagerState::settle(const std::vector<Outcome>& done, const Applied& applied) {
  {
    std::lock_guard lock(mu);
    for (const auto& o : done) {
      auto& ks = kind(o.kind);
      ks.handed_back.erase(o.id);
      ks.room.ring();
    }
  }
  removed(applied.removed, applied.removed_bytes);
}

// Writes the outcomes in bounded transactions. One that cannot be written
// (a full disk) is kept and written again after a while: its message stays
// handed back meanwhile, so no pass sends it again. Only a stop gives the
// rest up (their messages are Pending again at the next start).
runtime::Task<void> ManagerState::write_outcomes(std::vector<Outcome>& pending) {
  auto delay = 100ms;
  while (!pending.empty()) {
    const std::size_t end = std::min(pending.size(), options.outcome_batch);
    std::vector<Outcome> part(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(end));
    auto work = [&]() -> Result<Applied> { return queue.apply(part); };
    auto r = co_await runtime::spawn_blocking(pool, work);
    if (r.ok()) {
      settle(part, *r);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(end));
      delay = 100ms;
      continue;
    }
    error_line(outcome_errors, fmt::format("Failed to record {} delivery outcomes: {}; kept and tried again",
                                           pending.size(), r.error().full()));
    bool stopping_now = false;
    {
      std::lock_guard lock(mu);
      stopping_now = !outcome_bell.valid();
    }
    if (stopping_now) {
      // Stopping: what cannot be written is handed back after a restart.
      settle(pending, Applied{});
      pending.clear();
      co_return;
    }
    co_await runtime::sleep_for(*options.clock, delay);
    delay = std::min<std::chrono::milliseconds>(delay * 2, 5s);
    std::lock_guard lock(mu);
    pending.insert(pending.end(), std::make_move_iterator(outcomes.begin()), std::make_move_iterator(outcomes.end()));
    outcomes.clear();
  }
}

// Once enough was removed (delivered or given up), the space of the free
// pages goes back to the file system, between outcome writes, and at a stop
// whatever was removed since the last time.
runtime::Task<void> ManagerState::give_back_space(bool stopping) {
  const auto now = runtime::Clock::now();
  {
    std::lock_guard lock(mu);
    if (removed_since_give_back == 0) co_return;
    // Enough removed, or the queue drained with something removed, or the
    // disk short of room.
    const bool short_now = short_of_room.load(std::memory_order_relaxed);
    if (!stopping) {
      if (removed_since_give_back < options.give_back_after_bytes && count != 0 && !short_now) co_return;
      if (last_give_back != runtime::Clock::time_point{} && now - last_give_back < give_back_wait_locked()) co_return;
    }
    removed_since_give_back = 0;
    last_give_back = now;
  }
  auto work = [&]() -> Result<std::uint64_t> {
    // The last removal's pages come free only past one more commit.
    QF_TRY_VOID(queue.touch());
    return queue.store().give_back_free_space();
  };
  auto r = co_await runtime::spawn_blocking(pool, work);
  if (!r.ok()) {
    error_line(pass_errors, fmt::format("Giving the store's free space back failed: {}", r.error().full()));
  } else if (*r > 0) {
    logger().info("Delivery queue store gave {} bytes of free space back", *r);
  }
}

runtime::Task<void> ManagerState::run_writer(std::shared_ptr<ManagerState> self, runtime::BellWaiter bell) {
  std::vector<Outcome> pending;
  for (;;) {
    bool owed = false;  // space to give back once the interval has passed
    std::chrono::milliseconds wait{};
    {
      std::lock_guard lock(self->mu);
      owed = self->removed_since_give_back > 0;
      wait = self->give_back_wait_locked();
    }
    bool rang = true;
    if (owed) {
      auto recv = bell.wait();
      auto woke = co_await runtime::timeout(wait, std::move(recv));
      rang = !woke || *woke;
    } else {
      auto recv = bell.wait();
      rang = co_await std::move(recv);
    }
    {
      std::lock_guard lock(self->mu);
      pending.insert(pending.end(), std::make_move_iterator(self->outcomes.begin()),
                     std::make_move_iterator(self->outcomes.end()));
      self->outcomes.clear();
    }
    co_await self->write_outcomes(pending);
    if (!rang) {
      // Stopped, and what came before is written.
      co_await self->give_back_space(true);
      break;
    }
    co_await self->give_back_space(false);
  }
}

// ---- passes ----

void ManagerState::report_gave_up(ShipperType k, const config::DeliveryPolicy& policy, const Applied& a) {
  if (a.expired == 0 && a.failed == 0) return;
  std::string parts;
  if (a.expired) parts = fmt::format("{} expired (older than {} s)", a.expired, policy.ttl);
  if (a.failed) {
    if (!parts.empty()) parts += ", ";
    parts += fmt::format("{} failed (max_retries {} reached)", a.failed, policy.max_retries);
  }
  logger().warn("Gave up {} queued messages for shipper {}: {}", a.expired + a.failed, config::display_name(k), parts);
}

PassView ManagerState::pass_view(ShipperType k) {
  std::lock_guard lock(mu);
  auto& ks = kind(k);
  return PassView{ks.configured_sinks, ks.away, ks.probes};
}

// Reads a group of ids in one snapshot, copying only what is handed back.
// Those past their ttl or out of retries are ended. With a `view` (a pass),
// the others are candidates, except those owed to a sink that is not
// configured (counted) or that is away (held, unless probed); without one
// (the sweep) it stops at the first message within its ttl, since ids grow
// with their time.
Result<GroupRead> ManagerState::read_group(ShipperType k, const std::vector<MessageId>& ids, std::uint64_t now,
                                           const config::DeliveryPolicy& policy, const PassView* view) const {
  GroupRead out;
  std::unordered_set<std::string> probes = view ? view->probes : std::unordered_set<std::string>{};
  auto r = queue.store().read([&](storage::ReadTxn& txn) -> Result<void> {
    for (MessageId id : ids) {
      const std::string key = id_key(id);
      QF_TRY(auto meta_bytes, txn.view(queue.meta_tree(), key));
      if (!meta_bytes) continue;  // indexed without meta: skipped
      auto meta = decode_meta(*meta_bytes);
      if (!meta.ok()) {
        out.bad.push_back(id);
        out.bad_reasons.push_back(meta.error().full());
        continue;
      }
      const ShipperAttemptStatus* st = meta->status_of(k);
      if (!st || st->state != AttemptState::Pending) continue;
      const std::uint64_t created = meta->created_at;
      const std::uint64_t age = now > created ? now - created : 0;
      if (age > policy.ttl) {
        out.ended.push_back(Outcome{id, k, Change::expired, now});
        continue;
      }
      if (!view) {
        out.young = true;
        break;
      }
      if (st->attempts >= policy.max_retries) {
        out.ended.push_back(Outcome{id, k, Change::failed, now});
        continue;
      }
      QF_TRY(auto raw, txn.view(queue.messages_tree(), key));
      if (!raw) continue;  // meta without message: skipped
      auto msg = view_message(*raw);
      if (!msg.ok()) {
        out.bad.push_back(id);
        out.bad_reasons.push_back(msg.error().full());
        continue;
      }
      std::optional<std::string> sink;
      if (msg->sink) sink.emplace(*msg->sink);
      if (sink && view->configured && !view->configured->contains(*sink)) {
        ++out.owed_elsewhere;
        out.owed_to.insert(*sink);
        continue;
      }
      // Owed to an away sink (or to the whole kind while one is away):
      // held, but for one probe per sink asked.
      const bool away = sink ? view->away.contains(*sink) : !view->away.empty();
      if (away) {
        bool probe = false;
        if (sink) probe = probes.erase(*sink) > 0;
        else if (!probes.empty()) {
          probes.erase(probes.begin());
          probe = true;
        }
        if (!probe) {
          ++out.held;
          continue;
        }
      }
      out.candidates.push_back(Candidate{id, std::string(msg->payload), std::move(sink)});
    }
    return ok();
  });
  if (!r.ok()) return std::move(r).error();
  return out;
}

runtime::Task<Result<KindIds>> ManagerState::list_pending(ShipperType k, std::string from, std::size_t limit) {
  auto list = [&]() -> Result<KindIds> { return queue.pending_ids_from(k, from, limit); };
  co_return co_await runtime::spawn_blocking(pool, list);
}

// Waits while the kind has hand_back_limit messages out unanswered.
runtime::Task<ManagerState::Room> ManagerState::wait_for_room(ShipperType k, runtime::BellWaiter& room) {
  for (;;) {
    std::size_t out = 0;
    {
      std::lock_guard lock(mu);
      auto& ks = kind(k);
      if (ks.blocked() && ks.probes.empty()) co_return Room::blocked;
      out = ks.handed_back.size();
    }
    if (out < options.hand_back_limit) co_return Room::free;
    auto wait = room.wait();
    if (!co_await std::move(wait)) co_return Room::stopping;
  }
}

// One pass of a kind: from after the last id handed back to the newest,
// then from the oldest up to there, in groups; each group is read as the
// one before it is taken by the sink (at most hand_back_limit unanswered).
// It hands nothing to a sink that is away, but one probe each when asked.
// Returns a store error that ended it.
runtime::Task<Result<void>> ManagerState::run_pass(ShipperType k, runtime::BellWaiter& room) {
  const config::DeliveryPolicy policy = config.policy_for(k);
  const std::uint64_t now = unix_seconds(options.clock->system_now());
  MessageId start = 0;
  {
    std::lock_guard lock(mu);
    ++passes;
    start = kind(k).cursor;
  }
  Applied gave_up;
  std::size_t owed_elsewhere = 0, handed = 0, bad_keys = 0;
  std::set<std::string> owed_to;
  bool cut = false;  // ended before it looked at every id
  bool wrapped = start == 0;
  std::string from = index_key(k, start + 1);
  bool logged = false;
  for (;;) {
    if (is_stopping()) {
      cut = true;
      break;
    }
    // Room in what is handed back, and a sink to hand to.
    auto waiting = wait_for_room(k, room);
    const Room r = co_await std::move(waiting);
    if (r == Room::stopping) co_return ok();
    if (r == Room::blocked) {
      cut = true;
      break;
    }
    auto listing = list_pending(k, from, options.pass_group);
    auto listed = co_await std::move(listing);
    if (!listed.ok()) co_return std::move(listed).error();
    std::vector<MessageId> ids = std::move(listed->ids);
    if (!wrapped || start == 0) bad_keys += listed->bad_keys;  // the second lap meets them again
    bool last_piece = false;
    if (wrapped && start != 0) {
      // The second lap ends where the first began.
      auto over = std::upper_bound(ids.begin(), ids.end(), start);
      if (over != ids.end()) {
        ids.erase(over, ids.end());
        last_piece = true;
      }
    }
    if (listed->visited == 0 || (ids.empty() && last_piece)) {
      if (wrapped) break;
      wrapped = true;
      from = index_key(k, 0);
      continue;
    }
    from = std::move(listed->next);
    if (ids.empty()) continue;  // only undecodable keys in this piece
    {
      std::lock_guard lock(mu);
      auto& ks = kind(k);
      std::erase_if(ids, [&](MessageId id) { return ks.handed_back.contains(id); });
    }
    if (!logged && !ids.empty()) {
      logger().debug("Flushing {} messages for shipper: {}", ids.size(), config::display_name(k));
      logged = true;
    }
    const PassView view = pass_view(k);
    auto read = [&]() -> Result<GroupRead> { return read_group(k, ids, now, policy, &view); };
    auto got = co_await runtime::spawn_blocking(pool, read);
    if (!got.ok()) co_return std::move(got).error();
    GroupRead g = std::move(got).value();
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
    owed_elsewhere += g.owed_elsewhere;
    owed_to.merge(g.owed_to);
    std::vector<Outcome> outcomes = std::move(g.ended);
    for (auto& c : g.candidates) {
      if (is_stopping()) {
        cut = true;
        break;
      }
      auto waiting_one = wait_for_room(k, room);
      const Room room_now = co_await std::move(waiting_one);
      if (room_now == Room::stopping) co_return ok();
      if (room_now == Room::blocked) {
        cut = true;
        break;
      }
      {
        std::lock_guard lock(mu);
        auto& ks = kind(k);
        // A sink that went away meanwhile gets nothing more (its probe was
        // taken when the group was read).
        const bool away_now = c.sink ? ks.away.contains(*c.sink) && !view.away.contains(*c.sink)
                                     : !ks.away.empty() && view.away.empty();
        if (away_now) continue;
        if (c.sink) ks.probes.erase(*c.sink);
        else if (view.away.empty() == false && !ks.probes.empty()) ks.probes.erase(ks.probes.begin());
        if (!ks.handed_back.insert(c.id).second) continue;  // already out
      }
      auto call = bridge(k, c.id, std::move(c.payload), std::move(c.sink));
      Result<void> r = co_await std::move(call);
      if (r.ok()) {
        ++handed;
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
        cut = true;
        break;
      }
      logger().debug("send failed for {} id={}: {}", config::display_name(k), c.id, r.error().full());
      outcomes.push_back(Outcome{c.id, k, Change::attempt_failed, now});
    }
    if (!outcomes.empty()) {
      auto work = [&]() -> Result<Applied> { return queue.apply(outcomes); };
      auto applied = co_await runtime::spawn_blocking(pool, work);
      if (!applied.ok()) co_return std::move(applied).error();
      gave_up.expired += applied->expired;
      gave_up.failed += applied->failed;
      removed(applied->removed, applied->removed_bytes);
    }
    if (cut || last_piece) break;
  }
  if (bad_keys > 0) {
    logger().error("Skipping {} undecodable index keys for shipper {} (not {} bytes long); left stored", bad_keys,
                   config::display_name(k), 9);
  }
  report_gave_up(k, policy, gave_up);
  if (owed_elsewhere > 0) {
    logger().info("{} queued events for shipper {} are owed to sinks no longer configured ({}); kept until they come "
                  "back or expire",
                  owed_elsewhere, config::display_name(k), fmt::join(owed_to, ", "));
  }
  {
    std::lock_guard lock(mu);
    auto& ks = kind(k);
    // A whole pass that handed nothing back: nothing to do until something
    // changes (new messages, a sink back, a probe, a release).
    ks.idle = !cut && handed == 0;
    // A probe is good for one pass: a sink still away asks again at the end
    // of its next back-off.
    ks.probes.clear();
  }
  co_return ok();
}

// Ends what is past its ttl, from the oldest message of the kind on, until
// one is within its ttl: reading only meta records, it never waits on a
// shipper, and costs what it ends, not what is queued.
runtime::Task<Result<void>> ManagerState::sweep_kind(ShipperType k) {
  const config::DeliveryPolicy policy = config.policy_for(k);
  const std::uint64_t now = unix_seconds(options.clock->system_now());
  Applied gave_up;
  MessageId from = 0;
  for (;;) {
    if (is_stopping()) break;
    auto list = [&]() -> Result<KindIds> { return queue.pending_ids_after(k, from, options.pass_group); };
    auto listed = co_await runtime::spawn_blocking(pool, list);
    if (!listed.ok()) co_return std::move(listed).error();
    if (listed->visited == 0) break;
    if (listed->ids.empty()) break;  // only undecodable keys here
    from = listed->ids.back();
    const auto& ids = listed->ids;
    auto read = [&]() -> Result<GroupRead> { return read_group(k, ids, now, policy, nullptr); };
    auto got = co_await runtime::spawn_blocking(pool, read);
    if (!got.ok()) co_return std::move(got).error();
    if (!got->ended.empty()) {
      auto work = [&]() -> Result<Applied> { return queue.apply(got->ended); };
      auto applied = co_await runtime::spawn_blocking(pool, work);
      if (!applied.ok()) co_return std::move(applied).error();
      gave_up.expired += applied->expired;
      gave_up.failed += applied->failed;
      settle(got->ended, *applied);
    }
    if (got->young) break;
  }
  report_gave_up(k, policy, gave_up);
  co_return ok();
}

runtime::Task<void> ManagerState::run_kind(std::shared_ptr<ManagerState> self, ShipperType k, runtime::BellWaiter bell,
                                           runtime::BellWaiter room) {
  for (;;) {
    bool active = false;
    {
      std::lock_guard lock(self->mu);
      active = self->kind(k).active;
    }
    // A kind whose shipper runs gets a pass every flush interval, which does
    // nothing while its sinks are away or the last pass found nothing; the
    // others pass only when asked (the sweep ends their messages by ttl).
    bool rang = false;
    if (active) {
      const auto period = std::chrono::duration_cast<runtime::Clock::duration>(
          std::chrono::seconds(self->config.policy_for(k).effective_flush_interval_secs()));
      auto recv = bell.wait();
      auto woke = co_await runtime::timeout(*self->options.clock, period, std::move(recv));
      if (woke && !*woke) break;  // the bell is gone: stopping
      rang = woke.has_value();
    } else {
      auto recv = bell.wait();
      if (!co_await std::move(recv)) break;
      rang = true;
    }
    std::uint64_t generation = 0;
    bool skip = false;
    {
      std::lock_guard lock(self->mu);
      if (self->stopping) break;
      auto& ks = self->kind(k);
      generation = ks.requested;
      active = ks.active;
      // Nothing it could hand back: a pass would only read the queue.
      skip = !ks.forced && ks.probes.empty() && (ks.blocked() || ks.idle);
      ks.forced = false;
    }
    // A requested pass hands back even before the kind is marked active:
    // the bridge says when no shipper runs.
    if (!active && !rang) continue;
    Result<void> r = ok();
    if (!skip) {
      auto pass = self->run_pass(k, room);
      r = co_await std::move(pass);
      if (!r.ok()) {
        self->error_line(self->pass_errors, fmt::format("Redelivery pass for shipper {} failed: {}",
                                                        config::display_name(k), r.error().full()));
      }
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

runtime::Task<void> ManagerState::run_sweep(std::shared_ptr<ManagerState> self, runtime::BellWaiter bell) {
  const auto period = std::chrono::duration_cast<runtime::Clock::duration>(self->options.expiry_sweep_interval);
  for (;;) {
    auto recv = bell.wait();
    auto woke = co_await runtime::timeout(*self->options.clock, period, std::move(recv));
    if (woke && !*woke) break;  // stopping
    for (std::size_t i = 0; i < config::kShipperTypeCount; ++i) {
      if (self->is_stopping()) co_return;
      const auto k = static_cast<ShipperType>(i);
      auto sweep = self->sweep_kind(k);
      auto r = co_await std::move(sweep);
      if (!r.ok()) {
        self->error_line(self->pass_errors, fmt::format("Expiry sweep for shipper {} failed: {}",
                                                        config::display_name(k), r.error().full()));
      }
    }
  }
}

// Messages with no Pending status (older stores, messages without
// targets) are found after the start, in pieces, for the drop pass: the
// start itself does not walk the queue.
runtime::Task<void> ManagerState::find_complete(std::shared_ptr<ManagerState> self) {
  MessageId after = 0;
  for (;;) {
    if (self->is_stopping()) co_return;
    auto piece = [&]() -> Result<CompletePiece> { return self->queue.complete_ids_after(after, 4096); };
    auto got = co_await runtime::spawn_blocking(self->pool, piece);
    if (!got.ok()) {
      self->error_line(self->pass_errors,
                       fmt::format("Looking for complete queued messages failed: {}", got.error().full()));
      co_return;
    }
    {
      std::lock_guard lock(self->mu);
      self->found_complete.insert(self->found_complete.end(), got->ids.begin(), got->ids.end());
    }
    if (got->done) co_return;
    after = got->last;
  }
}

}  // namespace qf::inventory::detail
