/*
 * Moves MQTT messages from a reconnecting client into a source's event channel. run_mqtt_source
 * takes batches from the client's session, decodes each message, waits for room in the channel and
 * then acknowledges. stop asks both sides to finish: the stop token frees a task waiting for
 * admission, and the client's own stop closes the session, which ends the loop. Progress lives in
 * members, so in_hand can count what a cut-off task left behind.
 */
#include "collectors/mqtt/source_task.hpp"

#include "mqtt/packet.hpp"
#include "mqtt/topic.hpp"
#include "runtime/admission.hpp"
#include "runtime/log.hpp"

#include <utility>

namespace qf::collectors::mqtt {

namespace mq = ::qf::mqtt;

namespace {

constexpr std::string_view kTarget = "collectors::mqtt::source";

log::Logger& logger() {
  static log::Logger& l = log::get(kTarget);
  return l;
}

}  // namespace

MqttSource::MqttSource(MqttSourceTaskContext context, mq::MqttOptions options, mq::ClientContext client,
                       std::shared_ptr<MqttSourceCounters> counters)
    : context_(std::move(context)), counters_(std::move(counters)) {
  // Copied here because options is moved into the client at the end of the constructor.
  for (const auto& t : options.subscriptions) filters_.push_back(t.filter);
  mq::SessionHooks hooks;
  // The hooks hold the counters and a copy of the identifier, not this, so they do not depend on
  // the source's lifetime.
  auto c = counters_;
  hooks.on_connected = [c, id = context_.identifier](bool) {
    ++c->connections;
    logger().info("MQTT connection established/reconnected for {}", id);
  };
  // The session logs the message's topic and size.
  hooks.on_oversized = [c](std::string_view, std::size_t) { ++c->oversized; };
  // And each refused filter.
  hooks.on_subscribed = [c, id = context_.identifier](const std::vector<mq::TopicSubscription>& subs,
                                                       const std::vector<mq::SubackCode>& codes) {
    ++c->subscribed;
    std::size_t refused = 0;
    for (auto code : codes) refused += code == mq::SubackCode::failure ? 1 : 0;
    c->refused_subscriptions += refused;
    logger().debug("MQTT source {}: {} of {} topic filters subscribed", id, subs.size() - refused, subs.size());
  };
  client.log_target = std::string(kTarget);
  client_ = std::make_unique<mq::Client>(std::move(options), std::move(client), std::move(hooks));
}

bool MqttSource::wants(std::string_view topic) const {
  for (const auto& f : filters_)
    if (mq::topic_matches(f, topic)) return true;
  return filters_.empty();
}

void MqttSource::start(const runtime::Executor& executor) { client_->start(executor); }

// Not a coroutine itself: the stop request is made at the call, before the returned task is
// awaited.
runtime::Task<void> MqttSource::stop(runtime::Clock::duration drain) {
  stopping_.request_stop();
  return client_->stop(drain);
}

runtime::Task<void> run_mqtt_source(std::shared_ptr<MqttSource> s) {
  auto& log = logger();
  // Taken in batches: one wait on the session's channel for many messages.
  constexpr std::size_t kBatch = 64;
  const auto& admission = s->context_.admission;
  for (;;) {
    // Both are reset together, since in_hand subtracts the index from the size and an index left
    // over would make the unsigned result wrap.
    s->batch_.clear();
    s->batch_next_ = 0;
    if (admission && admission->over()) (void)co_await admission->wait_room(s->stopping_.token());
    if (co_await s->client_->receive_many(s->batch_, kBatch) == 0) co_return;  // the session is closed
    while (s->batch_next_ < s->batch_.size()) {
      mq::IncomingMessage m = std::move(s->batch_[s->batch_next_]);
      // Advanced before the work, so this message is counted through its events and no longer as
      // waiting. With 5 messages, the third in hand and 1 of its 4 events sent, in_hand gives 3 +
      // 2 = 5.
      ++s->batch_next_;
      ++s->counters_->messages;
      if (!s->wants(m.topic())) {
        ++s->counters_->foreign_topic;
        log.debug("MQTT source {}: message on topic {} matches none of its filters; skipped", s->identifier(),
                  mq::peer_text(m.topic()));
        m.ack();
        continue;
      }
      if (log.enabled(log::Level::debug))
        log.debug("Received MQTT message: Topic = {}, Qos = {}, Retain = {}, Pkid = {}, Payload Size = {}",
                  mq::peer_text(m.topic()), static_cast<int>(m.qos()), m.retain(), m.packet_id(), m.payload().size());
      runtime::AdmissionBatch admitted(admission);
      s->hand_ = common::payload_to_events(m.payload(), s->context_.payload, common::MqttMessage{}, {}, &admitted);
      admitted.seal();
      s->hand_total_ = s->hand_.size();
      s->hand_next_ = 0;
      // hand_next_ moves as events go in, so a task cut off at this wait leaves its position
      // behind for in_hand.
      const bool open = co_await s->context_.sender.send_from(s->hand_, s->hand_next_);
      const std::size_t sent = s->hand_next_;
      s->counters_->events += sent;
      // Of 5 events with 2 sent, events grows by 2 and dropped_closed by 3. The loop goes on until
      // the session closes.
      if (!open) {
        // Left unacknowledged: a broker keeping our session sends it again.
        s->counters_->dropped_closed += s->hand_total_ - sent;
        if (!s->warned_closed_)
          log.warn("MQTT source {}: its channel is closed; received messages are not handed on", s->identifier());
        s->warned_closed_ = true;
      } else {
        m.ack();
      }
      s->hand_.clear();
      s->hand_total_ = s->hand_next_ = 0;
    }
  }
}

}  // namespace qf::collectors::mqtt
