#pragma once
// The state one MQTT client session shares between its tasks (reader,
// writer, keep-alive, stop) and the callers' requests. Internal to the
// session's sources.

#include "mqtt/codec.hpp"
#include "mqtt/session.hpp"
#include "mqtt/topic.hpp"
#include "runtime/bell.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qf::mqtt::detail {

using runtime::Clock;
using runtime::Task;

log::Logger& logger();
MqttError make_error(MqttErrorKind kind, std::string message);
MqttError from_transport(TransportError error);
// The wire form of a packet we built from checked values.
std::string frame_of(const Packet& p);
void call_all(std::vector<std::function<void()>>& calls);

enum class OutStage : uint8_t { waiting, sent, released };

struct OutMessage {
  // Shared with the frames that carry it while they are written.
  std::shared_ptr<const OutgoingMessage> msg;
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

// One outgoing packet: its bytes, for a PUBLISH its head only, followed on
// the wire by the payload of `body` (written from there, never copied).
struct Frame {
  std::string bytes;
  std::shared_ptr<const OutgoingMessage> body;
};
using Frames = std::vector<Frame>;

inline Frame publish_frame(const std::shared_ptr<const OutgoingMessage>& m, bool dup, uint16_t id) {
  Frame f;
  // Only messages publish() checked get here.
  (void)encode_publish_head(f.bytes, Publish{dup, m->qos, m->retain, m->topic, id, m->payload});
  f.body = m;
  return f;
}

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
  bool subscribed_once = false;  // this session sent its SUBSCRIBE
  Transport* transport = nullptr;  // of the running connection
  uint64_t connection = 0;         // numbers the connections
  uint64_t epoch = 0;              // numbers the broker's sessions
  bool stopping = false;
  bool closed = false;
  bool disconnect_now = false;
  Clock::time_point stop_deadline{};
  std::deque<Frame> control;  // acknowledgements, pings, requests, resends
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
      if (m.msg->qos == Qos::at_most_once) {
        frames.push_back(publish_frame(m.msg, false, 0));
        written.push_back(std::move(m.done));
        ++counters.published;
        waiting.pop_front();
        continue;
      }
      if (inflight.size() >= options.inflight) break;
      const uint16_t id = allocate_id_locked();
      if (id == 0) break;
      frames.push_back(publish_frame(m.msg, m.dup, id));
      m.id = id;
      m.stage = OutStage::sent;
      inflight.emplace(id, std::move(m));
      waiting.pop_front();
    }
  }

  void queue_locked(const Packet& p) {
    control.push_back(Frame{frame_of(p), nullptr});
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
          control.push_back(Frame{frame_of(Pubrel{m->id}), nullptr});
        else
          control.push_back(publish_frame(m->msg, true, m->id));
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
    // A broker keeping our session keeps its subscriptions, but they may be
    // another configuration's: this session subscribes once in any case.
    if ((!session_present || !subscribed_once) && !options.subscriptions.empty()) {
      if (const uint16_t id = allocate_id_locked(); id != 0) {
        subscribed_once = true;
        Subscribe s{id, {}};
        for (const auto& t : options.subscriptions) s.subscriptions.push_back(Subscription{t.filter, t.qos});
        control.push_back(Frame{frame_of(s), nullptr});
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

}  // namespace qf::mqtt::detail
