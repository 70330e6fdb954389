#include "shippers/opensearch/opensearch_shipper.hpp"

#include "http/client.hpp"
#include "inventory/manager.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/stop.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"
#include "runtime/unreachable_log.hpp"
#include "shippers/opensearch/auth.hpp"
#include "shippers/opensearch/bulk.hpp"
#include "shippers/opensearch/indices.hpp"
#include "shippers/peer_away.hpp"
#include "shippers/shipper_run.hpp"
#include "shippers/sink_cycle.hpp"
#include "shippers/sink_inputs.hpp"
#include "shippers/sink_queue.hpp"
#include "shippers/sink_lane.hpp"
#include "types/channel_registry.hpp"
#include "types/runtime_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace qf::shippers::opensearch {

using runtime::Task;
using Duration = runtime::Clock::duration;

namespace {

constexpr std::string_view kTarget = "shippers::opensearch::shipper";
constexpr config::ShipperType kKind = config::ShipperType::QuorLen;
// How often one invalid index name is logged.
constexpr std::chrono::minutes kInvalidNameLogInterval{1};
constexpr size_t kInvalidNamesRemembered = 1024;
// Debug timing stamp: when an event passed the shipper.
constexpr std::string_view kStampKey = "opensearch_shipper_at";

log::Logger& logger() { return log::get(kTarget); }

}  // namespace

namespace {

// One delivery of a sink: the events one cycle took from the lane, on
// their way to the cluster. What it holds outlives its task, so a stop can
// queue it.
struct Batch {
  std::vector<SinkItem> held;  // an item without event is settled
  std::shared_ptr<const SinkClient> client;  // none: the sink is not connected
  bool stored_any = false;
};

}  // namespace

// One sink of a running shipper: its reader task takes cycles from the lane
// and hands each to a delivery task, a few at once, so the cluster's answer
// time does not bound the sink's rate.
struct OpenSearchShipper::Sink {
  config::OpenSearchSinkConfig config;
  std::shared_ptr<SinkLane> lane;
  inventory::InventoryHandle queue;
  std::shared_ptr<IndexCache> cache;
  std::shared_ptr<Status> status;
  runtime::TimeSourcePtr clock;
  runtime::StopToken drain;  // a graceful stop has begun

  // The reader's own.
  std::shared_ptr<const SinkClient> client;
  std::vector<SinkItem> gathering;
  runtime::Sender<char> slots_tx;  // one token per delivery in flight
  runtime::Receiver<char> slots_rx;
  std::unique_ptr<runtime::TaskSet> deliveries;

  // The back-off, and whether the cluster is away (refused, hung,
  // overloaded, refused the credentials), which the queue is told.
  PeerAway peer;

  std::mutex mu;  // what deliveries share; never held across a wait
  // While the cluster is away one delivery at a time tries it; the others
  // queue what they hold.
  bool probing = false;
  // Stopped when a request stalls: the requests still waiting on the same
  // cluster give up at once rather than each at its own time-out.
  std::shared_ptr<runtime::StopSource> stalled = std::make_shared<runtime::StopSource>();
  // Stopped when the cluster goes away: wakes the idle sink task, which
  // then asks for probes.
  std::shared_ptr<runtime::StopSource> went_away = std::make_shared<runtime::StopSource>();
  std::unordered_map<std::string, runtime::Clock::time_point> invalid_names_logged;
  std::vector<std::shared_ptr<Batch>> in_flight;
  bool queue_refusing = false;  // the queue is full (back-pressure): deliveries hold their events
  std::atomic<bool> answered{false};  // the cluster answered a request since the start
};

namespace {

using Sink = OpenSearchShipper::Sink;

// Deliveries each sink runs at once.
constexpr size_t kDeliveriesInFlight = 4;

void record_error(Sink& s, std::string error) { s.status->set_error(std::move(error), s.clock->system_now()); }

bool backing_off(Sink& s) { return s.peer.waiting(s.clock->now()); }

// The cluster took documents: the back-off ends and, after an outage, the
// queue hears that the sink is back, which asks it for a pass.
void cluster_took(Sink& s) { (void)s.peer.delivered(s.clock->now()); }

// A cluster out of reach is told once for every sink and delivery that
// tries it, then counted (runtime::unreachable_peers).
std::string cluster_peer(const SinkClient& c) {
  return fmt::format("{} cluster {}", config::display_name(kKind), http::shown_url(c.base_url));
}

bool out_of_reach(const Error& e) {
  return e.kind() == ErrorKind::unavailable || e.kind() == ErrorKind::timed_out;
}

void cluster_failed(Sink& s, const SinkClient& c, const Error& e) {
  runtime::unreachable_peers().failed(logger(), cluster_peer(c), e.full(), s.clock->now());
}

void cluster_reached(const SinkClient& c) { runtime::unreachable_peers().reached(logger(), cluster_peer(c)); }

// The cluster answered one of this sink's requests (whatever it said): only
// now is the sink connected, once per start.
void cluster_answered(Sink& s) {
  if (s.answered.load(std::memory_order_relaxed) || s.answered.exchange(true, std::memory_order_acq_rel)) return;
  logger().info("{} sink {} connected successfully", config::display_name(kKind), s.config.identifier);
}

// The sink's cluster failed (unreachable, hung, overloaded): the rest of
// the cycle is queued unsent, the next attempt waits a growing delay, and
// the queue hands the sink nothing until it is back.
void back_off(Sink& s, std::string reason) {
  record_error(s, std::move(reason));
  const bool was_away = s.peer.away();
  (void)s.peer.fail(s.clock->now());
  if (was_away) return;
  std::shared_ptr<runtime::StopSource> gone;
  {
    std::lock_guard lock(s.mu);
    gone = std::exchange(s.went_away, std::make_shared<runtime::StopSource>());
  }
  gone->request_stop();
}

// A request stalled (no answer within its time-out): every other request
// waiting on the cluster gives up now.
void stalled_now(Sink& s) {
  std::shared_ptr<runtime::StopSource> old;
  {
    std::lock_guard lock(s.mu);
    old = std::exchange(s.stalled, std::make_shared<runtime::StopSource>());
  }
  old->request_stop();
}

runtime::StopToken stall_token(Sink& s) {
  std::lock_guard lock(s.mu);
  return s.stalled->token();
}

// Whether a round of deliveries may try the cluster now: not while the
// back-off runs; while the cluster is away only one round at a time (the
// probe), so that what the others hold is in the queue at once instead of
// waiting on a cluster that may hang. The claim ends with the round.
class TryClaim {
 public:
  explicit TryClaim(Sink& s) {
    if (s.peer.waiting(s.clock->now())) return;
    std::lock_guard lock(s.mu);
    if (s.peer.away()) {
      if (s.probing) return;
      s.probing = true;
      probe_ = &s;
    }
    may_ = true;
  }
  ~TryClaim() {
    if (!probe_) return;
    std::lock_guard lock(probe_->mu);
    probe_->probing = false;
  }
  TryClaim(const TryClaim&) = delete;
  TryClaim& operator=(const TryClaim&) = delete;

  bool may_try() const { return may_; }

 private:
  Sink* probe_ = nullptr;
  bool may_ = false;
};

// The queue refused an offer (full, with back-pressure): logged once while
// it lasts.
void note_refused(Sink& s, size_t n) {
  {
    std::lock_guard lock(s.mu);
    if (std::exchange(s.queue_refusing, true)) return;
  }
  logger().warn("{} sink {}: the delivery queue is full (backpressure); holding {} undelivered events and trying the "
                "cluster again after the back-off",
                config::display_name(kKind), s.config.identifier, n);
}

void note_accepted(Sink& s) {
  {
    std::lock_guard lock(s.mu);
    if (!std::exchange(s.queue_refusing, false)) return;
  }
  logger().info("{} sink {}: the delivery queue takes events again", config::display_name(kKind), s.config.identifier);
}

// Hands the given held items to the delivery queue and marks them
// settled: a handed-back one as `how` (untried: the cluster never judged
// it, no attempt is spent; rejected: it refused this very event). While
// running, fresh events are offered: refused by a full queue, they stay
// held (unsettled), and the delivery tries them again. Once a stop has
// begun they are queued whatever the limit.
Task<void> queue_items(Sink& s, Batch& b, std::vector<size_t> positions, Settled how = Settled::untried) {
  std::vector<types::LogEventPtr> fresh;
  std::vector<size_t> fresh_at;
  for (size_t p : positions) {
    auto& item = b.held[p];
    if (!item.event) continue;
    if (item.hand_back) {
      item.hand_back->settle(how);
      item.event.reset();
      item.hand_back.reset();
      continue;
    }
    fresh.push_back(item.event);
    fresh_at.push_back(p);
  }
  if (fresh.empty()) co_return;
  const size_t n = fresh.size();
  const bool stopping = s.drain.stop_requested();
  // Owed to this sink alone: handed back, they come to it and no other.
  auto handing = stopping ? s.queue.enqueue_batch(std::move(fresh), kKind, s.config.identifier)
                          : s.queue.offer_batch(std::move(fresh), kKind, s.config.identifier);
  auto queued = co_await std::move(handing);
  if (!queued && !stopping && queued.error().kind() == ErrorKind::unavailable) {
    note_refused(s, n);
    co_return;
  }
  for (size_t p : fresh_at) b.held[p].event.reset();
  if (!queued) {
    logger().error("{} sink {} lost {} events it could not deliver: {}", config::display_name(kKind),
                   s.config.identifier, n, queued.error().full());
  } else {
    note_accepted(s);
  }
}

// A stored document confirms a handed-back event. One the cluster refuses
// for good counts a failed attempt for a handed-back event (it ends by the
// queue's limits); a fresh one is dropped.
void settle_item(Batch& b, size_t p, bool stored) {
  auto& item = b.held[p];
  if (!item.event) return;
  if (item.hand_back) item.hand_back->settle(stored ? Settled::delivered : Settled::rejected);
  item.event.reset();
  item.hand_back.reset();
  b.stored_any = b.stored_any || stored;
}

// A client for the sink's cluster (no request is sent).
Task<Result<std::shared_ptr<const SinkClient>>> make_client(const Sink& s) {
  const auto& id = s.config.identifier;
  logger().info("Connecting to {} sink {}: {}", config::display_name(kKind), id, http::shown_url(s.config.url));
  const auto& cfg = s.config;
  auto make = [&cfg]() { return client_setup(cfg); };
  auto setup = co_await runtime::spawn_blocking(make);
  if (!setup) co_return std::move(setup).error();
  std::string base = s.config.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.starts_with("http://") && !base.starts_with("https://"))
    co_return Error(ErrorKind::invalid_input, "the url must start with http:// or https://");
  // One request waits at most the stall limit: a cluster that takes the
  // connection and never answers is away as much as one that refuses it.
  auto& settings = setup->settings;
  const auto stall = std::chrono::duration_cast<std::chrono::milliseconds>(
      stall_limit(std::chrono::milliseconds(s.config.rate_limit.effective_batch_interval_ms())));
  settings.request_timeout = std::min(settings.request_timeout, stall);
  settings.connect_timeout = std::min(settings.connect_timeout, settings.request_timeout);
  if (!setup->settings.verify_tls)
    logger().warn("{} sink {}: TLS certificate verification is off (insecure_skip_verify)",
                  config::display_name(kKind), id);
  auto client = http::Client::create(std::move(setup->settings));
  if (!client) co_return std::move(client).error();
  co_return std::make_shared<const SinkClient>(SinkClient{std::move(*client), std::move(base), std::move(setup->headers)});
}

Task<Result<void>> connect(Sink& s) {
  auto made = co_await make_client(s);
  if (!made) co_return std::move(made).error();
  s.client = std::move(*made);
  // Nothing is sent yet: the sink says it is connected once the cluster
  // answers its first request.
  logger().info("{} sink {} set up; the cluster has not been contacted yet", config::display_name(kKind),
                s.config.identifier);
  co_return ok();
}

struct Sent {
  std::optional<Error> failure;  // no answer
  http::Response answer;
};

Task<Sent> send_bulk(Sink& s, const Batch& b, const std::string& index, const std::vector<size_t>& positions) {
  std::vector<const types::LogEvent*> events;
  events.reserve(positions.size());
  for (size_t p : positions) events.push_back(b.held[p].event.get());
  http::Request req;
  req.method = "POST";
  req.url = b.client->base_url + "/" + percent_encoded(index) + "/_bulk";
  req.headers = b.client->headers;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body.emplace();
  append_bulk_body(*req.body, events);
  const runtime::StopToken stall = stall_token(s);
  auto r = co_await runtime::until_stopped(stall, http::Client::perform(b.client->client, std::move(req)));
  Sent out;
  if (!r) {
    // The request may still have reached the cluster: its documents may
    // arrive twice, never not at all.
    out.failure = Error::format(ErrorKind::timed_out, "no answer from {}: another request to it stalled",
                                http::shown_url(b.client->base_url));
  } else if (!*r) {
    out.failure = std::move(*r).error();
    if (out.failure->kind() == ErrorKind::timed_out) stalled_now(s);
  } else {
    out.answer = std::move(**r);
    cluster_answered(s);
  }
  co_return out;
}

// Statuses after which the sink waits a growing delay before it sends
// again: a busy or failing cluster, and refused credentials, which no resend
// mends until they change.
bool backs_off(unsigned status) { return http::is_retry_status(status) || status == 401 || status == 403; }

bool says_index_missing(const http::Response& a) {
  return a.status == 404 || a.body.find("index_not_found") != std::string::npos;
}

// The index could not be checked or created: a cluster out of reach, busy
// or refusing the credentials is away (the events are untried); one that
// refused the index as such refused these events.
Settled index_failure(Sink& s, const SinkClient& c, const Error& e) {
  if (out_of_reach(e)) cluster_failed(s, c, e);
  if (e.kind() == ErrorKind::timed_out) stalled_now(s);
  if (e.kind() == ErrorKind::invalid_input) return Settled::rejected;
  back_off(s, e.full());
  return Settled::untried;
}

// Delivers one chunk and settles each of its items: stored ones confirmed,
// refused ones counted, the rest queued. What the cluster could not take
// now (no answer, 429, 5xx, refused credentials) costs a handed-back event
// no attempt and sends the sink into its back-off; what it answered and
// refused for good (a document's own 400, a request refused as such, an
// index that stays missing) spends one. A missing index is created again
// and the documents concerned are sent once more.
Task<void> deliver_chunk(Sink& s, Batch& b, const std::string& index, std::vector<size_t> chunk) {
  const auto& id = s.config.identifier;
  bool resent = false;
  std::string first_failure;
  auto note = [&](std::string text) {
    if (first_failure.empty()) first_failure = std::move(text);
  };
  for (;;) {
    Sent sent = co_await send_bulk(s, b, index, chunk);
    std::vector<size_t> missing, retry, rejected;
    size_t refused = 0;
    std::string refusal;
    if (sent.failure) {
      note(sent.failure->full());
      back_off(s, sent.failure->full());
      retry = chunk;
      if (out_of_reach(*sent.failure)) {
        // Told (and counted) once per cluster, not per chunk.
        cluster_failed(s, *b.client, *sent.failure);
        co_await queue_items(s, b, std::move(retry), Settled::untried);
        co_return;
      }
    } else if (sent.answer.status >= 200 && sent.answer.status < 300) {
      cluster_reached(*b.client);
      auto parsed = parse_bulk_answer(sent.answer.body, chunk.size());
      if (!parsed) {
        // Nothing can be said about any document: not the events' fault.
        note(parsed.error().full());
        back_off(s, parsed.error().full());
        retry = chunk;
      } else {
        for (size_t i = 0; i < chunk.size(); ++i) {
          switch (parsed->items[i]) {
            case ItemOutcome::stored: settle_item(b, chunk[i], true); break;
            case ItemOutcome::retry: retry.push_back(chunk[i]); break;
            case ItemOutcome::index_missing: missing.push_back(chunk[i]); break;
            case ItemOutcome::refused:
              settle_item(b, chunk[i], false);
              ++refused;
              break;
          }
        }
        refusal = std::move(parsed->first_refusal);
        if (!retry.empty()) {
          note("some documents were rejected for now (429 or 5xx)");
          back_off(s, first_failure);
        } else {
          cluster_took(s);
        }
      }
    } else if (says_index_missing(sent.answer)) {
      missing = chunk;
      note(shown_answer(sent.answer.body));
    } else {
      note(fmt::format("status {}: {}", sent.answer.status, shown_answer(sent.answer.body)));
      if (backs_off(sent.answer.status)) {
        back_off(s, first_failure);
        retry = chunk;
      } else {
        rejected = chunk;
      }
    }
    if (refused > 0)
      logger().error("{} of {} documents refused by {} ({}), dropped: {}", refused, chunk.size(), id, index,
                     refusal);
    if (!missing.empty() && resent) {
      rejected.insert(rejected.end(), missing.begin(), missing.end());
      missing.clear();
    }
    if (!retry.empty() || !rejected.empty())
      logger().error("Bulk indexing failed for {} ({}), docs={}: {}", id, index, retry.size() + rejected.size(),
                     first_failure);
    if (!retry.empty()) co_await queue_items(s, b, std::move(retry), Settled::untried);
    if (!rejected.empty()) co_await queue_items(s, b, std::move(rejected), Settled::rejected);
    if (missing.empty()) co_return;
    logger().warn("Index {} not found, invalidating cache and retrying", index);
    s.cache->invalidate(b.client->base_url, index);
    auto ensured = co_await ensure_index_exists(*b.client, index, *s.cache);
    if (!ensured) {
      logger().error("Bulk indexing failed for {} ({}), docs={}: {}", id, index, missing.size(), first_failure);
      co_await queue_items(s, b, std::move(missing), index_failure(s, *b.client, ensured.error()));
      co_return;
    }
    chunk = std::move(missing);
    resent = true;
  }
}

// One index's held items: checked name, index present, then chunk by chunk.
Task<void> deliver_index(Sink& s, Batch& b, const std::string& index, std::vector<size_t> positions) {
  const auto& id = s.config.identifier;
  if (auto valid = check_index_name(index); !valid) {
    // Kept in the queue (its TTL and attempt limits end it), never sent
    // elsewhere; logged once per name and interval.
    const auto now = s.clock->now();
    bool log_it = false;
    {
      std::lock_guard lock(s.mu);
      auto it = s.invalid_names_logged.find(index);
      log_it = it == s.invalid_names_logged.end() || now - it->second >= kInvalidNameLogInterval;
      if (log_it) {
        if (s.invalid_names_logged.size() >= kInvalidNamesRemembered) s.invalid_names_logged.clear();
        s.invalid_names_logged[index] = now;
      }
    }
    if (log_it) {
      logger().error("{} sink {}: {} events not sent, kept in the delivery queue: {}", config::display_name(kKind),
                     id, positions.size(), valid.error().full());
    }
    // Never accepted by any cluster: one attempt each, so the queue's
    // limits end them.
    co_await queue_items(s, b, std::move(positions), Settled::rejected);
    co_return;
  }
  if (backing_off(s)) {
    co_await queue_items(s, b, std::move(positions));
    co_return;
  }
  auto ensured = co_await ensure_index_exists(*b.client, index, *s.cache);
  if (ensured || !out_of_reach(ensured.error())) cluster_answered(s);
  if (!ensured) {
    if (!out_of_reach(ensured.error()))
      logger().error("Failed ensuring index {} exists for {}: {}", index, id, ensured.error().full());
    const Settled how = index_failure(s, *b.client, ensured.error());
    co_await queue_items(s, b, std::move(positions), how);
    co_return;
  }
  std::vector<uint64_t> lens;
  lens.reserve(positions.size());
  for (size_t p : positions) lens.push_back(b.held[p].event->json_len());
  for (auto [from, to] : bulk_chunks(lens, s.config)) {
    std::vector<size_t> chunk(positions.begin() + static_cast<std::ptrdiff_t>(from),
                              positions.begin() + static_cast<std::ptrdiff_t>(to));
    if (backing_off(s)) co_await queue_items(s, b, std::move(chunk));
    else co_await deliver_chunk(s, b, index, std::move(chunk));
  }
}

// One round over what the batch still holds: each index delivered, or
// queued while the sink backs off, has no client, or (its cluster away)
// another round is trying the cluster.
Task<void> deliver_held(Sink& s, Batch& b) {
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<size_t>> by_index;
  for (size_t p = 0; p < b.held.size(); ++p) {
    if (!b.held[p].event) continue;
    auto name = target_index(*b.held[p].event);
    auto [it, fresh] = by_index.try_emplace(name);
    if (fresh) order.push_back(std::move(name));
    it->second.push_back(p);
  }
  TryClaim claim(s);
  const bool trying = b.client && claim.may_try();
  for (const auto& index : order) {
    auto positions = std::move(by_index[index]);
    if (trying) co_await deliver_index(s, b, index, std::move(positions));
    else co_await queue_items(s, b, std::move(positions));
  }
}

bool holds_any(const Batch& b) {
  return std::any_of(b.held.begin(), b.held.end(), [](const SinkItem& i) { return i.event != nullptr; });
}

// Until the sink's back-off has passed (at least the first retry delay),
// or a stop begins.
Task<void> wait_to_retry(Sink& s) {
  Duration wait = OpenSearchShipper::kFirstRetryDelay;
  {
    std::lock_guard lock(s.mu);
    wait = std::max(wait, s.peer.resume_at() - s.clock->now());
  }
  co_await runtime::until_stopped(s.drain, runtime::sleep_for(*s.clock, wait));
}

// Delivers (or queues) everything the batch holds, then forgets it. Events
// a full queue refused stay held: after the back-off the cluster is tried
// first, then the queue again, so the delivery's slot frees itself as soon
// as the cluster is back. Meanwhile the sink's lane fills and slows its
// inputs; that is the back-pressure. A stop hands what is held to the queue.
Task<void> deliver_batch(Sink& s, Batch& b) {
  co_await deliver_held(s, b);
  while (holds_any(b)) {
    if (s.drain.stop_requested()) {
      std::vector<size_t> all(b.held.size());
      for (size_t p = 0; p < all.size(); ++p) all[p] = p;
      co_await queue_items(s, b, std::move(all));
      continue;
    }
    co_await wait_to_retry(s);
    if (s.drain.stop_requested()) continue;
    if (!b.client) {
      auto made = co_await make_client(s);
      if (made) b.client = std::move(*made);
      else back_off(s, made.error().full());
    }
    co_await deliver_held(s, b);
  }
  b.held.clear();
  if (b.stored_any && s.queue) s.queue.request_flush(kKind);
}

Task<void> delivery(std::shared_ptr<Sink> st, std::shared_ptr<Batch> b) {
  co_await deliver_batch(*st, *b);
  {
    std::lock_guard lock(st->mu);
    std::erase(st->in_flight, b);
  }
  char token;
  (void)st->slots_rx.try_recv(token);
}

// Hands the gathered cycle to a delivery task, waiting while the sink has
// its most deliveries in flight. Connects first when the sink is not
// connected and not backing off.
Task<void> dispatch(std::shared_ptr<Sink> st) {
  Sink& s = *st;
  if (!s.client && !backing_off(s)) {
    auto connected = co_await connect(s);
    if (!connected) {
      logger().error("Failed to connect {} sink {}: {}", config::display_name(kKind), s.config.identifier,
                     connected.error().full());
      back_off(s, connected.error().full());
    }
  }
  co_await s.slots_tx.send('\0');
  auto b = std::make_shared<Batch>();
  b->held = std::move(s.gathering);
  s.gathering.clear();
  b->client = s.client;
  {
    std::lock_guard lock(s.mu);
    s.in_flight.push_back(b);
  }
  s.deliveries->spawn(delivery(st, std::move(b)), kTarget);
}

CycleStamp stamp() { return CycleStamp{&logger(), kStampKey}; }

// While the cluster is away: when the sink, having nothing fresh to try,
// asks the queue for a probe next.
struct ProbeDue {
  std::optional<runtime::Clock::time_point> at;  // none: the cluster is not away
  runtime::StopToken went_away;                  // ends a wait begun while it was not
};

ProbeDue probe_due(Sink& s) {
  runtime::StopToken went_away;
  {
    std::lock_guard lock(s.mu);
    went_away = s.went_away->token();
  }
  // Read after the token: a cluster gone away since stopped it.
  if (auto at = s.peer.next_probe()) return {at, {}};
  return {std::nullopt, std::move(went_away)};
}

// The next items of the lane; while the cluster is away, a probe is asked
// each time one is due and nothing came.
Task<std::optional<size_t>> next_items(Sink& s, runtime::Receiver<SinkItem>& rx, size_t max_events,
                                       runtime::StopToken drain) {
  for (;;) {
    const auto due = probe_due(s);
    std::optional<Duration> wait;
    if (due.at) wait = std::max<Duration>(*due.at - s.clock->now(), Duration::zero());
    const auto got = co_await shippers::next_items(rx, s.gathering, max_events, *s.clock, drain, wait, due.went_away);
    if (got.ended == LaneWait::Ended::items) co_return got.count;
    if (got.ended == LaneWait::Ended::drained) co_return std::nullopt;
    if (drain.stop_requested()) co_return std::nullopt;
    if (due.at) s.peer.probe_if_due(s.clock->now());  // else the cluster went away meanwhile
  }
}

Task<void> sink_task(std::shared_ptr<Sink> st, runtime::StopToken drain) {
  Sink& s = *st;
  logger().info("Starting {} batch processor for sink: {}", config::display_name(kKind), s.config.identifier);
  const size_t max_events = std::max<size_t>(s.config.rate_limit.effective_batch_size(), 1);
  auto& rx = s.lane->receiver();
  for (;;) {
    auto n = co_await next_items(s, rx, max_events, drain);
    if (!n || *n == 0) break;
    co_await gather_cycle(rx, s.gathering, s.config.rate_limit, *s.clock, drain, max_events, stamp());
    co_await dispatch(st);
  }
  // Drain: what the lane still holds is delivered (or queued) too.
  rx.close();
  for (;;) {
    if (rx.try_recv_many(s.gathering, max_events) != runtime::RecvStatus::ok) break;
    stamp_taken(s.gathering, 0, stamp(), *s.clock);
    co_await dispatch(st);
  }
  s.gathering = s.lane->take_spilled();
  stamp_taken(s.gathering, 0, stamp(), *s.clock);
  if (!s.gathering.empty()) co_await dispatch(st);
  co_await s.deliveries->join_all();
}

// What a sink still holds once its task has ended: unsettled held items
// and its lane's rest.
std::vector<SinkItem> take_rest(Sink& s) {
  std::vector<SinkItem> rest = std::move(s.gathering);
  s.gathering.clear();
  std::vector<std::shared_ptr<Batch>> batches;
  {
    std::lock_guard lock(s.mu);
    batches = std::move(s.in_flight);
    s.in_flight.clear();
  }
  for (auto& b : batches)
    for (auto& item : b->held)
      if (item.event) rest.push_back(std::move(item));
  auto lane = s.lane->take_rest();
  rest.insert(rest.end(), std::make_move_iterator(lane.begin()), std::make_move_iterator(lane.end()));
  return rest;
}

// Queues what the stopped sinks held (see shippers/sink_queue.hpp).
Task<void> queue_rest(std::vector<std::shared_ptr<Sink>> sinks, std::vector<std::vector<SinkItem>> rests) {
  for (size_t i = 0; i < sinks.size(); ++i)
    co_await shippers::queue_rest(sinks[i]->queue, std::move(rests[i]), kKind, std::string(config::display_name(kKind)),
                                  sinks[i]->config.identifier, std::string(kTarget));
}

}  // namespace

// Declared so that the forwarders go first when it is destroyed.
struct OpenSearchShipper::Running {
  SinkLanes lanes;
  std::vector<std::shared_ptr<Sink>> sinks;
  runtime::StopSource drain;
  std::unique_ptr<runtime::TaskSet> tasks;
  std::vector<runtime::TaskHandle> handles;
  std::unique_ptr<Forwarding> forwarding;

  // Readers first (they hand cycles to deliveries), then the deliveries;
  // each reset waits for its tasks (requests in flight are taken off).
  void abort_tasks() {
    tasks.reset();
    for (auto& s : sinks) s->deliveries.reset();
  }

  std::vector<std::vector<SinkItem>> rests() {
    std::vector<std::vector<SinkItem>> out;
    for (auto& s : sinks) out.push_back(take_rest(*s));
    return out;
  }
};

OpenSearchShipper::OpenSearchShipper(std::vector<config::OpenSearchSinkConfig> sinks,
                                     config::ChannelBufferConfig buffers, ShipperServices services)
    : sinks_(std::move(sinks)),
      buffers_(buffers),
      services_(std::move(services)),
      index_cache_(std::make_shared<IndexCache>()),
      status_(std::make_shared<Status>()),
      handing_over_(std::make_unique<runtime::TaskSet>()) {
  if (!services_.clock) services_.clock = runtime::real_time();
}

OpenSearchShipper::~OpenSearchShipper() {
  if (auto r = take_running()) {
    r->forwarding.reset();
    r->abort_tasks();
  }
}

std::unique_ptr<OpenSearchShipper::Running> OpenSearchShipper::take_running() {
  std::lock_guard lock(mu_);
  return std::move(running_);
}

void OpenSearchShipper::set_inventory(inventory::InventoryHandle handle) { inventory_ = std::move(handle); }

bool OpenSearchShipper::is_running() const {
  std::lock_guard lock(mu_);
  return running_ != nullptr;
}

ComponentStatus OpenSearchShipper::status() const {
  std::lock_guard lock(mu_);
  return status_->snapshot(running_ ? &running_->handles : nullptr);
}

Task<Result<ShipperSender>> OpenSearchShipper::start(std::shared_ptr<types::ChannelRegistry> registry) {
  const auto kind = config::display_name(kKind);
  logger().info("Starting {} shipper", kind);
  logger().info("Connecting to {} {} sinks", sinks_.size(), kind);

  auto r = std::make_unique<Running>();
  const size_t capacity = buffers_.effective_shipper_capacity();
  std::vector<SinkInputs> inputs;
  for (const auto& sink : sinks_) {
    auto st = std::make_shared<Sink>();
    st->config = sink;
    st->lane = std::make_shared<SinkLane>(capacity, buffers_.effective_shipper_capacity_bytes());
    st->queue = inventory_;
    st->cache = index_cache_;
    st->status = status_;
    st->clock = services_.clock;
    st->drain = r->drain.token();
    auto [slots_tx, slots_rx] = runtime::channel<char>(kDeliveriesInFlight);
    st->slots_tx = std::move(slots_tx);
    st->slots_rx = std::move(slots_rx);
    st->deliveries = std::make_unique<runtime::TaskSet>();
    st->peer.attach(inventory_, kKind, sink.identifier);
    r->lanes.push_back(st->lane);
    r->sinks.push_back(std::move(st));
    inputs.push_back(SinkInputs{sink.identifier, sink.inputs});
  }
  // Connect before taking input; a sink that fails keeps its events in the
  // queue and connects again with back-off from its task.
  size_t connected = 0;
  std::vector<std::pair<Sink*, std::string>> unconnected;
  for (auto& st : r->sinks) {
    auto c = co_await connect(*st);
    if (c) {
      ++connected;
      continue;
    }
    logger().error("Failed to connect {} sink {}: {}", kind, st->config.identifier, c.error().full());
    unconnected.emplace_back(st.get(), c.error().full());
  }
  logger().info("Set up {} of {} {} sinks", connected, r->sinks.size(), kind);

  auto fed = co_await feed_lanes(std::move(registry), r->lanes, std::move(inputs), buffers_, inventory_, kKind,
                                 std::string(kTarget));
  r->forwarding = std::move(fed.forwarding);
  // Once the lanes are fed (which tells the queue every sink is reachable):
  // a sink that could not connect is away.
  for (auto& [st, error] : unconnected) back_off(*st, std::move(error));

  r->tasks = std::make_unique<runtime::TaskSet>();
  for (auto& st : r->sinks) r->handles.push_back(r->tasks->spawn(sink_task(st, r->drain.token()), kTarget));
  status_->mark_started(services_.clock->system_now(), connected == r->sinks.size());
  {
    std::lock_guard lock(mu_);
    running_ = std::move(r);
  }
  logger().info("{} shipper started successfully", kind);
  co_return std::move(fed.sender);
}

Result<void> OpenSearchShipper::fast_stop() {
  const auto kind = config::display_name(kKind);
  logger().info("Stopping {} shipper (fast stop, queueing pending data)", kind);
  if (auto r = take_running()) {
    // Forwarders first, so that what they held is with the lanes; each reset
    // waits for its tasks (requests in flight are taken off).
    r->forwarding->abort_and_wait();
    r->abort_tasks();
    auto rests = r->rests();
    for (size_t i = 0; i < r->sinks.size(); ++i)
      logger().info("Stopping {} sink: {} ({} pending events to the delivery queue)", kind,
                    r->sinks[i]->config.identifier, rests[i].size());
    auto sinks = r->sinks;
    handing_over_->spawn(queue_rest(std::move(sinks), std::move(rests)), kTarget);
  }
  logger().info("{} shipper stopped successfully", kind);
  return ok();
}

Task<Result<void>> OpenSearchShipper::stop() {
  const auto kind = config::display_name(kKind);
  logger().info("Gracefully stopping {} shipper (persisting pending data)", kind);
  auto r = take_running();
  if (r) {
    const auto& clock = *services_.clock;
    std::vector<runtime::TaskSet*> deliveries;
    for (auto& st : r->sinks) deliveries.push_back(st->deliveries.get());
    (void)co_await drain_within(*r->forwarding, r->drain, *r->tasks, std::move(deliveries), clock,
                                clock.deadline_after(kStopDeadline), std::string(kind), std::string(kTarget));
    auto rests = r->rests();
    co_await queue_rest(r->sinks, std::move(rests));
  }
  status_->mark_updated(services_.clock->system_now());
  logger().info("{} shipper gracefully stopped", kind);
  co_return ok();
}

Task<Result<runtime::UpdateOutcome>> OpenSearchShipper::update_config(
    std::shared_ptr<const types::RuntimeContext> context) {
  const auto kind = config::display_name(kKind);
  logger().info("Updating {} shipper configuration", kind);
  const config::Config cfg = context->effective_config();
  if (cfg.sinks.empty()) co_return Error(ErrorKind::invalid_input, "No sink configured");
  auto next = cfg.sinks.quorlen_sinks();
  if (next.empty()) co_return Error::format(ErrorKind::not_found, "No {} configuration found in config", kind);
  const bool changed = next != sinks_;
  sinks_ = std::move(next);
  if (changed && is_running()) {
    // Connections and lanes are made at start: the owner rebuilds this shipper.
    logger().info("Critical {} configuration changed, restarting", kind);
    co_return runtime::UpdateOutcome::restart_needed;
  }
  logger().info("{} shipper configuration updated successfully", kind);
  co_return runtime::UpdateOutcome::applied;
}

Task<void> OpenSearchShipper::handed_over() { co_await handing_over_->join_all(); }

}  // namespace qf::shippers::opensearch
