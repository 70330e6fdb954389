// A session's answers to what the broker sends: acknowledgements of both
// directions, incoming messages, SUBACK and UNSUBACK, oversized PUBLISH.

#include "mqtt/session_core.hpp"

namespace qf::mqtt::detail {

// Acknowledges the skipped PUBLISH as if it had been taken, because the broker could send an
// unanswered QoS 1 or 2 message again. The hook runs after the lock is released.
void SessionCore::handle_oversized(const OversizedPacket& o) {
  const std::string topic(o.topic);
  logger().warn("MQTT broker {}: skipped a message of {} bytes on topic {}, over the limit of {} bytes", broker,
                o.remaining_length, peer_text(topic), options.max_incoming_packet_size);
  {
    std::lock_guard lock(mu);
    ++counters.oversized;
    if (o.qos == Qos::at_least_once) queue_locked(Puback{o.packet_id});
    if (o.qos == Qos::exactly_once) {
      // The stage received makes handle answer a repeat of this id with PUBREC again; handle
      // erases the entry on PUBREL.
      incoming_qos2[o.packet_id] = InStage::received;
      queue_locked(Pubrec{o.packet_id});
    }
  }
  if (hooks.on_oversized) hooks.on_oversized(topic, o.remaining_length);
}

// Changes the session under the lock and only collects callbacks in calls; they run, and a message
// goes to the channel, once the lock is released. A returned error makes read_loop end the
// connection, nullopt lets it carry on.
Task<std::optional<MqttError>> SessionCore::handle(const Packet& packet) {
  if (logger().enabled(log::Level::debug)) logger().debug("MQTT {} sent {}", broker, debug_text(packet));
  std::vector<std::function<void()>> calls;
  std::optional<IncomingMessage> hand;
  {
    std::lock_guard lock(mu);
    if (const auto* p = std::get_if<Publish>(&packet)) {
      // This comes before the QoS 2 bookkeeping, so a message dropped here leaves no entry that
      // would make its repeat look like a duplicate.
      if (stopping) co_return std::nullopt;  // not handed over any more: the broker keeps it
      if (p->qos == Qos::exactly_once) {
        // If id 7 is unseen, an entry is made and the message goes on; a second PUBLISH with id 7
        // before the PUBREL finds that entry and stops below. An entry in stage handed gets no
        // answer here.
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
      // An unknown id or a QoS 2 publish is ignored, so a repeated PUBACK cannot complete or count
      // a publish twice.
      if (it != inflight.end() && it->second.msg->qos == Qos::at_least_once) {
        if (it->second.done) calls.push_back([d = std::move(it->second.done)] { d(std::nullopt); });
        inflight.erase(it);
        ++counters.published;
        wake_writer.ring();
        wake_drain.ring();
      }
    } else if (const auto* r = std::get_if<Pubrec>(&packet)) {
      auto it = inflight.find(r->packet_id);
      // PUBREL is queued even for an id that is not in flight, so the broker can finish its side.
      // Only the stage released lets a later PUBCOMP complete the publish.
      if (it != inflight.end() && it->second.msg->qos == Qos::exactly_once) it->second.stage = OutStage::released;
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
      // Erasing frees the id for a new message. A repeated PUBREL finds nothing to erase and still
      // gets its PUBCOMP.
      incoming_qos2.erase(rel->packet_id);
      queue_locked(Pubcomp{rel->packet_id});
    } else if (const auto* s = std::get_if<Suback>(&packet)) {
      auto it = requests.find(s->packet_id);
      if (it != requests.end()) {
        Request req = std::move(it->second);
        requests.erase(it);
        std::vector<SubackCode> codes = s->return_codes;
        if (req.from_options) {
          // Both sizes bound the loop, as the broker decides how many codes it sends: with three
          // filters and two codes, two are checked.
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
      // While the send below waits, read_loop cannot reach a PINGRESP, so ping_loop must not
      // enforce its deadline.
      reads_paused = true;
    }
    // A destructor ends the pause even when the send is cancelled, as happens when another loop of
    // the connection ends first.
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

}  // namespace qf::mqtt::detail
