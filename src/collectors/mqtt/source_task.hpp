#pragma once
// One MQTT source at work: its reconnecting client and the task that turns
// each received message into events on the source's channel.
//
// The client subscribes the source's topics once per connection the broker
// has no session for, pauses reading the socket while the task is behind
// (TCP slows the broker; pings go on), and skips oversized messages. The
// task waits for room in the channel and acknowledges a QoS 1 or 2 message
// only once all its events are in, so a crash or a cut-off stop leaves the
// message with the broker instead of losing it.

#include "collectors/common/payload_events.hpp"
#include "mqtt/client.hpp"
#include "runtime/stop.hpp"
#include "types/channel_registry.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qf::collectors::mqtt {

// Shared by the sources of one start; read by the collector's status.
struct MqttSourceCounters {
  std::atomic<uint64_t> messages{0};               // received
  std::atomic<uint64_t> events{0};                 // handed on to a channel
  std::atomic<uint64_t> oversized{0};              // skipped for their size (acknowledged)
  std::atomic<uint64_t> connections{0};            // CONNACKs accepted
  std::atomic<uint64_t> subscribed{0};             // SUBACKs of the source's topics
  std::atomic<uint64_t> refused_subscriptions{0};  // filters the broker refused
  std::atomic<uint64_t> dropped_closed{0};         // events that met a closed channel
  std::atomic<uint64_t> foreign_topic{0};          // matched none of the source's filters (acknowledged)
  std::atomic<uint64_t> lost_at_stop{0};           // decoded, cut off by the stop deadline
};

// What one source's task is given at start.
struct MqttSourceTaskContext {
  std::string identifier;
  common::PayloadSource payload;  // index, sourcetype, device, tenant prefix, override
  types::EventSender sender;
  // Waited on before more is taken from the broker (null: no bound).
  std::shared_ptr<runtime::AdmissionGauge> admission;
};

class MqttSource {
 public:
  MqttSource(MqttSourceTaskContext context, ::qf::mqtt::MqttOptions options, ::qf::mqtt::ClientContext client,
             std::shared_ptr<MqttSourceCounters> counters);
  MqttSource(const MqttSource&) = delete;
  MqttSource& operator=(const MqttSource&) = delete;

  const std::string& identifier() const { return context_.identifier; }
  ::qf::mqtt::Client& client() { return *client_; }

  // Opens the connection (and keeps it open) on the executor's context.
  void start(const runtime::Executor& executor);
  // Stops reading; what was received is handed on and acknowledged within
  // `drain`, then DISCONNECT (no will) and the session is closed, which
  // ends the task.
  runtime::Task<void> stop(runtime::Clock::duration drain);
  // Events of the message in hand not yet in the channel. Read once the
  // task has ended.
  // Messages taken but not yet worked on count as one event each.
  std::size_t in_hand() const { return hand_total_ - hand_next_ + (batch_.size() - batch_next_); }
  // Whether a message on `topic` is one of this source's.
  bool wants(std::string_view topic) const;

 private:
  friend runtime::Task<void> run_mqtt_source(std::shared_ptr<MqttSource> source);

  MqttSourceTaskContext context_;
  std::shared_ptr<MqttSourceCounters> counters_;
  std::unique_ptr<::qf::mqtt::Client> client_;
  bool warned_closed_ = false;
  // Requested by stop: what was received is handed on without waiting for
  // admission, within the drain.
  runtime::StopSource stopping_;
  // The source's topic filters: a kept broker session may still hold
  // another configuration's subscriptions.
  std::vector<std::string> filters_;
  // The events of the message in hand (touched by the task only).
  std::vector<types::LogEventPtr> hand_;
  // The messages taken off the session at once, worked on in order.
  std::vector<::qf::mqtt::IncomingMessage> batch_;
  std::size_t batch_next_ = 0;
  std::size_t hand_total_ = 0;
  std::size_t hand_next_ = 0;
};

// Receives until the session is closed: each message's events into the
// channel (waiting for room), then its acknowledgement.
runtime::Task<void> run_mqtt_source(std::shared_ptr<MqttSource> source);

}  // namespace qf::collectors::mqtt
