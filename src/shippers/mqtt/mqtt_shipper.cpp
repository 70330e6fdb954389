#include "shippers/mqtt/mqtt_shipper.hpp"

#include "http/client.hpp"
#include "inventory/manager.hpp"
#include "mqtt/client.hpp"
#include "mqtt/topic.hpp"
#include "runtime/bell.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/stop.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"
#include "shippers/mqtt/payload.hpp"
#include "shippers/mqtt/sink_options.hpp"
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
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace qf::shippers::mqtt {

using runtime::Task;
using Duration = runtime::Clock::duration;

namespace {

constexpr std::string_view kTarget = "shippers::mqtt::shipper";
constexpr config::ShipperType kKind = config::ShipperType::Mqtt;
constexpr size_t kRefusalsRemembered = 1024;
// Debug timing stamp: when an event passed the shipper.
constexpr std::string_view kStampKey = "mqtt_shipper_at";

log::Logger& logger() { return log::get(kTarget); }

Duration interval_of(const config::MqttSinkConfig& c) {
  return std::chrono::milliseconds(c.rate_limit.effective_batch_interval_ms());
}

// What a sink shares with the completions of its messages, which the
// client calls from its own task.
struct Window {
  std::mutex mu;
  // Guarded by mu.
  size_t held = 0;               // messages in the client, not yet settled
  std::vector<SinkItem> failed;  // of messages whose publish failed
  uint64_t acknowledged = 0;     // events the broker acknowledged
  runtime::Clock::time_point last_flush{};
  // Since when the held messages wait for the broker: its last PUBACK, or
  // the handing of the first of them.
  runtime::Clock::time_point progress_at{};

  runtime::BellRinger ring;  // a completion, a connection
  inventory::InventoryHandle queue;
  runtime::TimeSourcePtr clock;
  Duration flush_every{};
  // Whether the broker is away (not reached, or hung), as the queue was
  // told; the sink's back-off and probes.
  PeerAway peer;
};

struct Message {
  std::vector<SinkItem> items;
};

// On PUBACK (or the failure of the publish). Handed-back events are
// delivered only now. The first acknowledgement after an outage tells the
// queue the broker is back (which runs a pass); otherwise a redelivery
// pass is asked for now and then.
void completed(Window& w, Message& m, const qf::mqtt::MqttStatus& status) {
  if (!status) {
    for (auto& item : m.items)
      if (item.hand_back) item.hand_back->settle(Settled::delivered);
    bool flush = false;
    const auto now = w.clock->now();
    {
      std::lock_guard lock(w.mu);
      w.acknowledged += m.items.size();
      --w.held;
      w.progress_at = now;
      if (now - w.last_flush >= w.flush_every) {
        w.last_flush = now;
        flush = true;
      }
    }
    m.items.clear();
    const bool back = w.peer.delivered(now);
    if (!back && flush && w.queue) w.queue.request_flush(kKind);
  } else {
    std::lock_guard lock(w.mu);
    --w.held;
    w.failed.insert(w.failed.end(), std::make_move_iterator(m.items.begin()), std::make_move_iterator(m.items.end()));
    m.items.clear();
  }
  w.ring.ring();
}

}  // namespace

// One sink of a running shipper: its task gathers a cycle from the lane
// and publishes it topic by topic, within its in-flight window.
struct MqttShipper::Sink {
  config::MqttSinkConfig config;
  std::shared_ptr<SinkLane> lane;
  inventory::InventoryHandle queue;
  std::shared_ptr<Status> status;
  runtime::TimeSourcePtr clock;
  runtime::StopToken drain;  // a graceful stop has begun
  std::optional<Error> refusal;  // shares its broker and client id with an earlier sink
  size_t request_capacity = 1;
  std::shared_ptr<Window> window = std::make_shared<Window>();
  runtime::BellWaiter wakes;

  // The task's own (the owner's once it has ended).
  std::unique_ptr<qf::mqtt::Client> client;
  uint16_t window_size = 1;
  uint32_t packet_limit = kMaxPacketBytes;
  std::vector<SinkItem> gathering;  // an item without event is settled
  // The JSON of the first gathered items, written once as the cycle counts
  // them toward its byte limit; items put back by failed publishes, and
  // those taken while draining, are written when published.
  GatheredJson json;
  std::optional<runtime::Clock::time_point> down_since;
  std::unordered_map<std::string, runtime::Clock::time_point> refusals_logged;
  uint64_t acknowledged_at_stop = 0;
  bool queue_refusing = false;  // the queue is full (back-pressure): the sink holds its events
};

namespace {

using Sink = MqttShipper::Sink;

void record_error(Sink& s, std::string error) { s.status->set_error(std::move(error), s.clock->system_now()); }

bool backing_off(const Sink& s) { return s.window->peer.waiting(s.clock->now()); }

// The broker took nothing (its client could not be made, it was not
// reached for a batch interval, or it hung): it is away. The queue hands
// the sink nothing until it is back, and the sink's probes wait a growing
// delay.
void go_away(Sink& s, std::string reason) {
  record_error(s, std::move(reason));
  (void)s.window->peer.fail(s.clock->now());
}

Duration stall_of(const Sink& s) {
  return stall_limit(std::chrono::duration_cast<std::chrono::milliseconds>(interval_of(s.config)));
}

// Messages wait in the client with no acknowledgement for the stall limit:
// the broker is hung (its connection may stay up for a long while).
bool stalled(Sink& s, runtime::Clock::time_point now) {
  std::lock_guard lock(s.window->mu);
  return s.window->held > 0 && now - s.window->progress_at >= stall_of(s);
}

// Until the held messages count as stalled; none while nothing is held.
std::optional<Duration> until_stalled(Sink& s, runtime::Clock::time_point now) {
  std::lock_guard lock(s.window->mu);
  if (s.window->held == 0) return std::nullopt;
  return std::max(s.window->progress_at + stall_of(s) - now, Duration::zero());
}

// Makes the sink's client from its settings (files read on the blocking
// pool) and starts its connection; the broker is reached by the client's
// own task.
Task<Result<void>> set_up(Sink& s) {
  const auto& id = s.config.identifier;
  logger().info("Connecting to MQTT broker {}: {}", id, http::shown_url(s.config.url));
  if (s.refusal) co_return *s.refusal;
  const auto& cfg = s.config;
  const size_t capacity = s.request_capacity;
  auto make = [&cfg, capacity]() { return sink_options(cfg, capacity); };
  auto options = co_await runtime::spawn_blocking(make);
  if (!options) co_return std::move(options).error();
  s.window_size = options->inflight;
  s.packet_limit = options->max_outgoing_packet_size;
  qf::mqtt::ClientContext context;
  context.clock = s.clock;
  context.log_target = std::string(kTarget);
  qf::mqtt::SessionHooks hooks;
  // Connected again while away: a queued event is asked for at once, as
  // the probe whose acknowledgement ends the outage.
  hooks.on_connected = [w = s.window](bool) {
    w->peer.probe_now(w->clock->now());
    w->ring.ring();
  };
  s.client = std::make_unique<qf::mqtt::Client>(std::move(*options), std::move(context), std::move(hooks));
  s.client->start(co_await runtime::current_executor());
  // A client made while the broker is away keeps the outage's start.
  if (!s.down_since) s.down_since = s.clock->now();
  co_return ok();
}

// A topic (or event) the broker can never take: logged once per topic and
// interval, its events kept in the queue (its TTL and attempt limits end
// them).
void log_refusal(Sink& s, const std::string& topic, size_t events, std::string_view why) {
  const auto now = s.clock->now();
  auto it = s.refusals_logged.find(topic);
  if (it != s.refusals_logged.end() && now - it->second < MqttShipper::kRefusalLogInterval) return;
  if (s.refusals_logged.size() >= kRefusalsRemembered) s.refusals_logged.clear();
  s.refusals_logged[topic] = now;
  logger().error("MQTT sink {}: {} events for topic {} not sent, kept in the delivery queue: {}",
                 s.config.identifier, events, qf::mqtt::peer_text(topic), why);
}

void note_refused(Sink& s, size_t n) {
  if (std::exchange(s.queue_refusing, true)) return;
  logger().warn("MQTT sink {}: the delivery queue is full (backpressure); holding {} undelivered events and trying "
                "the broker again after the back-off",
                s.config.identifier, n);
}

void note_accepted(Sink& s) {
  if (!std::exchange(s.queue_refusing, false)) return;
  logger().info("MQTT sink {}: the delivery queue takes events again", s.config.identifier);
}

// Hands the given gathered items to the delivery queue, owed to this sink.
// A handed-back one is still stored: settled as `how` (untried: the broker
// never had it, or was away, and no attempt is spent; rejected: it can
// never take it, one attempt). While running, fresh events are offered:
// refused by a full queue they stay gathered, and the sink tries them
// again. Once a stop has begun they are queued whatever the limit.
Task<void> queue_items(Sink& s, const std::vector<size_t>& positions, Settled how) {
  std::vector<types::LogEventPtr> fresh;
  std::vector<size_t> fresh_at;
  for (size_t p : positions) {
    auto& item = s.gathering[p];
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
  // Cleared only now: cut short before, they are still held and queued at
  // the stop (twice at worst, never lost).
  for (size_t p : fresh_at) s.gathering[p].event.reset();
  if (!queued) {
    logger().error("MQTT sink {} lost {} events it could not deliver: {}", s.config.identifier, n,
                   queued.error().full());
  } else {
    note_accepted(s);
  }
}

// The client is let go (its broker away, or hung): a new one takes over
// (none once a stop has begun), and closing the old one fails what it
// held back into the window, whence it goes to the delivery queue. Sent
// again on a new connection instead, it would wait in memory for as long
// as the broker stays away.
Task<void> let_go(Sink& s) {
  s.client.reset();
  if (s.drain.stop_requested()) co_return;
  auto made = co_await set_up(s);
  if (!made) {
    logger().error("Failed to connect to MQTT sink {}: {}", s.config.identifier, made.error().full());
    go_away(s, made.error().full());
  }
}

size_t held_messages(Sink& s) {
  std::lock_guard lock(s.window->mu);
  return s.window->held;
}

Task<void> let_go_stalled(Sink& s) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(stall_of(s)).count();
  const size_t held = held_messages(s);
  logger().warn("MQTT sink {}: the broker acknowledged nothing for {} ms; the {} messages its client held go to the "
                "delivery queue",
                s.config.identifier, limit, held);
  go_away(s, fmt::format("the broker acknowledged nothing for {} ms", limit));
  co_await let_go(s);
}

// Waits for a live connection with room in its in-flight window: a
// message is handed to the client only then, so nothing waits in the
// client's memory for a broker that is away. While the broker is away (and
// connected again) one message at a time: the probe. False when the
// events are to be queued instead: the broker has been away a whole batch
// interval (or is known away, or a stop has begun while it is away), or it
// hung: the held messages waited the stall limit for their acknowledgement
// (the client is then let go).
Task<bool> take_window_slot(Sink& s) {
  Window& w = *s.window;
  const Duration interval = interval_of(s.config);
  for (;;) {
    if (!s.client) co_return false;
    const bool up = s.client->session().connected();
    const auto now = s.clock->now();
    if (up) s.down_since.reset();
    else if (!s.down_since) s.down_since = now;
    const bool away = w.peer.away();
    if (up && stalled(s, now)) {
      co_await let_go_stalled(s);
      co_return false;
    }
    if (up && !away) {
      std::lock_guard lock(w.mu);
      if (w.held < s.window_size) {
        if (w.held++ == 0) w.progress_at = now;
        co_return true;
      }
    }
    if (up && away) {
      std::lock_guard lock(w.mu);
      if (w.held > 0) co_return false;  // the probe is out: the rest to the queue
      ++w.held;
      w.progress_at = now;
      co_return true;
    }
    if (!up && (away || s.drain.stop_requested() || now - *s.down_since >= interval)) {
      if (!away) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.down_since).count();
        go_away(s, fmt::format("the MQTT broker of sink {} has been away {} ms", s.config.identifier, ms));
      }
      co_return false;
    }
    Duration wait = *s.down_since + interval - now;
    if (up) wait = std::min(interval, until_stalled(s, now).value_or(interval));
    (void)co_await runtime::timeout(*s.clock, std::max(wait, Duration(std::chrono::milliseconds(1))),
                                    s.wakes.wait());
  }
}

Task<void> publish(Sink& s, const std::string& topic, std::vector<size_t> positions, size_t json_bytes) {
  if (!co_await take_window_slot(s)) {
    co_await queue_items(s, positions, Settled::untried);
    co_return;
  }
  auto message = std::make_shared<Message>();
  qf::mqtt::OutgoingMessage out;
  out.topic = topic;
  out.qos = qf::mqtt::Qos::at_least_once;
  write_payload(out.payload, positions, json_bytes, s.json,
                [&s](size_t p) -> const types::LogEvent& { return *s.gathering[p].event; });
  message->items.reserve(positions.size());
  for (size_t p : positions) message->items.push_back(std::move(s.gathering[p]));
  auto w = s.window;
  auto refused = s.client->publish(std::move(out), [w, message](qf::mqtt::MqttStatus status) {
    completed(*w, *message, status);
  });
  if (!refused) co_return;
  logger().error("Failed to publish to sink {}: {}", s.config.identifier, refused->message);
  {
    std::lock_guard lock(w->mu);
    --w->held;
  }
  for (size_t i = 0; i < positions.size(); ++i) s.gathering[positions[i]] = std::move(message->items[i]);
  // Only a message the protocol cannot carry is refused for what it holds.
  const bool invalid = refused->kind == qf::mqtt::MqttErrorKind::invalid_request;
  co_await queue_items(s, positions, invalid ? Settled::rejected : Settled::untried);
}

// One topic's gathered items: checked name, then message by message.
Task<void> deliver_topic(Sink& s, const std::string& topic, const std::vector<size_t>& positions) {
  if (auto problem = qf::mqtt::topic_name_problem(topic)) {
    log_refusal(s, topic, positions.size(), *problem);
    co_await queue_items(s, positions, Settled::rejected);
    co_return;
  }
  std::vector<size_t> lens;
  lens.reserve(positions.size());
  for (size_t p : positions) lens.push_back(s.json.has(p) ? s.json.of(p).size() : s.gathering[p].event->json_len());
  const size_t limit = payload_limit(s.config.rate_limit.batch_max_bytes, topic, s.packet_limit);
  for (const auto& piece : cut_payloads(lens, limit)) {
    std::vector<size_t> part(positions.begin() + static_cast<std::ptrdiff_t>(piece.from),
                             positions.begin() + static_cast<std::ptrdiff_t>(piece.to));
    if (!piece.fits) {
      log_refusal(s, topic, 1,
                  fmt::format("an event of {} bytes is over the message limit of {} bytes", lens[piece.from], limit));
      co_await queue_items(s, part, Settled::rejected);
      continue;
    }
    size_t json_bytes = 0;
    for (size_t i = piece.from; i < piece.to; ++i) json_bytes += lens[i];
    co_await publish(s, topic, std::move(part), json_bytes);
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
  size_t last = 0;  // the group of the previous event: most often this one's
  for (size_t p = 0; p < items.size(); ++p) {
    if (!items[p].event) continue;
    if (!out.empty() && has_topic(*items[p].event, out[last].topic)) {
      out[last].positions.push_back(p);
      continue;
    }
    auto topic = topic_of(*items[p].event);
    auto found = at.find(topic);
    if (found == at.end()) {
      last = out.size();
      at.emplace(topic, last);
      out.push_back(TopicGroup{std::move(topic), {p}});
    } else {
      last = found->second;
      out[last].positions.push_back(p);
    }
  }
  return out;
}

size_t held_by_client(Sink& s) {
  std::lock_guard lock(s.window->mu);
  return s.window->held + s.window->failed.size();
}

// Until the sink looks again at what its client holds: an interval (less
// when the held messages stall sooner), or what is left of it once the
// broker is seen away.
Duration next_look(Sink& s) {
  const Duration interval = interval_of(s.config);
  const auto now = s.clock->now();
  if (!s.client || s.client->session().connected())
    return std::clamp(until_stalled(s, now).value_or(interval), Duration(std::chrono::milliseconds(1)), interval);
  if (!s.down_since) s.down_since = now;
  return std::clamp(*s.down_since + interval - now, Duration(std::chrono::milliseconds(1)), interval);
}

// The broker has been away a whole batch interval, or hung with messages
// in the client: the client is let go (see let_go).
Task<void> let_go_if_away(Sink& s) {
  if (!s.client) co_return;
  const auto now = s.clock->now();
  if (s.client->session().connected()) {
    s.down_since.reset();
    if (stalled(s, now)) co_await let_go_stalled(s);
    co_return;
  }
  if (!s.down_since) s.down_since = now;
  const auto away = now - *s.down_since;
  if (away < interval_of(s.config)) co_return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(away).count();
  // Also when known away: a probe in the client is over.
  go_away(s, fmt::format("the MQTT broker of sink {} has been away {} ms", s.config.identifier, ms));
  const size_t held = held_messages(s);
  if (held == 0) co_return;
  logger().warn("MQTT sink {}: the broker has been away {} ms; the {} messages its client held go to the delivery "
                "queue",
                s.config.identifier, ms, held);
  co_await let_go(s);
}

bool holds_any(const std::vector<SinkItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const SinkItem& i) { return i.event != nullptr; });
}

// Publishes (or queues) what is gathered, one topic after another in order
// of first arrival.
Task<void> deliver_gathered(Sink& s) {
  if (!s.client && !backing_off(s) && !s.drain.stop_requested()) {
    auto made = co_await set_up(s);
    if (!made) {
      logger().error("Failed to connect to MQTT sink {}: {}", s.config.identifier, made.error().full());
      go_away(s, made.error().full());
    }
  }
  for (const auto& group : group_by_topic(s.gathering)) {
    if (!s.client) co_await queue_items(s, group.positions, Settled::untried);
    else co_await deliver_topic(s, group.topic, group.positions);
  }
}

// Publishes (or queues) what the cycle gathered. What a let-go client held
// goes to the queue: its broker was away or hung. Events a full queue
// refused stay gathered: after a while the broker is tried first, then the
// queue again; a stop queues them.
Task<void> deliver(Sink& s) {
  co_await let_go_if_away(s);
  std::vector<SinkItem> failed;
  {
    std::lock_guard lock(s.window->mu);
    failed = std::move(s.window->failed);
    s.window->failed.clear();
  }
  if (!failed.empty()) {
    std::vector<size_t> at;
    for (auto& item : failed) {
      at.push_back(s.gathering.size());
      s.gathering.push_back(std::move(item));
    }
    co_await queue_items(s, at, Settled::untried);
  }
  co_await deliver_gathered(s);
  while (holds_any(s.gathering)) {
    if (!s.drain.stop_requested()) {
      const Duration wait =
          std::max<Duration>(MqttShipper::kFirstRetryDelay, s.window->peer.resume_at() - s.clock->now());
      co_await runtime::until_stopped(s.drain, runtime::sleep_for(*s.clock, wait));
    }
    co_await let_go_if_away(s);
    co_await deliver_gathered(s);
  }
  s.gathering.clear();
  s.json.clear();
}

CycleStamp stamp() { return CycleStamp{&logger(), kStampKey}; }

// How long an idle sink waits for its lane before it looks again: within an
// interval while its client holds messages (they wait for the broker); while
// the broker is away, until its next probe once connected, a moment while
// not (the connection may come back); else for as long as it takes.
std::optional<Duration> idle_wait(Sink& s) {
  if (held_by_client(s) > 0) return next_look(s);
  if (!s.window->peer.away()) return std::nullopt;
  if (s.client && s.client->session().connected())
    if (auto at = s.window->peer.next_probe())
      return std::max<Duration>(*at - s.clock->now(), std::chrono::milliseconds(1));
  return Duration(BackOff::kFirstDelay);
}

Task<void> sink_task(std::shared_ptr<Sink> st, runtime::StopToken drain) {
  Sink& s = *st;
  logger().info("Starting batch processor for sink: {}", s.config.identifier);
  const size_t max_events = std::max<size_t>(s.config.rate_limit.effective_batch_size(), 1);
  auto& rx = s.lane->receiver();
  ItemBytes write_json = [&s](const SinkItem& item) -> uint64_t { return s.json.add(*item.event); };
  for (;;) {
    const auto got = co_await next_items(rx, s.gathering, max_events, *s.clock, drain, idle_wait(s));
    if (got.ended == LaneWait::Ended::waited) {
      if (held_by_client(s) > 0) co_await deliver(s);
      else if (!drain.stop_requested() && s.client && s.client->session().connected())
        s.window->peer.probe_if_due(s.clock->now());
      continue;
    }
    if (got.ended == LaneWait::Ended::drained || got.count == 0) break;
    s.json.clear();
    co_await gather_cycle(rx, s.gathering, s.config.rate_limit, *s.clock, drain, max_events, stamp(), write_json);
    co_await deliver(s);
  }
  // Drain: what the lane still holds is published (or queued) too.
  rx.close();
  for (;;) {
    if (rx.try_recv_many(s.gathering, max_events) != runtime::RecvStatus::ok) break;
    stamp_taken(s.gathering, 0, stamp(), *s.clock);
    co_await deliver(s);
  }
  s.gathering = s.lane->take_spilled();
  stamp_taken(s.gathering, 0, stamp(), *s.clock);
  if (!s.gathering.empty()) co_await deliver(s);
}

// What a sink still holds once its task has ended and its client is closed
// (which fails what the broker did not acknowledge): unsettled gathered
// items, failed messages and its lane's rest.
std::vector<SinkItem> take_rest(Sink& s) {
  std::vector<SinkItem> rest;
  for (auto& item : s.gathering)
    if (item.event) rest.push_back(std::move(item));
  s.gathering.clear();
  {
    std::lock_guard lock(s.window->mu);
    rest.insert(rest.end(), std::make_move_iterator(s.window->failed.begin()),
                std::make_move_iterator(s.window->failed.end()));
    s.window->failed.clear();
  }
  auto lane = s.lane->take_rest();
  rest.insert(rest.end(), std::make_move_iterator(lane.begin()), std::make_move_iterator(lane.end()));
  return rest;
}

// Queues what the stopped sinks held (see shippers/sink_queue.hpp).
Task<void> queue_rest(std::vector<std::shared_ptr<Sink>> sinks, std::vector<std::vector<SinkItem>> rests) {
  for (size_t i = 0; i < sinks.size(); ++i)
    co_await shippers::queue_rest(sinks[i]->queue, std::move(rests[i]), kKind, "MQTT", sinks[i]->config.identifier,
                                  std::string(kTarget));
}

}  // namespace

// Declared so that the forwarders go first when it is destroyed.
struct MqttShipper::Running {
  SinkLanes lanes;
  std::vector<std::shared_ptr<Sink>> sinks;
  runtime::StopSource drain;
  std::unique_ptr<runtime::TaskSet> tasks;
  std::vector<runtime::TaskHandle> handles;
  std::unique_ptr<Forwarding> forwarding;

  // Closing a client fails the messages it still held into its sink's
  // window, whence take_rest takes them.
  void close_clients() {
    for (auto& s : sinks) s->client.reset();
  }

  std::vector<std::vector<SinkItem>> rests() {
    std::vector<std::vector<SinkItem>> out;
    for (auto& s : sinks) out.push_back(take_rest(*s));
    return out;
  }
};

MqttShipper::MqttShipper(std::vector<config::MqttSinkConfig> sinks, config::ChannelBufferConfig buffers,
                         ShipperServices services)
    : sinks_(std::move(sinks)),
      buffers_(buffers),
      services_(std::move(services)),
      status_(std::make_shared<Status>()),
      handing_over_(std::make_unique<runtime::TaskSet>()) {
  if (!services_.clock) services_.clock = runtime::real_time();
}

MqttShipper::~MqttShipper() {
  if (auto r = take_running()) {
    r->forwarding.reset();
    r->tasks.reset();
    r->close_clients();
  }
}

std::unique_ptr<MqttShipper::Running> MqttShipper::take_running() {
  std::lock_guard lock(mu_);
  return std::move(running_);
}

void MqttShipper::set_inventory(inventory::InventoryHandle handle) { inventory_ = std::move(handle); }

bool MqttShipper::is_running() const {
  std::lock_guard lock(mu_);
  return running_ != nullptr;
}

ComponentStatus MqttShipper::status() const {
  std::lock_guard lock(mu_);
  return status_->snapshot(running_ ? &running_->handles : nullptr);
}

Task<Result<ShipperSender>> MqttShipper::start(std::shared_ptr<types::ChannelRegistry> registry) {
  logger().info("Starting multi-sink MQTT shipper");
  logger().info("Connecting to {} MQTT sinks", sinks_.size());

  auto r = std::make_unique<Running>();
  const size_t capacity = buffers_.effective_shipper_capacity();
  auto refusals = shared_client_ids(sinks_);
  std::vector<SinkInputs> inputs;
  for (size_t i = 0; i < sinks_.size(); ++i) {
    const auto& sink = sinks_[i];
    auto st = std::make_shared<Sink>();
    st->config = sink;
    st->lane = std::make_shared<SinkLane>(capacity, buffers_.effective_shipper_capacity_bytes());
    st->queue = inventory_;
    st->status = status_;
    st->clock = services_.clock;
    st->drain = r->drain.token();
    st->refusal = std::move(refusals[i]);
    st->request_capacity = capacity;
    auto [ringer, waiter] = runtime::bell();
    st->window->ring = std::move(ringer);
    st->wakes = std::move(waiter);
    st->window->queue = inventory_;
    st->window->clock = services_.clock;
    st->window->flush_every = interval_of(sink);
    st->window->peer.attach(inventory_, kKind, sink.identifier);
    r->lanes.push_back(st->lane);
    r->sinks.push_back(std::move(st));
    inputs.push_back(SinkInputs{sink.identifier, sink.inputs});
  }
  // A sink whose settings fail keeps its lane: its events go to the queue
  // and it tries its settings again with back-off.
  size_t set_up_ok = 0;
  for (auto& st : r->sinks) {
    auto made = co_await set_up(*st);
    if (made) {
      ++set_up_ok;
      continue;
    }
    logger().error("Failed to connect to MQTT sink {}: {}", st->config.identifier, made.error().full());
    go_away(*st, made.error().full());
  }
  // Set up, not connected: each sink's connection task connects on its own.
  logger().info("Set up {} of {} MQTT sinks", set_up_ok, r->sinks.size());

  auto fed = co_await feed_lanes(std::move(registry), r->lanes, std::move(inputs), buffers_, inventory_, kKind,
                                 std::string(kTarget));
  r->forwarding = std::move(fed.forwarding);

  r->tasks = std::make_unique<runtime::TaskSet>();
  for (auto& st : r->sinks) r->handles.push_back(r->tasks->spawn(sink_task(st, r->drain.token()), kTarget));
  status_->mark_started(services_.clock->system_now(), set_up_ok == r->sinks.size());
  {
    std::lock_guard lock(mu_);
    running_ = std::move(r);
  }
  logger().info("Multi-sink MqttShipper started successfully");
  co_return std::move(fed.sender);
}

Result<void> MqttShipper::fast_stop() {
  logger().info("Stopping multi-sink MQTT shipper (fast stop, queueing pending data)");
  if (auto r = take_running()) {
    // Forwarders first, so that what they held is with the lanes; then the
    // sink tasks, then the clients (no DISCONNECT), whose unacknowledged
    // messages come back to their sinks.
    r->forwarding->abort_and_wait();
    r->tasks.reset();
    r->close_clients();
    auto rests = r->rests();
    for (size_t i = 0; i < r->sinks.size(); ++i)
      logger().info("Disconnecting MQTT sink: {} ({} pending events to the delivery queue)",
                    r->sinks[i]->config.identifier, rests[i].size());
    auto sinks = r->sinks;
    handing_over_->spawn(queue_rest(std::move(sinks), std::move(rests)), kTarget);
  }
  logger().info("Multi-sink MqttShipper stopped successfully");
  return ok();
}

Task<Result<void>> MqttShipper::stop() {
  logger().info("Gracefully stopping multi-sink MQTT shipper (persisting pending data)");
  auto r = take_running();
  if (r) {
    const auto& clock = *services_.clock;
    const auto deadline = clock.deadline_after(stop_deadline_);
    auto left = [&] { return std::max(deadline - clock.now(), Duration::zero()); };

    for (auto& st : r->sinks) {
      std::lock_guard lock(st->window->mu);
      st->acknowledged_at_stop = st->window->acknowledged;
    }
    std::function<void()> wake = [&r] {
      for (auto& st : r->sinks) st->window->ring.ring();
    };
    (void)co_await drain_within(*r->forwarding, r->drain, *r->tasks, {}, clock, deadline, "MQTT",
                                std::string(kTarget), std::move(wake));
    // The brokers' acknowledgements are awaited (within the deadline, and
    // no longer than a hung broker's stall limit), then each client says
    // DISCONNECT; what stayed unacknowledged comes back.
    runtime::TaskSet closing;
    for (auto& st : r->sinks) {
      if (!st->client) continue;
      const Duration drain = std::min(left(), until_stalled(*st, clock.now()).value_or(left()));
      (void)closing.spawn(st->client->stop(drain), kTarget);
    }
    co_await closing.join_all();
    r->close_clients();
    for (auto& st : r->sinks) {
      uint64_t acknowledged = 0;
      {
        std::lock_guard lock(st->window->mu);
        acknowledged = st->window->acknowledged - st->acknowledged_at_stop;
      }
      logger().info("Flushed {} pending events to sink {}", acknowledged, st->config.identifier);
    }
    auto rests = r->rests();
    co_await queue_rest(r->sinks, std::move(rests));
  }
  status_->mark_updated(services_.clock->system_now());
  logger().info("Multi-sink MqttShipper gracefully stopped");
  co_return ok();
}

Task<Result<runtime::UpdateOutcome>> MqttShipper::update_config(std::shared_ptr<const types::RuntimeContext> context) {
  logger().info("Updating multi-sink MQTT shipper configuration");
  const config::Config cfg = context->effective_config();
  if (cfg.sinks.empty()) co_return Error(ErrorKind::invalid_input, "No sink configured");
  auto next = cfg.sinks.mqtt_sinks();
  if (next.empty()) co_return Error(ErrorKind::not_found, "No MQTT configuration found in config");
  const bool changed = next != sinks_;
  sinks_ = std::move(next);
  if (changed && is_running()) {
    // Connections, TLS material and lanes are made at start: any change
    // (a revoked certificate among them) needs a new shipper.
    logger().info("Critical MQTT configuration changed, restart required");
    co_return runtime::UpdateOutcome::restart_needed;
  }
  logger().info("Multi-sink MqttShipper configuration updated successfully");
  co_return runtime::UpdateOutcome::applied;
}

Task<void> MqttShipper::handed_over() { co_await handing_over_->join_all(); }

}  // namespace qf::shippers::mqtt
