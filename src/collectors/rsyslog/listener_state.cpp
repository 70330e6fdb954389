/*
 * Keeps the registry of sockets that may be interrupted, enforces the limits on TCP connections,
 * and looks up the route of a sender. The closing methods share one path: under the list's lock
 * they choose connections, flag them and take shared pointers, and after the lock is released they
 * log and call `cancel`. The flag keeps a later pass from choosing the same connection twice, and
 * the connection's own task reads it to end. Log counts go through rate reports under `report_mu`;
 * `report_tcp` brings out what was held back.
 */
#include "collectors/rsyslog/listener_state.hpp"

#include "runtime/log.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

namespace qf::collectors::rsyslog {

uint64_t InterruptList::add(std::shared_ptr<Interruptible> item) {
  std::unique_lock lock(mu_);
  const uint64_t id = next_++;
  if (interrupted_) {
    // Unlocked first because `cancel` is a foreign callback and `mu_` is not recursive. The item
    // is not stored, so a later `remove` with this id finds nothing and does nothing.
    lock.unlock();
    item->cancel();
    return id;
  }
  items_.emplace(id, std::move(item));
  return id;
}

void InterruptList::remove(uint64_t id) {
  std::shared_ptr<Interruptible> gone;  // released outside the lock
  // Declared after `gone`, so it is destroyed before it: the mutex is already free when the last
  // reference may run the item's destructor.
  std::lock_guard lock(mu_);
  if (auto it = items_.find(id); it != items_.end()) {
    gone = std::move(it->second);
    items_.erase(it);
  }
}

void InterruptList::interrupt_all() {
  std::vector<std::shared_ptr<Interruptible>> all;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the copy below: an `add` either came earlier and is in the copy,
    // or comes later and sees the flag. Entries stay listed until their owners remove them.
    interrupted_ = true;
    for (auto& [id, item] : items_) all.push_back(item);
  }
  for (auto& item : all) item->cancel();
}

bool SenderReports::hit(const std::string& ip, runtime::Clock::time_point now, runtime::Clock::duration interval,
                        uint64_t& count, uint64_t n) {
  std::lock_guard lock(mu_);
  auto it = reports_.find(ip);
  if (it == reports_.end()) {
    // Spoofed or many senders: forget those whose interval has passed (their
    // next report would be due anyway).
    if (reports_.size() >= kMaxSenders) std::erase_if(reports_, [&](const auto& e) { return e.second.due(now); });
    // When 4096 senders are all still within their interval, the whole table goes. This bounds
    // memory, at the price of the counts those reports held.
    if (reports_.size() >= kMaxSenders) reports_.clear();
    it = reports_.emplace(ip, RateReport{}).first;
  }
  return it->second.hit(now, interval, count, n);
}

namespace {

log::Logger& tcp_logger() {
  static log::Logger& l = log::get("collectors::rsyslog::servers::tcp");
  return l;
}

int64_t steady_ns(runtime::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void ListenerState::enforce_partial_cap() {
  const std::size_t cap = limits.max_partial_bytes;
  // A cap of 0 turns the check off. The read without the lock keeps the usual case cheap, as
  // connections call this whenever their held bytes grow.
  if (cap == 0 || partial_bytes.load(std::memory_order_relaxed) <= cap) return;
  std::vector<std::shared_ptr<Interruptible>> victims;
  interrupts.with_items([&](auto& items) {
    // Bytes of connections already on their way out no longer count.
    std::size_t held = partial_bytes.load(std::memory_order_relaxed);
    // The total and the shares are separate atomics that change meanwhile, so `std::min` keeps the
    // unsigned subtraction from wrapping below zero.
    for (auto& [id, item] : items)
      if (item->is_connection && item->partial_closed.load()) held -= std::min(held, item->partial_bytes.load());
    // With a cap of 100 and 250 held, of which 60 are already closing, `held` starts at 190.
    // Closing the oldest with 80 leaves 110, the next with 30 leaves 80, and the loop ends.
    while (held > cap) {
      Interruptible* oldest = nullptr;
      std::shared_ptr<Interruptible> keep;
      // A connection making progress (a busy one whose buffer has not
      // shrunk yet) counts as the youngest.
      auto age_key = [](const Interruptible& i) {
        const int64_t since = i.partial_since.load();
        return since == 0 ? std::numeric_limits<int64_t>::max() : since;
      };
      for (auto& [id, item] : items) {
        if (!item->is_connection || item->partial_closed.load() || item->evicted.load() ||
            item->partial_bytes.load() == 0)
          continue;
        if (!oldest || age_key(*item) < age_key(*oldest)) oldest = item.get(), keep = item;
      }
      // Nothing left to close: without this exit the loop would spin while `held` stays above the
      // cap.
      if (!oldest) break;
      // Flagged inside the loop so that the next round skips it. The shared total is not lowered
      // here; the connection's task takes its share off when it ends.
      oldest->partial_closed.store(true);
      held -= std::min(held, oldest->partial_bytes.load());
      victims.push_back(std::move(keep));
    }
  });
  for (auto& v : victims) {
    if (uint64_t count = 0; count_partial_close(count))
      tcp_logger().warn(
          "TCP connection from {} closed: read buffers and unfinished lines of all connections hold more than {} "
          "bytes, its line is the oldest ({} connections closed for unfinished lines since the last report)",
          v->peer, limits.max_partial_bytes, count);
    v->cancel();
  }
}

bool ListenerState::count_partial_close(uint64_t& count) {
  // The total counts each closure, while the report below only decides whether this one is logged
  // now.
  counters.closed_partial.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(report_mu);
  return partial_report.hit(clock->now(), limits.report_interval, count);
}

// `n` lets the listener count a whole shed backlog in one call.
bool ListenerState::count_refusal(uint64_t& count, uint64_t n) {
  counters.refused_connections.fetch_add(n, std::memory_order_relaxed);
  std::lock_guard lock(report_mu);
  return refused_report.hit(clock->now(), limits.report_interval, count, n);
}

bool ListenerState::make_room(const std::string& for_peer) {
  // Victims on their way out are not waited for, but a burst may not run
  // far past the cap: the descriptor reserve must hold.
  const std::size_t max_in_flight = std::max<std::size_t>(1, std::min<std::size_t>(64, limits.fd_reserve / 4));
  if (evicting.load() >= max_in_flight) return false;
  std::shared_ptr<Interruptible> victim;
  int64_t victim_since = 0;
  interrupts.with_items([&](auto& items) {
    for (auto& [id, item] : items) {
      if (!item->is_connection || item->partial_closed.load() || item->idle_closed.load() || item->evicted.load())
        continue;
      const int64_t last = item->last_event.load(std::memory_order_relaxed);
      // Quiet hosts that send real lines keep their place.
      if (last != 0 && item->partial_since.load(std::memory_order_relaxed) == 0) continue;
      // One that never sent an event is ranked by its accept time. If A was accepted at 10 and
      // sent nothing, and B sent its last event at 5 and has had an unfinished line since, B goes.
      const int64_t since = last != 0 ? last : item->accepted_at.load(std::memory_order_relaxed);
      if (!victim || since < victim_since) victim = item, victim_since = since;
    }
    if (victim) {
      victim->evicted.store(true);
      // The listener adds this count to the cap, so a victim still closing does not cost a second
      // connection its place.
      evicting.fetch_add(1);
    }
  });
  if (!victim) return false;
  counters.evicted.fetch_add(1, std::memory_order_relaxed);
  uint64_t count = 0;
  bool due;
  {
    std::lock_guard lock(report_mu);
    due = evict_report.hit(clock->now(), limits.report_interval, count);
  }
  if (due)
    tcp_logger().warn(
        "TCP connection from {} closed to make room for {}: {} connections are open, the limit, and it has sent no "
        "event for the longest ({} closed to make room since the last report)",
        victim->peer, for_peer, connection_cap, count);
  victim->cancel();
  return true;
}

void ListenerState::report_tcp() {
  uint64_t refused = 0, partial = 0, evicted_n = 0;
  {
    // All three counts are taken at one instant under the lock; the logging below runs without it.
    std::lock_guard lock(report_mu);
    const auto now = clock->now();
    refused = refused_report.take(now, limits.report_interval);
    partial = partial_report.take(now, limits.report_interval);
    evicted_n = evict_report.take(now, limits.report_interval);
  }
  auto& log = tcp_logger();
  if (refused)
    log.warn("TCP connections refused: {} since the last report (the limit is {} open connections)", refused,
             connection_cap);
  if (partial)
    log.warn("TCP connections closed for unfinished lines or bytes without an event: {} since the last report",
             partial);
  if (evicted_n)
    log.warn("TCP connections closed to make room for new ones at the limit of {}: {} since the last report",
             connection_cap, evicted_n);
}

void ListenerState::close_stale_partials() {
  if (limits.partial_line_age.count() <= 0) return;
  const int64_t now = steady_ns(clock->now());
  const int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(limits.partial_line_age).count();
  std::vector<std::shared_ptr<Interruptible>> victims, again;
  interrupts.with_items([&](auto& items) {
    for (auto& [id, item] : items) {
      if (!item->is_connection) continue;
      if (item->partial_closed.load()) {
        // Still here: its cancel may have come before it waited.
        again.push_back(item);
        continue;
      }
      if (item->evicted.load()) {
        again.push_back(item);
        continue;
      }
      const int64_t since = item->partial_since.load(std::memory_order_relaxed);
      // 0 means no such stretch is running. With a limit of 30 s, one of 29 s stays and one of
      // exactly 30 s is closed.
      if (since == 0 || now - since < limit) continue;
      item->partial_closed.store(true);
      victims.push_back(item);
    }
  });
  for (auto& v : victims) {
    if (uint64_t count = 0; count_partial_close(count))
      tcp_logger().warn(
          "TCP connection from {} closed: {} for {} ms ({} connections closed for unfinished lines since the last "
          "report)",
          v->peer, v->partial_bytes.load() ? "a line was left unfinished" : "it sent bytes but no event",
          limits.partial_line_age.count(), count);
    v->cancel();
  }
  // Repeated cancels are neither counted nor logged again.
  for (auto& v : again) v->cancel();
}

SenderRoute ListenerState::route_for(const IpAddress& sender) const {
  // The generation first: a table set in between is noticed at the next look.
  const uint64_t generation = routing.generation();
  auto table = routing.get();
  SourceSettingsPtr settings = table->resolver->resolve(sender);
  const types::EventSender* channel = nullptr;
  // Stays null when the source has no channel; the TCP connection then drops the lines and counts
  // them. This lookup must come before `settings` is moved away below.
  if (auto it = table->senders.find(settings->identifier); it != table->senders.end()) channel = &it->second;
  SenderRoute r = make_route(sender, std::move(settings), channel);
  // `channel` points into this table's map, so the route holds the table to keep it alive after a
  // newer one is set.
  r.table = std::move(table);
  r.generation = generation;
  return r;
}

}  // namespace qf::collectors::rsyslog
