#include "types/channel_registry.hpp"

#include "runtime/log.hpp"
#include "runtime/time.hpp"
#include "types/log_event.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace qf::types {

using runtime::Task;

// The holds in force. `active` is read on every pass without the lock;
// a pass that sees it raised looks up its identifier under the lock.
struct ChannelRegistry::Hold::Table {
  std::atomic<int> active{0};
  std::mutex mu;
  int all = 0;
  std::unordered_map<std::string, int> ids;

  bool holds(const std::string& id) {
    if (active.load(std::memory_order_seq_cst) == 0) return false;
    std::lock_guard lock(mu);
    if (all > 0) return true;
    auto it = ids.find(id);
    return it != ids.end() && it->second > 0;
  }
};

ChannelRegistry::Hold& ChannelRegistry::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    identifiers_ = std::move(other.identifiers_);
    other.table_.reset();
  }
  return *this;
}

void ChannelRegistry::Hold::release() {
  if (!table_) return;
  {
    std::lock_guard lock(table_->mu);
    if (!identifiers_) {
      --table_->all;
    } else {
      for (const auto& id : *identifiers_)
        if (auto it = table_->ids.find(id); it != table_->ids.end() && --it->second <= 0) table_->ids.erase(it);
    }
  }
  table_->active.fetch_sub(1, std::memory_order_seq_cst);
  table_.reset();
  identifiers_.reset();
}

namespace {

// The record around a payload: the event itself, its control block and the
// payload's own header. Roughly; what counts is that a million short events
// weigh more than a thousand, and a long one its length.
constexpr std::size_t kEventOverhead = sizeof(LogEvent) + 64;
// Per JSON value and per object key, beside their text.
constexpr std::size_t kValueOverhead = 32;

// What an extra map holds, from its own entries and those of the containers
// directly in it: events are weighed under a channel's lock, so the walk is
// short; what lies deeper is rarely more than the payload, which counts
// whole.
std::size_t json_bytes(const boost::json::object& extra) {
  std::size_t n = 0;
  auto shallow = [](const boost::json::value& v) -> std::size_t {
    if (const auto* s = v.if_string()) return kValueOverhead + s->size();
    if (const auto* o = v.if_object()) return kValueOverhead * (1 + 2 * o->size());
    if (const auto* a = v.if_array()) return kValueOverhead * (1 + a->size());
    return kValueOverhead;
  };
  for (const auto& kv : extra) {
    n += kv.key().size() + kValueOverhead;
    const boost::json::value& v = kv.value();
    if (const auto* o = v.if_object()) {
      n += kValueOverhead;
      for (const auto& inner : *o) n += inner.key().size() + kValueOverhead + shallow(inner.value());
    } else if (const auto* a = v.if_array()) {
      n += kValueOverhead;
      for (const auto& e : *a) n += shallow(e);
    } else {
      n += shallow(v);
    }
  }
  return n;
}

std::size_t weigh_event(const LogEventPtr& e) { return channel_bytes_of(e); }

}  // namespace

std::size_t channel_bytes_of(const LogEvent& e) noexcept {
  std::size_t n = kEventOverhead + e.raw().size() + e.trace_path().size();
  if (!e.extra().empty()) n += json_bytes(e.extra());
  return n;
}

std::size_t channel_bytes_of(const LogEventPtr& e) noexcept { return e ? channel_bytes_of(*e) : 0; }

runtime::ByteBound<LogEventPtr> event_byte_bound(std::size_t bytes) noexcept {
  return runtime::ByteBound<LogEventPtr>{bytes, &weigh_event};
}

ChannelRegistry::ChannelRegistry(std::size_t channel_bytes)
    : holds_(std::make_shared<Hold::Table>()), channel_bytes_(channel_bytes) {}
ChannelRegistry::~ChannelRegistry() = default;

std::shared_ptr<ChannelRegistry> ChannelRegistry::create(std::size_t channel_bytes) {
  return std::shared_ptr<ChannelRegistry>(new ChannelRegistry(channel_bytes));
}

Task<EventSender> ChannelRegistry::get_or_create_sender(std::string identifier, size_t capacity) {
  auto self = shared_from_this();
  // A bounded channel needs a slot; a configured 0 must not stall or stop anyone.
  capacity = std::max<size_t>(capacity, 1);
  {
    auto table = co_await table_.read();
    if (auto it = table->find(identifier); it != table->end()) co_return it->second.sender;
  }
  auto table = co_await table_.write();
  // Someone may have created it between the two locks.
  if (auto it = table->find(identifier); it != table->end()) co_return it->second.sender;

  const auto bytes = event_byte_bound(channel_bytes());
  auto [tx, rx] = runtime::channel<LogEventPtr>(capacity, bytes);
  // Followers of every identifier subscribe before the channel is visible,
  // so they see its first event.
  auto initial = std::make_shared<std::vector<EventSender>>();
  std::vector<std::pair<const FollowSender*, EventReceiver>> announce;
  std::erase_if(followers_, [](const FollowSender& f) { return f.is_closed(); });
  for (const auto& f : followers_) {
    auto [sub_tx, sub_rx] = runtime::channel<LogEventPtr>(capacity, bytes);
    initial->push_back(std::move(sub_tx));
    announce.emplace_back(&f, std::move(sub_rx));
  }
  for (auto& [f, sub_rx] : announce) f->send({identifier, std::move(sub_rx)});
  auto subscribers =
      std::make_shared<Subscribers>(std::shared_ptr<const std::vector<EventSender>>(std::move(initial)));
  auto ex = co_await boost::asio::this_coro::executor;
  // Detached: it ends by itself once every sender of the channel is gone.
  auto fan_out = std::make_shared<FanOutState>();
  fan_out->identifier = identifier;
  fan_out->holds = holds_;
  fan_out->dropped = dropped_;
  runtime::spawn(ex, fan_out_task(std::move(rx), subscribers, fan_out));
  table->emplace(std::move(identifier), Entry{tx, std::move(subscribers), std::move(fan_out)});
  co_return tx;
}

Task<std::optional<EventReceiver>> ChannelRegistry::subscribe(std::string identifier) {
  auto self = shared_from_this();
  std::shared_ptr<Subscribers> subscribers;
  size_t capacity = 1;
  size_t bytes = SIZE_MAX;
  {
    auto table = co_await table_.read();
    auto it = table->find(identifier);
    if (it == table->end()) co_return std::nullopt;
    subscribers = it->second.subscribers;
    capacity = it->second.sender.capacity();
    bytes = it->second.sender.byte_capacity();
  }
  auto [tx, rx] = runtime::channel<LogEventPtr>(capacity, event_byte_bound(bytes));
  {
    auto list = co_await subscribers->write();
    auto next = std::make_shared<std::vector<EventSender>>();
    next->reserve((*list)->size() + 1);
    *next = **list;
    next->push_back(std::move(tx));
    *list = std::move(next);
  }
  co_return std::move(rx);
}

Task<std::vector<std::pair<std::string, EventReceiver>>> ChannelRegistry::subscribe_all() {
  auto self = shared_from_this();
  std::vector<std::string> identifiers;
  {
    auto table = co_await table_.read();
    identifiers.reserve(table->size());
    for (const auto& [id, entry] : *table) identifiers.push_back(id);
  }
  std::vector<std::pair<std::string, EventReceiver>> out;
  out.reserve(identifiers.size());
  for (auto& id : identifiers) {
    auto rx = co_await subscribe(id);
    if (rx) out.emplace_back(std::move(id), std::move(*rx));  // removed in between otherwise
  }
  co_return out;
}

Task<ChannelRegistry::Following> ChannelRegistry::subscribe_all_following() {
  auto self = shared_from_this();
  auto [feed_tx, feed_rx] = runtime::unbounded_channel<std::pair<std::string, EventReceiver>>();
  std::vector<std::string> identifiers;
  {
    // Taken together under the write lock: an identifier is either listed
    // here or created after the feed joined, never neither or both.
    auto table = co_await table_.write();
    identifiers.reserve(table->size());
    for (const auto& [id, entry] : *table) identifiers.push_back(id);
    std::erase_if(followers_, [](const FollowSender& f) { return f.is_closed(); });
    followers_.push_back(std::move(feed_tx));
  }
  Following out;
  out.added = std::move(feed_rx);
  out.current.reserve(identifiers.size());
  for (auto& id : identifiers) {
    auto rx = co_await subscribe(id);
    if (rx) out.current.emplace_back(std::move(id), std::move(*rx));  // removed in between otherwise
  }
  co_return out;
}

Task<void> ChannelRegistry::clear() {
  auto self = shared_from_this();
  std::unordered_map<std::string, Entry> old;
  std::vector<FollowSender> followers;
  {
    auto table = co_await table_.write();
    old.swap(*table);
    followers.swap(followers_);
  }
  // `old` goes here, outside the lock: dropping the last sender of a channel
  // wakes its fan-out task.
}

Task<size_t> ChannelRegistry::size() {
  auto self = shared_from_this();
  auto table = co_await table_.read();
  co_return table->size();
}

Task<std::optional<size_t>> ChannelRegistry::subscriber_count(std::string identifier) {
  auto self = shared_from_this();
  std::shared_ptr<Subscribers> subscribers;
  {
    auto table = co_await table_.read();
    auto it = table->find(identifier);
    if (it == table->end()) co_return std::nullopt;
    subscribers = it->second.subscribers;
  }
  auto list = co_await subscribers->read();
  co_return (*list)->size();
}

Task<void> ChannelRegistry::fan_out_task(EventReceiver source, std::shared_ptr<Subscribers> subscribers,
                                         std::shared_ptr<FanOutState> state) {
  std::vector<LogEventPtr> batch;
  std::vector<const EventSender*> gone;
  for (;;) {
    batch.clear();
    batch.reserve(kFanOutBatch);
    // Up to one batch of what is queued: the producers get that much room
    // back at once, and each subscriber waits for at most one batch ahead of
    // it.
    if (co_await source.recv_many(batch, kFanOutBatch) == 0) break;  // closed and drained
    // Marked working before the hold is looked at, and a hold is raised
    // before the passes are looked at: one of the two sees the other.
    state->working.store(true, std::memory_order_seq_cst);
    while (state->holds->holds(state->identifier)) {
      state->working.store(false, std::memory_order_seq_cst);
      co_await runtime::sleep_for(*runtime::real_time(), std::chrono::milliseconds(1));
      state->working.store(true, std::memory_order_seq_cst);
    }
    struct PassEnd {
      FanOutState& s;
      ~PassEnd() {
        s.passes.fetch_add(1, std::memory_order_release);
        s.working.store(false, std::memory_order_release);
      }
    } pass_end{*state};

    // One delivery pass over the list as it is now; later subscribers join
    // from the next pass on.
    SubscriberList list;
    {
      auto guard = co_await subscribers->read();
      list = *guard;
    }
    const size_t count = batch.size();
    if (list->empty()) {
      // A channel whose consumers have gone: what was meant for them is lost.
      if (state->had_subscribers) state->dropped->fetch_add(count, std::memory_order_acq_rel);
      continue;
    }
    state->had_subscribers = true;
    for (size_t i = 0; i < list->size(); ++i) {
      const EventSender& sub = (*list)[i];
      // The last subscriber gets the batch itself, the others a copy of its
      // handles, made here and not under the subscriber's lock.
      std::vector<LogEventPtr> items;
      if (i + 1 == list->size()) items = std::move(batch);
      else items = batch;
      // Waits while this subscriber is full; holds no lock meanwhile.
      auto send = sub.send_batch(std::move(items));
      if (const size_t sent = co_await std::move(send); sent < count) {
        gone.push_back(&sub);
        state->dropped->fetch_add(count - sent, std::memory_order_acq_rel);
      }
    }

    if (!gone.empty()) {
      // Only this task removes and subscribe only appends, so the list now
      // starts with the snapshot's subscribers; match by channel anyway.
      auto guard = co_await subscribers->write();
      const auto& current = **guard;
      auto next = std::make_shared<std::vector<EventSender>>();
      next->reserve(current.size());
      for (const auto& s : current) {
        bool dead = std::any_of(gone.begin(), gone.end(), [&](const EventSender* g) { return g->same_channel(s); });
        if (!dead) next->push_back(s);
      }
      *guard = std::move(next);
      gone.clear();
    }
  }
}

Task<ChannelRegistry::Hold> ChannelRegistry::hold(std::optional<std::vector<std::string>> identifiers) {
  auto self = shared_from_this();
  Hold h;
  {
    std::lock_guard lock(holds_->mu);
    if (!identifiers) {
      ++holds_->all;
    } else {
      for (const auto& id : *identifiers) ++holds_->ids[id];
    }
  }
  holds_->active.fetch_add(1, std::memory_order_seq_cst);
  h.table_ = holds_;
  h.identifiers_ = identifiers;

  std::vector<std::shared_ptr<FanOutState>> held;
  {
    auto table = co_await table_.read();
    for (const auto& [id, entry] : *table)
      if (!identifiers || std::find(identifiers->begin(), identifiers->end(), id) != identifiers->end())
        held.push_back(entry.fan_out);
  }
  // A pass under way finishes with the consumers it started with; those are
  // still running, so it ends. Bounded all the same.
  const auto clock = runtime::real_time();
  const auto deadline = clock->deadline_after(std::chrono::seconds(10));
  for (const auto& st : held) {
    while (st->working.load(std::memory_order_seq_cst)) {
      if (clock->now() >= deadline) {
        log::get("types::channels")
            .warn("Channel {} still passing events on after 10 s; holding it from its next pass", st->identifier);
        break;
      }
      co_await runtime::sleep_for(*clock, std::chrono::milliseconds(1));
    }
  }
  co_return h;
}

Task<bool> ChannelRegistry::wait_drained(std::chrono::milliseconds bound) {
  auto self = shared_from_this();
  const auto clock = runtime::real_time();
  const auto deadline = clock->deadline_after(bound);
  struct Look {
    EventSender sender;
    std::shared_ptr<FanOutState> state;
  };
  std::vector<Look> looks;
  {
    auto table = co_await table_.read();
    looks.reserve(table->size());
    for (const auto& [id, entry] : *table) looks.push_back({entry.sender, entry.fan_out});
  }
  // Passes ended per channel at the last look, when it looked idle.
  auto idle = [&looks](std::vector<std::uint64_t>& passes) {
    passes.clear();
    for (const auto& l : looks) {
      if (l.sender.size() != 0 || l.state->working.load(std::memory_order_acquire)) return false;
      passes.push_back(l.state->passes.load(std::memory_order_acquire));
    }
    return true;
  };
  std::vector<std::uint64_t> before, after;
  for (;;) {
    if (idle(before)) {
      co_await runtime::sleep_for(*clock, std::chrono::milliseconds(1));
      // A pass begun and ended in between counts; a batch just taken shows
      // as working.
      if (idle(after) && after == before) co_return true;
    } else {
      co_await runtime::sleep_for(*clock, std::chrono::milliseconds(1));
    }
    if (clock->now() >= deadline) co_return false;
  }
}

Task<size_t> ChannelRegistry::queued() {
  auto self = shared_from_this();
  size_t n = 0;
  auto table = co_await table_.read();
  for (const auto& [id, entry] : *table) n += entry.sender.size();
  co_return n;
}

Task<size_t> ChannelRegistry::queued_bytes() {
  auto self = shared_from_this();
  size_t n = 0;
  auto table = co_await table_.read();
  for (const auto& [id, entry] : *table) n += entry.sender.bytes();
  co_return n;
}

Task<bool> send_with_retry(EventSender sender, LogEventPtr event, uint32_t max_retries, uint64_t first_delay_ms,
                           runtime::TimeSourcePtr clock) {
  if (!event) co_return false;
  if (!clock) clock = runtime::real_time();
  // Doubling stops short of overflowing the clock's range.
  constexpr uint64_t kDelayCapMs = 24ull * 3600 * 1000;
  uint64_t delay_ms = std::min(first_delay_ms, kDelayCapMs);
  for (uint32_t retries = 0;; ++retries) {
    // Left untouched unless accepted, so the one reference serves every offer.
    if (sender.try_send(std::move(event)) == runtime::SendStatus::ok) co_return true;
    if (retries >= max_retries) break;
    co_await runtime::sleep_for(*clock, std::chrono::milliseconds(delay_ms));
    delay_ms = std::min(delay_ms * 2, kDelayCapMs);
  }
  log::get("types::channels").debug("Failed to send event after {} retries, dropping", max_retries);
  co_return false;
}

}  // namespace qf::types
