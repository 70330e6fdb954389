/*
 * Matches a topic against the installed routes, decodes the payload into events for the matching
 * routes and hands these to the routes' channels. A routing first takes a Lease on the current
 * Generation, which keeps the routes alive and is counted so that clear() can wait for it. A State
 * then carries the events and the position reached: step() sends without waiting, and when it
 * cannot go on the State moves into a PendingRouting, whose finish() waits and resumes at that
 * position. RoutingBatch gathers several messages in one State before the same step(). The order
 * enter, match, decode, admit, send holds on both ways.
 */
#include "collectors/grpc/routing.hpp"

#include "runtime/admission.hpp"
#include "runtime/bell.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

namespace qf::collectors::grpc {

namespace {

log::Logger& routing_log() {
  static log::Logger& l = log::get("collectors::grpc::routing");
  return l;
}

log::Logger& grpc_log() {
  static log::Logger& l = log::get("grpc");
  return l;
}

}  // namespace

std::string_view logged_topic(std::string_view topic) {
  if (topic.size() <= kLoggedTopicBytes) return topic;
  // topic[n] is the first byte left out. While it is a UTF-8 continuation byte the cut would split
  // a character, so n moves back: with a two-byte character at 199 and 200, n goes from 200 to 199
  // and the whole character is dropped. The index is in range because the size exceeds 200 here.
  std::size_t n = kLoggedTopicBytes;
  while (n > 0 && (static_cast<unsigned char>(topic[n]) & 0xC0) == 0x80) --n;
  return topic.substr(0, n);
}

// The first hit ends the search. A route with no patterns, for instance because none of its
// includes compiled, matches no topic.
bool GrpcRoute::matches(std::string_view topic) const {
  for (const auto& p : patterns) {
    if (re2::RE2::PartialMatch(re2::StringPiece(topic.data(), topic.size()), *p)) return true;
  }
  return false;
}

common::PayloadSource GrpcRoute::payload_source() const {
  common::PayloadSource s;
  s.identifier = identifier;
  if (index) s.index = types::SharedText(*index);
  if (sourcetype) s.sourcetype = types::SharedText(*sourcetype);
  s.device_id = device_id;
  if (tenant_prefix) s.tenant_prefix = types::SharedText(*tenant_prefix);
  s.source_override = source_override;
  return s;
}

std::vector<Pattern> compile_include_patterns(const std::vector<std::string>& includes) {
  std::vector<Pattern> out;
  out.reserve(includes.size());
  re2::RE2::Options options;
  options.set_log_errors(false);
  for (const auto& text : includes) {
    // A lone "*" has nothing to repeat and is no valid regular expression, so without this rewrite
    // it would be skipped with the warning below.
    const std::string regex = text == "*" ? std::string(".*") : text;
    auto compiled = std::make_shared<const re2::RE2>(regex, options);
    if (!compiled->ok()) {
      grpc_log().warn("Invalid gRPC include pattern; skipping pattern={} error={}", text, compiled->error());
      continue;
    }
    out.push_back(std::move(compiled));
  }
  return out;
}

// ---- the table ----

struct GrpcRouteTable::Generation {
  // Work entries and RoutingBatch keep raw pointers to these elements, so the vector must not
  // change once the generation is installed.
  std::vector<GrpcRoute> routes;
  std::shared_ptr<runtime::AdmissionGauge> admission;
  runtime::StopSource cut;
  std::atomic<std::size_t> in_flight{0};
  // Set by clear() before it reads in_flight, while release() lowers in_flight before it reads
  // this. In that order either the clear sees zero or the last release sees the flag and rings.
  std::atomic<bool> closing{false};
  runtime::BellRinger ringer;
  runtime::BellWaiter waiter;
  // The counter of the table, shared by ownership so that a lease released after the table is gone
  // still has something to lower.
  std::shared_ptr<std::atomic<std::size_t>> table_in_flight;
};

namespace {

// Returns when the count reaches zero or `until` passes, without saying which, so the caller reads
// in_flight again. The count is checked anew after each wake-up, and the by-value pointer keeps
// the generation alive while the task is suspended.
runtime::Task<void> wait_idle(std::shared_ptr<GrpcRouteTable::Generation> g, runtime::TimeSourcePtr clock,
                              runtime::Clock::time_point until) {
  while (g->in_flight.load() > 0) {
    const auto now = clock->now();
    if (now >= until) break;
    co_await runtime::timeout(*clock, until - now, g->waiter.wait());
  }
}

}  // namespace

GrpcRouteTable::Lease& GrpcRouteTable::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The hold being replaced is given back first; assigning g_ alone would drop the pointer and
    // leave both counters one too high.
    release();
    g_ = std::move(o.g_);
  }
  return *this;
}

void GrpcRouteTable::Lease::release() {
  // Null after a move or an earlier release, which makes the release in the destructor do nothing
  // then.
  if (!g_) return;
  g_->table_in_flight->fetch_sub(1);
  // fetch_sub gives the value before the subtraction, so 1 means this was the last lease of the
  // generation.
  if (g_->in_flight.fetch_sub(1) == 1 && g_->closing.load()) g_->ringer.ring();
  g_.reset();
}

const std::vector<GrpcRoute>& GrpcRouteTable::Lease::routes() const { return g_->routes; }

const std::shared_ptr<runtime::AdmissionGauge>& GrpcRouteTable::Lease::admission() const { return g_->admission; }

runtime::StopToken GrpcRouteTable::Lease::cut() const { return g_->cut.token(); }

GrpcRouteTable::GrpcRouteTable(std::chrono::milliseconds drain_deadline, runtime::TimeSourcePtr clock)
    : drain_deadline_(drain_deadline), clock_(clock ? std::move(clock) : runtime::real_time()) {}

void GrpcRouteTable::install(std::vector<GrpcRoute> routes, std::shared_ptr<runtime::AdmissionGauge> admission) {
  auto g = std::make_shared<Generation>();
  // Done before the generation is published below, so routings read `source` without a lock.
  for (auto& r : routes) r.source = r.payload_source();
  g->routes = std::move(routes);
  g->admission = std::move(admission);
  auto [ringer, waiter] = runtime::bell();
  g->ringer = std::move(ringer);
  g->waiter = std::move(waiter);
  g->table_in_flight = in_flight_;
  {
    std::unique_lock lock(mu_);
    // The replaced generation is not closed or cut here; its leases keep it alive, and it goes
    // with the last of them.
    current_ = std::move(g);
  }
  routing_log().debug("Installed gRPC routing table");
}

runtime::Task<void> GrpcRouteTable::clear() {
  std::shared_ptr<Generation> g;
  {
    std::unique_lock lock(mu_);
    // Leaves current_ null, so enter() refuses from here on and a second clear returns at once.
    // The lock ends with this block and is not held over the waits below.
    g = std::move(current_);
  }
  routing_log().debug("Cleared gRPC routing table");
  if (!g) co_return;
  g->closing.store(true);
  co_await wait_idle(g, clock_, clock_->deadline_after(drain_deadline_));
  if (const std::size_t left = g->in_flight.load(); left > 0) {
    // Reaches the routings suspended in wait_as_allowed(), which holds this token beside those of
    // the caller.
    g->cut.request_stop();
    routing_log().warn("gRPC routing stop deadline passed: {} routings still waiting for room were cut", left);
    // A cut routing leaves at its next step; wait for that, briefly.
    co_await wait_idle(g, clock_, clock_->deadline_after(std::chrono::seconds(1)));
  }
}

bool GrpcRouteTable::installed() const {
  std::shared_lock lock(mu_);
  return current_ != nullptr;
}

std::size_t GrpcRouteTable::in_flight() const { return in_flight_->load(); }

// Raises both counters once for the lease it returns, and release() lowers them once. The Lease
// constructor counts nothing, so a lease built elsewhere would unbalance them.
std::optional<GrpcRouteTable::Lease> GrpcRouteTable::enter() {
  std::shared_lock lock(mu_);
  if (!current_) return std::nullopt;
  // Counted under the lock, so a clear that took the generation out sees it.
  current_->in_flight.fetch_add(1);
  in_flight_->fetch_add(1);
  return Lease(current_);
}

const std::shared_ptr<GrpcRouteTable>& default_grpc_route_table() {
  static const std::shared_ptr<GrpcRouteTable> table = std::make_shared<GrpcRouteTable>();
  return table;
}

// ---- routing ----

namespace {

// `all` and `closed` stand for a wait that ended with true or false; the other three tell why it
// was given up.
enum class Placed { all, closed, cut, cancelled, timed_out };

// The send, given up when any token stops (none then).
runtime::Task<std::optional<bool>> guarded(runtime::Task<bool> send, std::vector<runtime::StopToken> tokens,
                                           std::size_t i) {
  if (i == tokens.size()) co_return co_await std::move(send);
  // Each level wraps the next in one more token: for {a, b, cut} the send runs inside cut, inside
  // b, inside a. A stop at any level comes out as none through the levels around it.
  auto r = co_await runtime::until_stopped(tokens[i], guarded(std::move(send), tokens, i + 1));
  if (!r) co_return std::nullopt;
  co_return *r;
}

// Runs a wait (a send, an admission) as the routing may wait: until one of
// the tokens is stopped or the deadline passes. all: it returned true.
runtime::Task<Placed> wait_as_allowed(runtime::Task<bool> task, const RouteWait& wait, const runtime::StopToken& cut) {
  std::vector<runtime::StopToken> tokens = wait.cancel;
  tokens.push_back(cut);
  std::optional<bool> sent;
  if (wait.deadline) {
    const auto now = wait.clock->now();
    // A deadline already reached ends the routing here without awaiting the task, so nothing more
    // is placed.
    if (now >= *wait.deadline) co_return Placed::timed_out;
    auto r = co_await runtime::timeout(*wait.clock, *wait.deadline - now,
                                       guarded(std::move(task), std::move(tokens), 0));
    // An empty r is the timeout; an r that holds none is a stopped token. Both leave `sent` empty,
    // and the checks below tell them apart.
    if (r) sent = *r;
  } else {
    sent = co_await guarded(std::move(task), std::move(tokens), 0);
  }
  if (sent) co_return *sent ? Placed::all : Placed::closed;
  // Looked at before the caller's tokens, so a routing that was both cut and cancelled reports the
  // cut. With no token stopped, only the deadline is left as the cause.
  if (cut.stop_requested()) co_return Placed::cut;
  for (const auto& t : wait.cancel) {
    if (t.stop_requested()) co_return Placed::cancelled;
  }
  co_return Placed::timed_out;
}

// Places items[next...] in the channel, waiting for room.
runtime::Task<Placed> place_rest(const types::EventSender& tx, std::vector<types::LogEventPtr>& events,
                                 std::size_t& next, const RouteWait& wait, const runtime::StopToken& cut) {
  co_return co_await wait_as_allowed(tx.send_from(events, next), wait, cut);
}

}  // namespace

struct PendingRouting::State {
  // Keeps the routes that `work` points to alive. As the first member it is destroyed last, after
  // the events and their admission.
  GrpcRouteTable::Lease lease;
  struct Work {
    const GrpcRoute* route;
    std::vector<types::LogEventPtr> events;
    // Kept apart from events.size(), which no longer tells the number once the channel has taken
    // the vector.
    std::size_t count;
    bool closed = false;
  };
  std::vector<Work> work;
  std::size_t route = 0;  // the route being placed
  std::size_t next = 0;   // its next event
  RouteOutcome out;
  // The shares of the events made: charged once the gauge lets them in,
  // before the first is placed.
  runtime::AdmissionBatch admitted;
  // Of a batch: per message, the work entries it has events in (bit i for
  // entry i, the last bit for every entry beyond).
  struct Message {
    std::uint64_t works = 0;
    std::size_t events = 0;
  };
  std::vector<Message> messages;

  // Entries from 63 on share the last bit. If entry 65 is closed, a message with events only in
  // entry 64 also counts as not taken: the sharing can understate `taken` but not overstate it.
  static std::uint64_t bit(std::size_t i) { return std::uint64_t{1} << std::min<std::size_t>(i, 63); }

  // Of a batch once placed: which messages every route took.
  void count_messages() {
    // A message with events in entries 0 and 2 has works 0b101. If entry 2 closed, `closed` is
    // 0b100, the two overlap and the message is not taken. One that made no events is not taken
    // either.
    std::uint64_t closed = 0;
    for (std::size_t i = 0; i < work.size(); ++i)
      if (work[i].closed) closed |= bit(i);
    for (const auto& m : messages) {
      if (m.events > 0 && (m.works & closed) == 0) ++out.taken;
      else ++out.not_taken;
    }
  }

  // Whether the events still wait for admission: made, not yet charged,
  // and the gauge at its bound.
  bool awaits_admission() const { return admitted.open_events() > 0 && admitted.gauge()->over(); }

  // Places without waiting as far as there is room; true once done. False
  // at once while the events await admission.
  bool step() {
    if (awaits_admission()) return false;
    admitted.seal();
    // Starts from the stored route and next, so a call after a full channel resumes at the same
    // event; next goes back to 0 only when moving to another route.
    for (; route < work.size(); ++route, next = 0) {
      auto& w = work[route];
      // One hand-over for the whole run (the channel may take the vector).
      const auto st = next < w.count ? w.route->sender.try_send_from(w.events, next) : runtime::SendStatus::ok;
      if (st == runtime::SendStatus::full) return false;
      // A closed channel does not end the routing; the later routes still get their events. With 3
      // events for each of two routes and the second closed, events is 3 and refused is 1.
      if (st == runtime::SendStatus::closed) {
        w.closed = true;
        ++out.refused;
      } else {
        out.events += w.count;
      }
    }
    return true;
  }
};

PendingRouting::PendingRouting(std::unique_ptr<State> s) : s_(std::move(s)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete State, which
// the header only declares.
PendingRouting::PendingRouting(PendingRouting&&) noexcept = default;
PendingRouting& PendingRouting::operator=(PendingRouting&&) noexcept = default;
PendingRouting::~PendingRouting() = default;

runtime::Task<Result<RouteOutcome>> PendingRouting::finish(const RouteWait& wait) {
  State& s = *s_;
  const runtime::StopToken cut = s.lease.cut();
  for (;;) {
    // Woken with other inputs: one of them may take the room first.
    while (s.awaits_admission()) {
      switch (co_await wait_as_allowed(s.admitted.gauge()->wait_room(), wait, cut)) {
        case Placed::all:
        // Either result only leads back to the loop condition, which asks the gauge again.
        case Placed::closed: break;
        case Placed::cut: co_return Error(ErrorKind::unavailable, std::string(kRoutingCut));
        case Placed::cancelled: co_return Error(ErrorKind::closed, "gRPC routing given up: the call ended");
        case Placed::timed_out:
          co_return Error(ErrorKind::timed_out, "gRPC routing held until the deadline: the agent holds too many "
                                                "events not yet delivered or stored");
      }
    }
    if (s.step()) break;
    // step() returns false for two reasons. If the gauge went over its bound again, the current
    // route may have room, so the wait has to be for admission and not for its channel.
    if (s.awaits_admission()) continue;
    auto& w = s.work[s.route];
    const Placed placed = co_await place_rest(w.route->sender, w.events, s.next, wait, cut);
    switch (placed) {
      // Adds the whole count, including events that went in before the wait, since step() adds
      // nothing for a route it leaves unfinished.
      case Placed::all: s.out.events += w.count; break;
      case Placed::closed:
        w.closed = true;
        ++s.out.refused;
        break;
      case Placed::cut: co_return Error(ErrorKind::unavailable, std::string(kRoutingCut));
      case Placed::cancelled: co_return Error(ErrorKind::closed, "gRPC routing given up: the call ended");
      case Placed::timed_out:
        co_return Error(ErrorKind::timed_out,
                        fmt::format("gRPC source channel {} stayed full until the deadline", w.route->identifier));
    }
    // Moves past the route settled here; otherwise the next step() would take it up again and
    // count its events or its refusal twice.
    ++s.route;
    s.next = 0;
  }
  // Only a batch fills `messages`; for a single message taken and not_taken stay 0.
  if (!s.messages.empty()) s.count_messages();
  co_return s.out;
}

std::variant<Result<RouteOutcome>, PendingRouting> try_route_grpc_message(GrpcRouteTable& table,
                                                                          std::string_view topic,
                                                                          std::string_view payload) {
  auto lease = table.enter();
  if (!lease) return Result<RouteOutcome>(Error(ErrorKind::unavailable, std::string(kNotInstalled)));
  auto st = std::make_unique<PendingRouting::State>();
  for (const auto& r : lease->routes()) {
    if (r.matches(topic)) st->work.push_back({&r, {}, 0});
  }
  st->out.matched = st->work.size();
  // No match is an outcome with matched 0, not an error, and it is found before the payload is
  // decoded.
  if (st->work.empty()) {
    grpc_log().debug("No matching gRPC sources for topic topic={}", logged_topic(topic));
    return Result<RouteOutcome>(st->out);
  }
  common::DecodedPayload decoded = common::decode_payload(payload);
  const common::GrpcMessage message{topic};
  st->admitted = runtime::AdmissionBatch(lease->admission());
  for (std::size_t i = 0; i < st->work.size(); ++i) {
    auto& w = st->work[i];
    // The last route takes the decoded events over instead of copying them.
    w.events = i + 1 == st->work.size()
                   ? common::events_for_source(std::move(decoded), w.route->source, message, &st->admitted)
                   : common::events_for_source(decoded, w.route->source, message, &st->admitted);
    w.count = w.events.size();
  }
  // From here the State holds the lease: a finished routing gives it back when st goes at return,
  // a pending one keeps it until it is destroyed.
  st->lease = std::move(*lease);
  if (st->step()) return Result<RouteOutcome>(st->out);
  return PendingRouting(std::move(st));
}

RoutingBatch::RoutingBatch(GrpcRouteTable& table) : table_(&table) {}
RoutingBatch::RoutingBatch(RoutingBatch&&) noexcept = default;
RoutingBatch& RoutingBatch::operator=(RoutingBatch&&) noexcept = default;
RoutingBatch::~RoutingBatch() = default;

Result<RoutingBatch::Added> RoutingBatch::add(std::string_view topic, std::string_view payload) {
  auto lease = table_->enter();
  if (!lease) return Error(ErrorKind::unavailable, std::string(kNotInstalled));
  // The entries of the batch point into the generation of its first message, so routes of another
  // cannot join them. Nothing of this message is kept, and it has to be added again after place().
  if (st_ && !st_->lease.same_routes(*lease)) return Added::other_routes;
  // The routes that match, in table order, found before any event is made.
  if (!st_ || topic != matched_topic_) {
    // Without a State no lease protects the earlier matches, whose generation may be gone, so they
    // are searched again even for the same topic.
    matching_.clear();
    for (const auto& r : lease->routes()) {
      if (r.matches(topic)) matching_.push_back(&r);
    }
    matched_topic_.assign(topic);
  }
  const std::size_t matched = matching_.size();
  if (matched == 0) {
    grpc_log().debug("No matching gRPC sources for topic topic={}", logged_topic(topic));
    return Added::unmatched;
  }
  if (!st_) {
    // Made only once a message matches, so a batch of unmatched messages holds no lease and does
    // not delay a clear.
    st_ = std::make_unique<PendingRouting::State>();
    st_->admitted = runtime::AdmissionBatch(lease->admission());
    st_->lease = std::move(*lease);
  }
  PendingRouting::State& st = *st_;
  PendingRouting::State::Message m;
  common::DecodedPayload decoded = common::decode_payload(payload);
  const common::GrpcMessage message{topic};
  for (std::size_t i = 0; i < matched; ++i) {
    const GrpcRoute& r = *matching_[i];
    // Messages share one entry per route. If the first matches A and B, they are entries 0 and 1;
    // a second that matches B and C reuses 1 and adds 2, giving works 0b110.
    std::size_t at = 0;
    while (at < st.work.size() && st.work[at].route != &r) ++at;
    if (at == st.work.size()) st.work.push_back({&r, {}, 0});
    // Taken after the push_back, which may move the entries.
    auto& w = st.work[at];
    // The last route takes the decoded events over instead of copying them.
    const std::size_t before = w.events.size();
    if (i + 1 == matched) common::append_events(std::move(decoded), r.source, message, w.events, &st.admitted);
    else common::append_events(decoded, r.source, message, w.events, &st.admitted);
    const std::size_t added = w.events.size() - before;
    m.works |= PendingRouting::State::bit(at);
    m.events += added;
    w.count += added;
  }
  st.out.matched += matched;
  st.messages.push_back(m);
  ++messages_;
  return Added::added;
}

std::variant<Result<RouteOutcome>, PendingRouting> RoutingBatch::place() {
  // Empties the batch, so the next add() takes a fresh lease and may find newer routes. A batch
  // without matches gives an all-zero outcome.
  auto st = std::move(st_);
  messages_ = 0;
  if (!st) return Result<RouteOutcome>(RouteOutcome{});
  if (st->step()) {
    st->count_messages();
    return Result<RouteOutcome>(st->out);
  }
  return PendingRouting(std::move(st));
}

runtime::Task<Result<RouteOutcome>> route_grpc_message(GrpcRouteTable& table, std::string_view topic,
                                                       std::string_view payload) {
  // No tokens and no deadline: the wait ends by room, a closed channel or the cut of a clear.
  const RouteWait wait;
  co_return co_await route_grpc_message(table, topic, payload, wait);
}

runtime::Task<Result<RouteOutcome>> route_grpc_message(GrpcRouteTable& table, std::string_view topic,
                                                       std::string_view payload, const RouteWait& wait) {
  auto now = try_route_grpc_message(table, topic, payload);
  if (auto* done = std::get_if<Result<RouteOutcome>>(&now)) co_return std::move(*done);
  co_return co_await std::get<PendingRouting>(now).finish(wait);
}

}  // namespace qf::collectors::grpc
