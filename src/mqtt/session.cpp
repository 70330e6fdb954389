/*
 * Puts the public calls of a session in front of a shared core that holds its queues, connection
 * state and one mutex. A request is checked first without the lock, then queued under it, and a
 * bell wakes the writer that turns queued work into frames. Completions come back through
 * callbacks, which the awaiting calls bridge to a oneshot channel. Received messages hold their
 * own reference to the core, so they can be acknowledged or dropped after the session object is
 * gone. Callbacks collected under the lock are run only after it is released.
 */
#include "mqtt/session.hpp"

#include "mqtt/session_core.hpp"

#include <utility>

namespace qf::mqtt {

using runtime::Clock;
using runtime::Task;
using detail::call_all;
using detail::make_error;

namespace detail {

log::Logger& logger() {
  static log::Logger& l = log::get("mqtt::session");
  return l;
}

MqttError make_error(MqttErrorKind kind, std::string message) {
  MqttError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// Keeps the transport's own kind beside the general one, since needs_new_settings() and to_error()
// decide by it.
MqttError from_transport(TransportError error) {
  MqttError e;
  e.kind = MqttErrorKind::transport;
  e.transport_kind = error.kind;
  e.message = std::move(error.message);
  return e;
}

std::string frame_of(const Packet& p) {
  std::string out;
  (void)encode(out, p);  // only packets we built from checked values
  return out;
}

// Call it without the session lock: a callback may call back into the session, which would lock
// the same non-recursive mutex again. Clearing the list also frees what the callbacks captured.
void call_all(std::vector<std::function<void()>>& calls) {
  for (auto& c : calls) c();
  calls.clear();
}

}  // namespace detail

std::string_view kind_name(MqttErrorKind kind) {
  switch (kind) {
    case MqttErrorKind::transport: return "transport";
    case MqttErrorKind::refused: return "refused";
    case MqttErrorKind::protocol: return "protocol";
    case MqttErrorKind::connect_timeout: return "connect_timeout";
    case MqttErrorKind::keep_alive: return "keep_alive";
    case MqttErrorKind::stopped: return "stopped";
    case MqttErrorKind::connection_lost: return "connection_lost";
    case MqttErrorKind::session_lost: return "session_lost";
    case MqttErrorKind::queue_full: return "queue_full";
    case MqttErrorKind::invalid_request: return "invalid_request";
  }
  return "unknown";
}

// A refusal with bad_user_name_or_password gives true, one with server_unavailable gives false
// because a later attempt may succeed. A refused or transport error that lacks its detail code
// falls through to false.
bool MqttError::needs_new_settings() const {
  if (kind == MqttErrorKind::refused && return_code) {
    switch (*return_code) {
      case ConnectReturnCode::unacceptable_protocol_version:
      case ConnectReturnCode::identifier_rejected:
      case ConnectReturnCode::bad_user_name_or_password:
      case ConnectReturnCode::not_authorized: return true;
      case ConnectReturnCode::accepted:
      case ConnectReturnCode::server_unavailable: return false;
    }
  }
  if (kind == MqttErrorKind::transport && transport_kind)
    return *transport_kind == TransportErrorKind::tls || *transport_kind == TransportErrorKind::proxy_auth;
  return false;
}

Error MqttError::to_error() const {
  // Tested before the switch so that settings problems win: a TLS failure becomes invalid_input
  // here and never reaches the transport's own mapping below.
  if (needs_new_settings() || kind == MqttErrorKind::invalid_request) return Error(ErrorKind::invalid_input, message);
  switch (kind) {
    case MqttErrorKind::transport:
      if (transport_kind) return TransportError{*transport_kind, message}.to_error();
      break;
    case MqttErrorKind::connect_timeout: return Error(ErrorKind::timed_out, message);
    case MqttErrorKind::stopped: return Error(ErrorKind::closed, message);
    default: break;
  }
  return Error(ErrorKind::unavailable, message);
}

// IncomingMessage

IncomingMessage::IncomingMessage(IncomingMessage&& o) noexcept
    : topic_(std::move(o.topic_)),
      payload_(std::move(o.payload_)),
      qos_(o.qos_),
      retain_(o.retain_),
      dup_(o.dup_),
      packet_id_(o.packet_id_),
      core_(std::move(o.core_)),
      connection_(o.connection_),
      epoch_(o.epoch_) {}

IncomingMessage& IncomingMessage::operator=(IncomingMessage&& o) noexcept {
  if (this != &o) {
    // Gives up the message held so far, unacknowledged, while its fields are still intact: the
    // core reads the QoS and packet id from this object.
    release(false);
    topic_ = std::move(o.topic_);
    payload_ = std::move(o.payload_);
    qos_ = o.qos_;
    retain_ = o.retain_;
    dup_ = o.dup_;
    packet_id_ = o.packet_id_;
    core_ = std::move(o.core_);
    connection_ = o.connection_;
    epoch_ = o.epoch_;
  }
  return *this;
}

IncomingMessage::~IncomingMessage() { release(false); }

void IncomingMessage::ack() { release(true); }

void IncomingMessage::release(bool acknowledge) {
  // Moving the pointer out leaves core_ null, so a second ack(), or the destructor after an ack(),
  // does nothing and the core's count of handed messages drops once per message. The local pointer
  // keeps the core alive during the call.
  if (auto core = std::move(core_)) core->released(*this, connection_, epoch_, acknowledge);
}

// Session

Session::Session(MqttOptions options, runtime::TimeSourcePtr clock, SessionHooks hooks)
    : core_(std::make_shared<detail::SessionCore>(std::move(options), std::move(clock), std::move(hooks))) {}

Session::~Session() { close(); }

const MqttOptions& Session::options() const { return core_->options; }

Task<MqttError> Session::run(std::unique_ptr<Transport> transport) { return core_->run(std::move(transport)); }

MqttStatus Session::publish(OutgoingMessage message, PublishDone done) {
  auto& c = *core_;
  if (auto problem = topic_name_problem(message.topic))
    return make_error(MqttErrorKind::invalid_request,
                      fmt::format("cannot publish to {} on {}: {}", peer_text(message.topic), c.broker, *problem));
  // Used only to measure the packet. The id 1 is a placeholder: an id takes two bytes whatever its
  // value, and QoS 0 carries none.
  const Publish probe{false, message.qos, message.retain, message.topic,
                      static_cast<uint16_t>(message.qos == Qos::at_most_once ? 0 : 1), message.payload};
  const std::size_t size = publish_wire_size(probe);
  if (size == 0 || size > c.options.max_outgoing_packet_size)
    return make_error(MqttErrorKind::invalid_request,
                      fmt::format("a message of {} bytes to {} on {} is over the limit of {} bytes",
                                  message.payload.size(), peer_text(message.topic), c.broker,
                                  c.options.max_outgoing_packet_size));
  {
    // The checks and the push share one lock, so close() cannot slip in between: a message is
    // either refused here or is in the queue when close() fails everything waiting.
    std::lock_guard lock(c.mu);
    if (c.stopping || c.closed) return make_error(MqttErrorKind::stopped, fmt::format("{}: stopped", c.broker));
    // A limit of 0 means no limit. Only waiting messages count: with a limit of 2 and two waiting,
    // a third is refused however many are in flight.
    if (c.options.max_queued != 0 && c.waiting.size() >= c.options.max_queued)
      return make_error(MqttErrorKind::queue_full,
                        fmt::format("{} messages to {} are already waiting", c.waiting.size(), c.broker));
    detail::OutMessage m;
    m.msg = std::make_shared<const OutgoingMessage>(std::move(message));
    m.done = std::move(done);
    // Packet ids are reused, so this number is what preserves publishing order for resends and
    // unacknowledged().
    m.seq = c.next_seq++;
    c.waiting.push_back(std::move(m));
  }
  c.wake_writer.ring();
  return std::nullopt;
}

Task<MqttStatus> Session::publish_and_wait(OutgoingMessage message) {
  auto [tx, rx] = runtime::oneshot<MqttStatus>();
  // A std::function must be copyable, so the sender sits behind a shared pointer that copies of
  // the callback share.
  auto sender = std::make_shared<runtime::OneshotSender<MqttStatus>>(std::move(tx));
  // A refused publish never calls its callback, so the error is returned here instead of waiting
  // for a result.
  if (auto refused = publish(std::move(message), [sender](MqttStatus s) { sender->send(std::move(s)); }))
    co_return refused;
  auto got = co_await rx.recv();
  if (!got) co_return make_error(MqttErrorKind::stopped, fmt::format("{}: stopped", core_->broker));
  co_return std::move(*got);
}

Task<SubscribeResult> Session::subscribe(std::vector<TopicSubscription> subscriptions) {
  // This copy lives in the coroutine frame and keeps the core valid across the wait below, even if
  // the Session is destroyed meanwhile.
  auto core = core_;
  for (const auto& s : subscriptions)
    if (auto problem = topic_filter_problem(s.filter))
      co_return SubscribeResult{
          make_error(MqttErrorKind::invalid_request,
                     fmt::format("cannot subscribe to {} on {}: {}", peer_text(s.filter), core->broker, *problem)),
          {}};
  if (subscriptions.empty())
    co_return SubscribeResult{make_error(MqttErrorKind::invalid_request, "a SUBSCRIBE needs a topic filter"), {}};
  auto [tx, rx] = runtime::oneshot<SubscribeResult>();
  auto sender = std::make_shared<runtime::OneshotSender<SubscribeResult>>(std::move(tx));
  {
    std::lock_guard lock(core->mu);
    // Zero stands for two cases, no connection and no free id. Ids are shared with in-flight
    // publishes and other requests, so an answer matches one entry only.
    const uint16_t id = core->connected ? core->allocate_id_locked() : 0;
    if (id == 0)
      co_return SubscribeResult{
          make_error(MqttErrorKind::connection_lost, fmt::format("no connection to the MQTT broker {}", core->broker)),
          {}};
    Subscribe s{id, {}};
    for (const auto& t : subscriptions) s.subscriptions.push_back(Subscription{t.filter, t.qos});
    // The packet holds views into `subscriptions`; it is encoded into owned bytes here, so the
    // views need not last longer.
    core->queue_locked(s);
    // Registered under the same lock that queued the packet, so the request is in place before its
    // answer can be looked up. If the connection ends first, the same callback gets
    // connection_lost.
    core->requests.emplace(id, detail::Request{false, {}, [sender](MqttStatus e, std::vector<SubackCode> codes) {
                                                 sender->send(SubscribeResult{std::move(e), std::move(codes)});
                                               }});
  }
  auto got = co_await rx.recv();
  if (!got)
    co_return SubscribeResult{make_error(MqttErrorKind::stopped, fmt::format("{}: stopped", core->broker)), {}};
  co_return std::move(*got);
}

// Works like subscribe(), with the same id space and request table; only the error is passed on,
// as there are no per-filter codes to report.
Task<MqttStatus> Session::unsubscribe(std::vector<std::string> filters) {
  auto core = core_;
  if (filters.empty()) co_return make_error(MqttErrorKind::invalid_request, "an UNSUBSCRIBE needs a topic filter");
  for (const auto& f : filters)
    if (auto problem = topic_filter_problem(f))
      co_return make_error(MqttErrorKind::invalid_request,
                           fmt::format("cannot unsubscribe from {} on {}: {}", peer_text(f), core->broker, *problem));
  auto [tx, rx] = runtime::oneshot<MqttStatus>();
  auto sender = std::make_shared<runtime::OneshotSender<MqttStatus>>(std::move(tx));
  {
    std::lock_guard lock(core->mu);
    const uint16_t id = core->connected ? core->allocate_id_locked() : 0;
    if (id == 0)
      co_return make_error(MqttErrorKind::connection_lost,
                           fmt::format("no connection to the MQTT broker {}", core->broker));
    Unsubscribe u{id, {}};
    for (const auto& f : filters) u.filters.push_back(f);
    core->queue_locked(u);
    core->requests.emplace(
        id, detail::Request{false, {}, [sender](MqttStatus e, std::vector<SubackCode>) { sender->send(std::move(e)); }});
  }
  auto got = co_await rx.recv();
  if (!got) co_return make_error(MqttErrorKind::stopped, fmt::format("{}: stopped", core->broker));
  co_return std::move(*got);
}

Task<std::optional<IncomingMessage>> Session::receive() { return core_->incoming_rx.recv(); }

Task<std::size_t> Session::receive_many(std::vector<IncomingMessage>& out, std::size_t max) {
  return core_->incoming_rx.recv_many(out, max);
}

void Session::request_stop(Clock::duration drain) {
  auto& c = *core_;
  {
    std::lock_guard lock(c.mu);
    // The first call fixes the deadline; later calls cannot extend or shorten it.
    if (c.stopping) return;
    c.stopping = true;
    c.stop_deadline = c.clock->deadline_after(drain);
    // A connection still waiting for its CONNACK has nothing to drain.
    if (c.transport && !c.connected) c.transport->close();
  }
  c.wake_stop.ring();
  c.wake_writer.ring();
}

void Session::close() {
  auto& c = *core_;
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(c.mu);
    // Makes a second call harmless, such as the destructor's after an explicit close().
    if (c.closed) return;
    c.closed = true;
    c.stopping = true;
    // Moves the callbacks into `calls` and empties the queues; nothing is called yet because the
    // lock is held.
    c.fail_all_locked(MqttErrorKind::stopped, "the MQTT session was closed", calls);
    if (c.transport) c.transport->close();
  }
  // The lock must be free from here on: destroying a buffered message calls back into the core,
  // which locks the mutex itself.
  c.incoming_rx.close();
  // What nobody will take: dropped unacknowledged (each takes the lock).
  std::vector<IncomingMessage> left;
  while (c.incoming_rx.try_recv_many(left) == runtime::RecvStatus::ok) left.clear();
  c.wake_stop.ring();
  c.wake_writer.ring();
  // Comes last, when the session is already marked closed: a callback that publishes again is
  // refused with stopped.
  call_all(calls);
}

bool Session::connected() const {
  std::lock_guard lock(core_->mu);
  return core_->connected;
}

bool Session::stop_requested() const {
  std::lock_guard lock(core_->mu);
  return core_->stopping;
}

// Counts QoS 1 and 2 messages only, since QoS 0 goes from the waiting queue to the writer without
// being tracked.
std::size_t Session::in_flight() const {
  std::lock_guard lock(core_->mu);
  return core_->inflight.size();
}

std::size_t Session::queued() const {
  std::lock_guard lock(core_->mu);
  return core_->waiting.size();
}

std::vector<OutgoingMessage> Session::unacknowledged() const {
  std::lock_guard lock(core_->mu);
  std::vector<const detail::OutMessage*> order;
  for (const auto& [id, m] : core_->inflight) order.push_back(&m);
  // The map is ordered by id, which wraps from 65535 to 1. If sequence 10 has id 65535 and
  // sequence 11 has id 1, the map lists the newer one first; sorting by sequence puts 10 before
  // 11.
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->seq < b->seq; });
  std::vector<OutgoingMessage> out;
  // Copied while the lock is held, because the pointers in `order` are valid only as long as the
  // map does not change.
  for (const auto* m : order) out.push_back(*m->msg);
  return out;
}

SessionCounters Session::counters() const {
  std::lock_guard lock(core_->mu);
  return core_->counters;
}

}  // namespace qf::mqtt
