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

  runtime::BellRinger ring;  // a completion, a connection
  inventory::InventoryHandle queue;
  runtime::TimeSourcePtr clock;
  Duration flush_every{};
  // The sink queued events because its broker was away: the next
  // acknowledgement asks for them back at once.
  std::atomic<bool> flush_due{false};
};

struct Message {
  std::vector<SinkItem> items;
};

// On PUBACK (or the failure of the publish). Handed-back events are
// delivered only now; a redelivery pass is asked for now and then, and at
// once after the sink queued for want of its broker.
void completed(Window& w, Message& m, const qf::mqtt::MqttStatus& status) {
  if (!status) {
    for (auto& item : m.items)
      if (item.hand_back) item.hand_back->settle(true);
    bool flush = w.flush_due.exchange(false);
    {
      std::lock_guard lock(w.mu);
      w.acknowledged += m.items.size();
      --w.held;
      const auto now = w.clock->now();
      if (flush || now - w.last_flush >= w.flush_every) {
        w.last_flush = now;
        flush = true;
      }
    }
    m.items.clear();
    if (flush && w.queue) w.queue.request_flush(kKind);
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
  BackOff backoff;
  std::optional<runtime::Clock::time_point> down_since;
  std::unordered_map<std::string, runtime::Clock::time_point> refusals_logged;
  uint64_t acknowledged_at_stop = 0;
};

namespace {

using Sink = MqttShipper::Sink;

void record_error(Sink& s, std::string error) { s.status->set_error(std::move(error), s.clock->system_now()); }

bool backing_off(const Sink& s) { return s.backoff.waiting(s.clock->now()); }

void back_off(Sink& s, std::string reason) {
  record_error(s, std::move(reason));
  s.backoff.fail(s.clock->now());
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
  // Back: what was queued meanwhile is asked for at once.
  hooks.on_connected = [w = s.window](bool) {
    if (w->flush_due.exchange(false) && w->queue) w->queue.request_flush(kKind);
    w->ring.ring();
  };
  s.client = std::make_unique<qf::mqtt::Client>(std::move(*options), std::move(context), std::move(hooks));
  s.client->start(co_await runtime::current_executor());
  // A client made while the broker is away keeps the outage's start.
  if (!s.down_since) s.down_since = s.clock->now();
  s.backoff.reset();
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

// Why gathered items go to the delivery queue instead of the broker.
enum class Unsent : uint8_t {
  away,     // the broker has been away a batch interval: asked back at its next acknowledgement
  refused,  // the broker can never take them, or the sink has no client
};

// Hands the given gathered items to the delivery queue, owed to this sink.
// A handed-back one is still stored: refused, it counts a failed attempt
// (the queue's limits end it); the broker away, it is released untried.
Task<void> queue_items(Sink& s, const std::vector<size_t>& positions, Unsent why) {
  std::vector<types::LogEventPtr> fresh;
  std::vector<size_t> fresh_at;
  for (size_t p : positions) {
    auto& item = s.gathering[p];
    if (!item.event) continue;
    if (item.hand_back) {
      if (why == Unsent::refused) item.hand_back->settle(false);
      item.event.reset();
      item.hand_back.reset();
      continue;
    }
    fresh.push_back(item.event);
    fresh_at.push_back(p);
  }
  if (fresh.empty()) co_return;
  const size_t n = fresh.size();
  auto queued = co_await s.queue.enqueue_batch(std::move(fresh), kKind, s.config.identifier);
  // Cleared only now: cut short before, they are still held and queued at
  // the stop (twice at worst, never lost).
  for (size_t p : fresh_at) s.gathering[p].event.reset();
  if (!queued) {
    logger().error("MQTT sink {} lost {} events it could not deliver: {}", s.config.identifier, n,
                   queued.error().full());
  } else if (why == Unsent::away) {
    s.window->flush_due = true;
  }
}

// Waits for a live connection with room in its in-flight window: a message
// is handed to the client only then, so nothing waits in the client's
// memory for a broker that is away. False when the events are to be queued
// instead: the broker has been away a whole batch interval (or a stop has
// begun while it is away).
Task<bool> take_window_slot(Sink& s) {
  Window& w = *s.window;
  const Duration interval = interval_of(s.config);
  for (;;) {
    const bool up = s.client->session().connected();
    const auto now = s.clock->now();
    if (up) s.down_since.reset();
    else if (!s.down_since) s.down_since = now;
    if (up) {
      std::lock_guard lock(w.mu);
      if (w.held < s.window_size) {
        ++w.held;
        co_return true;
      }
    }
    if (!up && (s.drain.stop_requested() || now - *s.down_since >= interval)) co_return false;
    const Duration wait = up ? interval : *s.down_since + interval - now;
    (void)co_await runtime::timeout(*s.clock, std::max(wait, Duration(std::chrono::milliseconds(1))),
                                    s.wakes.wait());
  }
}

Task<void> publish(Sink& s, const std::string& topic, std::vector<size_t> positions, size_t json_bytes) {
  if (!co_await take_window_slot(s)) {
    co_await queue_items(s, positions, Unsent::away);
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
  co_await queue_items(s, positions, Unsent::refused);
}

// One topic's gathered items: checked name, then message by message.
Task<void> deliver_topic(Sink& s, const std::string& topic, const std::vector<size_t>& positions) {
  if (auto problem = qf::mqtt::topic_name_problem(topic)) {
    log_refusal(s, topic, positions.size(), *problem);
    co_await queue_items(s, positions, Unsent::refused);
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
      co_await queue_items(s, part, Unsent::refused);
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

// Until the sink looks again at what its client holds: an interval, or
// what is left of it once the broker is seen away.
Duration next_look(Sink& s) {
  const Duration interval = interval_of(s.config);
  if (!s.client || s.client->session().connected()) return interval;
  const auto now = s.clock->now();
  if (!s.down_since) s.down_since = now;
  return std::clamp(*s.down_since + interval - now, Duration(std::chrono::milliseconds(1)), interval);
}

// The broker has been away a whole batch interval while the client still
// holds messages (sent before the connection went): a new client takes
// over, and closing the old one fails what it held back into the window,
// whence it goes to the delivery queue. Sent again on a new connection
// instead, it would wait in memory for as long as the broker stays away.
Task<void> let_go_if_away(Sink& s) {
  if (!s.client) co_return;
  const auto now = s.clock->now();
  if (s.client->session().connected()) {
    s.down_since.reset();
    co_return;
  }
  if (!s.down_since) s.down_since = now;
  const auto away = now - *s.down_since;
  if (away < interval_of(s.config)) co_return;
  size_t held = 0;
  {
    std::lock_guard lock(s.window->mu);
    held = s.window->held;
  }
  if (held == 0) co_return;
  logger().warn("MQTT sink {}: the broker has been away {} ms; the {} messages its client held go to the delivery "
                "queue",
                s.config.identifier, std::chrono::duration_cast<std::chrono::milliseconds>(away).count(), held);
  s.client.reset();
  auto made = co_await set_up(s);
  if (!made) {
    logger().error("Failed to connect to MQTT sink {}: {}", s.config.identifier, made.error().full());
    back_off(s, made.error().full());
  }
}

// Publishes (or queues) what the cycle gathered, and what failed publishes
// gave back, one topic after another in order of first arrival.
Task<void> deliver(Sink& s) {
  co_await let_go_if_away(s);
  {
    std::lock_guard lock(s.window->mu);
    s.gathering.insert(s.gathering.end(), std::make_move_iterator(s.window->failed.begin()),
                       std::make_move_iterator(s.window->failed.end()));
    s.window->failed.clear();
  }
  if (!s.client && !backing_off(s)) {
    auto made = co_await set_up(s);
    if (!made) {
      logger().error("Failed to connect to MQTT sink {}: {}", s.config.identifier, made.error().full());
      back_off(s, made.error().full());
    }
  }
  const auto grouped = group_by_topic(s.gathering);
  for (const auto& group : grouped) {
    if (!s.client) co_await queue_items(s, group.positions, Unsent::refused);
    else co_await deliver_topic(s, group.topic, group.positions);
  }
  s.gathering.clear();
  s.json.clear();
}

CycleStamp stamp() { return CycleStamp{&logger(), kStampKey}; }

Task<void> sink_task(std::shared_ptr<Sink> st, runtime::StopToken drain) {
  Sink& s = *st;
  logger().info("Starting batch processor for sink: {}", s.config.identifier);
  const size_t max_events = std::max<size_t>(s.config.rate_limit.effective_batch_size(), 1);
  auto& rx = s.lane->receiver();
  ItemBytes write_json = [&s](const SinkItem& item) -> uint64_t { return s.json.add(*item.event); };
  for (;;) {
    std::optional<size_t> n;
    if (held_by_client(s) > 0) {
      // Messages wait for the broker: looked at again within an interval,
      // also when no event comes meanwhile.
      auto got = co_await runtime::timeout(*s.clock, next_look(s),
                                           runtime::until_stopped(drain, rx.recv_many(s.gathering, max_events)));
      if (!got) {
        co_await deliver(s);
        continue;
      }
      n = *got;
    } else {
      n = co_await runtime::until_stopped(drain, rx.recv_many(s.gathering, max_events));
    }
    if (!n || *n == 0) break;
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
    st->lane = std::make_shared<SinkLane>(capacity);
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
    back_off(*st, made.error().full());
  }
  logger().info("Successfully connected to {} MQTT sinks", set_up_ok);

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
    // The brokers' acknowledgements are awaited (within the deadline), then
    // each client says DISCONNECT; what stayed unacknowledged comes back.
    runtime::TaskSet closing;
    for (auto& st : r->sinks)
      if (st->client) (void)closing.spawn(st->client->stop(left()), kTarget);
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
