#include "shippers/grpc/grpc_shipper.hpp"

#include "http/client.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/stop.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"
#include "shippers/grpc/client.hpp"
#include "shippers/grpc/sink_setup.hpp"
#include "shippers/peer_away.hpp"
#include "shippers/shipper_run.hpp"
#include "shippers/sink_cycle.hpp"
#include "shippers/sink_inputs.hpp"
#include "shippers/sink_queue.hpp"
#include "types/channel_registry.hpp"
#include "types/runtime_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace qf::shippers::grpc {

using runtime::Task;
using Duration = runtime::Clock::duration;

namespace {

constexpr std::string_view kTarget = "shippers::grpc::shipper";
constexpr config::ShipperType kKind = config::ShipperType::Grpc;
// Debug timing stamp: when an event passed the shipper.
constexpr std::string_view kStampKey = "grpc_shipper_at";

log::Logger& logger() { return log::get(kTarget); }

CycleStamp stamp() { return CycleStamp{&logger(), kStampKey}; }

// "250ms", "1s", "1500ms".
std::string delay_text(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms >= 1000 && ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

// What a sink calls its peer with, made at start (and again after a setup
// failure): the channel and the configured headers.
struct Connection {
  std::shared_ptr<GrpcClient> client;
  Metadata headers;
};

// One delivery of a sink: the events one cycle took from the lane. What it
// holds outlives its task, so a stop can queue it.
struct Batch {
  std::vector<SinkItem> held;  // an item without event is settled
  std::shared_ptr<const Connection> conn;  // none: the sink has no channel
  bool delivered_any = false;
  bool back = false;  // a call of this batch found the peer back
};

}  // namespace

// One sink of a running shipper: its reader task takes cycles from the lane
// and hands each to a delivery task, at most its call limit at once.
struct GrpcShipper::Sink {
  config::GrpcSinkConfig config;
  std::shared_ptr<SinkLane> lane;
  inventory::InventoryHandle queue;
  std::shared_ptr<Status> status;
  runtime::TimeSourcePtr clock;
  std::function<std::optional<std::string>()> device_token;
  runtime::StopToken drain;  // a graceful stop has begun
  size_t chunk_size = 1;

  // The reader's own.
  std::shared_ptr<const Connection> conn;
  std::vector<SinkItem> gathering;
  runtime::Sender<char> slots_tx;  // one token per delivery in flight
  runtime::Receiver<char> slots_rx;
  std::unique_ptr<runtime::TaskSet> deliveries;

  // Whether the peer is away, as the queue was told, and the back-off.
  PeerAway peer;

  std::mutex mu;  // what deliveries share; never held across a wait
  std::vector<std::shared_ptr<Batch>> in_flight;
  bool queue_refusing = false;  // the queue is full (back-pressure): deliveries hold their events
  std::optional<runtime::Clock::time_point> untopiced_logged;
  uint64_t untopiced = 0;  // kept since the last line
  bool token_refused_logged = false;
  std::optional<uint64_t> peer_limit;  // the message limit the peer's refusal named
  uint64_t too_large = 0;              // events dropped as over the limit, since the start
  std::atomic<bool> answered{false};   // the peer answered a call since the start
};

namespace {

using Sink = GrpcShipper::Sink;

void record_error(Sink& s, std::string error) { s.status->set_error(std::move(error), s.clock->system_now()); }

bool backing_off(Sink& s) { return s.peer.waiting(s.clock->now()); }

// The peer took nothing (not reached, timed out, overloaded, refusing the
// sink's calls): it is away. The rest of the cycle is queued unsent, the
// queue hands the sink nothing, and the next call (the probe) waits a
// growing delay. With `away` false the peer answered and refused the
// events themselves (`accepted` false): what it refuses is not sent again
// at once, but the queue is not told. Returns the delay.
Duration back_off(Sink& s, std::string reason, bool away = true) {
  record_error(s, std::move(reason));
  return s.peer.fail(s.clock->now(), away);
}

// The peer answered a call (took its events, or refused them itself): it
// is not away. Back after an outage, the queue was told and runs a pass.
void peer_answered(Sink& s, Batch& b) {
  if (!s.answered.load(std::memory_order_relaxed) && !s.answered.exchange(true, std::memory_order_acq_rel))
    logger().info("gRPC sink {} connected to {}", s.config.identifier, http::shown_url(s.config.url));
  if (s.peer.delivered(s.clock->now())) b.back = true;
}

void note_refused(Sink& s, size_t n) {
  {
    std::lock_guard lock(s.mu);
    if (std::exchange(s.queue_refusing, true)) return;
  }
  logger().warn("gRPC sink {}: the delivery queue is full (backpressure); holding {} undelivered events and trying "
                "the peer again after the back-off",
                s.config.identifier, n);
}

void note_accepted(Sink& s) {
  {
    std::lock_guard lock(s.mu);
    if (!std::exchange(s.queue_refusing, false)) return;
  }
  logger().info("gRPC sink {}: the delivery queue takes events again", s.config.identifier);
}

// Hands the given held items to the delivery queue, owed to this sink, and
// marks them settled. A handed-back one is still stored: settled as `how`
// (untried: the peer never had it, no attempt spent; rejected: the peer
// refused it, one attempt). While running, fresh events are offered:
// refused by a full queue they stay held, and the delivery tries them
// again. Once a stop has begun they are queued whatever the limit.
Task<void> queue_items(Sink& s, Batch& b, const std::vector<size_t>& positions, Settled how = Settled::untried) {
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
  auto handing = stopping ? s.queue.enqueue_batch(std::move(fresh), kKind, s.config.identifier)
                          : s.queue.offer_batch(std::move(fresh), kKind, s.config.identifier);
  auto queued = co_await std::move(handing);
  if (!queued && !stopping && queued.error().kind() == ErrorKind::unavailable) {
    note_refused(s, n);
    co_return;
  }
  for (size_t p : fresh_at) b.held[p].event.reset();
  if (!queued) {
    logger().error("gRPC sink {} lost {} events it could not deliver: {}", s.config.identifier, n,
                   queued.error().full());
  } else {
    note_accepted(s);
  }
}

void settle_delivered(Batch& b, size_t p) {
  auto& item = b.held[p];
  if (!item.event) return;
  if (item.hand_back) item.hand_back->settle(Settled::delivered);
  item.event.reset();
  item.hand_back.reset();
  b.delivered_any = true;
}

// Events without a topic are never sent: they are kept in the queue (its
// time to live ends them), logged once per interval with a count.
Task<void> keep_untopiced(Sink& s, Batch& b, const std::vector<size_t>& positions) {
  std::optional<uint64_t> count;
  {
    std::lock_guard lock(s.mu);
    s.untopiced += positions.size();
    const auto now = s.clock->now();
    if (!s.untopiced_logged || now - *s.untopiced_logged >= GrpcShipper::kEmptyTopicLogInterval) {
      s.untopiced_logged = now;
      count = std::exchange(s.untopiced, 0);
    }
  }
  if (count)
    logger().warn("gRPC sink {}: {} events without index or tenant prefix (no topic) kept in the delivery queue, "
                  "not sent",
                  s.config.identifier, *count);
  co_await queue_items(s, b, positions, Settled::untried);
}

// The sink's headers and the device's current token (read now, so a
// rotated token reaches this call); a configured "x-device-token" gives way
// to the token.
Metadata call_metadata(Sink& s, const Connection& c) {
  Metadata md = c.headers;
  if (!s.device_token) return md;
  auto token = s.device_token();
  if (!token || token->empty()) return md;
  if (!valid_metadata_value(*token)) {
    bool first = false;
    {
      std::lock_guard lock(s.mu);
      first = !std::exchange(s.token_refused_logged, true);
    }
    if (first)
      logger().warn("gRPC sink {}: the device token holds characters metadata cannot carry; calls go without it",
                    s.config.identifier);
    return md;
  }
  std::erase_if(md, [](const auto& e) { return e.first == kDeviceTokenHeader; });
  md.emplace_back(std::string(kDeviceTokenHeader), std::move(*token));
  return md;
}

// A call may wait for its peer no longer than the stall limit: a peer that
// has not answered by then (hung, or its connection never made) is away,
// and what the call carried goes to the queue. `request_timeout_secs`
// shortens it.
std::chrono::system_clock::time_point call_deadline(const Sink& s) {
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      stall_limit(std::chrono::milliseconds(s.config.rate_limit.effective_batch_interval_ms())));
  if (auto secs = s.config.effective_request_timeout_secs())
    limit = std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(*secs));
  return std::chrono::system_clock::now() + limit;
}

// The most bytes one request may take: the sink's own limit (gRPC would
// refuse the whole call over it), or the one the peer named when it cut a
// call, whichever is lower.
std::optional<uint64_t> message_limit(Sink& s) {
  std::optional<uint64_t> limit;
  if (s.config.message_limits) limit = s.config.message_limits->effective_max_encoding_message_size();
  std::lock_guard lock(s.mu);
  if (s.peer_limit && (!limit || *s.peer_limit < *limit)) limit = s.peer_limit;
  return limit;
}

void learn_limit(Sink& s, uint64_t limit) {
  std::lock_guard lock(s.mu);
  if (!s.peer_limit || limit < *s.peer_limit) s.peer_limit = limit;
}

// Events over the peer's message limit can never be delivered: they are
// ended here, counted once, and never queued or sent again. A handed-back
// one is settled so that the queue lets it go.
void drop_too_large(Sink& s, Batch& b, const std::vector<size_t>& positions, uint64_t limit, uint64_t largest) {
  size_t n = 0;
  for (size_t p : positions) {
    auto& item = b.held[p];
    if (!item.event) continue;
    if (item.hand_back) item.hand_back->settle(Settled::delivered);
    item.event.reset();
    item.hand_back.reset();
    ++n;
  }
  if (n == 0) return;
  uint64_t total = 0;
  {
    std::lock_guard lock(s.mu);
    total = s.too_large += n;
  }
  const auto text = fmt::format("{} events over the peer's message limit of {} bytes (largest {} bytes) dropped, "
                                "never to be sent ({} since the start)",
                                n, limit, largest, total);
  record_error(s, text);
  logger().error("gRPC sink {}: {}", s.config.identifier, text);
}

// "ok; accepted=3 failed=2" (the agent's own answer): the failed count.
std::optional<uint64_t> failed_count(std::string_view message) {
  const auto at = message.find("failed=");
  if (at == std::string_view::npos) return std::nullopt;
  uint64_t n = 0;
  size_t i = at + 7, digits = 0;
  for (; i < message.size() && message[i] >= '0' && message[i] <= '9' && digits < 19; ++i, ++digits)
    n = n * 10 + static_cast<uint64_t>(message[i] - '0');
  if (digits == 0) return std::nullopt;
  return n;
}

// Settles or queues the chunk's items by the outcome, one log line per
// kind of outcome. The unary form passes each request's own outcome. Only
// a peer that answered and refused the events (accepted false,
// INVALID_ARGUMENT) spends an attempt of a handed-back one; a call that
// failed otherwise (the peer not reached, timed out, overloaded, refusing
// the sink's calls) tried nothing: the peer is away and is backed off
// from. A peer that did not take a chunk (accepted false) is backed off
// from too, so what it refuses is not sent again at once.
Task<void> settle_chunk(Sink& s, Batch& b, const std::string& topic, const std::vector<size_t>& chunk,
                        const std::vector<CallOutcome>& outcomes, const std::vector<uint64_t>& sizes, bool streaming) {
  using Kind = CallOutcome::Kind;
  const auto& id = s.config.identifier;
  const std::string_view call = streaming ? "PublishStream" : "publish";
  std::vector<size_t> untried, rejected;
  std::vector<size_t> over;
  uint64_t over_limit = 0, largest = 0;
  const CallOutcome* refused = nullptr;
  const CallOutcome* invalid = nullptr;
  const CallOutcome* temporary = nullptr;
  const CallOutcome* permanent = nullptr;
  size_t refused_n = 0, invalid_n = 0;
  for (size_t i = 0; i < chunk.size(); ++i) {
    const auto& o = outcomes[streaming ? 0 : i];
    switch (o.kind) {
      case Kind::sent: settle_delivered(b, chunk[i]); continue;
      case Kind::refused:
        refused = refused ? refused : &o;
        ++refused_n;
        rejected.push_back(chunk[i]);
        continue;
      case Kind::too_large:
        if (!streaming && o.limit) {
          learn_limit(s, *o.limit);
          over.push_back(chunk[i]);
          over_limit = over_limit ? std::min(over_limit, *o.limit) : *o.limit;
          largest = std::max(largest, sizes[i]);
          continue;
        }
        [[fallthrough]];  // refused for its size, though none is over the limit it named
      case Kind::invalid:
        invalid = invalid ? invalid : &o;
        ++invalid_n;
        rejected.push_back(chunk[i]);
        continue;
      case Kind::temporary: temporary = temporary ? temporary : &o; break;
      case Kind::permanent: permanent = permanent ? permanent : &o; break;
    }
    untried.push_back(chunk[i]);
  }
  if (!over.empty()) drop_too_large(s, b, over, over_limit, largest);
  if (streaming && outcomes[0].kind == Kind::sent) {
    if (auto failed = failed_count(outcomes[0].detail); failed && *failed > 0)
      logger().warn("gRPC PublishStream for sink {} on topic {}: the peer took the call but failed {} of its {} "
                    "events: {}",
                    id, topic, *failed, chunk.size(), outcomes[0].detail);
  }
  if (!temporary && !permanent) peer_answered(s, b);
  if (temporary) {
    const auto d = back_off(s, temporary->detail);
    logger().warn("gRPC {} temporary failure for sink {}: {} (retry in {}); {} events queued", call, id,
                  temporary->detail, delay_text(d), untried.size());
  }
  if (permanent) {
    const auto d = back_off(s, permanent->detail);
    logger().error("gRPC {} permanent failure for sink {} on topic {}: {}; {} events queued (retry in {})", call, id,
                   topic, permanent->detail, untried.size(), delay_text(d));
  }
  if (refused) {
    const auto d = back_off(s, "accepted=false: " + refused->detail, /*away=*/false);
    logger().warn("gRPC {} for sink {} on topic {} returned accepted=false: {}; {} events queued (retry in {})", call,
                  id, topic, refused->detail, refused_n, delay_text(d));
  }
  if (invalid) {
    record_error(s, invalid->detail);
    logger().error("gRPC {} for sink {} on topic {}: the peer refused {} events: {}; queued", call, id, topic,
                   invalid_n, invalid->detail);
  }
  if (!untried.empty()) co_await queue_items(s, b, untried, Settled::untried);
  if (!rejected.empty()) co_await queue_items(s, b, rejected, Settled::rejected);
}

// Sends the chunk's items, each checked against the message limit first.
// A stream the peer cut at an item over its limit took the items before
// that one (a peer reads a stream in order): they are settled, the large
// one is dropped, and the items after it are sent again on their own.
Task<void> send_chunk(Sink& s, Batch& b, const std::string& topic, std::vector<size_t> chunk) {
  const bool streaming = s.config.streaming();
  for (;;) {
    const auto limit = message_limit(s);
    std::vector<OutRequest> requests;
    std::vector<size_t> sending;
    std::vector<uint64_t> sizes;
    std::vector<size_t> over;
    uint64_t largest = 0;
    requests.reserve(chunk.size());
    for (size_t p : chunk) {
      if (!b.held[p].event) continue;
      OutRequest r;
      r.topic = topic;
      b.held[p].event->serialize(r.log);
      const uint64_t size = encoded_request_size(r);
      if (limit && size > *limit) {
        over.push_back(p);
        largest = std::max(largest, size);
        continue;
      }
      requests.push_back(std::move(r));
      sending.push_back(p);
      sizes.push_back(size);
    }
    if (!over.empty()) drop_too_large(s, b, over, *limit, largest);
    if (sending.empty()) co_return;
    Metadata md = call_metadata(s, *b.conn);
    // A probe of a peer that is away meets the peer, not the error of the
    // channel's last connection attempt.
    if (s.peer.away()) renew_failed_channels(*b.conn->client);
    std::vector<CallOutcome> outcomes;
    if (streaming) {
      outcomes.push_back(co_await publish_stream_chunk(b.conn->client, std::move(requests), std::move(md),
                                                       call_deadline(s)));
    } else {
      outcomes = co_await publish_each(b.conn->client, std::move(requests), std::move(md), call_deadline(s));
    }
    if (streaming && outcomes[0].kind == CallOutcome::Kind::too_large && outcomes[0].limit) {
      const uint64_t cut_at = *outcomes[0].limit;
      const auto first_over =
          std::find_if(sizes.begin(), sizes.end(), [cut_at](uint64_t size) { return size > cut_at; });
      if (first_over != sizes.end()) {
        learn_limit(s, cut_at);
        peer_answered(s, b);
        const auto k = static_cast<size_t>(first_over - sizes.begin());
        for (size_t i = 0; i < k; ++i) settle_delivered(b, sending[i]);
        logger().warn("gRPC PublishStream for sink {} on topic {}: the peer took {} events and refused the next as "
                      "over its message limit of {} bytes; the {} after it are sent again",
                      s.config.identifier, topic, k, cut_at, sending.size() - k - 1);
        chunk.assign(sending.begin() + static_cast<std::ptrdiff_t>(k), sending.end());
        continue;  // the large one is dropped by the check above
      }
    }
    co_await settle_chunk(s, b, topic, sending, outcomes, sizes, streaming);
    co_return;
  }
}

struct TopicGroup {
  std::string topic;
  std::vector<size_t> positions;
};

// The unsettled items by topic, in order of first arrival.
std::vector<TopicGroup> group_by_topic(const std::vector<SinkItem>& items) {
  std::vector<TopicGroup> out;
  std::unordered_map<std::string, size_t> at;
  for (size_t p = 0; p < items.size(); ++p) {
    const auto& ev = items[p].event;
    if (!ev) continue;
    std::string_view index;
    if (const auto& i = ev->index()) index = i->view();
    auto topic = grpc_topic_name(ev->tenant_prefix(), index);
    auto found = at.find(topic);
    if (found == at.end()) {
      at.emplace(topic, out.size());
      out.push_back(TopicGroup{std::move(topic), {p}});
    } else {
      out[found->second].positions.push_back(p);
    }
  }
  return out;
}

// Sends (or queues) what the batch holds: per topic, chunks of the batch
// size; without a channel, while backing off, or once a stop has begun
// while the peer is away, unsent to the queue.
Task<void> deliver_held(Sink& s, Batch& b) {
  for (const auto& group : group_by_topic(b.held)) {
    if (group.topic.empty()) {
      co_await keep_untopiced(s, b, group.positions);
      continue;
    }
    for (size_t from = 0; from < group.positions.size(); from += s.chunk_size) {
      const size_t to = std::min(group.positions.size(), from + s.chunk_size);
      std::vector<size_t> chunk(group.positions.begin() + static_cast<std::ptrdiff_t>(from),
                                group.positions.begin() + static_cast<std::ptrdiff_t>(to));
      // Not tried: a handed-back event is let go untried, so a back-off
      // uses up none of its attempts.
      const bool send = b.conn && !backing_off(s) && !(s.drain.stop_requested() && s.peer.away());
      if (send) co_await send_chunk(s, b, group.topic, std::move(chunk));
      else co_await queue_items(s, b, chunk, Settled::untried);
    }
  }
}

bool holds_any(const Batch& b) {
  return std::any_of(b.held.begin(), b.held.end(), [](const SinkItem& i) { return i.event != nullptr; });
}

// Until the sink's back-off has passed (at least the first retry delay),
// or a stop begins.
Task<void> wait_to_retry(Sink& s) {
  const Duration wait = std::max<Duration>(GrpcShipper::kFirstRetryDelay, s.peer.resume_at() - s.clock->now());
  co_await runtime::until_stopped(s.drain, runtime::sleep_for(*s.clock, wait));
}

// The sink's channel (no I/O: files are read on the blocking pool), with
// what its settings warn about.
Task<Result<std::shared_ptr<const Connection>>> make_connection(const Sink& s) {
  const auto& id = s.config.identifier;
  QF_CO_TRY(Metadata headers, build_grpc_metadata(s.config.headers));
  QF_CO_TRY(GrpcTarget target, parse_grpc_url(s.config.url));
  const auto& cfg = s.config;
  auto make = [&cfg]() { return connect_grpc_sink(cfg); };
  auto setup = co_await runtime::spawn_blocking(make);
  if (!setup) co_return std::move(setup).error();
  for (const auto& w : setup->warnings) logger().warn("gRPC sink {}: {}", id, w);
  const bool token = s.device_token && s.device_token().has_value();
  if (!setup->tls && !target.loopback && (!headers.empty() || token))
    logger().warn("gRPC sink {}: {} go to {} without TLS", id,
                  headers.empty() ? "the device token" : (token ? "headers and the device token" : "headers"),
                  target.address);
  // The channel connects with the first call: the sink says it is
  // connected once the peer answers one.
  logger().info("gRPC sink {} set up for {}; the peer has not been contacted yet", id, http::shown_url(s.config.url));
  auto c = std::make_shared<Connection>();
  c->client = std::move(setup->client);
  c->headers = std::move(headers);
  co_return std::shared_ptr<const Connection>(std::move(c));
}

Task<Result<void>> connect(Sink& s) {
  auto made = co_await make_connection(s);
  if (!made) co_return std::move(made).error();
  s.conn = std::move(*made);
  co_return ok();
}

// Delivers (or queues) everything the batch holds, then forgets it. Events
// a full queue refused stay held: after the back-off the peer is tried
// first, then the queue again. A stop hands what is held to the queue.
Task<void> deliver_batch(Sink& s, Batch& b) {
  co_await deliver_held(s, b);
  while (holds_any(b)) {
    if (s.drain.stop_requested()) {
      std::vector<size_t> all(b.held.size());
      for (size_t p = 0; p < all.size(); ++p) all[p] = p;
      co_await queue_items(s, b, all);
      continue;
    }
    co_await wait_to_retry(s);
    if (s.drain.stop_requested()) continue;
    if (!b.conn) {
      auto made = co_await make_connection(s);
      if (made) b.conn = std::move(*made);
      else back_off(s, made.error().full());
    }
    co_await deliver_held(s, b);
  }
  b.held.clear();
  if (b.delivered_any) {
    // Back after an outage: the queue was told, and runs a pass for it.
    // Otherwise a pass for what may wait, but not while backing off: what
    // the queue hands back would only be let go.
    if (!b.back && s.queue && !backing_off(s)) s.queue.request_flush(kKind);
  }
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
// its most calls in flight. Makes the channel first when there is none and
// the sink is not backing off.
Task<void> dispatch(std::shared_ptr<Sink> st) {
  Sink& s = *st;
  if (!s.conn && !backing_off(s)) {
    auto connected = co_await connect(s);
    if (!connected) {
      logger().error("Failed to connect gRPC sink {}: {}", s.config.identifier, connected.error().full());
      back_off(s, connected.error().full());
    }
  }
  co_await s.slots_tx.send('\0');
  auto b = std::make_shared<Batch>();
  b->held = std::move(s.gathering);
  s.gathering.clear();
  b->conn = s.conn;
  {
    std::lock_guard lock(s.mu);
    s.in_flight.push_back(b);
  }
  s.deliveries->spawn(delivery(st, std::move(b)), kTarget);
}

bool delivering(Sink& s) {
  std::lock_guard lock(s.mu);
  return !s.in_flight.empty();
}

// How long an idle sink waits for its lane before it looks again: until
// its next probe while the peer is away, a moment while a delivery may
// still find it away, else for as long as it takes.
std::optional<Duration> idle_wait(Sink& s) {
  if (auto at = s.peer.next_probe())
    return std::max<Duration>(*at - s.clock->now(), std::chrono::milliseconds(1));
  if (delivering(s)) return Duration(BackOff::kFirstDelay);
  return std::nullopt;
}

Task<void> sink_task(std::shared_ptr<Sink> st, runtime::StopToken drain) {
  Sink& s = *st;
  logger().info("Starting gRPC batch processor for sink: {}", s.config.identifier);
  const size_t max_events = s.chunk_size;
  auto& rx = s.lane->receiver();
  for (;;) {
    const auto got = co_await next_items(rx, s.gathering, max_events, *s.clock, drain, idle_wait(s));
    if (got.ended == LaneWait::Ended::waited) {
      // Away with nothing fresh to try: at the end of each back-off the
      // queue is asked for a probe.
      if (!drain.stop_requested()) s.peer.probe_if_due(s.clock->now());
      continue;
    }
    if (got.ended == LaneWait::Ended::drained || got.count == 0) break;
    co_await gather_cycle(rx, s.gathering, s.config.rate_limit, *s.clock, drain, max_events, stamp());
    co_await dispatch(st);
  }
  // Drain: what the lane still holds is sent (or queued) too.
  rx.close();
  while (rx.try_recv_many(s.gathering, max_events) == runtime::RecvStatus::ok) {
    stamp_taken(s.gathering, 0, stamp(), *s.clock);
    co_await dispatch(st);
  }
  s.gathering = s.lane->take_spilled();
  stamp_taken(s.gathering, 0, stamp(), *s.clock);
  if (!s.gathering.empty()) co_await dispatch(st);
  co_await s.deliveries->join_all();
}

// What a sink still holds once its tasks have ended: unsettled held items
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

Task<void> queue_rests(std::vector<std::shared_ptr<Sink>> sinks, std::vector<std::vector<SinkItem>> rests) {
  for (size_t i = 0; i < sinks.size(); ++i)
    co_await queue_rest(sinks[i]->queue, std::move(rests[i]), kKind, "gRPC", sinks[i]->config.identifier,
                        std::string(kTarget));
}

}  // namespace

// Declared so that the forwarders go first when it is destroyed.
struct GrpcShipper::Running {
  SinkLanes lanes;
  std::vector<std::shared_ptr<Sink>> sinks;
  runtime::StopSource drain;
  std::unique_ptr<runtime::TaskSet> tasks;
  std::vector<runtime::TaskHandle> handles;
  std::unique_ptr<Forwarding> forwarding;

  // Readers first (they hand cycles to deliveries), then the deliveries;
  // each reset waits for its tasks (calls in flight are cancelled).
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

GrpcShipper::GrpcShipper(std::vector<config::GrpcSinkConfig> sinks, config::ChannelBufferConfig buffers,
                         ShipperServices services)
    : sinks_(std::move(sinks)),
      buffers_(buffers),
      services_(std::move(services)),
      status_(std::make_shared<Status>()),
      handing_over_(std::make_unique<runtime::TaskSet>()) {
  if (!services_.clock) services_.clock = runtime::real_time();
}

GrpcShipper::~GrpcShipper() {
  if (auto r = take_running()) {
    r->forwarding.reset();
    r->abort_tasks();
  }
  handing_over_.reset();
}

std::unique_ptr<GrpcShipper::Running> GrpcShipper::take_running() {
  std::lock_guard lock(mu_);
  return std::move(running_);
}

void GrpcShipper::set_inventory(inventory::InventoryHandle handle) { inventory_ = std::move(handle); }

bool GrpcShipper::is_running() const {
  std::lock_guard lock(mu_);
  return running_ != nullptr;
}

ComponentStatus GrpcShipper::status() const {
  std::lock_guard lock(mu_);
  return status_->snapshot(running_ ? &running_->handles : nullptr);
}

Task<Result<ShipperSender>> GrpcShipper::start(std::shared_ptr<types::ChannelRegistry> registry) {
  logger().info("Starting gRPC shipper");
  auto r = std::make_unique<Running>();
  const size_t capacity = buffers_.effective_shipper_capacity();
  std::vector<SinkInputs> inputs;
  for (const auto& sink : sinks_) {
    auto st = std::make_shared<Sink>();
    st->config = sink;
    st->lane = std::make_shared<SinkLane>(capacity, buffers_.effective_shipper_capacity_bytes());
    st->queue = inventory_;
    st->status = status_;
    st->clock = services_.clock;
    st->device_token = services_.device_token;
    st->drain = r->drain.token();
    st->chunk_size = std::max<size_t>(sink.rate_limit.effective_batch_size(), 1);
    size_t calls = std::max<uint32_t>(sink.effective_max_concurrent_requests(), 1);
    if (auto limit = sink.effective_concurrency_limit()) calls = std::min<size_t>(calls, std::max<uint32_t>(*limit, 1));
    auto [slots_tx, slots_rx] = runtime::channel<char>(calls);
    st->slots_tx = std::move(slots_tx);
    st->slots_rx = std::move(slots_rx);
    st->deliveries = std::make_unique<runtime::TaskSet>();
    st->peer.attach(inventory_, kKind, sink.identifier);
    r->lanes.push_back(st->lane);
    r->sinks.push_back(std::move(st));
    inputs.push_back(SinkInputs{sink.identifier, sink.inputs});
  }
  // The channels before taking input; a sink whose settings fail keeps its
  // events in the queue and tries again with back-off from its task.
  size_t connected = 0;
  for (auto& st : r->sinks) {
    auto c = co_await connect(*st);
    if (c) {
      ++connected;
      continue;
    }
    logger().error("Failed to connect gRPC sink {}: {}", st->config.identifier, c.error().full());
    back_off(*st, c.error().full());
  }
  logger().info("Set up {} of {} gRPC sinks", connected, r->sinks.size());

  auto fed = co_await feed_lanes(std::move(registry), r->lanes, std::move(inputs), buffers_, inventory_, kKind,
                                 std::string(kTarget));
  r->forwarding = std::move(fed.forwarding);
  r->tasks = std::make_unique<runtime::TaskSet>();
  for (auto& st : r->sinks) r->handles.push_back(r->tasks->spawn(sink_task(st, r->drain.token()), kTarget));
  status_->mark_started(services_.clock->system_now(), connected == r->sinks.size());
  {
    std::lock_guard lock(mu_);
    running_ = std::move(r);
  }
  logger().info("gRPC shipper started successfully");
  co_return std::move(fed.sender);
}

Result<void> GrpcShipper::fast_stop() {
  logger().info("Stopping gRPC shipper (fast stop, queueing pending data)");
  if (auto r = take_running()) {
    // Forwarders first, so that what they held is with the lanes; each reset
    // waits for its tasks (calls in flight are cancelled).
    r->forwarding->abort_and_wait();
    r->abort_tasks();
    auto rests = r->rests();
    for (size_t i = 0; i < r->sinks.size(); ++i)
      logger().info("Stopping gRPC sink: {} ({} pending events to the delivery queue)", r->sinks[i]->config.identifier,
                    rests[i].size());
    auto sinks = r->sinks;
    handing_over_->spawn(queue_rests(std::move(sinks), std::move(rests)), kTarget);
  }
  return ok();
}

Task<Result<void>> GrpcShipper::stop() {
  logger().info("Gracefully stopping gRPC shipper (delivering pending data)");
  if (auto r = take_running()) {
    const auto& clock = *services_.clock;
    std::vector<runtime::TaskSet*> deliveries;
    for (auto& st : r->sinks) deliveries.push_back(st->deliveries.get());
    (void)co_await drain_within(*r->forwarding, r->drain, *r->tasks, std::move(deliveries), clock,
                                clock.deadline_after(stop_deadline_), "gRPC", std::string(kTarget));
    auto rests = r->rests();
    co_await queue_rests(r->sinks, std::move(rests));
  }
  status_->mark_updated(services_.clock->system_now());
  logger().info("gRPC shipper gracefully stopped");
  co_return ok();
}

Task<Result<runtime::UpdateOutcome>> GrpcShipper::update_config(std::shared_ptr<const types::RuntimeContext> context) {
  logger().info("Updating gRPC shipper configuration");
  const config::Config cfg = context->effective_config();
  if (cfg.sinks.empty()) co_return Error(ErrorKind::invalid_input, "No sink configured");
  auto next = cfg.sinks.grpc_sinks();
  if (next.empty()) co_return Error(ErrorKind::not_found, "No gRPC configuration found in config for gRPC shipper");
  const bool changed = next != sinks_;
  sinks_ = std::move(next);
  // The device token is read by every call: a new one needs nothing here.
  if (changed && is_running()) {
    logger().info("Critical gRPC configuration changed, restarting");
    co_return runtime::UpdateOutcome::restart_needed;
  }
  logger().info("gRPC shipper configuration updated successfully");
  co_return runtime::UpdateOutcome::applied;
}

Task<void> GrpcShipper::handed_over() { co_await handing_over_->join_all(); }

}  // namespace qf::shippers::grpc
