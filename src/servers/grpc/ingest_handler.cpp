#include "servers/grpc/ingest_handler.hpp"

#include "device_guard/device_guard.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "runtime/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace qf::servers::grpc {

namespace {

namespace cg = collectors::grpc;
using proto::IngestStatus;
using proto::StatusCode;
using namespace std::chrono_literals;

log::Logger& logger() {
  static log::Logger& l = log::get("servers::grpc::server");
  return l;
}

const IngestStatus kTopicRequired{StatusCode::invalid_argument, "topic is required"};
const IngestStatus kDisabled{StatusCode::permission_denied, "device is disabled by supervisor guard"};
const IngestStatus kRoutingUnavailable{StatusCode::unavailable, "gRPC routing not available"};
const IngestStatus kBusy{StatusCode::resource_exhausted, "too many calls at once; try again later"};
const IngestStatus kAddressShare{StatusCode::resource_exhausted,
                                 "too many calls at once from this address; try again later"};
const IngestStatus kDeviceShare{StatusCode::resource_exhausted,
                                "too many calls at once with this device token; try again later"};
const IngestStatus kKeyShare{StatusCode::resource_exhausted, "too many calls at once with this API key; try again later"};
const IngestStatus kShuttingDown{StatusCode::unavailable, "gRPC server is shutting down"};

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Where a routing error leaves the call.
IngestStatus status_of(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::timed_out:
      // Held by the bound on what the agent holds undelivered, or by a full
      // channel: the client is told which.
      if (e.message().starts_with("gRPC routing held")) return IngestStatus{StatusCode::unavailable, e.message()};
      return IngestStatus{StatusCode::unavailable, "gRPC source channel full until the deadline"};
    case ErrorKind::closed: return kShuttingDown;
    default: return kRoutingUnavailable;
  }
}

// The steady time by which a call must be answered: the client's deadline,
// a little before it so the answer still reaches the client, and never
// later than `fallback` from now.
runtime::Clock::time_point answer_by(const runtime::TimeSource& clock, const proto::CallInfo& call,
                                     std::chrono::milliseconds fallback) {
  auto limit = std::chrono::duration_cast<runtime::Clock::duration>(fallback);
  if (call.deadline) {
    auto left = std::chrono::duration_cast<runtime::Clock::duration>(*call.deadline - std::chrono::system_clock::now());
    left -= std::min<runtime::Clock::duration>(left / 10, 200ms);
    limit = std::clamp<runtime::Clock::duration>(left, runtime::Clock::duration::zero(), limit);
  }
  return clock.deadline_after(limit);
}

}  // namespace

// A call's place under the limit, from its admission until the call is
// over (the call's life holds it), and when it was answered.
struct LogIngestHandler::CallSlot {
  static constexpr int64_t kUnanswered = -1;
  static constexpr int64_t kNotWaiting = -1;

  // Counted already under `address` and `credential` (none, empty: not
  // counted).
  CallSlot(std::shared_ptr<LogIngestHandler> h, std::shared_ptr<proto::CallLife> life,
           std::optional<net::IpAddress> address, std::string credential)
      : h_(std::move(h)), life_(std::move(life)), address_(std::move(address)), credential_(std::move(credential)) {
    std::lock_guard lock(h_->live_mu_);
    h_->live_.insert(this);
  }
  ~CallSlot() {
    {
      std::lock_guard lock(h_->live_mu_);
      h_->live_.erase(this);
    }
    h_->release(*this);
  }
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;

  void answered() {
    int64_t none = kUnanswered;
    answered_at_.compare_exchange_strong(none, h_->options_.clock->now().time_since_epoch().count());
  }

  // A stream waits for its client's next message since then.
  void waiting(bool yes) {
    waiting_since_.store(yes ? h_->options_.clock->now().time_since_epoch().count() : kNotWaiting);
  }

  std::shared_ptr<LogIngestHandler> h_;
  std::shared_ptr<proto::CallLife> life_;
  const std::optional<net::IpAddress> address_;
  const std::string credential_;
  std::atomic<int64_t> answered_at_{kUnanswered};    // steady clock ticks
  std::atomic<int64_t> waiting_since_{kNotWaiting};  // steady clock ticks
  bool cancelled_ = false;                           // under live_mu_
  std::weak_ptr<StreamRun> stream_;                  // under live_mu_
};

namespace {
void mark_answered(const std::shared_ptr<LogIngestHandler::CallSlot>& slot) {
  if (slot) slot->answered();
}
}  // namespace

std::shared_ptr<LogIngestHandler> LogIngestHandler::create(IngestHandlerOptions options) {
  return std::shared_ptr<LogIngestHandler>(new LogIngestHandler(std::move(options)));
}

LogIngestHandler::LogIngestHandler(IngestHandlerOptions options) : options_(std::move(options)) {
  if (!options_.routes) options_.routes = cg::default_grpc_route_table();
  if (!options_.clock) options_.clock = runtime::real_time();
}

namespace {
std::size_t share_of(std::size_t set, std::size_t max_calls, std::size_t parts) {
  return set > 0 ? set : std::max<std::size_t>(max_calls / parts, 1);
}

template <class Map>
std::size_t held(const Map& m, const typename Map::key_type& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

template <class Map>
void drop(Map& m, const typename Map::key_type& k) {
  auto it = m.find(k);
  if (it != m.end() && --it->second == 0) m.erase(it);
}
}  // namespace

std::shared_ptr<LogIngestHandler::CallSlot> LogIngestHandler::admit(const proto::IngestReply& reply,
                                                                  const CallerId& caller) {
  const std::optional<net::IpAddress>& address = caller.address;
  std::string credential;
  std::size_t credential_share = 0;
  const IngestStatus* over_credential = nullptr;
  switch (caller.credential) {
    case CallerId::Credential::device:
      credential = "d" + caller.key;
      credential_share = share_of(options_.calls_per_device, options_.max_calls, 8);
      over_credential = &kDeviceShare;
      break;
    case CallerId::Credential::api_key:
      credential = "k" + caller.key;
      credential_share = share_of(options_.calls_per_key, options_.max_calls, 2);
      over_credential = &kKeyShare;
      break;
    case CallerId::Credential::none: break;
  }
  const std::size_t address_share = share_of(options_.calls_per_address, options_.max_calls, 8);
  const IngestStatus* refused = nullptr;
  {
    std::lock_guard lock(shares_mu_);
    if (calls_.load() >= options_.max_calls) {
      refused = &kBusy;
    } else if (address && held(per_address_, *address) >= address_share) {
      refused = &kAddressShare;
    } else if (!credential.empty() && held(per_credential_, credential) >= credential_share) {
      refused = over_credential;
    } else {
      calls_.fetch_add(1);
      if (address) ++per_address_[*address];
      if (!credential.empty()) ++per_credential_[credential];
    }
  }
  if (refused) {
    (refused == &kBusy ? counters_.refused_busy : counters_.refused_share).fetch_add(1);
    reply.fail(*refused);
    return nullptr;
  }
  auto life = reply.life();
  auto slot = std::make_shared<CallSlot>(shared_from_this(), life, address, std::move(credential));
  if (life) life->hold(slot);
  return slot;
}

void LogIngestHandler::release(const CallSlot& slot) {
  std::lock_guard lock(shares_mu_);
  if (slot.address_) drop(per_address_, *slot.address_);
  if (!slot.credential_.empty()) drop(per_credential_, slot.credential_);
  calls_.fetch_sub(1);
}

runtime::Task<void> LogIngestHandler::run_reaper(runtime::StopToken stop) {
  auto clock = options_.clock;
  const auto every =
      std::clamp<std::chrono::milliseconds>(std::min(options_.reply_timeout, options_.stream_idle_timeout) / 4, 10ms, 1s);
  for (;;) {
    auto sleep = clock->sleep_until(clock->deadline_after(every));
    if (!co_await runtime::until_stopped(stop, std::move(sleep))) co_return;
    reap();
  }
}

namespace {

void answer_publish(IngestCounters& n, const Result<cg::RouteOutcome>& routed, const proto::IngestReply& reply,
                    std::string_view topic) {
  if (!routed) {
    logger().debug("Failed to route gRPC log event: {}", routed.error().message());
    n.unavailable.fetch_add(1);
    reply.fail(status_of(routed.error()));
  } else if (!routed->accepted()) {
    logger().debug("No matching gRPC sources for topic {}; event not routed", topic);
    n.publish_not_routed.fetch_add(1);
    reply.respond({false, "no matching gRPC source for topic"});
  } else {
    logger().debug("Routed gRPC log event on topic {} to {} source(s)", topic, routed->events);
    n.publish_accepted.fetch_add(1);
    reply.respond({true, "ok"});
  }
}

}  // namespace

// Routing runs where the call arrives as long as no channel is full; only
// a routing that has to wait for room moves to the runtime, so a gRPC
// thread never waits.
void LogIngestHandler::publish(proto::IngestRequest request, proto::CallInfo call, proto::IngestReply reply) {
  CallerId caller;
  if (auto refused = options_.check.check(call, &caller)) {
    counters_.refused_check.fetch_add(1);
    reply.fail(std::move(*refused));
    return;
  }
  auto slot = admit(reply, caller);
  if (!slot) return;
  counters_.publish_calls.fetch_add(1);
  if (blank(request.topic)) {
    slot->answered();
    reply.fail(kTopicRequired);
    return;
  }
  const std::string_view topic = cg::logged_topic(request.topic);
  if (request.log.empty()) logger().debug("Received gRPC log event with empty payload on topic {}", topic);
  auto routed = cg::try_route_grpc_message(*options_.routes, request.topic, request.log);
  if (auto* done = std::get_if<Result<cg::RouteOutcome>>(&routed)) {
    slot->answered();
    answer_publish(counters_, *done, reply, topic);
    return;
  }
  const auto by = answer_by(*options_.clock, call, options_.publish_timeout);
  boost::asio::co_spawn(options_.executor,
                        publish_rest(shared_from_this(), std::get<cg::PendingRouting>(std::move(routed)), by,
                                     std::string(topic), std::move(reply), std::move(slot)),
                        boost::asio::detached);
}

runtime::Task<void> LogIngestHandler::publish_rest(std::shared_ptr<LogIngestHandler> self, cg::PendingRouting pending,
                                                   runtime::Clock::time_point by, std::string topic,
                                                   proto::IngestReply reply, std::shared_ptr<CallSlot> slot) {
  cg::RouteWait wait;
  wait.cancel.push_back(self->cut_.token());
  wait.clock = self->options_.clock;
  wait.deadline = by;
  auto routed = co_await pending.finish(wait);
  slot->answered();
  answer_publish(self->counters_, routed, reply, topic);
}

namespace {

// Ends the stream with PERMISSION_DENIED once the guard disables its
// device, and gives up its routing; ends itself with the stream.
runtime::Task<void> watch_device(std::string token, runtime::BroadcastReceiver<device_guard::DeviceGuardEvent> rx,
                                 runtime::StopToken done, runtime::StopSource disabled, proto::IngestReply reply,
                                 std::weak_ptr<LogIngestHandler::CallSlot> slot) {
  // A token disabled between the check and the subscription.
  bool off = !device_guard::is_enabled(token);
  while (!off) {
    auto got = co_await runtime::until_stopped(done, rx.recv());
    if (!got || got->status == runtime::BroadcastRecv<device_guard::DeviceGuardEvent>::Status::closed) co_return;
    if (got->ok()) {
      off = got->value->disabled && got->value->device_token == token;
    } else {
      off = !device_guard::is_enabled(token);  // missed notices: look again
    }
  }
  logger().warn("Terminating gRPC stream because device token {} was disabled by supervisor guard",
                masked_token(token));
  disabled.request_stop();
  mark_answered(slot.lock());
  reply.fail(kDisabled);
}

}  // namespace

// One stream, item by item. Items are routed together (a batch): their
// events go to each channel in one send, so the channel's reader wakes once
// for many. A batch is placed once full, else a moment after its first
// item, or before the reply. The next item is read while one is routed
// (gRPC's read and the routing overlap); no item is read while a batch
// waits for room, so a full channel slows the client through flow control
// with at most that one item more in hand. An item counts as accepted once
// its batch is placed.
struct LogIngestHandler::StreamRun : std::enable_shared_from_this<StreamRun> {
  // Items routed at most in one batch, and how long a batch may gather.
  static constexpr std::size_t kBatchItems = 256;
  static constexpr auto kBatchWindow = std::chrono::microseconds(5000);

  std::shared_ptr<LogIngestHandler> h;
  std::shared_ptr<proto::IngestRequestStream> stream;
  proto::IngestReply reply;
  std::shared_ptr<CallSlot> slot;
  std::optional<std::chrono::system_clock::time_point> deadline;
  runtime::StopSource done;
  runtime::StopSource disabled;

  // Items come one at a time, but the batch's timer and a placing that
  // waited finish on the runtime meanwhile.
  std::mutex mu;
  cg::RoutingBatch batch;
  bool stalled = false;      // a placing waits for room: take no item
  bool timer_armed = false;  // the batch is placed by its timer
  bool over = false;         // answered
  bool reading = false;      // an item was asked for and has not come
  bool idled = false;        // ended for sending nothing in time
  // Items that came while a batch still had to be placed, in order: the
  // one that had to wait, and the one read meanwhile.
  std::deque<proto::StreamItem> held;
  uint64_t accepted = 0;
  uint64_t failed = 0;

  StreamRun(std::shared_ptr<LogIngestHandler> handler, std::shared_ptr<proto::IngestRequestStream> s,
            proto::IngestReply r, std::shared_ptr<CallSlot> c)
      : h(std::move(handler)), stream(std::move(s)), reply(std::move(r)), slot(std::move(c)), batch(*h->options_.routes) {}

  // One callback for the whole stream; the stream lets it go at its end.
  void start() {
    stream->set_receiver([self = shared_from_this()](proto::StreamItem item) { self->arrived(std::move(item)); });
    std::lock_guard lock(mu);
    pull_locked();
  }

  // The next item is asked for before this one is routed; it is handled
  // under the same lock, so after this one.
  void arrived(proto::StreamItem item) {
    std::lock_guard lock(mu);
    reading = false;
    slot->waiting(false);
    std::optional<proto::StreamItem> after;
    if (item.kind == proto::StreamItem::Kind::message && !over && !stalled && !disabled.stop_requested())
      after = ask_locked();
    bool go = on_item_locked(std::move(item));
    // The stream's end, known at once: after this item (held if that waits).
    if (after) go = on_item_locked(std::move(*after)) && go;
    if (go) pull_locked();
  }

  // Starts a read; an item when the stream has none to read (its end).
  std::optional<proto::StreamItem> ask_locked() {
    auto item = stream->poll();
    if (!item) {
      reading = true;
      slot->waiting(true);
    }
    return item;
  }

  // Asks for the next item unless one is asked for already; while it
  // comes, the batch is left to its timer.
  void pull_locked() {
    while (!reading && !over && !stalled) {
      auto item = ask_locked();
      if (!item) break;
      if (!on_item_locked(std::move(*item))) return;
    }
    if (over || stalled || timer_armed || batch.size() == 0) return;
    timer_armed = true;
    boost::asio::co_spawn(h->options_.executor, place_later(shared_from_this()), boost::asio::detached);
  }

  static runtime::Task<void> place_later(std::shared_ptr<StreamRun> self) {
    // A moment of the real clock: a window, not a deadline a test moves.
    co_await runtime::sleep_for(*runtime::real_time(), kBatchWindow);
    std::lock_guard lock(self->mu);
    self->timer_armed = false;
    if (self->over || self->stalled || self->batch.size() == 0) co_return;
    (void)self->place_locked();
  }

  enum class Placing { done, waiting, ended };

  // Places the batch; waiting: it finishes on the runtime, which then goes
  // on with `held` and the stream.
  Placing place_locked() {
    auto placed = batch.place();
    if (auto* now = std::get_if<Result<cg::RouteOutcome>>(&placed)) {
      if (!*now) {
        fail_routing_locked(now->error());
        return Placing::ended;
      }
      count_locked(**now);
      return Placing::done;
    }
    stalled = true;
    boost::asio::co_spawn(h->options_.executor, rest(shared_from_this(), std::get<cg::PendingRouting>(std::move(placed))),
                          boost::asio::detached);
    return Placing::waiting;
  }

  void count_locked(const cg::RouteOutcome& placed) {
    accepted += placed.taken;
    failed += placed.not_taken;
  }

  // Places the batch before `item` is handled; false when that is not done
  // now (the item is held, or the stream ended).
  bool placed_before_locked(proto::StreamItem& item) {
    if (batch.size() == 0) return true;
    const Placing p = place_locked();
    if (p == Placing::waiting) held.push_front(std::move(item));
    return p == Placing::done;
  }

  bool on_item_locked(proto::StreamItem item) {
    if (over) return false;
    if (stalled) {
      held.push_back(std::move(item));
      return false;
    }
    if (disabled.stop_requested()) return end_locked(std::nullopt);
    if (item.kind != proto::StreamItem::Kind::message) {
      if (!placed_before_locked(item)) return false;
      if (item.kind == proto::StreamItem::Kind::error) {
        logger().debug("Error reading gRPC stream: {}", item.error.message);
        ++failed;
      }
      return end_locked(std::nullopt);
    }
    const auto& msg = item.message;
    if (blank(msg.topic)) {
      logger().debug("Received gRPC stream item with empty topic; skipping");
      ++failed;
      return true;
    }
    if (msg.log.empty())
      logger().debug("Received gRPC stream item with empty payload on topic {}", cg::logged_topic(msg.topic));
    auto added = batch.add(msg.topic, msg.log);
    if (added && *added == cg::RoutingBatch::Added::other_routes) {
      if (!placed_before_locked(item)) return false;
      added = batch.add(msg.topic, msg.log);
    }
    if (!added) {
      // What was routed before stays delivered.
      if (!placed_before_locked(item)) return false;
      return fail_routing_locked(added.error());
    }
    if (*added == cg::RoutingBatch::Added::unmatched) {
      logger().debug("No matching gRPC sources for topic {}; event not routed", cg::logged_topic(msg.topic));
      ++failed;
    }
    if (batch.size() >= kBatchItems) return place_locked() == Placing::done;
    return true;
  }

  static runtime::Task<void> rest(std::shared_ptr<StreamRun> self, cg::PendingRouting pending) {
    // Spawned under the lock, maybe from the runtime itself: start afresh.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    cg::RouteWait wait;
    wait.cancel.push_back(self->h->cut_.token());
    wait.cancel.push_back(self->disabled.token());
    wait.clock = self->h->options_.clock;
    if (self->deadline) {
      proto::CallInfo call;
      call.deadline = self->deadline;
      wait.deadline = answer_by(*wait.clock, call, std::chrono::hours(24 * 365));
    }
    auto routed = co_await pending.finish(wait);
    std::lock_guard lock(self->mu);
    self->stalled = false;
    // A read asked for before the stall waits for the client only from now:
    // the time spent waiting for room was the server's.
    if (self->reading) self->slot->waiting(true);
    if (!routed) {
      self->held.clear();
      self->fail_routing_locked(routed.error());
      co_return;
    }
    self->count_locked(*routed);
    // What came meanwhile, in order, before anything read later.
    while (!self->held.empty()) {
      proto::StreamItem item = std::move(self->held.front());
      self->held.pop_front();
      if (!self->on_item_locked(std::move(item))) co_return;
    }
    self->pull_locked();
  }

  bool fail_routing_locked(const Error& e) {
    if (disabled.stop_requested()) return end_locked(std::nullopt);
    logger().debug("Failed to route gRPC stream item: {}", e.message());
    return end_locked(status_of(e));
  }

  // Ends a stream that left the server waiting for its next message past
  // the time-out (the reaper found it so); what it sent stays delivered.
  void idle_out() {
    std::lock_guard lock(mu);
    // Placing what came first (the batch's timer does it at once), or
    // waiting for room: the server is not waiting for the client.
    if (over || stalled || !reading || batch.size() > 0 || disabled.stop_requested()) return;
    const auto since = slot->waiting_since_.load();
    const auto limit = std::chrono::duration_cast<runtime::Clock::duration>(h->options_.stream_idle_timeout).count();
    if (since == CallSlot::kNotWaiting || h->options_.clock->now().time_since_epoch().count() - since < limit) return;
    idled = true;
    const double secs = std::chrono::duration<double>(h->options_.stream_idle_timeout).count();
    end_locked(IngestStatus{StatusCode::deadline_exceeded,
                            fmt::format("no message on the stream within {:g} s; it was ended after accepted={} "
                                        "failed={}",
                                        secs, accepted, failed)});
  }

  // Always false: nothing more is taken.
  bool end_locked(std::optional<IngestStatus> status) {
    over = true;
    done.request_stop();
    slot->waiting(false);
    auto& n = h->counters_;
    n.items_accepted.fetch_add(accepted);
    n.items_failed.fetch_add(failed);
    // A disabled device's stream was ended by its watcher.
    if (disabled.stop_requested()) return false;
    slot->answered();
    if (status) {
      (idled ? n.idle : n.unavailable).fetch_add(1);
      reply.fail(std::move(*status));
    } else if (accepted > 0) {
      reply.respond({true, fmt::format("ok; accepted={} failed={}", accepted, failed)});
    } else if (failed > 0) {
      reply.respond({false, fmt::format("no matching gRPC sources; {} items not routed", failed)});
    } else {
      reply.respond({false, "ok"});
    }
    return false;
  }
};

void LogIngestHandler::publish_stream(std::shared_ptr<proto::IngestRequestStream> stream, proto::CallInfo call,
                                      proto::IngestReply reply) {
  CallerId caller;
  if (auto refused = options_.check.check(call, &caller)) {
    counters_.refused_check.fetch_add(1);
    reply.fail(std::move(*refused));
    return;
  }
  auto slot = admit(reply, caller);
  if (!slot) return;
  counters_.streams.fetch_add(1);
  std::weak_ptr<CallSlot> watched = slot;
  CallSlot* raw_slot = slot.get();
  auto run = std::make_shared<StreamRun>(shared_from_this(), std::move(stream), reply, std::move(slot));
  run->deadline = call.deadline;
  {
    std::lock_guard lock(live_mu_);
    raw_slot->stream_ = run;
  }
  if (auto token = device_token_of(call)) {
    if (auto rx = device_guard::subscribe()) {
      boost::asio::co_spawn(options_.executor,
                            watch_device(std::string(*token), std::move(*rx), run->done.token(), run->disabled, reply,
                                         std::move(watched)),
                            boost::asio::detached);
    }
  }
  run->start();
}

std::size_t LogIngestHandler::reap() {
  const auto now = options_.clock->now().time_since_epoch().count();
  const auto limit = std::chrono::duration_cast<runtime::Clock::duration>(options_.reply_timeout).count();
  const auto idle_limit = std::chrono::duration_cast<runtime::Clock::duration>(options_.stream_idle_timeout).count();
  std::vector<std::shared_ptr<proto::CallLife>> late;
  std::vector<std::shared_ptr<StreamRun>> idle;
  {
    std::lock_guard lock(live_mu_);
    for (CallSlot* slot : live_) {
      const auto at = slot->answered_at_.load();
      if (at == CallSlot::kUnanswered) {
        const auto since = slot->waiting_since_.load();
        if (since != CallSlot::kNotWaiting && now - since >= idle_limit)
          if (auto run = slot->stream_.lock()) idle.push_back(std::move(run));
        continue;
      }
      if (now - at < limit || slot->cancelled_ || !slot->life_) continue;
      slot->cancelled_ = true;
      late.push_back(slot->life_);
    }
  }
  // Outside the lock: a cancel or an answer may end the call (and free its
  // slot) inside.
  for (auto& run : idle) run->idle_out();
  for (auto& life : late) life->cancel();
  if (!late.empty()) counters_.unread.fetch_add(late.size());
  return late.size();
}

void LogIngestHandler::cut() { cut_.request_stop(); }

void LogIngestHandler::report() {
  auto& n = counters_;
  const uint64_t pc = n.publish_calls.exchange(0), pa = n.publish_accepted.exchange(0),
                 pn = n.publish_not_routed.exchange(0), st = n.streams.exchange(0), ia = n.items_accepted.exchange(0),
                 ifl = n.items_failed.exchange(0), rc = n.refused_check.exchange(0), rb = n.refused_busy.exchange(0),
                 rs = n.refused_share.exchange(0), un = n.unavailable.exchange(0), ur = n.unread.exchange(0),
                 id = n.idle.exchange(0);
  if (pc + st + ia + ifl + rc + rb + rs + un + ur + id == 0) return;
  logger().info(
      "gRPC ingest: publish calls={} accepted={} not routed={}; streams={} items accepted={} failed={}; refused "
      "by the request check={}, over a client's share={}, over the call limit={}; ended unavailable={}, ended "
      "without a message in time={}, ended with the answer not taken={}",
      pc, pa, pn, st, ia, ifl, rc, rs, rb, un, id, ur);
}

runtime::Task<void> LogIngestHandler::run_summary(runtime::StopToken stop, std::chrono::milliseconds interval) {
  auto clock = options_.clock;
  for (;;) {
    auto sleep = clock->sleep_until(clock->deadline_after(interval));
    const bool slept = co_await runtime::until_stopped(stop, std::move(sleep));
    report();
    if (!slept) co_return;
  }
}

}  // namespace qf::servers::grpc
