/*
 * Takes published messages to the sessions subscribed to them and keeps what those sessions cannot
 * receive yet. A message enters through route, place_locked puts it on each matching session's
 * queue, and the connection's writer collects it with take; acknowledgements then free slots in
 * the in-flight window. A publisher that finds no room is registered as a waiter and tries again
 * through offer. Locks are taken in the order sessions_mu_, index_mu_, retained_mu_, Session::mu,
 * skipping those not needed; another order can deadlock. Queue bytes count in queued_bytes_ while
 * a session has a link and in stored_bytes_, shared with retained messages, while it has none.
 */
#include "servers/mqtt/router.hpp"

#include "mqtt/topic.hpp"

#include <algorithm>
#include <limits>

namespace qf::servers::mqtt {

using qf::mqtt::Qos;
using qf::mqtt::SubackCode;
using runtime::Clock;

namespace {

// One waiting delivery. The qos is already lowered to what this subscriber is owed, so it can be
// below the message's own.
struct Queued {
  MessagePtr message;
  Qos qos = Qos::at_most_once;
  bool retain = false;
};

// First in, first out; holds no memory while empty, so an idle session
// costs a few pointers.
class MessageQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  Queued& front() { return items_[head_]; }
  void push_back(Queued q) { items_.push_back(std::move(q)); }
  // Needs a non-empty queue. Popping only moves head_, so the cost of closing the gap is spread
  // over many pops: with 128 entries the 64th pop erases the first 64 and sets head_ back to 0.
  void pop_front() {
    // The slot stays in the vector until the gap is closed, so the message is let go here rather
    // than then.
    items_[head_].message.reset();
    if (++head_ == items_.size()) {
      clear();
    } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    // Swapping with a new vector gives the capacity back, which items_.clear() would not.
    std::vector<Queued>().swap(items_);
    head_ = 0;
  }
  // Keeps the entries `keep` says yes to, in order.
  template <typename F>
  void retain_if(F keep) {
    // Kept entries move to a new vector, so the old capacity and the popped slots go too; if
    // nothing is kept, nothing is allocated.
    std::vector<Queued> kept;
    for (std::size_t i = head_; i < items_.size(); ++i)
      if (keep(items_[i])) kept.push_back(std::move(items_[i]));
    items_ = std::move(kept);
    head_ = 0;
  }

 private:
  std::vector<Queued> items_;
  std::size_t head_ = 0;
};

// A QoS 1 or 2 delivery whose handshake is not finished. take creates it; puback ends it for QoS
// 1, pubrec and then pubcomp for QoS 2. Once `received` is set the message is null. Its bytes no
// longer count in any total, only its slot in the window.
struct InFlight {
  MessagePtr message;
  Qos qos = Qos::at_least_once;
  bool retain = false;
  bool received = false;  // PUBREC seen: PUBREL sent, PUBCOMP awaited
  bool resend = false;    // not yet sent over the current connection
};

}  // namespace

// A client's state, which for a persistent session outlives its connection. The filter index
// refers to it by raw pointer, so its subscriptions must leave the index before the last shared
// pointer goes.
struct Session : std::enable_shared_from_this<Session> {
  Session(std::string id, std::optional<std::string> user) : client_id(std::move(id)), username(std::move(user)) {}

  const std::string client_id;
  const std::optional<std::string> username;

  // Guards everything below. Subscriptions change only with the filter
  // index held as well.
  mutable std::mutex mu;
  bool clean = true;
  bool dropped = false;        // gone from the router
  std::shared_ptr<Link> link;  // null while offline
  bool kicked = false;         // being closed for not reading
  bool lossy = false;          // stopped reading: QoS 0 copies beyond its queue are dropped
  bool writer_idle = false;    // its writer ran dry: the next message wakes it
  uint64_t offline_seq = 0;    // key in the router's offline table
  // When its writer last took from the queue or moved bytes, or woke with
  // the queue empty: how long it has been behind.
  Clock::time_point behind_since{};
  std::map<std::string, Qos, std::less<>> subscriptions;
  MessageQueue queue;
  std::size_t queue_bytes = 0;  // counted in the router's queued bytes while online, else in its stored bytes
  std::map<uint16_t, InFlight> inflight;
  uint16_t next_id = 1;
  std::set<uint16_t> unreleased;  // inbound QoS 2
  std::vector<std::weak_ptr<Link>> room_waiters;

  // Adds a waiter once, however often it retries. Comparing owners both ways tells whether two
  // pointers share a control block, without locking the weak pointer.
  void add_waiter(const std::shared_ptr<Link>& w) {
    for (const auto& x : room_waiters)
      if (!x.owner_before(w) && !w.owner_before(x)) return;
    room_waiters.push_back(w);
  }
  // Runs with `mu` held, so Link::room must not call back into the router for this session: the
  // mutex is not recursive. Each waiter is told once and has to register again if it still finds
  // no room.
  void notify_waiters() {
    for (auto& w : room_waiters)
      if (auto l = w.lock()) l->room();
    room_waiters.clear();
    room_waiters.shrink_to_fit();
  }
};

// Running totals that stats reports; no decision here reads them, so relaxed increments are
// enough.
struct Router::Counters {
  std::atomic<uint64_t> retained_unstored{0};
  std::atomic<uint64_t> offline_dropped{0};
  std::atomic<uint64_t> offline_sessions_dropped{0};
  std::atomic<uint64_t> stalled_dropped{0};
  std::atomic<uint64_t> forced_dropped{0};
  std::atomic<uint64_t> full_dropped{0};
  std::atomic<uint64_t> stuck_closed{0};
};

namespace {

// How long a full session may go without progress before publishers stop waiting for it; never
// longer than the connection timeout.
std::chrono::milliseconds effective_stall(const BrokerSettings& s, const BrokerLimits& l) {
  return std::min(l.stall_wait, s.connection_timeout);
}

// How long a session may lose QoS 0 copies before it is closed. Zero means the connection timeout,
// and the result is never below the stall time: with a stall of 10 s and a timeout of 60 s, a
// setting of 0 gives 60 s and one of 5 s gives 10 s.
std::chrono::milliseconds effective_stuck_close(const BrokerSettings& s, const BrokerLimits& l) {
  const auto wanted = l.stuck_close.count() > 0 ? l.stuck_close : s.connection_timeout;
  return std::max(wanted, effective_stall(s, l));
}

}  // namespace

Router::Router(const BrokerSettings& settings, const BrokerLimits& limits, runtime::TimeSourcePtr clock)
    : settings_(settings),
      limits_(limits),
      clock_(clock ? std::move(clock) : runtime::real_time()),
      budget_(settings.stored_bytes_budget()),
      queue_cap_(settings.max_outgoing_bytes),
      total_cap_(queued_bytes_total(settings, limits)),
      stall_(effective_stall(settings, limits)),
      stuck_close_(effective_stuck_close(settings, limits)),
      counts_(std::make_unique<Counters>()) {}

// Defined here because destroying the counters needs the complete Counters type.
Router::~Router() = default;

// Takes `n` bytes of the store's budget, or nothing at all. Filling it exactly is allowed: 60 used
// and 40 asked of 100 succeeds, 41 fails.
bool Router::reserve_stored(std::size_t n) {
  std::size_t have = stored_bytes_.load(std::memory_order_relaxed);
  do {
    // The second test catches a sum that wrapped around and would look small.
    if (have + n > budget_ || have + n < have) return false;
  } while (!stored_bytes_.compare_exchange_weak(have, have + n, std::memory_order_relaxed));
  return true;
}

// Stops at zero, since an unsigned total going below it would read as huge and refuse every later
// reservation.
void Router::release_stored(std::size_t n) {
  std::size_t have = stored_bytes_.load(std::memory_order_relaxed);
  while (!stored_bytes_.compare_exchange_weak(have, have - std::min(have, n), std::memory_order_relaxed)) {
  }
}

// Resumes the stored session only if both it and the new connection are persistent; otherwise the
// old one is dropped and a new one made. The table stays locked throughout, so two connections
// with the same client id cannot both win.
Router::ConnectResult Router::connect(const std::string& client_id, const std::optional<std::string>& username,
                                      bool clean, std::shared_ptr<Link> link) {
  std::lock_guard table(sessions_mu_);
  ConnectResult r;
  auto it = sessions_.find(client_id);
  if (it != sessions_.end()) {
    SessionPtr old = it->second;
    {
      std::lock_guard lock(old->mu);
      // Checked before anything changes, so a connection under another username leaves the session
      // and its live link as they were.
      if (old->username != username) {
        r.status = ConnectStatus::identifier_taken;
        return r;
      }
      const bool was_online = old->link != nullptr;
      if (was_online) {
        // The old connection loses the session at once. When it later calls disconnect, its link
        // no longer matches and the call does nothing.
        old->link->kick();
        old->link.reset();
        old->notify_waiters();
      } else {
        offline_.erase(old->offline_seq);
        old->offline_seq = 0;
      }
      if (!clean && !old->clean) {
        // Its queue now counts among the connected ones.
        if (!was_online) {
          release_stored(old->queue_bytes);
          queued_bytes_.fetch_add(old->queue_bytes, std::memory_order_relaxed);
        }
        old->link = std::move(link);
        old->kicked = false;
        old->lossy = false;
        old->writer_idle = false;
        // Time spent away must not count as a stall.
        old->behind_since = clock_->now();
        r.session = old;
        r.session_present = true;
        return r;
      }
      // Not resumed: its queue goes with it.
      if (was_online) queued_bytes_.fetch_sub(old->queue_bytes, std::memory_order_relaxed);
      else release_stored(old->queue_bytes);
      old->queue.clear();
      // Already taken off the right total above; zero keeps drop_session_locked from subtracting
      // it again.
      old->queue_bytes = 0;
    }
    // Called after the session's lock is released, because it takes the index lock first and then
    // that one.
    drop_session_locked(old);
  }
  auto s = std::make_shared<Session>(client_id, username);
  s->clean = clean;
  s->link = std::move(link);
  s->behind_since = clock_->now();
  sessions_[client_id] = s;
  r.session = std::move(s);
  return r;
}

// Removes the session from every table, with sessions_mu_ held by the caller. Others may still
// hold the pointer, so `dropped` makes their later offer, take, subscribe and disconnect calls
// come to nothing.
void Router::drop_session_locked(const SessionPtr& s) {
  // The session lets go of its connection (which holds the session): else
  // the two keep each other. Released after the locks below.
  std::shared_ptr<Link> link;
  auto it = sessions_.find(s->client_id);
  // The id may belong to a newer session by now, which must stay.
  if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  std::unique_lock index(index_mu_);
  std::lock_guard lock(s->mu);
  if (!s->link && s->offline_seq) offline_.erase(s->offline_seq);
  s->offline_seq = 0;
  for (const auto& [filter, qos] : s->subscriptions) index_.erase(filter, s.get());
  s->subscriptions.clear();
  s->dropped = true;
  // The link decides which total the bytes were in, so this comes before the link is moved out.
  if (s->link) queued_bytes_.fetch_sub(s->queue_bytes, std::memory_order_relaxed);
  else release_stored(s->queue_bytes);
  link = std::move(s->link);
  s->queue.clear();
  s->queue_bytes = 0;
  s->inflight.clear();
  s->notify_waiters();
}

// Ends a connection's hold on its session: a clean session is dropped, a persistent one goes
// offline with its queue.
void Router::disconnect(const SessionPtr& s, const Link* link) {
  std::lock_guard table(sessions_mu_);
  bool clean = false;
  {
    std::lock_guard lock(s->mu);
    if (s->dropped || s->link.get() != link) return;  // taken over meanwhile
    clean = s->clean;
    if (!clean) go_offline_locked(s);
    else s->notify_waiters();
  }
  if (clean) {
    drop_session_locked(s);
    return;
  }
  // At most as many stored sessions as live connections: the oldest go.
  while (offline_.size() > settings_.max_connections) {
    SessionPtr oldest = offline_.begin()->second;
    offline_.erase(offline_.begin());
    counts_->offline_sessions_dropped.fetch_add(1, std::memory_order_relaxed);
    drop_session_locked(oldest);
  }
}

// With the table and the session held.
void Router::go_offline_locked(const SessionPtr& sp) {
  Session& s = *sp;
  // The whole queue leaves the connected total first; what is kept is then reserved in the store
  // message by message.
  queued_bytes_.fetch_sub(s.queue_bytes, std::memory_order_relaxed);
  s.link.reset();
  s.notify_waiters();
  s.kicked = false;
  s.lossy = false;
  s.writer_idle = false;
  s.offline_seq = ++offline_seq_;
  offline_.emplace(s.offline_seq, sp);
  // QoS 0 copies are not kept for an absent client; the rest within the
  // store's budget.
  std::size_t bytes = 0;
  // Each message is tried by itself, oldest first, so a small one can fit after a larger one
  // failed: with 100 bytes left, costs of 60, 60 and 30 keep the first and the third.
  s.queue.retain_if([&](const Queued& q) {
    if (q.qos == Qos::at_most_once) return false;
    const std::size_t c = q.message->cost();
    if (!reserve_stored(c)) {
      counts_->offline_dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    bytes += c;
    return true;
  });
  s.queue_bytes = bytes;
  // The next connection must get these again, as their acknowledgements may have been lost with
  // this one.
  for (auto& [id, f] : s.inflight) f.resend = true;
}

// Whether a publisher may add `cost` bytes, within both the session's cap and the total over all
// connected sessions. Without the empty-queue case a message larger than the cap could never be
// delivered.
bool Router::room_locked(const Session& s, std::size_t cost) const {
  if (s.queue.empty()) return true;  // one message always fits
  return s.queue_bytes + cost <= queue_cap_ && queued_bytes_.load(std::memory_order_relaxed) + cost <= total_cap_;
}

// What publishers may not fill, wills and retained copies may, once over:
// a client subscribing again and again without reading (each SUBSCRIBE
// queues the matching retained set anew), or a stream of wills, cannot grow
// a queue past this.
bool Router::forced_room_locked(const Session& s, std::size_t cost) const {
  if (s.queue.empty()) return true;
  // Only the session's own queue is measured here; total_cap_ plays no part.
  return s.queue_bytes + cost <= queue_cap_ + budget_;
}

// Appends without checking the connected caps, which callers do beforehand. Only for an offline
// session can it drop the message: at QoS 0, or when the store is full.
void Router::enqueue_locked(Session& s, const MessagePtr& m, Qos qos, bool retain) {
  const std::size_t c = m->cost();
  if (!s.link) {
    if (qos == Qos::at_most_once) return;
    if (!reserve_stored(c)) {
      counts_->offline_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    s.queue.push_back(Queued{m, qos, retain});
    s.queue_bytes += c;
    return;
  }
  s.queue.push_back(Queued{m, qos, retain});
  s.queue_bytes += c;
  queued_bytes_.fetch_add(c, std::memory_order_relaxed);
  // Cleared before waking, so a burst of messages wakes the writer once.
  if (s.writer_idle) {
    // It had caught up until now.
    s.writer_idle = false;
    s.behind_since = clock_->now();
    s.link->wake();
  }
}

// The QoS this session should get the message at, or nothing if no filter matches. With matching
// filters at QoS 0 and 2, a QoS 1 message gives min(2, 1) = 1.
std::optional<Qos> Router::owed_locked(const Session& s, const MessagePtr& m) {
  std::optional<Qos> best;
  for (const auto& [filter, qos] : s.subscriptions)
    if (qf::mqtt::topic_matches(filter, m->topic) && (!best || qos > *best)) best = qos;
  if (!best) return std::nullopt;
  return std::min(*best, m->qos);
}

// For a session being closed: it still has its link, so the copy counts as queued until
// go_offline_locked moves it to the store.
void Router::stalled_copy_locked(Session& s, const MessagePtr& m, Qos qos) {
  // Kept for a persistent session's return; the store's budget trims it
  // when the session goes offline.
  if (!s.clean && qos != Qos::at_most_once && s.queue_bytes + m->cost() <= queue_cap_ + budget_) {
    enqueue_locked(s, m, qos, false);
    return;
  }
  counts_->stalled_dropped.fetch_add(1, std::memory_order_relaxed);
}

// Closes a connection that stopped reading. `m` is null when the copy was already counted as
// dropped. Waiters are told because later copies no longer wait for this session.
void Router::kick_locked(Session& s, const MessagePtr& m, Qos qos) {
  s.kicked = true;
  counts_->stuck_closed.fetch_add(1, std::memory_order_relaxed);
  if (m) stalled_copy_locked(s, m, qos);
  s.link->kick();
  s.notify_waiters();
}

// Decides what happens to one copy, with the session locked. Say the stall is 10 s, the stuck
// close 60 s and the queue full: at 5 s behind the publisher waits; at 20 s a QoS 0 copy is
// dropped, while a QoS 1 or 2 copy closes the connection; at 60 s a QoS 0 copy closes it too.
Router::OfferStatus Router::place_locked(Session& s, const MessagePtr& m, Qos qos, bool force,
                                         const std::shared_ptr<Link>& waiter, Clock::time_point now,
                                         std::chrono::milliseconds* closed_after) {
  if (s.kicked) {
    stalled_copy_locked(s, m, qos);
    return OfferStatus::placed;
  }
  if (!s.link) {
    enqueue_locked(s, m, qos, false);
    return OfferStatus::placed;
  }
  const std::size_t c = m->cost();
  if (force) {
    // Forced messages never wait: they are queued or counted as dropped, and both report `placed`.
    if (forced_room_locked(s, c)) enqueue_locked(s, m, qos, false);
    else counts_->forced_dropped.fetch_add(1, std::memory_order_relaxed);
    return OfferStatus::placed;
  }
  if (room_locked(s, c)) {
    enqueue_locked(s, m, qos, false);
    return OfferStatus::placed;
  }
  const bool stalled = now - s.behind_since >= stall_;
  if (qos == Qos::at_most_once) {
    // `lossy` outlasts the stall: a reader that moves a little resets behind_since, yet publishers
    // do not wait for it again until take has brought the queue down to half.
    if (s.lossy || stalled) {
      // It stopped reading: it loses its own copies, nobody waits for it.
      s.lossy = true;
      counts_->full_dropped.fetch_add(1, std::memory_order_relaxed);
      if (now - s.behind_since >= stuck_close_) {
        kick_locked(s, nullptr, qos);
        if (closed_after) *closed_after = stuck_close_;
        return OfferStatus::closed;
      }
      return OfferStatus::dropped;
    }
  } else if (stalled) {
    kick_locked(s, m, qos);
    if (closed_after) *closed_after = stall_;
    return OfferStatus::closed;
  }
  // Registered under the same lock as the failed room check, so a take in between cannot free room
  // unnoticed.
  if (waiter) s.add_waiter(waiter);
  return OfferStatus::waiting;
}

// Offers the message to each matching session once. The shared index lock is held to the end,
// which also keeps the raw session pointers alive, since dropping a session needs that lock
// exclusively.
Router::RouteResult Router::route(const MessagePtr& m, bool force, const std::shared_ptr<Link>& waiter) {
  RouteResult r;
  // Per thread: routes run side by side.
  thread_local std::vector<Index::Match> matches;
  matches.clear();
  std::shared_lock index(index_mu_);
  // Sorting is needed only if several lists matched; within one list a session appears once.
  if (index_.match(m->topic, matches)) {
    // Each session once, at the highest QoS of its matching subscriptions.
    std::sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < matches.size(); ++i) {
      if (out > 0 && matches[out - 1].key == matches[i].key) {
        matches[out - 1].qos = std::max(matches[out - 1].qos, matches[i].qos);
        continue;
      }
      // Compacts in place: A at 0, A at 2 and B at 1 become A at 2 and B at 1.
      matches[out++] = matches[i];
    }
    matches.resize(out);
  }
  if (!matches.empty()) {
    const Clock::time_point now = clock_->now();
    for (const auto& match : matches) {
      Session& s = *match.key;
      std::lock_guard lock(s.mu);
      std::chrono::milliseconds after{0};
      switch (place_locked(s, m, std::min(match.qos, m->qos), force, waiter, now, &after)) {
        case OfferStatus::placed:
          break;
        case OfferStatus::waiting:
          // An owning pointer, because the caller retries through offer after the index lock is
          // gone.
          r.blocked.push_back(s.shared_from_this());
          break;
        case OfferStatus::dropped:
          r.dropped_for.push_back(s.client_id);
          break;
        case OfferStatus::closed:
          r.closed_for.push_back({s.client_id, after});
          break;
      }
    }
  }
  // Still under the index: a subscription made after this message was
  // routed finds it among the retained ones.
  if (m->retain) {
    std::lock_guard lock(retained_mu_);
    retain_locked(m);
  }
  return r;
}

// A retry for one session that had no room. The QoS is worked out anew, as subscriptions may have
// changed while the publisher waited; if the session is dropped or no filter matches, the default
// Offer is returned. The message is not retained again, since route has done that.
Router::Offer Router::offer(const SessionPtr& s, const MessagePtr& m, const std::shared_ptr<Link>& waiter) {
  std::lock_guard lock(s->mu);
  Offer o;
  if (s->dropped) return o;
  const auto qos = owed_locked(*s, m);
  if (!qos) return o;
  o.status = place_locked(*s, m, *qos, false, waiter, clock_->now(), &o.closed_after);
  // The moment from which a full queue counts as stalled, unless the writer makes progress first.
  o.stalled_at = s->behind_since + stall_;
  return o;
}

const std::string& Router::client_id(const SessionPtr& s) { return s->client_id; }

void Router::retain_locked(const MessagePtr& m) {
  auto it = retained_.find(m->topic);
  if (it != retained_.end()) {
    // The old copy's bytes are given back first so the new one can use them: with 90 of 100 used,
    // replacing 30 by 40 fits exactly. If the new copy does not fit, the topic is left with none.
    release_stored(it->second->cost());
    retained_.erase(it);
  }
  if (m->payload.empty()) return;  // an empty retained message clears the topic
  if (!reserve_stored(m->cost())) {
    counts_->retained_unstored.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  retained_.emplace(m->topic, m);
}

bool Router::filter_allowed(std::string_view filter) const {
  if (settings_.dynamic_filters) return true;
  // Compares the text and does not match topics: with only "a/#" listed, a subscription to "a/b"
  // is refused.
  return std::find(settings_.initialized_filters.begin(), settings_.initialized_filters.end(), filter) !=
         settings_.initialized_filters.end();
}

// Answers with one code per requested filter, in order. Holding the index exclusively together
// with the retained table means a message routed at the same time arrives either as retained or as
// live, not both and not neither.
std::vector<SubackCode> Router::subscribe(const SessionPtr& s, const std::vector<qf::mqtt::Subscription>& subs) {
  std::unique_lock index(index_mu_);
  std::lock_guard retained(retained_mu_);
  std::lock_guard lock(s->mu);
  std::vector<SubackCode> codes;
  codes.reserve(subs.size());
  for (const auto& sub : subs) {
    auto it = s->subscriptions.find(sub.filter);
    // The limit applies to new filters only; changing the QoS of an existing one works even when
    // the session is full.
    if (s->dropped || (it == s->subscriptions.end() && s->subscriptions.size() >= limits_.max_subscriptions) ||
        !filter_allowed(sub.filter)) {
      codes.push_back(SubackCode::failure);
      continue;
    }
    if (it == s->subscriptions.end()) s->subscriptions.emplace(std::string(sub.filter), sub.qos);
    else it->second = sub.qos;
    index_.insert(sub.filter, s.get(), sub.qos);
    codes.push_back(static_cast<SubackCode>(sub.qos));
    // Retained messages of the filter, once per subscription.
    for (const auto& [topic, m] : retained_) {
      if (!qf::mqtt::topic_matches(sub.filter, topic)) continue;
      if (!forced_room_locked(*s, m->cost())) {
        counts_->forced_dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      enqueue_locked(*s, m, std::min(sub.qos, m->qos), true);
    }
  }
  return codes;
}

// Ends future matches only; copies already queued are still delivered. Unknown filters are
// skipped.
void Router::unsubscribe(const SessionPtr& s, const std::vector<std::string_view>& filters) {
  std::unique_lock index(index_mu_);
  std::lock_guard lock(s->mu);
  for (auto f : filters) {
    auto it = s->subscriptions.find(f);
    if (it == s->subscriptions.end()) continue;
    index_.erase(f, s.get());
    s->subscriptions.erase(it);
  }
}

// Hands the writer up to `max` packets: first those to resend, in order of packet id, then new
// ones from the queue. A connection that no longer owns the session gets nothing.
void Router::take(const SessionPtr& s, const Link* link, std::vector<Outbound>& out, std::size_t max,
                  std::size_t max_bytes) {
  std::lock_guard lock(s->mu);
  if (s->dropped || s->link.get() != link) return;
  const std::size_t had = out.size();
  for (auto& [id, f] : s->inflight) {
    if (out.size() >= max) break;
    if (!f.resend) continue;
    f.resend = false;
    // Past PUBREC only the PUBREL is repeated, which the null message stands for.
    if (f.received) out.push_back(Outbound{nullptr, Qos::exactly_once, false, false, id});
    else out.push_back(Outbound{f.message, f.qos, f.retain, true, id});
  }
  std::size_t freed = 0;
  // The byte limit is checked before each message, so the last may go over it: with a limit of
  // 1000 and costs of 600 each, two are taken.
  while (!s->queue.empty() && out.size() < max && (freed < max_bytes || out.size() == had)) {
    Queued& q = s->queue.front();
    Outbound o{q.message, q.qos, q.retain, false, 0};
    if (q.qos != Qos::at_most_once) {
      // A full window also holds back QoS 0 messages further behind, which keeps the queue in
      // order.
      if (s->inflight.size() >= settings_.max_inflight_count) break;
      // The next id not in flight; the window is far below 65,535.
      while (s->next_id == 0 || s->inflight.count(s->next_id)) ++s->next_id;
      // After 65535 the counter wraps to 0, which the loop above steps over, so 0 is left to mean
      // a packet without an id.
      o.packet_id = s->next_id++;
      s->inflight.emplace(o.packet_id, InFlight{q.message, q.qos, q.retain, false, false});
    }
    freed += q.message->cost();
    out.push_back(std::move(o));
    s->queue.pop_front();
  }
  s->queue_bytes -= std::min(s->queue_bytes, freed);
  queued_bytes_.fetch_sub(freed, std::memory_order_relaxed);
  s->behind_since = clock_->now();
  // Half rather than just below the cap, so a slow reader does not flip between losing copies and
  // holding publishers up.
  if (s->lossy && s->queue_bytes <= queue_cap_ / 2) s->lossy = false;
  // Nothing to send, either for lack of messages or of window slots; enqueue_locked or
  // wake_dry_writer will wake the writer.
  s->writer_idle = out.size() == had;
  // Waiting publishers go on once a quarter is free, not at every packet.
  if (freed > 0 && (s->queue.empty() || s->queue_bytes <= queue_cap_ - queue_cap_ / 4)) s->notify_waiters();
}

// Counts bytes moved between two takes, so that a slow but working connection is not taken for
// stalled.
void Router::progress(const SessionPtr& s, const Link* link) {
  std::lock_guard lock(s->mu);
  if (s->link.get() == link) s->behind_since = clock_->now();
}

// Needed when a session is taken over while online, since it then never passes through
// go_offline_locked, which otherwise sets these marks.
void Router::requeue_inflight(const SessionPtr& s) {
  std::lock_guard lock(s->mu);
  for (auto& [id, f] : s->inflight) f.resend = true;
}

namespace {

// A window slot came free: a writer that ran dry for lack of one goes on.
void wake_dry_writer(Session& s) {
  if (s.link && s.writer_idle && !s.queue.empty()) {
    s.writer_idle = false;
    s.link->wake();
  }
}

}  // namespace

// False for an id not in flight or one sent at QoS 2, which has to go through pubrec and pubcomp.
bool Router::puback(const SessionPtr& s, uint16_t id) {
  std::lock_guard lock(s->mu);
  auto it = s->inflight.find(id);
  if (it == s->inflight.end() || it->second.qos != Qos::at_least_once) return false;
  s->inflight.erase(it);
  wake_dry_writer(*s);
  return true;
}

bool Router::pubrec(const SessionPtr& s, uint16_t id) {
  std::lock_guard lock(s->mu);
  auto it = s->inflight.find(id);
  if (it == s->inflight.end() || it->second.qos != Qos::exactly_once) return false;
  it->second.received = true;
  // Only the PUBREL can be sent from here on, so the message is let go; the entry keeps its id and
  // window slot until pubcomp. A repeated PUBREC is accepted again.
  it->second.message.reset();
  return true;
}

bool Router::pubcomp(const SessionPtr& s, uint16_t id) {
  std::lock_guard lock(s->mu);
  auto it = s->inflight.find(id);
  if (it == s->inflight.end() || !it->second.received) return false;
  s->inflight.erase(it);
  wake_dry_writer(*s);
  return true;
}

// Only looks; the id is recorded by hold_qos2. Duplicates are recognised before the limit is
// applied, so a repeated publish still gets its answer when the set is full.
Router::Qos2 Router::check_qos2(const SessionPtr& s, uint16_t id) const {
  std::lock_guard lock(s->mu);
  if (s->unreleased.count(id)) return Qos2::duplicate;
  return s->unreleased.size() >= settings_.max_inflight_count ? Qos2::over_limit : Qos2::fresh;
}

void Router::hold_qos2(const SessionPtr& s, uint16_t id) {
  std::lock_guard lock(s->mu);
  s->unreleased.insert(id);
}

// From here the client may use the id for a new message. Releasing an unknown id does nothing.
void Router::release_qos2(const SessionPtr& s, uint16_t id) {
  std::lock_guard lock(s->mu);
  s->unreleased.erase(id);
}

// Sessions are locked one after another and the totals read separately, so under load the figures
// need not add up exactly.
RouterStats Router::stats() const {
  RouterStats r;
  {
    std::lock_guard table(sessions_mu_);
    r.sessions = sessions_.size();
    r.offline_sessions = offline_.size();
    for (const auto& [id, s] : sessions_) {
      std::lock_guard lock(s->mu);
      r.subscriptions += s->subscriptions.size();
      r.largest_queue = std::max(r.largest_queue, s->queue.size());
      r.largest_queue_bytes = std::max(r.largest_queue_bytes, s->queue_bytes);
      r.largest_inflight = std::max(r.largest_inflight, s->inflight.size());
      r.largest_unreleased = std::max(r.largest_unreleased, s->unreleased.size());
    }
  }
  r.retained = retained_count();
  r.stored_bytes = stored_bytes_.load();
  r.queued_bytes = queued_bytes_.load();
  r.retained_unstored = counts_->retained_unstored.load();
  r.offline_dropped = counts_->offline_dropped.load();
  r.offline_sessions_dropped = counts_->offline_sessions_dropped.load();
  r.stalled_dropped = counts_->stalled_dropped.load();
  r.forced_dropped = counts_->forced_dropped.load();
  r.full_dropped = counts_->full_dropped.load();
  r.stuck_closed = counts_->stuck_closed.load();
  return r;
}

std::size_t Router::retained_count() const {
  std::lock_guard lock(retained_mu_);
  return retained_.size();
}

}  // namespace qf::servers::mqtt
