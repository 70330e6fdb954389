#include "servers/mqtt/router.hpp"

#include "mqtt/topic.hpp"

#include <algorithm>

namespace qf::servers::mqtt {

using qf::mqtt::Qos;
using qf::mqtt::SubackCode;

struct Queued {
  MessagePtr message;
  Qos qos = Qos::at_most_once;
  bool retain = false;
};

struct InFlight {
  MessagePtr message;
  Qos qos = Qos::at_least_once;
  bool retain = false;
  bool received = false;  // PUBREC seen: PUBREL sent, PUBCOMP awaited
  bool resend = false;    // not yet sent over the current connection
};

// Guarded by the router's mutex.
struct Session {
  std::string client_id;
  std::optional<std::string> username;
  bool clean = true;
  std::shared_ptr<Link> link;  // null while offline
  bool kicked = false;         // being closed as stalled
  uint64_t offline_seq = 0;    // order of going offline, oldest first out
  std::map<std::string, Qos, std::less<>> subscriptions;
  std::deque<Queued> queue;
  std::size_t queue_bytes = 0;
  std::map<uint16_t, InFlight> inflight;
  uint16_t next_id = 1;
  std::set<uint16_t> unreleased;  // inbound QoS 2
  std::vector<std::weak_ptr<Link>> room_waiters;
};

Router::Router(const BrokerSettings& settings, const BrokerLimits& limits)
    : settings_(settings), limits_(limits), budget_(settings.stored_bytes_budget()) {}

Router::ConnectResult Router::connect(const std::string& client_id, const std::optional<std::string>& username,
                                      bool clean, std::shared_ptr<Link> link) {
  std::lock_guard lock(mu_);
  ConnectResult r;
  auto it = sessions_.find(client_id);
  if (it != sessions_.end()) {
    SessionPtr old = it->second;
    if (old->username != username) {
      r.status = ConnectStatus::identifier_taken;
      return r;
    }
    if (old->link) {
      old->link->kick();
      old->link.reset();
    } else {
      --offline_;
      stored_bytes_ -= std::min(stored_bytes_, old->queue_bytes);
    }
    if (!clean && !old->clean) {
      old->link = std::move(link);
      old->kicked = false;
      old->clean = false;
      r.session = old;
      r.session_present = true;
      return r;
    }
    drop_session_locked(old);
  }
  auto s = std::make_shared<Session>();
  s->client_id = client_id;
  s->username = username;
  s->clean = clean;
  s->link = std::move(link);
  sessions_[client_id] = s;
  r.session = s;
  return r;
}

void Router::drop_session_locked(const SessionPtr& s) {
  auto it = sessions_.find(s->client_id);
  if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  s->queue.clear();
  s->queue_bytes = 0;
  s->inflight.clear();
  for (auto& w : s->room_waiters)
    if (auto l = w.lock()) l->room();
  s->room_waiters.clear();
}

void Router::disconnect(const SessionPtr& s, const Link* link) {
  std::lock_guard lock(mu_);
  if (s->link.get() != link) return;  // taken over meanwhile
  s->link.reset();
  for (auto& w : s->room_waiters)
    if (auto l = w.lock()) l->room();
  s->room_waiters.clear();
  if (s->clean) {
    drop_session_locked(s);
    return;
  }
  go_offline_locked(s);
}

void Router::go_offline_locked(const SessionPtr& s) {
  s->kicked = false;
  s->offline_seq = ++offline_seq_;
  ++offline_;
  // QoS 0 copies are not kept for an absent client.
  std::deque<Queued> kept;
  std::size_t bytes = 0;
  for (auto& q : s->queue) {
    if (q.qos == Qos::at_most_once) continue;
    const std::size_t c = q.message->cost();
    if (stored_bytes_ + bytes + c > budget_) {
      ++counts_.offline_dropped;
      continue;
    }
    bytes += c;
    kept.push_back(std::move(q));
  }
  s->queue = std::move(kept);
  s->queue_bytes = bytes;
  stored_bytes_ += bytes;
  for (auto& [id, f] : s->inflight) f.resend = true;
  // At most as many stored sessions as live connections: the oldest goes.
  while (offline_ > settings_.max_connections) {
    SessionPtr oldest;
    for (auto& [id, other] : sessions_)
      if (!other->link && (!oldest || other->offline_seq < oldest->offline_seq)) oldest = other;
    if (!oldest) break;
    stored_bytes_ -= std::min(stored_bytes_, oldest->queue_bytes);
    --offline_;
    ++counts_.offline_sessions_dropped;
    drop_session_locked(oldest);
  }
}

bool Router::room_locked(const Session& s, std::size_t cost) const {
  if (s.queue.empty()) return true;  // one message always fits
  return s.queue.size() < settings_.max_outgoing_packet_count && s.queue_bytes + cost <= limits_.max_outgoing_bytes;
}

// What publishers may not fill, wills and retained copies may, once over:
// a client subscribing again and again without reading (each SUBSCRIBE
// queues the matching retained set anew), or a stream of wills, cannot grow
// a queue past this.
bool Router::forced_room_locked(const Session& s, std::size_t cost) const {
  if (s.queue.empty()) return true;
  return s.queue.size() < settings_.max_outgoing_packet_count + retained_.size() &&
         s.queue_bytes + cost <= limits_.max_outgoing_bytes + budget_;
}

void Router::enqueue_locked(Session& s, const MessagePtr& m, Qos qos, bool retain) {
  const std::size_t c = m->cost();
  if (!s.link) {
    if (qos == Qos::at_most_once) return;
    if (stored_bytes_ + c > budget_) {
      ++counts_.offline_dropped;
      return;
    }
    stored_bytes_ += c;
  }
  s.queue.push_back(Queued{m, qos, retain});
  s.queue_bytes += c;
  if (s.link) s.link->wake();
}

std::optional<Qos> Router::owed_locked(const Session& s, const MessagePtr& m) {
  std::optional<Qos> best;
  for (const auto& [filter, qos] : s.subscriptions)
    if (qf::mqtt::topic_matches(filter, m->topic) && (!best || qos > *best)) best = qos;
  if (!best) return std::nullopt;
  return std::min(*best, m->qos);
}

void Router::stalled_copy_locked(Session& s, const MessagePtr& m, Qos qos) {
  // Kept for a persistent session's return; the store's budget trims it
  // when the session goes offline.
  if (!s.clean && qos != Qos::at_most_once && s.queue_bytes + m->cost() <= limits_.max_outgoing_bytes + budget_) {
    enqueue_locked(s, m, qos, false);
    return;
  }
  ++counts_.stalled_dropped;
}

Router::RouteResult Router::route(const MessagePtr& m, bool force, const std::shared_ptr<Link>& waiter) {
  std::lock_guard lock(mu_);
  RouteResult r;
  // Each session once, at the highest QoS of its matching subscriptions.
  std::vector<std::pair<Session*, Qos>> targets;
  for (auto& [id, s] : sessions_) {
    const auto qos = owed_locked(*s, m);
    if (!qos) continue;
    if (s->kicked) {
      stalled_copy_locked(*s, m, *qos);
      continue;
    }
    if (!force && s->link && !room_locked(*s, m->cost())) {
      if (*qos == Qos::at_most_once) {
        // A subscriber that does not keep up loses its own QoS 0 copies;
        // the publisher and the other subscribers go on.
        ++counts_.full_dropped;
        r.dropped_for.push_back(s->client_id);
        continue;
      }
      if (waiter) s->room_waiters.push_back(waiter);
      r.blocked.push_back(s);
      continue;
    }
    if (force && s->link && !forced_room_locked(*s, m->cost())) {
      ++counts_.forced_dropped;
      continue;
    }
    targets.emplace_back(s.get(), *qos);
  }
  for (auto& [s, qos] : targets) enqueue_locked(*s, m, qos, false);
  if (m->retain) retain_locked(m);
  return r;
}

bool Router::offer(const SessionPtr& s, const MessagePtr& m, const std::shared_ptr<Link>& waiter) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(s->client_id);
  if (it == sessions_.end() || it->second != s) return true;  // gone
  const auto qos = owed_locked(*s, m);
  if (!qos) return true;
  if (s->kicked) {
    stalled_copy_locked(*s, m, *qos);
    return true;
  }
  if (s->link && !room_locked(*s, m->cost())) {
    if (*qos == Qos::at_most_once) {
      ++counts_.full_dropped;
      return true;
    }
    if (waiter) s->room_waiters.push_back(waiter);
    return false;
  }
  enqueue_locked(*s, m, *qos, false);
  return true;
}

const std::string& Router::client_id(const SessionPtr& s) { return s->client_id; }

void Router::retain_locked(const MessagePtr& m) {
  auto it = retained_.find(m->topic);
  if (it != retained_.end()) {
    stored_bytes_ -= std::min(stored_bytes_, it->second->cost());
    retained_.erase(it);
  }
  if (m->payload.empty()) return;  // an empty retained message clears the topic
  if (stored_bytes_ + m->cost() > budget_) {
    ++counts_.retained_unstored;
    return;
  }
  stored_bytes_ += m->cost();
  retained_.emplace(m->topic, m);
}

bool Router::kick_stalled(const SessionPtr& s, const MessagePtr& m) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(s->client_id);
  if (it == sessions_.end() || it->second != s || !s->link || s->kicked) return false;
  const auto qos = owed_locked(*s, m);
  if (!qos) return false;
  if (room_locked(*s, m->cost())) {
    enqueue_locked(*s, m, *qos, false);
    return false;
  }
  s->kicked = true;
  stalled_copy_locked(*s, m, *qos);
  s->link->kick();
  for (auto& w : s->room_waiters)
    if (auto l = w.lock()) l->room();
  s->room_waiters.clear();
  return true;
}

bool Router::filter_allowed(std::string_view filter) const {
  if (settings_.dynamic_filters) return true;
  return std::find(settings_.initialized_filters.begin(), settings_.initialized_filters.end(), filter) !=
         settings_.initialized_filters.end();
}

std::vector<SubackCode> Router::subscribe(const SessionPtr& s, const std::vector<qf::mqtt::Subscription>& subs) {
  std::lock_guard lock(mu_);
  std::vector<SubackCode> codes;
  codes.reserve(subs.size());
  for (const auto& sub : subs) {
    auto it = s->subscriptions.find(sub.filter);
    if ((it == s->subscriptions.end() && s->subscriptions.size() >= limits_.max_subscriptions) ||
        !filter_allowed(sub.filter)) {
      codes.push_back(SubackCode::failure);
      continue;
    }
    if (it == s->subscriptions.end()) s->subscriptions.emplace(std::string(sub.filter), sub.qos);
    else it->second = sub.qos;
    codes.push_back(static_cast<SubackCode>(sub.qos));
    // Retained messages of the filter, once per subscription.
    for (const auto& [topic, m] : retained_) {
      if (!qf::mqtt::topic_matches(sub.filter, topic)) continue;
      if (!forced_room_locked(*s, m->cost())) {
        ++counts_.forced_dropped;
        continue;
      }
      enqueue_locked(*s, m, std::min(sub.qos, m->qos), true);
    }
  }
  return codes;
}

void Router::unsubscribe(const SessionPtr& s, const std::vector<std::string_view>& filters) {
  std::lock_guard lock(mu_);
  for (auto f : filters) {
    auto it = s->subscriptions.find(f);
    if (it != s->subscriptions.end()) s->subscriptions.erase(it);
  }
}

void Router::take(const SessionPtr& s, std::vector<Outbound>& out, std::size_t max) {
  std::lock_guard lock(mu_);
  for (auto& [id, f] : s->inflight) {
    if (out.size() >= max) return;
    if (!f.resend) continue;
    f.resend = false;
    if (f.received) out.push_back(Outbound{nullptr, Qos::exactly_once, false, false, id});
    else out.push_back(Outbound{f.message, f.qos, f.retain, true, id});
  }
  bool freed = false;
  while (!s->queue.empty() && out.size() < max) {
    Queued& q = s->queue.front();
    Outbound o{q.message, q.qos, q.retain, false, 0};
    if (q.qos != Qos::at_most_once) {
      if (s->inflight.size() >= settings_.max_inflight_count) break;
      // The next id not in flight; the window is far below 65,535.
      while (s->next_id == 0 || s->inflight.count(s->next_id)) ++s->next_id;
      o.packet_id = s->next_id++;
      s->inflight.emplace(o.packet_id, InFlight{q.message, q.qos, q.retain, false, false});
    }
    s->queue_bytes -= std::min(s->queue_bytes, q.message->cost());
    out.push_back(std::move(o));
    s->queue.pop_front();
    freed = true;
  }
  if (freed) {
    for (auto& w : s->room_waiters)
      if (auto l = w.lock()) l->room();
    s->room_waiters.clear();
  }
}

void Router::requeue_inflight(const SessionPtr& s) {
  std::lock_guard lock(mu_);
  for (auto& [id, f] : s->inflight) f.resend = true;
}

bool Router::puback(const SessionPtr& s, uint16_t id) {
  std::lock_guard lock(mu_);
  auto it = s->inflight.find(id);
  if (it == s->inflight.end() || it->second.qos != Qos::at_least_once) return false;
  s->inflight.erase(it);
  if (s->link && !s->queue.empty()) s->link->wake();
  return true;
}

bool Router::pubrec(const SessionPtr& s, uint16_t id) {
  std::lock_guard lock(mu_);
  auto it = s->inflight.find(id);
  if (it == s->inflight.end() || it->second.qos != Qos::exactly_once) return false;
  it->second.received = true;
  it->second.message.reset();
  return true;
}

bool Router::pubcomp(const SessionPtr& s, uint16_t id) {
  std::lock_guard lock(mu_);
  auto it = s->inflight.find(id);
  if (it == s->inflight.end() || !it->second.received) return false;
  s->inflight.erase(it);
  if (s->link && !s->queue.empty()) s->link->wake();
  return true;
}

Router::Qos2 Router::check_qos2(const SessionPtr& s, uint16_t id) const {
  std::lock_guard lock(mu_);
  if (s->unreleased.count(id)) return Qos2::duplicate;
  return s->unreleased.size() >= settings_.max_inflight_count ? Qos2::over_limit : Qos2::fresh;
}

void Router::hold_qos2(const SessionPtr& s, uint16_t id) {
  std::lock_guard lock(mu_);
  s->unreleased.insert(id);
}

void Router::release_qos2(const SessionPtr& s, uint16_t id) {
  std::lock_guard lock(mu_);
  s->unreleased.erase(id);
}

RouterStats Router::stats() const {
  std::lock_guard lock(mu_);
  RouterStats r = counts_;
  r.sessions = sessions_.size();
  r.offline_sessions = offline_;
  for (const auto& [id, s] : sessions_) {
    r.subscriptions += s->subscriptions.size();
    r.largest_queue = std::max(r.largest_queue, s->queue.size());
    r.largest_queue_bytes = std::max(r.largest_queue_bytes, s->queue_bytes);
    r.largest_inflight = std::max(r.largest_inflight, s->inflight.size());
    r.largest_unreleased = std::max(r.largest_unreleased, s->unreleased.size());
  }
  r.retained = retained_.size();
  r.stored_bytes = stored_bytes_;
  return r;
}

std::size_t Router::retained_count() const {
  std::lock_guard lock(mu_);
  return retained_.size();
}

}  // namespace qf::servers::mqtt
