#include "shippers/alert/alert_shipper.hpp"

#include "config/sinks/sink_config.hpp"
#include "http/client.hpp"
#include "http/registry_settings.hpp"
#include "http/status_text.hpp"
#include "runtime/log.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/stop.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"
#include "shippers/alert/retry_after.hpp"
#include "shippers/sink_cycle.hpp"
#include "shippers/back_off.hpp"
#include "shippers/shipper_run.hpp"
#include "shippers/shipper_status.hpp"
#include "shippers/sink_inputs.hpp"
#include "shippers/sink_lane.hpp"
#include "shippers/sink_queue.hpp"
#include "types/channel_registry.hpp"
#include "types/runtime_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace qf::shippers::alert {

using runtime::Task;
using Duration = runtime::Clock::duration;

namespace {

constexpr std::string_view kTarget = "shippers::alert::shipper";
constexpr config::ShipperType kKind = config::ShipperType::Alert;
// The alerts a sink's task takes from its lane at once.
constexpr size_t kRouteBatch = 256;
// The registry's answers are only read for their status; a long one is cut.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

log::Logger& logger() { return log::get(kTarget); }

// Failures of one sort, logged once per interval with how many there were.
struct FailureLog {
  runtime::Clock::time_point last{};
  bool logged = false;
  uint64_t count = 0;

  // The count to log now; none while the interval runs.
  std::optional<uint64_t> note(runtime::Clock::time_point now) {
    ++count;
    if (logged && now - last < AlertShipper::kLogInterval) return std::nullopt;
    logged = true;
    last = now;
    return std::exchange(count, 0);
  }
};

std::string times(uint64_t n) {
  if (n <= 1) return {};
  return fmt::format(" [{} times in the last {} s]", n, AlertShipper::kLogInterval.count());
}

uint64_t saturating_inc(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

// Before retry `attempt + 1` of one post: the sinks' schedule, by attempt.
Duration backoff_for(unsigned attempt) {
  const auto first = std::chrono::duration_cast<Duration>(BackOff::kFirstDelay);
  const auto most = std::chrono::duration_cast<Duration>(BackOff::kMostDelay);
  const unsigned n = std::min(attempt, 16u);
  return std::min(first * (int64_t{1} << n), most);
}

long long millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

struct AlertShipper::Status : SharedStatus {};

namespace {

// One alert on its way to the registry; its item's event is reset once it
// is settled (delivered, queued or given up), so a stop queues only the rest.
struct Post {
  SinkItem item;
  runtime::Semaphore::Permit slot;
};

enum class Outcome {
  delivered,
  unreachable,  // retries used: queued, and the sink goes down
  queued,       // given up without judging the registry (another post did, or a stop began)
  kept,         // the token was refused, or a redirect: queued, the sink goes down
  dropped,      // refused for good
};

}  // namespace

struct AlertShipper::Sink {
  std::string name;
  uint32_t max_retry = kDefaultMaxRetry;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::shared_ptr<SinkLane> lane;
  std::shared_ptr<http::Client> client;  // none: alerts are only queued
  std::string endpoint;
  std::string shown_endpoint;  // for log lines: without user information
  inventory::InventoryHandle queue;
  std::shared_ptr<Status> status;
  runtime::TimeSourcePtr clock;
  std::function<std::optional<std::string>()> token;
  runtime::StopToken drain;  // a graceful stop has begun

  // The task's own: what it is routing, and alerts waiting to be queued.
  std::vector<SinkItem> routing;
  std::vector<types::LogEventPtr> unsent;
  runtime::Semaphore slots{kPostsInFlight};  // a permit per post in flight
  std::unique_ptr<runtime::TaskSet> posts;

  std::mutex mu;  // what posts share; never held across a wait
  bool down = false;
  bool probing = false;
  BackOff probes;  // between probes of a sink that is down
  runtime::Clock::time_point probe_at{};
  runtime::Clock::time_point probe_asked{};  // the last probe asked of the queue
  // Stopped when a post stalls: the posts still waiting on the registry give
  // up at once rather than each at its own time-out.
  std::shared_ptr<runtime::StopSource> stalled = std::make_shared<runtime::StopSource>();
  // Stopped when the sink goes down: wakes the idle sink task, which then
  // asks for probes.
  std::shared_ptr<runtime::StopSource> went_down = std::make_shared<runtime::StopSource>();
  size_t retrying = 0;  // posts waiting to try again
  bool queued_since_flush = false;
  // Up again after an outage: the first alert the queue hands back says so.
  bool announce_hand_back = false;
  bool queue_refusing = false;
  std::vector<std::shared_ptr<Post>> in_flight;
  FailureLog unreachable_log, status_log, dropped_log, token_log, redirect_log;
};

namespace {

using Sink = AlertShipper::Sink;

void count_outcome(Sink& s, bool delivered) {
  std::lock_guard lock(s.status->mu);
  auto& c = s.status->s.counters[delivered ? 0 : 1];
  c = saturating_inc(c);
  s.status->s.updated_at = s.clock->system_now();
}

// The registry did not take an alert: later ones are queued unsent until a
// probe after the (growing) back-off, or after what Retry-After asked for.
void mark_down(Sink& s, std::optional<std::chrono::seconds> retry_after, std::string reason) {
  const auto now = s.clock->now();
  Duration wait;
  bool fresh = false;
  std::shared_ptr<runtime::StopSource> woken;
  {
    std::lock_guard lock(s.mu);
    fresh = !std::exchange(s.down, true);
    if (fresh) woken = std::exchange(s.went_down, std::make_shared<runtime::StopSource>());
    // Posts that were under way when it went down do not grow the delay.
    if (fresh || now >= s.probe_at) s.probes.fail(now);
    wait = s.probes.delay();
    if (retry_after) {
      const auto asked = std::min(std::chrono::duration_cast<Duration>(*retry_after),
                                  std::chrono::duration_cast<Duration>(AlertShipper::kMaxRetryAfter));
      wait = std::max(wait, asked);
    }
    s.probe_at = std::max(s.probe_at, runtime::saturating_add(now, wait));
  }
  s.status->set_error(reason, s.clock->system_now());
  if (!fresh) return;
  // The queue hands the sink nothing until it is back.
  s.queue.set_away(kKind, s.name, true);
  woken->request_stop();
  logger().warn("alert sink {}: the registry does not take alerts ({}); later alerts are queued unsent, next try "
                "in {} ms",
                s.name, reason, millis(wait));
}

// A post was delivered: the sink is up again; after an outage the queue
// hears so, which asks it for a pass. True when the queue holds alerts of
// this sink to hand back.
bool mark_up(Sink& s) {
  bool was_down = false;
  bool flush = false;
  {
    std::lock_guard lock(s.mu);
    was_down = std::exchange(s.down, false);
    if (was_down) s.announce_hand_back = true;
    s.probes.reset();
    flush = std::exchange(s.queued_since_flush, false) || was_down;
  }
  if (was_down) {
    s.queue.set_away(kKind, s.name, false);
    logger().debug("alert sink {}: the registry takes alerts again", s.name);
    std::lock_guard lock(s.status->mu);
    s.status->s.last_error.reset();
  }
  return flush;
}

// Logged once after an outage, when the queue hands an alert back to the
// sink, not before: a queue that hands nothing back makes no such claim.
void note_hand_back(Sink& s) {
  {
    std::lock_guard lock(s.mu);
    if (!std::exchange(s.announce_hand_back, false)) return;
  }
  logger().info("alert sink {}: the registry takes alerts again; queued alerts are handed back", s.name);
}

enum class Route { post, probe, unsent };

Route decide(Sink& s) {
  if (!s.client) return Route::unsent;
  std::lock_guard lock(s.mu);
  if (!s.down) return Route::post;
  if (!s.probing && s.clock->now() >= s.probe_at) {
    s.probing = true;
    return Route::probe;
  }
  return Route::unsent;
}

// Queues the sink's unsent alerts. While running, a queue at its limit
// (back-pressure) refuses them: they are offered again after a while, so
// the sink's lane fills and slows its inputs. Once a stop has begun they are
// queued whatever the limit.
Task<void> queue_unsent(Sink& s) {
  while (!s.unsent.empty()) {
    const size_t n = s.unsent.size();
    const bool stopping = s.drain.stop_requested();
    auto events = s.unsent;  // kept until accepted: a fast stop queues what is left
    auto handing = stopping ? s.queue.enqueue_batch(std::move(events), kKind, s.name)
                            : s.queue.offer_batch(std::move(events), kKind, s.name);
    auto queued = co_await std::move(handing);
    if (!queued && !stopping && queued.error().kind() == ErrorKind::unavailable) {
      bool first = false;
      {
        std::lock_guard lock(s.mu);
        first = !std::exchange(s.queue_refusing, true);
      }
      if (first)
        logger().warn("alert sink {}: the delivery queue is full (backpressure); holding {} alerts", s.name, n);
      co_await runtime::until_stopped(s.drain, runtime::sleep_for(*s.clock, AlertShipper::kFirstRetryDelay));
      continue;
    }
    s.unsent.clear();
    if (!queued) {
      if (queued.error().kind() == ErrorKind::closed && !s.queue) co_return;  // no queue: dropped silently
      logger().error("alert sink {} lost {} alerts it could not deliver: {}", s.name, n, queued.error().full());
      co_return;
    }
    bool was_refusing = false;
    {
      std::lock_guard lock(s.mu);
      s.queued_since_flush = true;
      was_refusing = std::exchange(s.queue_refusing, false);
    }
    if (was_refusing) logger().info("alert sink {}: the delivery queue takes alerts again", s.name);
  }
}

// Reads the answer header `name` (any case).
std::optional<std::string> header(const http::Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n.size() && same; ++i) {
      char a = n[i], b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return v;
  }
  return std::nullopt;
}

// Logs under `log` once per interval.
template <typename... Args>
void warn_limited(Sink& s, FailureLog Sink::*log, fmt::format_string<Args...> f, Args&&... args) {
  std::optional<uint64_t> n;
  {
    std::lock_guard lock(s.mu);
    n = (s.*log).note(s.clock->now());
  }
  if (!n) return;
  logger().warn("{}{}", fmt::vformat(f, fmt::make_format_args(args...)), times(*n));
}

bool sink_is_down(Sink& s) {
  std::lock_guard lock(s.mu);
  return s.down;
}

struct Delivery {
  Outcome outcome = Outcome::queued;
  std::optional<std::chrono::seconds> retry_after;
  std::string reason;
};

// A post stalled (no answer within its time-out): every other post waiting
// on the registry gives up now.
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

// Posts one alert: a probe tries once, a post up to the sink's retries, all
// within the stall limit. A registry that does not answer in time is away
// as much as one that refuses the connection: the post ends unreachable at
// once, without a retry.
Task<Delivery> deliver(Sink& s, const types::LogEvent& event, bool probe) {
  const unsigned retries = probe ? 0 : s.max_retry;
  const std::string body = event.to_json_string();
  const auto deadline = runtime::saturating_add(s.clock->now(), Duration(AlertShipper::kStallLimit));
  bool waiting = false;  // counted in s.retrying
  auto leave_retrying = [&] {
    if (!std::exchange(waiting, false)) return;
    std::lock_guard lock(s.mu);
    --s.retrying;
  };
  Delivery d;
  for (unsigned attempt = 0;; ++attempt) {
    const Duration left = deadline - s.clock->now();
    if (left <= Duration::zero()) {
      leave_retrying();
      if (d.reason.empty()) d.reason = "no answer within the stall limit";
      d.outcome = Outcome::unreachable;
      co_return d;
    }
    http::Request req;
    req.method = "POST";
    req.url = s.endpoint;
    req.body = body;
    req.timeout = std::min(s.timeout, std::chrono::ceil<std::chrono::milliseconds>(left));
    // Read for every post, so that a rotated token reaches the next one.
    if (s.token) {
      if (auto t = s.token(); t && !t->empty()) req.headers.emplace_back("x-device-token", std::move(*t));
    }
    const runtime::StopToken stall = stall_token(s);
    auto answered = co_await runtime::until_stopped(stall, http::Client::perform(s.client, std::move(req)));
    if (!answered) {
      // Another post stalled: this one may still have reached the registry
      // (a duplicate is possible, a loss is not).
      leave_retrying();
      d.reason = "another post to the registry stalled";
      d.outcome = Outcome::queued;
      co_return d;
    }
    auto& r = *answered;
    std::optional<std::chrono::seconds> retry_after;
    if (!r) {
      d.reason = r.error().full();
      warn_limited(s, &Sink::unreachable_log, "alert POST {} failed: {} (attempt {}); registry unreachable",
                   s.shown_endpoint, d.reason, attempt);
      if (r.error().kind() == ErrorKind::timed_out) {
        stalled_now(s);
        leave_retrying();
        d.outcome = Outcome::unreachable;
        co_return d;
      }
    } else if (r->status >= 200 && r->status <= 299) {
      logger().debug("alert delivered to {} (attempt {})", s.shown_endpoint, attempt);
      leave_retrying();
      d.outcome = Outcome::delivered;
      co_return d;
    } else if (http::is_retry_status(r->status)) {
      d.reason = fmt::format("the registry answered {}", http::status_text(r->status));
      if (auto v = header(*r, "retry-after")) retry_after = parse_retry_after(*v, s.clock->system_now());
      warn_limited(s, &Sink::status_log, "alert POST {} returned {} (attempt {})", s.shown_endpoint,
                   http::status_text(r->status), attempt);
    } else if (r->status == 401 || r->status == 403) {
      warn_limited(s, &Sink::token_log,
                   "alert POST {} returned {}; the device token is missing or refused: alerts stay queued",
                   s.shown_endpoint, http::status_text(r->status));
      leave_retrying();
      d.outcome = Outcome::kept;
      d.reason = fmt::format("the registry answered {} (device token)", http::status_text(r->status));
      co_return d;
    } else if (r->status >= 300 && r->status <= 399) {
      const std::string location = http::shown_url(header(*r, "location").value_or(std::string()));
      warn_limited(s, &Sink::redirect_log,
                   "alert POST {} returned {} (Location: {}); redirects are not followed: alerts stay queued",
                   s.shown_endpoint, http::status_text(r->status), location);
      leave_retrying();
      d.outcome = Outcome::kept;
      d.reason = fmt::format("the registry answered {} (redirect)", http::status_text(r->status));
      co_return d;
    } else {
      warn_limited(s, &Sink::dropped_log, "alert POST {} returned {}; dropping event (no retry)", s.shown_endpoint,
                   http::status_text(r->status));
      leave_retrying();
      d.outcome = Outcome::dropped;
      co_return d;
    }
    // No answer, or one asking to try later.
    d.retry_after = retry_after;
    const Duration wait = backoff_for(attempt);
    const bool asks_longer = retry_after && std::chrono::duration_cast<Duration>(*retry_after) > wait;
    if (attempt >= retries || asks_longer || s.clock->now() + wait >= deadline) {
      leave_retrying();
      d.outcome = Outcome::unreachable;
      co_return d;
    }
    // Another post found the registry down meanwhile: no use waiting here.
    if (sink_is_down(s)) {
      leave_retrying();
      d.outcome = Outcome::queued;
      co_return d;
    }
    if (!waiting) {
      waiting = true;
      std::lock_guard lock(s.mu);
      ++s.retrying;
    }
    if (!co_await runtime::until_stopped(s.drain, runtime::sleep_for(*s.clock, wait))) {
      leave_retrying();
      d.outcome = Outcome::queued;
      co_return d;
    }
  }
}

// Queues one alert the registry did not take: a fresh one as a new message
// of this sink; a handed-back one stays where it is, untried (the registry
// was away or refused the device, not this alert: no attempt is spent).
Task<void> queue_post(Sink& s, Post& p) {
  if (p.item.hand_back) {
    p.item.hand_back->settle(Settled::untried);
    p.item = {};
    co_return;
  }
  // The post's own list, so as not to race the task's.
  std::vector<types::LogEventPtr> one{p.item.event};
  const bool stopping = s.drain.stop_requested();
  for (;;) {
    // Named first: a temporary awaited in place can miscompile with g++ 12.
    auto handing = stopping ? s.queue.enqueue_batch(one, kKind, s.name) : s.queue.offer_batch(one, kKind, s.name);
    auto queued = co_await std::move(handing);
    if (!queued && !stopping && queued.error().kind() == ErrorKind::unavailable) {
      if (!co_await runtime::until_stopped(s.drain,
                                           runtime::sleep_for(*s.clock, AlertShipper::kFirstRetryDelay)))
        break;
      continue;
    }
    if (!queued && s.queue)
      logger().error("alert sink {} lost an alert it could not deliver: {}", s.name, queued.error().full());
    if (queued) {
      std::lock_guard lock(s.mu);
      s.queued_since_flush = true;
    }
    p.item = {};
    co_return;
  }
  // A stop began while the queue refused: the stop queues it.
}

// Only a refusal of the alert itself spends one of its attempts: a
// registry that is away (refused, hung, failing, refusing the device) judges
// no alert, or a long outage would use up the queued alerts' attempts.
Task<void> settle(Sink& s, Post& p, const Delivery& d) {
  switch (d.outcome) {
    case Outcome::delivered: {
      if (p.item.hand_back) p.item.hand_back->settle(Settled::delivered);
      p.item = {};
      count_outcome(s, true);
      if (mark_up(s) && s.queue) s.queue.request_flush(kKind);
      co_return;
    }
    case Outcome::unreachable:
      mark_down(s, d.retry_after, d.reason);
      count_outcome(s, false);
      co_await queue_post(s, p);
      co_return;
    case Outcome::queued:
      count_outcome(s, false);
      co_await queue_post(s, p);
      co_return;
    case Outcome::kept:
      mark_down(s, std::nullopt, d.reason);
      count_outcome(s, false);
      co_await queue_post(s, p);
      co_return;
    case Outcome::dropped:
      if (p.item.hand_back) p.item.hand_back->settle(Settled::rejected);
      p.item = {};
      count_outcome(s, false);
      co_return;
  }
}

Task<void> post_task(std::shared_ptr<Sink> st, std::shared_ptr<Post> p, bool probe) {
  Sink& s = *st;
  Delivery d = co_await deliver(s, *p->item.event, probe);
  if (probe) {
    std::lock_guard lock(s.mu);
    s.probing = false;
  }
  co_await settle(s, *p, d);
  {
    std::lock_guard lock(s.mu);
    std::erase(s.in_flight, p);
  }
  p->slot.reset();
}

// Routes what the task took from the lane: each alert is posted (waiting
// for a free slot) or, while the sink is down, queued unsent. A handed-back
// alert is never queued again: let go unposted, it is released (no attempt
// counted) and stays queued.
Task<void> route(std::shared_ptr<Sink> st) {
  Sink& s = *st;
  for (auto& item : s.routing) {
    if (!item.event) continue;
    Route r = decide(s);
    std::optional<runtime::Semaphore::Permit> slot;
    if (r != Route::unsent) {
      slot = s.slots.try_acquire();
      bool wait = !slot;
      if (!slot) {
        // Posts that are retrying hold the slots: the registry is failing,
        // and the lane is not to wait for it.
        std::lock_guard lock(s.mu);
        if (s.retrying > 0) {
          wait = false;
          if (r == Route::probe) s.probing = false;
          r = Route::unsent;
        }
      }
      if (wait) slot = co_await s.slots.acquire();
    }
    if (r == Route::unsent) {
      if (!item.hand_back) s.unsent.push_back(std::move(item.event));
      else item.hand_back->settle(Settled::untried);
      item = {};
      continue;
    }
    if (item.hand_back) note_hand_back(s);
    auto p = std::make_shared<Post>();
    p->item = std::move(item);
    p->slot = std::move(*slot);
    item = {};
    {
      std::lock_guard lock(s.mu);
      s.in_flight.push_back(p);
    }
    s.posts->spawn(post_task(st, std::move(p), r == Route::probe), kTarget);
  }
  s.routing.clear();
  co_await queue_unsent(s);
}

// While the sink is down: when it, having no alert to try, asks the queue
// for a probe next. At the end of the back-off, and no sooner than one
// delay after the last probe asked (the queue may have had nothing).
struct ProbeDue {
  std::optional<runtime::Clock::time_point> at;  // none: the sink is not down
  runtime::StopToken went_down;                  // ends a wait begun while it was not
};

ProbeDue probe_due(Sink& s) {
  if (!s.client) return {};
  std::lock_guard lock(s.mu);
  if (!s.down) return {std::nullopt, s.went_down->token()};
  const Duration delay = std::max<Duration>(s.probes.delay(), AlertShipper::kFirstRetryDelay);
  return {std::max(s.probe_at, s.probe_asked + delay), {}};
}

void ask_probe(Sink& s) {
  {
    std::lock_guard lock(s.mu);
    if (!s.down) return;
    const auto now = s.clock->now();
    if (now < s.probe_at) return;
    s.probe_asked = now;
    if (s.probing || !s.in_flight.empty()) return;
  }
  s.queue.probe(kKind, s.name);
}

// The next alerts of the lane; while the sink is down, a probe is asked
// each time one is due and no alert came.
Task<std::optional<size_t>> next_alerts(Sink& s, runtime::Receiver<SinkItem>& rx, runtime::StopToken drain) {
  for (;;) {
    const auto due = probe_due(s);
    std::optional<Duration> wait;
    if (due.at) wait = std::max<Duration>(*due.at - s.clock->now(), Duration::zero());
    const auto got = co_await next_items(rx, s.routing, kRouteBatch, *s.clock, drain, wait, due.went_down);
    if (got.ended == LaneWait::Ended::items) co_return got.count;
    if (got.ended == LaneWait::Ended::drained) co_return std::nullopt;
    if (drain.stop_requested()) co_return std::nullopt;
    if (due.at) ask_probe(s);  // else the sink went down meanwhile
  }
}

Task<void> sink_task(std::shared_ptr<Sink> st, runtime::StopToken drain) {
  Sink& s = *st;
  auto& rx = s.lane->receiver();
  for (;;) {
    auto n = co_await next_alerts(s, rx, drain);
    if (!n || *n == 0) break;
    co_await route(st);
  }
  // Drain: what the lane still holds is posted (or queued) too.
  rx.close();
  while (rx.try_recv_many(s.routing, kRouteBatch) == runtime::RecvStatus::ok) co_await route(st);
  s.routing = s.lane->take_spilled();
  if (!s.routing.empty()) co_await route(st);
  co_await s.posts->join_all();
}

// What a sink still holds once its tasks have ended.
std::vector<SinkItem> take_rest(Sink& s) {
  std::vector<SinkItem> rest;
  for (auto& item : s.routing)
    if (item.event) rest.push_back(std::move(item));
  s.routing.clear();
  for (auto& ev : s.unsent) rest.push_back(SinkItem{std::move(ev), nullptr});
  s.unsent.clear();
  std::vector<std::shared_ptr<Post>> posts;
  {
    std::lock_guard lock(s.mu);
    posts = std::move(s.in_flight);
    s.in_flight.clear();
  }
  for (auto& p : posts)
    if (p->item.event) rest.push_back(std::move(p->item));
  auto lane = s.lane->take_rest();
  rest.insert(rest.end(), std::make_move_iterator(lane.begin()), std::make_move_iterator(lane.end()));
  return rest;
}

// Queues what the stopped sinks held (see shippers/sink_queue.hpp).
Task<void> queue_rest(std::vector<std::shared_ptr<Sink>> sinks, std::vector<std::vector<SinkItem>> rests) {
  for (size_t i = 0; i < sinks.size(); ++i) {
    if (!sinks[i]->queue) continue;
    co_await shippers::queue_rest(sinks[i]->queue, std::move(rests[i]), kKind, "alert", sinks[i]->name,
                                  std::string(kTarget));
  }
}

}  // namespace

struct AlertShipper::Running {
  SinkLanes lanes;
  std::vector<std::shared_ptr<Sink>> sinks;
  runtime::StopSource drain;
  std::unique_ptr<runtime::TaskSet> tasks;
  std::vector<runtime::TaskHandle> handles;
  std::unique_ptr<Forwarding> forwarding;

  // Sink tasks first (they start posts), then the posts; each reset waits
  // for its tasks (requests in flight are taken off).
  void abort_tasks() {
    tasks.reset();
    for (auto& s : sinks) s->posts.reset();
  }

  std::vector<std::vector<SinkItem>> rests() {
    std::vector<std::vector<SinkItem>> out;
    for (auto& s : sinks) out.push_back(take_rest(*s));
    return out;
  }
};

std::vector<AlertSinkEntry> AlertShipper::entries_of(const config::SinkConfig& sinks) {
  std::vector<AlertSinkEntry> out;
  for (const auto& [id, entry] : sinks.entries) {
    if (const auto* a = std::get_if<config::SinkAlertConfig>(&static_cast<const config::SinkType::variant&>(entry)))
      out.push_back(AlertSinkEntry{id, *a});
  }
  return out;
}

std::string AlertShipper::former_sink_name(size_t position) { return fmt::format("alert-sink-{}", position); }

std::string AlertShipper::endpoint_for(std::string_view api_url) {
  while (!api_url.empty() && api_url.back() == '/') api_url.remove_suffix(1);
  return std::string(api_url) + "/client/alerts";
}

AlertShipper::AlertShipper(std::vector<AlertSinkEntry> sinks, config::ChannelBufferConfig buffers,
                           std::optional<config::RegistryConfig> registry, config::DeliveryPolicy policy,
                           ShipperServices services)
    : sinks_(std::move(sinks)),
      buffers_(buffers),
      registry_(std::move(registry)),
      policy_(policy),
      services_(std::move(services)),
      status_(std::make_shared<Status>()),
      handing_over_(std::make_unique<runtime::TaskSet>()) {
  if (!services_.clock) services_.clock = runtime::real_time();
}

AlertShipper::~AlertShipper() {
  if (auto r = take_running()) {
    r->forwarding.reset();
    r->abort_tasks();
  }
}

std::unique_ptr<AlertShipper::Running> AlertShipper::take_running() {
  std::lock_guard lock(mu_);
  return std::move(running_);
}

void AlertShipper::set_inventory(inventory::InventoryHandle handle) { inventory_ = std::move(handle); }

bool AlertShipper::is_running() const {
  std::lock_guard lock(mu_);
  return running_ != nullptr;
}

ComponentStatus AlertShipper::status() const {
  std::lock_guard lock(mu_);
  return status_->snapshot(running_ ? &running_->handles : nullptr);
}

Task<Result<ShipperSender>> AlertShipper::start(std::shared_ptr<types::ChannelRegistry> registry) {
  logger().info("Starting alert shipper");
  std::shared_ptr<http::Client> client;
  std::string endpoint;
  if (registry_) {
    endpoint = endpoint_for(registry_->api_url);
    http::ClientSettings base;
    base.name = "alerts";
    base.max_answer_bytes = kMaxAnswerBytes;
    base.truncate_long_answers = true;
    auto settings = http::registry_client_settings(registry_->api_url, registry_->proxy, registry_->tls, kTarget,
                                                   std::move(base));
    Result<std::shared_ptr<http::Client>> made =
        settings.ok() ? http::Client::create(std::move(settings).value())
                      : Result<std::shared_ptr<http::Client>>(std::move(settings).error());
    if (!made) {
      const std::string cause = made.error().full();
      logger().error("alert shipper: failed to build HTTP client: {}", cause);
      co_return Error(made.error().kind(), fmt::format("alert shipper: failed to build HTTP client: {}", cause));
    }
    client = std::move(*made);
  } else {
    logger().warn("alert shipper: no registry.api_url configured; alert events will be persisted to inventory");
  }
  logger().info("alert shipper: queued alerts are kept {} s and handed back at most {} times", policy_.ttl,
                policy_.max_retries);

  auto r = std::make_unique<Running>();
  const size_t capacity = buffers_.effective_shipper_capacity();
  std::vector<SinkInputs> inputs;
  std::vector<std::string> former_names;
  for (size_t i = 0; i < sinks_.size(); ++i) {
    const auto& sink = sinks_[i].config;
    auto st = std::make_shared<Sink>();
    // Failed alerts are queued under the sink's identifier, the name the
    // delivery queue is told the configured sinks by.
    st->name = sinks_[i].identifier;
    former_names.push_back(former_sink_name(i));
    st->max_retry = sink.max_retry.value_or(kDefaultMaxRetry);
    if (sink.timeout_ms) {
      if (*sink.timeout_ms == 0) {
        logger().warn("alert sink {}: timeout_ms 0 would time every post out at once; using {} ms", st->name,
                      kDefaultTimeout.count());
      } else {
        const uint64_t most = 24ull * 3600 * 1000;
        st->timeout = std::chrono::milliseconds(std::min(*sink.timeout_ms, most));
      }
    }
    st->lane = std::make_shared<SinkLane>(capacity, buffers_.effective_shipper_capacity_bytes());
    st->client = client;
    st->endpoint = endpoint;
    st->shown_endpoint = http::shown_url(endpoint);
    st->queue = inventory_;
    st->status = status_;
    st->clock = services_.clock;
    st->token = services_.device_token;
    st->drain = r->drain.token();
    st->posts = std::make_unique<runtime::TaskSet>();
    r->lanes.push_back(st->lane);
    // An alert sink without inputs reads the channel the rules raise alerts on.
    inputs.push_back(SinkInputs{st->name, sink.inputs.value_or(std::vector<std::string>{"alerts"})});
    r->sinks.push_back(std::move(st));
  }

  auto fed = co_await feed_lanes(std::move(registry), r->lanes, std::move(inputs), buffers_, inventory_, kKind,
                                 std::string(kTarget), std::move(former_names));
  r->forwarding = std::move(fed.forwarding);
  // Once the lanes are fed (which tells the queue every sink is reachable):
  // without a registry a sink never delivers, so the queue hands it nothing.
  if (!client)
    for (auto& st : r->sinks) inventory_.set_away(kKind, st->name, true);

  r->tasks = std::make_unique<runtime::TaskSet>();
  for (auto& st : r->sinks) r->handles.push_back(r->tasks->spawn(sink_task(st, r->drain.token()), kTarget));
  status_->mark_started(services_.clock->system_now(), true);
  {
    std::lock_guard lock(mu_);
    running_ = std::move(r);
  }
  if (client) logger().info("Alert shipper started successfully (endpoint {})", http::shown_url(endpoint));
  else logger().info("Alert shipper started successfully (alerts are queued)");
  co_return std::move(fed.sender);
}

Result<void> AlertShipper::fast_stop() {
  logger().info("Stopping alert shipper (fast stop, queueing pending data)");
  if (auto r = take_running()) {
    // Forwarders first, so that what they held is with the lanes.
    r->forwarding->abort_and_wait();
    r->abort_tasks();
    auto rests = r->rests();
    auto sinks = r->sinks;
    handing_over_->spawn(queue_rest(std::move(sinks), std::move(rests)), kTarget);
  }
  logger().info("Alert shipper stopped");
  return ok();
}

Task<void> AlertShipper::handed_over() { co_await handing_over_->join_all(); }

Task<Result<void>> AlertShipper::stop() {
  logger().info("Gracefully stopping alert shipper (delivering or queueing pending alerts)");
  if (auto r = take_running()) {
    const auto& clock = *services_.clock;
    std::vector<runtime::TaskSet*> posts;
    for (auto& st : r->sinks) posts.push_back(st->posts.get());
    (void)co_await drain_within(*r->forwarding, r->drain, *r->tasks, std::move(posts), clock,
                                clock.deadline_after(kStopDeadline), "alert", std::string(kTarget));
    auto rests = r->rests();
    co_await queue_rest(r->sinks, std::move(rests));
  }
  status_->mark_updated(services_.clock->system_now());
  logger().info("Alert shipper gracefully stopped");
  co_return ok();
}

Task<Result<runtime::UpdateOutcome>> AlertShipper::update_config(
    std::shared_ptr<const types::RuntimeContext> context) {
  const config::Config cfg = context->effective_config();
  if (cfg.sinks.empty()) co_return Error(ErrorKind::invalid_input, "No sink configured");
  auto next = entries_of(cfg.sinks);
  if (next.empty())
    co_return Error(ErrorKind::not_found, "No alert configuration found in config for alert shipper");
  // The registry section decides where alerts go and how: a critical change
  // like the sinks themselves. The token is read per post.
  const bool changed = next != sinks_ || cfg.registry != registry_;
  sinks_ = std::move(next);
  registry_ = cfg.registry;
  if (changed && is_running()) {
    logger().info("Critical alert shipper configuration changed, restarting");
    co_return runtime::UpdateOutcome::restart_needed;
  }
  logger().info("Alert shipper configuration updated successfully");
  co_return runtime::UpdateOutcome::applied;
}

}  // namespace qf::shippers::alert
