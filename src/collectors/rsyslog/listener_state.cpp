#include "collectors/rsyslog/listener_state.hpp"

#include "runtime/log.hpp"

#include <chrono>
#include <vector>

namespace qf::collectors::rsyslog {

uint64_t InterruptList::add(std::shared_ptr<Interruptible> item) {
  std::unique_lock lock(mu_);
  const uint64_t id = next_++;
  if (interrupted_) {
    lock.unlock();
    item->cancel();
    return id;
  }
  items_.emplace(id, std::move(item));
  return id;
}

void InterruptList::remove(uint64_t id) {
  std::shared_ptr<Interruptible> gone;  // released outside the lock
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
  if (cap == 0 || partial_bytes.load(std::memory_order_relaxed) <= cap) return;
  std::vector<std::shared_ptr<Interruptible>> victims;
  interrupts.with_items([&](auto& items) {
    // Bytes of connections already on their way out no longer count.
    std::size_t held = partial_bytes.load(std::memory_order_relaxed);
    for (auto& [id, item] : items)
      if (item->is_connection && item->partial_closed.load()) held -= std::min(held, item->partial_bytes.load());
    while (held > cap) {
      Interruptible* oldest = nullptr;
      std::shared_ptr<Interruptible> keep;
      for (auto& [id, item] : items) {
        if (!item->is_connection || item->partial_closed.load() || item->partial_bytes.load() == 0) continue;
        if (!oldest || item->partial_since.load() < oldest->partial_since.load()) oldest = item.get(), keep = item;
      }
      if (!oldest) break;
      oldest->partial_closed.store(true);
      held -= std::min(held, oldest->partial_bytes.load());
      victims.push_back(std::move(keep));
    }
  });
  for (auto& v : victims) {
    if (uint64_t count = 0; count_partial_close(count))
      tcp_logger().warn(
          "TCP connection from {} closed: unfinished lines of all connections hold more than {} bytes, its is the "
          "oldest ({} connections closed for unfinished lines since the last report)",
          v->peer, limits.max_partial_bytes, count);
    v->cancel();
  }
}

bool ListenerState::count_partial_close(uint64_t& count) {
  counters.closed_partial.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(partial_report_mu);
  return partial_report.hit(clock->now(), limits.report_interval, count);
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
      const int64_t since = item->partial_since.load(std::memory_order_relaxed);
      if (since == 0 || now - since < limit) continue;
      item->partial_closed.store(true);
      victims.push_back(item);
    }
  });
  for (auto& v : victims) {
    if (uint64_t count = 0; count_partial_close(count))
      tcp_logger().warn(
          "TCP connection from {} closed: a line was left unfinished for {} ms ({} connections closed for unfinished "
          "lines since the last report)",
          v->peer, limits.partial_line_age.count(), count);
    v->cancel();
  }
  for (auto& v : again) v->cancel();
}

SenderRoute ListenerState::route_for(const IpAddress& sender) const {
  // The generation first: a table set in between is noticed at the next look.
  const uint64_t generation = routing.generation();
  auto table = routing.get();
  SourceSettingsPtr settings = table->resolver->resolve(sender);
  const types::EventSender* channel = nullptr;
  if (auto it = table->senders.find(settings->identifier); it != table->senders.end()) channel = &it->second;
  SenderRoute r = make_route(sender, std::move(settings), channel);
  r.table = std::move(table);
  r.generation = generation;
  return r;
}

}  // namespace qf::collectors::rsyslog
