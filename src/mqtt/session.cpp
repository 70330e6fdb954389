#include "mqtt/session.hpp"

#include "mqtt/codec.hpp"
#include "mqtt/topic.hpp"
#include "runtime/bell.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <variant>

namespace qf::mqtt {

namespace asio = boost::asio;
using runtime::Clock;
using runtime::Task;

namespace {

constexpr std::string_view kTarget = "mqtt::session";

log::Logger& logger() {
  static log::Logger& l = log::get(kTarget);
  return l;
}

std::string_view return_code_text(ConnectReturnCode code) {
  switch (code) {
    case ConnectReturnCode::accepted: return "accepted";
    case ConnectReturnCode::unacceptable_protocol_version: return "unacceptable protocol version";
    case ConnectReturnCode::identifier_rejected: return "client identifier rejected";
    case ConnectReturnCode::server_unavailable: return "server unavailable";
    case ConnectReturnCode::bad_user_name_or_password: return "bad user name or password";
    case ConnectReturnCode::not_authorized: return "not authorized";
  }
  return "unknown return code";
}

MqttError make_error(MqttErrorKind kind, std::string message) {
  MqttError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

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

}  // namespace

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

namespace detail {

enum class OutStage : uint8_t { waiting, sent, released };

struct OutMessage {
  OutgoingMessage msg;
  PublishDone done;
  uint16_t id = 0;
  OutStage stage = OutStage::waiting;
  bool dup = false;
  uint64_t seq = 0;
};

// A QoS 2 message received: handed to the caller, or acknowledged with
// PUBREC and waiting for the broker's PUBREL.
enum class InStage : uint8_t { handed, received };

struct Request {
  bool from_options = false;
  std::vector<TopicSubscription> subscriptions;  // with from_options
  std::function<void(MqttStatus, std::vector<SubackCode>)> done;
};

using Frames = std::vector<std::string>;

struct SessionCore : std::enable_shared_from_this<SessionCore> {
  SessionCore(MqttOptions o, runtime::TimeSourcePtr c, SessionHooks h)
      : options(std::move(o)), clock(std::move(c)), hooks(std::move(h)), broker(shown_broker(options)) {
    ping_timeout = options.ping_timeout.count() > 0 ? Clock::duration(options.ping_timeout)
                                                    : Clock::duration(std::chrono::seconds(options.keep_alive_seconds));
    auto [wt, ww] = runtime::bell();
    wake_writer = std::move(wt);
    writer_waits = std::move(ww);
    auto [dt, dw] = runtime::bell();
    wake_drain = std::move(dt);
    drain_waits = std::move(dw);
    auto [st, sw] = runtime::bell();
    wake_stop = std::move(st);
    stop_waits = std::move(sw);
    auto [tx, rx] = runtime::channel<IncomingMessage>(options.incoming_capacity);
    incoming_tx = std::move(tx);
    incoming_rx = std::move(rx);
  }

  const MqttOptions options;
  const runtime::TimeSourcePtr clock;
  const SessionHooks hooks;
  const std::string broker;  // for log lines and error texts
  Clock::duration ping_timeout{};

  mutable std::mutex mu;
  // Everything below up to the bells is guarded by `mu`.
  bool running = false;
  bool connected = false;
  Transport* transport = nullptr;  // of the running connection
  uint64_t connection = 0;         // numbers the connections
  uint64_t epoch = 0;              // numbers the broker's sessions
  bool stopping = false;
  bool closed = false;
  bool disconnect_now = false;
  Clock::time_point stop_deadline{};
  std::deque<std::string> control;  // acknowledgements, pings, requests, resends
  std::deque<OutMessage> waiting;
  std::map<uint16_t, OutMessage> inflight;
  std::map<uint16_t, Request> requests;
  std::map<uint16_t, InStage> incoming_qos2;
  uint64_t next_seq = 0;
  uint16_t next_id = 1;
  std::size_t handed = 0;  // handed over, neither acknowledged nor dropped
  Clock::time_point last_sent{};
  bool ping_outstanding = false;
  Clock::time_point pong_deadline{};
  bool reads_paused = false;
  SessionCounters counters;

  runtime::BellRinger wake_writer;
  runtime::BellWaiter writer_waits;
  runtime::BellRinger wake_drain;
  runtime::BellWaiter drain_waits;
  runtime::BellRinger wake_stop;
  runtime::BellWaiter stop_waits;
  runtime::Sender<IncomingMessage> incoming_tx;
  runtime::Receiver<IncomingMessage> incoming_rx;

  uint16_t allocate_id_locked() {
    for (uint32_t i = 0; i < 65'535; ++i) {
      const uint16_t id = next_id;
      next_id = next_id == 65'535 ? 1 : static_cast<uint16_t>(next_id + 1);
      if (!inflight.contains(id) && !requests.contains(id)) return id;
    }
    return 0;
  }

  bool drained_locked() const { return handed == 0 && inflight.empty() && waiting.empty(); }

  // The control frames, then as many waiting publishes as the window takes.
  void take_frames_locked(Frames& frames, std::vector<PublishDone>& written) {
    while (!control.empty()) {
      frames.push_back(std::move(control.front()));
      control.pop_front();
    }
    if (!connected) return;
    while (!waiting.empty()) {
      OutMessage& m = waiting.front();
      Publish p{m.dup, m.msg.qos, m.msg.retain, m.msg.topic, 0, m.msg.payload};
      if (m.msg.qos == Qos::at_most_once) {
        frames.push_back(frame_of(p));
        written.push_back(std::move(m.done));
        ++counters.published;
        waiting.pop_front();
        continue;
      }
      if (inflight.size() >= options.inflight) break;
      const uint16_t id = allocate_id_locked();
      if (id == 0) break;
      p.packet_id = id;
      frames.push_back(frame_of(p));
      m.id = id;
      m.stage = OutStage::sent;
      inflight.emplace(id, std::move(m));
      waiting.pop_front();
    }
  }

  void queue_locked(const Packet& p) {
    control.push_back(frame_of(p));
    wake_writer.ring();
  }

  // The caller acknowledged (or dropped) a message it was handed.
  void released(const IncomingMessage& m, uint64_t conn, uint64_t ep, bool acknowledge) {
    std::lock_guard lock(mu);
    if (handed > 0) --handed;
    wake_drain.ring();
    if (m.qos() == Qos::at_least_once) {
      // A PUBACK on a later connection could acknowledge another message
      // that reuses the id: the broker sends this one again instead.
      if (acknowledge && connected && conn == connection) queue_locked(Puback{m.packet_id()});
    } else if (m.qos() == Qos::exactly_once && ep == epoch) {
      auto it = incoming_qos2.find(m.packet_id());
      if (it == incoming_qos2.end() || it->second != InStage::handed) return;
      if (!acknowledge) {
        incoming_qos2.erase(it);  // handed over again when it comes back
        return;
      }
      it->second = InStage::received;
      if (connected) queue_locked(Pubrec{m.packet_id()});
    }
  }

  void fail_all_locked(MqttErrorKind kind, std::string_view why, std::vector<std::function<void()>>& calls) {
    MqttError e = make_error(kind, fmt::format("{}: {}", broker, why));
    for (auto& m : waiting)
      if (m.done) calls.push_back([d = std::move(m.done), e] { d(e); });
    waiting.clear();
    for (auto& [id, m] : inflight)
      if (m.done) calls.push_back([d = std::move(m.done), e] { d(e); });
    inflight.clear();
    for (auto& [id, r] : requests)
      if (r.done) calls.push_back([d = std::move(r.done), e] { d(e, {}); });
    requests.clear();
  }

  // After CONNACK: what the broker's session (or its absence) means for
  // what we hold. Returns the completions to call.
  std::vector<std::function<void()>> connected_locked(bool session_present) {
    std::vector<std::function<void()>> calls;
    connected = true;
    ++connection;
    ++counters.connections;
    last_sent = clock->now();
    if (!session_present) {
      ++epoch;
      incoming_qos2.clear();
    }
    std::vector<OutMessage*> order;
    for (auto& [id, m] : inflight) order.push_back(&m);
    std::sort(order.begin(), order.end(), [](const OutMessage* a, const OutMessage* b) { return a->seq < b->seq; });
    if (session_present) {
      for (OutMessage* m : order) {
        m->dup = true;
        if (m->stage == OutStage::released)
          control.push_back(frame_of(Pubrel{m->id}));
        else
          control.push_back(frame_of(Publish{true, m->msg.qos, m->msg.retain, m->msg.topic, m->id, m->msg.payload}));
        ++counters.resent;
      }
    } else if (options.unacked_on_new_session == UnackedOnNewSession::resend) {
      // The broker forgot them: they go first, as new messages that may
      // have been delivered already.
      for (auto it = order.rbegin(); it != order.rend(); ++it) {
        OutMessage m = std::move(**it);
        m.dup = true;
        m.id = 0;
        m.stage = OutStage::waiting;
        waiting.push_front(std::move(m));
        ++counters.resent;
      }
      inflight.clear();
    } else {
      MqttError e = make_error(MqttErrorKind::session_lost,
                               fmt::format("the MQTT broker {} has no session for the message any more", broker));
      for (OutMessage* m : order)
        if (m->done) calls.push_back([d = std::move(m->done), e] { d(e); });
      inflight.clear();
    }
    if (!session_present && !options.subscriptions.empty()) {
      if (const uint16_t id = allocate_id_locked(); id != 0) {
        Subscribe s{id, {}};
        for (const auto& t : options.subscriptions) s.subscriptions.push_back(Subscription{t.filter, t.qos});
        control.push_back(frame_of(s));
        requests.emplace(id, Request{true, options.subscriptions, {}});
      }
    }
    wake_writer.ring();
    return calls;
  }

  // The connection is over: what belonged to it goes.
  std::vector<std::function<void()>> disconnected_locked() {
    std::vector<std::function<void()>> calls;
    running = false;
    connected = false;
    transport = nullptr;
    control.clear();
    ping_outstanding = false;
    reads_paused = false;
    disconnect_now = false;
    MqttError e = make_error(MqttErrorKind::connection_lost,
                             fmt::format("the connection to the MQTT broker {} ended before the answer", broker));
    for (auto& [id, r] : requests)
      if (r.done) calls.push_back([d = std::move(r.done), e] { d(e, {}); });
    requests.clear();
    for (auto& [id, m] : inflight) m.dup = true;
    return calls;
  }

  Task<MqttError> run(std::unique_ptr<Transport> t);
  // None once an accepted CONNACK was read.
  Task<std::optional<MqttError>> read_connack(Transport& t, std::string& buf, Decoder& decoder, std::size_t& start,
                                              bool& session_present);
  Task<MqttError> read_loop(Transport& t, std::string buf, Decoder decoder, std::size_t start);
  Task<std::optional<MqttError>> handle(const Packet& p);
  void handle_oversized(const OversizedPacket& o);
  Task<MqttError> write_loop(Transport& t);
  Task<MqttError> ping_loop();
  Task<MqttError> stop_loop();
};

}  // namespace detail

namespace {

void call_all(std::vector<std::function<void()>>& calls) {
  for (auto& c : calls) c();
  calls.clear();
}

Task<TransportResult<void>> write_frames(Transport& t, detail::Frames& frames, const runtime::TimeSource& clock,
                                         std::chrono::microseconds throttle) {
  if (throttle.count() <= 0) {
    std::string all;
    for (auto& f : frames) all.append(f);
    co_return co_await t.write_all(std::span(reinterpret_cast<const std::uint8_t*>(all.data()), all.size()));
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) co_await clock.sleep_until(clock.deadline_after(throttle));
    const auto& f = frames[i];
    auto w = co_await t.write_all(std::span(reinterpret_cast<const std::uint8_t*>(f.data()), f.size()));
    if (!w) co_return w;
  }
  co_return TransportResult<void>();
}

// Reads more bytes onto the end of `buf`.
Task<TransportResult<std::size_t>> read_more(Transport& t, std::string& buf) {
  constexpr std::size_t kChunk = 16 * 1024;
  const std::size_t had = buf.size();
  buf.resize(had + kChunk);
  auto n = co_await t.read_some(std::span(reinterpret_cast<std::uint8_t*>(buf.data() + had), kChunk));
  buf.resize(had + (n ? *n : 0));
  co_return n;
}

}  // namespace

namespace detail {

Task<std::optional<MqttError>> SessionCore::read_connack(Transport& t, std::string& buf, Decoder& decoder,
                                                         std::size_t& start, bool& session_present) {
  for (;;) {
    Decoded d = decoder.next(std::string_view(buf).substr(start));
    start += d.consumed;
    if (d.status == DecodeStatus::error)
      co_return make_error(MqttErrorKind::protocol,
                           fmt::format("the MQTT broker {} sent a malformed packet: {}", broker, d.error.text));
    if (d.status == DecodeStatus::oversized || d.status == DecodeStatus::packet) {
      const auto* ack = std::get_if<Connack>(&d.packet);
      if (d.status == DecodeStatus::oversized || !ack)
        co_return make_error(MqttErrorKind::protocol,
                             fmt::format("the MQTT broker {} answered CONNECT with {} instead of CONNACK", broker,
                                         packet_type_name(d.status == DecodeStatus::oversized
                                                              ? d.oversized.type
                                                              : packet_type(d.packet))));
      if (ack->return_code != ConnectReturnCode::accepted) {
        MqttError e = make_error(MqttErrorKind::refused, fmt::format("the MQTT broker {} refused the connection: {}",
                                                                     broker, return_code_text(ack->return_code)));
        e.return_code = ack->return_code;
        co_return e;
      }
      session_present = ack->session_present;
      co_return std::nullopt;
    }
    buf.erase(0, start);
    start = 0;
    auto n = co_await read_more(t, buf);
    if (!n) co_return from_transport(std::move(n).error());
  }
}

Task<MqttError> SessionCore::run(std::unique_ptr<Transport> t) {
  auto self = shared_from_this();  // the loops below run on it
  {
    std::lock_guard lock(mu);
    if (running) co_return make_error(MqttErrorKind::protocol, "the MQTT session already has a connection");
    if (stopping || closed) co_return make_error(MqttErrorKind::stopped, fmt::format("{}: stopped", broker));
    running = true;
    transport = t.get();
  }
  auto finish = [&](MqttError reason) {
    t->close();
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(mu);
      calls = disconnected_locked();
    }
    call_all(calls);
    return reason;
  };

  Connect c;
  c.client_id = options.client_id;
  c.clean_session = options.clean_session;
  c.keep_alive = options.keep_alive_seconds;
  if (options.will) c.will = Will{options.will->topic, options.will->payload, options.will->qos, options.will->retain};
  if (options.credentials) {
    c.username = options.credentials->username;
    c.password = options.credentials->password;
  }
  std::string connect;
  if (auto e = encode(connect, c); !e)
    co_return finish(make_error(MqttErrorKind::invalid_request,
                                fmt::format("the CONNECT to {} cannot be sent: {}", broker, e.error().message())));
  if (auto w = co_await t->write_all(std::span(reinterpret_cast<const std::uint8_t*>(connect.data()), connect.size()));
      !w)
    co_return finish(from_transport(std::move(w).error()));

  std::string buf;
  std::size_t start = 0;
  Decoder decoder(DecoderOptions{Side::client, std::min(options.max_incoming_packet_size, kMaxRemainingLength)});
  bool session_present = false;
  auto answer = co_await runtime::timeout(*clock, options.transport.connect_timeout,
                                          read_connack(*t, buf, decoder, start, session_present));
  if (!answer)
    co_return finish(make_error(MqttErrorKind::connect_timeout,
                                fmt::format("the MQTT broker {} sent no CONNACK within {} ms", broker,
                                            options.transport.connect_timeout.count())));
  if (*answer) co_return finish(std::move(**answer));

  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mu);
    calls = connected_locked(session_present);
  }
  call_all(calls);
  logger().debug("MQTT session with {} connected (session present: {})", broker, session_present);
  if (hooks.on_connected) hooks.on_connected(session_present);

  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, r1, e2, r2, e3, r3, e4, r4] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, read_loop(*t, std::move(buf), std::move(decoder), start), asio::deferred),
          asio::co_spawn(ex, write_loop(*t), asio::deferred), asio::co_spawn(ex, ping_loop(), asio::deferred),
          asio::co_spawn(ex, stop_loop(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::exception_ptr errors[] = {e1, e2, e3, e4};
  MqttError* results[] = {&r1, &r2, &r3, &r4};
  const std::size_t first = order[0];
  if (errors[first]) {
    // Our task was aborted (or a fault of ours threw): end the connection,
    // then let it end the task as it would have.
    (void)finish(make_error(MqttErrorKind::stopped, {}));
    std::rethrow_exception(errors[first]);
  }
  co_return finish(std::move(*results[first]));
}

Task<MqttError> SessionCore::read_loop(Transport& t, std::string buf, Decoder decoder, std::size_t start) {
  for (;;) {
    for (;;) {
      Decoded d = decoder.next(std::string_view(buf).substr(start));
      if (d.status == DecodeStatus::error)
        co_return make_error(MqttErrorKind::protocol,
                             fmt::format("the MQTT broker {} sent a malformed packet: {}", broker, d.error.text));
      if (d.status == DecodeStatus::need_more) {
        start += d.consumed;
        break;
      }
      if (d.status == DecodeStatus::oversized) {
        if (d.oversized.type != PacketType::publish)
          co_return make_error(MqttErrorKind::protocol,
                               fmt::format("the MQTT broker {} sent a {} of {} bytes", broker,
                                           packet_type_name(d.oversized.type), d.oversized.remaining_length));
        handle_oversized(d.oversized);
      } else if (auto e = co_await handle(d.packet)) {
        co_return std::move(*e);
      }
      start += d.consumed;
    }
    buf.erase(0, start);
    start = 0;
    auto n = co_await read_more(t, buf);
    if (!n) co_return from_transport(std::move(n).error());
  }
}

void SessionCore::handle_oversized(const OversizedPacket& o) {
  const std::string topic(o.topic);
  logger().warn("MQTT broker {}: skipped a message of {} bytes on topic {}, over the limit of {} bytes", broker,
                o.remaining_length, peer_text(topic), options.max_incoming_packet_size);
  {
    std::lock_guard lock(mu);
    ++counters.oversized;
    if (o.qos == Qos::at_least_once) queue_locked(Puback{o.packet_id});
    if (o.qos == Qos::exactly_once) {
      incoming_qos2[o.packet_id] = InStage::received;
      queue_locked(Pubrec{o.packet_id});
    }
  }
  if (hooks.on_oversized) hooks.on_oversized(topic, o.remaining_length);
}

Task<std::optional<MqttError>> SessionCore::handle(const Packet& packet) {
  if (logger().enabled(log::Level::debug)) logger().debug("MQTT {} sent {}", broker, debug_text(packet));
  std::vector<std::function<void()>> calls;
  std::optional<IncomingMessage> hand;
  {
    std::lock_guard lock(mu);
    if (const auto* p = std::get_if<Publish>(&packet)) {
      if (stopping) co_return std::nullopt;  // not handed over any more: the broker keeps it
      if (p->qos == Qos::exactly_once) {
        auto [it, fresh] = incoming_qos2.try_emplace(p->packet_id, InStage::handed);
        if (!fresh) {
          // Sent again: answer what we answered before, hand nothing twice.
          if (it->second == InStage::received) queue_locked(Pubrec{p->packet_id});
          co_return std::nullopt;
        }
      }
      IncomingMessage m;
      m.topic_ = std::string(p->topic);
      m.payload_ = std::string(p->payload);
      m.qos_ = p->qos;
      m.retain_ = p->retain;
      m.dup_ = p->dup;
      m.packet_id_ = p->packet_id;
      m.core_ = shared_from_this();
      m.connection_ = connection;
      m.epoch_ = epoch;
      ++handed;
      ++counters.received;
      hand.emplace(std::move(m));
    } else if (const auto* a = std::get_if<Puback>(&packet)) {
      auto it = inflight.find(a->packet_id);
      if (it != inflight.end() && it->second.msg.qos == Qos::at_least_once) {
        if (it->second.done) calls.push_back([d = std::move(it->second.done)] { d(std::nullopt); });
        inflight.erase(it);
        ++counters.published;
        wake_writer.ring();
        wake_drain.ring();
      }
    } else if (const auto* r = std::get_if<Pubrec>(&packet)) {
      auto it = inflight.find(r->packet_id);
      if (it != inflight.end() && it->second.msg.qos == Qos::exactly_once) it->second.stage = OutStage::released;
      queue_locked(Pubrel{r->packet_id});
    } else if (const auto* c = std::get_if<Pubcomp>(&packet)) {
      auto it = inflight.find(c->packet_id);
      if (it != inflight.end() && it->second.stage == OutStage::released) {
        if (it->second.done) calls.push_back([d = std::move(it->second.done)] { d(std::nullopt); });
        inflight.erase(it);
        ++counters.published;
        wake_writer.ring();
        wake_drain.ring();
      }
    } else if (const auto* rel = std::get_if<Pubrel>(&packet)) {
      incoming_qos2.erase(rel->packet_id);
      queue_locked(Pubcomp{rel->packet_id});
    } else if (const auto* s = std::get_if<Suback>(&packet)) {
      auto it = requests.find(s->packet_id);
      if (it != requests.end()) {
        Request req = std::move(it->second);
        requests.erase(it);
        std::vector<SubackCode> codes = s->return_codes;
        if (req.from_options) {
          for (std::size_t i = 0; i < req.subscriptions.size() && i < codes.size(); ++i)
            if (codes[i] == SubackCode::failure)
              logger().warn("MQTT broker {} refused the subscription to {}", broker,
                            peer_text(req.subscriptions[i].filter));
          if (hooks.on_subscribed)
            calls.push_back([this, subs = std::move(req.subscriptions), codes] { hooks.on_subscribed(subs, codes); });
        } else if (req.done) {
          calls.push_back([d = std::move(req.done), codes = std::move(codes)] { d(std::nullopt, codes); });
        }
      }
    } else if (const auto* u = std::get_if<Unsuback>(&packet)) {
      auto it = requests.find(u->packet_id);
      if (it != requests.end()) {
        if (it->second.done) calls.push_back([d = std::move(it->second.done)] { d(std::nullopt, {}); });
        requests.erase(it);
      }
    } else if (std::holds_alternative<Pingresp>(packet)) {
      ping_outstanding = false;
    } else {
      co_return make_error(MqttErrorKind::protocol, fmt::format("the MQTT broker {} sent an unexpected {}", broker,
                                                                packet_type_name(packet_type(packet))));
    }
  }
  call_all(calls);
  if (!hand) co_return std::nullopt;

  // A full channel pauses the reading until the caller takes one.
  if (incoming_tx.try_send(std::move(*hand)) == runtime::SendStatus::full) {
    {
      std::lock_guard lock(mu);
      reads_paused = true;
    }
    struct Resume {
      SessionCore* core;
      ~Resume() {
        std::lock_guard lock(core->mu);
        core->reads_paused = false;
        // The PINGRESP bound counts again from now.
        if (core->ping_outstanding) core->pong_deadline = core->clock->deadline_after(core->ping_timeout);
      }
    } resume{this};
    co_await incoming_tx.send(std::move(*hand));
  }
  co_return std::nullopt;
}

Task<MqttError> SessionCore::write_loop(Transport& t) {
  for (;;) {
    Frames frames;
    std::vector<PublishDone> written;
    bool last = false;
    {
      std::lock_guard lock(mu);
      take_frames_locked(frames, written);
      if (disconnect_now) {
        frames.push_back(frame_of(Disconnect{}));
        last = true;
      }
    }
    if (frames.empty()) {
      co_await writer_waits.wait();
      continue;
    }
    auto w = co_await write_frames(t, frames, *clock, options.pending_throttle);
    if (!w) {
      MqttError e = from_transport(std::move(w).error());
      for (auto& d : written)
        if (d) d(e);
      co_return e;
    }
    {
      std::lock_guard lock(mu);
      last_sent = clock->now();
    }
    for (auto& d : written)
      if (d) d(std::nullopt);
    if (last) co_return make_error(MqttErrorKind::stopped, fmt::format("{}: stopped", broker));
  }
}

Task<MqttError> SessionCore::ping_loop() {
  if (options.keep_alive_seconds == 0) {
    co_await clock->sleep_until(Clock::time_point::max());
    co_return make_error(MqttErrorKind::keep_alive, {});
  }
  const Clock::duration interval = std::chrono::seconds(options.keep_alive_seconds);
  for (;;) {
    Clock::time_point next;
    {
      std::lock_guard lock(mu);
      const Clock::time_point now = clock->now();
      if (ping_outstanding && !reads_paused && now >= pong_deadline)
        co_return make_error(MqttErrorKind::keep_alive,
                             fmt::format("the MQTT broker {} sent no PINGRESP within {} ms", broker,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(ping_timeout).count()));
      if (now >= last_sent + interval) {
        queue_locked(Pingreq{});
        ++counters.pings;
        if (!ping_outstanding) {
          ping_outstanding = true;
          pong_deadline = runtime::saturating_add(now, ping_timeout);
        }
        last_sent = now;
      }
      next = last_sent + interval;
      if (ping_outstanding && !reads_paused) next = std::min(next, pong_deadline);
    }
    co_await clock->sleep_until(next);
  }
}

Task<MqttError> SessionCore::stop_loop() {
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (stopping) break;
    }
    co_await stop_waits.wait();
  }
  for (;;) {
    Clock::duration left{};
    {
      std::lock_guard lock(mu);
      const Clock::time_point now = clock->now();
      if (drained_locked() || now >= stop_deadline) {
        if (!drained_locked())
          logger().warn("MQTT session with {}: stopping with {} messages not acknowledged by the caller and {} "
                        "publishes unfinished",
                        broker, handed, inflight.size() + waiting.size());
        disconnect_now = true;
        wake_writer.ring();
        break;
      }
      left = stop_deadline - now;
    }
    (void)co_await runtime::timeout(*clock, left, drain_waits.wait());
  }
  // The writer ends the connection once the DISCONNECT is out.
  co_await clock->sleep_until(Clock::time_point::max());
  co_return make_error(MqttErrorKind::stopped, {});
}

}  // namespace detail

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
  const Publish probe{false, message.qos, message.retain, message.topic,
                      static_cast<uint16_t>(message.qos == Qos::at_most_once ? 0 : 1), message.payload};
  const std::size_t size = publish_wire_size(probe);
  if (size == 0 || size > c.options.max_outgoing_packet_size)
    return make_error(MqttErrorKind::invalid_request,
                      fmt::format("a message of {} bytes to {} on {} is over the limit of {} bytes",
                                  message.payload.size(), peer_text(message.topic), c.broker,
                                  c.options.max_outgoing_packet_size));
  {
    std::lock_guard lock(c.mu);
    if (c.stopping || c.closed) return make_error(MqttErrorKind::stopped, fmt::format("{}: stopped", c.broker));
    if (c.options.max_queued != 0 && c.waiting.size() >= c.options.max_queued)
      return make_error(MqttErrorKind::queue_full,
                        fmt::format("{} messages to {} are already waiting", c.waiting.size(), c.broker));
    detail::OutMessage m;
    m.msg = std::move(message);
    m.done = std::move(done);
    m.seq = c.next_seq++;
    c.waiting.push_back(std::move(m));
  }
  c.wake_writer.ring();
  return std::nullopt;
}

Task<MqttStatus> Session::publish_and_wait(OutgoingMessage message) {
  auto [tx, rx] = runtime::oneshot<MqttStatus>();
  auto sender = std::make_shared<runtime::OneshotSender<MqttStatus>>(std::move(tx));
  if (auto refused = publish(std::move(message), [sender](MqttStatus s) { sender->send(std::move(s)); }))
    co_return refused;
  auto got = co_await rx.recv();
  if (!got) co_return make_error(MqttErrorKind::stopped, fmt::format("{}: stopped", core_->broker));
  co_return std::move(*got);
}

Task<SubscribeResult> Session::subscribe(std::vector<TopicSubscription> subscriptions) {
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
    const uint16_t id = core->connected ? core->allocate_id_locked() : 0;
    if (id == 0)
      co_return SubscribeResult{
          make_error(MqttErrorKind::connection_lost, fmt::format("no connection to the MQTT broker {}", core->broker)),
          {}};
    Subscribe s{id, {}};
    for (const auto& t : subscriptions) s.subscriptions.push_back(Subscription{t.filter, t.qos});
    core->queue_locked(s);
    core->requests.emplace(id, detail::Request{false, {}, [sender](MqttStatus e, std::vector<SubackCode> codes) {
                                                 sender->send(SubscribeResult{std::move(e), std::move(codes)});
                                               }});
  }
  auto got = co_await rx.recv();
  if (!got)
    co_return SubscribeResult{make_error(MqttErrorKind::stopped, fmt::format("{}: stopped", core->broker)), {}};
  co_return std::move(*got);
}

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

void Session::request_stop(Clock::duration drain) {
  auto& c = *core_;
  {
    std::lock_guard lock(c.mu);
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
    if (c.closed) return;
    c.closed = true;
    c.stopping = true;
    c.fail_all_locked(MqttErrorKind::stopped, "the MQTT session was closed", calls);
    if (c.transport) c.transport->close();
  }
  c.incoming_rx.close();
  // What nobody will take: dropped unacknowledged (each takes the lock).
  std::vector<IncomingMessage> left;
  while (c.incoming_rx.try_recv_many(left) == runtime::RecvStatus::ok) left.clear();
  c.wake_stop.ring();
  c.wake_writer.ring();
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
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->seq < b->seq; });
  std::vector<OutgoingMessage> out;
  for (const auto* m : order) out.push_back(m->msg);
  return out;
}

SessionCounters Session::counters() const {
  std::lock_guard lock(core_->mu);
  return core_->counters;
}

}  // namespace qf::mqtt
