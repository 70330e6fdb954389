// The delivery queue's way back: the outcome writer, the redelivery passes
// of each kind and the expiry sweep.

#include "inventory/manager_state.hpp"
#include "runtime/blocking.hpp"
#include "runtime/timeout.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace qf::inventory::detail {

using config::ShipperType;

// ---- outcomes ----

void ManagerState::settle(const std::vector<Outcome>& done, const Applied& applied) {
  {
    std::lock_guard lock(mu);
    for (const auto& o : done) kind(o.kind).handed_back.erase(o.id);
  }
  removed(applied.removed, applied.removed_bytes);
}

runtime::Task<void> ManagerState::write_outcomes(std::vector<Outcome>& pending) {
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

runtime::Task<void> ManagerState::run_writer(std::shared_ptr<ManagerState> self, runtime::BellWaiter bell) {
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

// ---- passes ----

// Reads a group of ids: those past their ttl or out of retries are ended;
// with `hand_back`, the others are read ahead as candidates, except those
// owed to a sink that is not configured (counted).
GroupRead ManagerState::read_group(ShipperType k, const std::vector<MessageId>& ids, std::uint64_t now,
                                   const config::DeliveryPolicy& policy, bool hand_back,
                                   const std::optional<std::unordered_set<std::string>>& configured) const {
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
    if (st->attempts >= policy.max_retries) {
      out.ended.push_back(Outcome{id, k, Change::failed, now});
      continue;
    }
    if (!hand_back) continue;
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
    if (msg->sink && configured && !configured->contains(*msg->sink)) {
      ++out.owed_elsewhere;
      out.owed_to.insert(*msg->sink);
      continue;
    }
    out.candidates.push_back(Candidate{id, std::move(msg->payload), std::move(msg->sink)});
  }
  return out;
}

// The Pending ids of a kind; index keys that hold no id are skipped, and
// counted in one line when `report`.
runtime::Task<Result<std::vector<MessageId>>> ManagerState::list_pending(ShipperType k) {
  auto list = [&]() -> Result<KindIds> { return queue.pending_ids(k); };
  auto listed = co_await runtime::spawn_blocking(pool, list);
  if (!listed.ok()) co_return std::move(listed).error();
  if (listed->bad_keys > 0) {
    logger().error("Skipping {} undecodable index keys for shipper {} (not {} bytes long); left stored",
                   listed->bad_keys, config::display_name(k), 9);
  }
  co_return std::move(listed->ids);
}

// One pass of a kind. Returns a store error that ended it.
runtime::Task<Result<void>> ManagerState::run_pass(ShipperType k) {
  const config::DeliveryPolicy policy = config.policy_for(k);
  const std::uint64_t now = unix_seconds(options.clock->system_now());
  auto listing = list_pending(k);
  auto listed = co_await std::move(listing);
  if (!listed.ok()) co_return std::move(listed).error();
  std::vector<MessageId> ids;
  std::optional<std::unordered_set<std::string>> configured;
  {
    std::lock_guard lock(mu);
    ++passes;
    auto& ks = kind(k);
    configured = ks.configured_sinks;
    ids.reserve(listed->size());
    // After the last id handed back first, then from the oldest.
    auto split = std::upper_bound(listed->begin(), listed->end(), ks.cursor);
    for (auto it = split; it != listed->end(); ++it)
      if (!ks.handed_back.contains(*it)) ids.push_back(*it);
    for (auto it = listed->begin(); it != split; ++it)
      if (!ks.handed_back.contains(*it)) ids.push_back(*it);
  }
  if (ids.empty()) co_return ok();
  logger().debug("Flushing {} messages for shipper: {}", ids.size(), config::display_name(k));

  std::uint64_t expired = 0, failed = 0;
  std::size_t owed_elsewhere = 0;
  std::set<std::string> owed_to;
  bool ended = false;
  for (std::size_t at = 0; at < ids.size() && !ended; at += options.pass_group) {
    if (is_stopping()) break;
    const std::size_t end = std::min(ids.size(), at + options.pass_group);
    std::vector<MessageId> part(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                ids.begin() + static_cast<std::ptrdiff_t>(end));
    auto read = [&]() -> GroupRead { return read_group(k, part, now, policy, true, configured); };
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
    owed_elsewhere += g.owed_elsewhere;
    owed_to.merge(g.owed_to);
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
  if (owed_elsewhere > 0) {
    logger().info("{} queued events for shipper {} are owed to sinks no longer configured ({}); kept until they come "
                  "back or expire",
                  owed_elsewhere, config::display_name(k), fmt::join(owed_to, ", "));
  }
  co_return ok();
}

// Ends what is past its ttl or out of retries, reading only meta records:
// it never waits on a shipper, so a pass stuck on a full channel does not
// keep expired messages in the queue.
runtime::Task<Result<void>> ManagerState::sweep_kind(ShipperType k) {
  const config::DeliveryPolicy policy = config.policy_for(k);
  const std::uint64_t now = unix_seconds(options.clock->system_now());
  auto list = [&]() -> Result<KindIds> { return queue.pending_ids(k); };
  auto listed = co_await runtime::spawn_blocking(pool, list);
  if (!listed.ok()) co_return std::move(listed).error();
  const auto& ids = listed->ids;
  std::uint64_t expired = 0, failed = 0;
  const std::optional<std::unordered_set<std::string>> none;
  for (std::size_t at = 0; at < ids.size(); at += options.pass_group) {
    if (is_stopping()) break;
    const std::size_t end = std::min(ids.size(), at + options.pass_group);
    std::vector<MessageId> part(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                ids.begin() + static_cast<std::ptrdiff_t>(end));
    auto read = [&]() -> GroupRead { return read_group(k, part, now, policy, false, none); };
    GroupRead g = co_await runtime::spawn_blocking(pool, read);
    if (g.ended.empty()) continue;
    for (const auto& o : g.ended) (o.change == Change::expired ? expired : failed) += 1;
    auto work = [&]() -> Result<Applied> { return queue.apply(g.ended); };
    auto applied = co_await runtime::spawn_blocking(pool, work);
    if (!applied.ok()) co_return std::move(applied).error();
    settle(g.ended, *applied);
  }
  if (expired || failed) {
    logger().warn("Gave up {} queued messages for shipper {}: {} expired (older than {} s), {} failed ({} retries used)",
                  expired + failed, config::display_name(k), expired, policy.ttl, failed, policy.max_retries);
  }
  co_return ok();
}

runtime::Task<void> ManagerState::run_kind(std::shared_ptr<ManagerState> self, ShipperType k, runtime::BellWaiter bell) {
  for (;;) {
    bool active = false;
    {
      std::lock_guard lock(self->mu);
      active = self->kind(k).active;
    }
    // A kind whose shipper runs gets a pass every flush interval; the others
    // only when asked (the sweep ends their messages by ttl).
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
    {
      std::lock_guard lock(self->mu);
      if (self->stopping) break;
      generation = self->kind(k).requested;
      active = self->kind(k).active;
    }
    // A requested pass hands back even before the kind is marked active:
    // the bridge says when no shipper runs.
    if (!active && !rang) continue;
    auto pass = self->run_pass(k);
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
      if (!r.ok()) logger().error("Expiry sweep for shipper {} failed: {}", config::display_name(k), r.error().full());
    }
  }
}

}  // namespace qf::inventory::detail
