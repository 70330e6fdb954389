#pragma once
// The client side of an MQTT 3.1.1 session over a Transport.
//
// A Session holds what outlives one connection: the messages waiting to be
// sent and those in flight, the QoS 2 messages received and not yet
// released, and the channel of received messages. run() drives one
// connection over a transport opened by the caller (CONNECT, CONNACK, then
// reading, writing and keep-alive) until it ends, and says why; the
// reconnecting Client (client.hpp) calls it again on a new transport.
//
// Publishing and receiving may be called from any task while connections
// come and go: a publish waits until a connection has room in its
// in-flight window and completes on PUBACK (QoS 1), PUBCOMP (QoS 2) or once
// written (QoS 0). A received message is acknowledged only when the caller
// calls ack() on it, so a caller that acknowledges after handing the
// message on loses nothing in a crash. While the caller leaves received
// messages untaken the socket is not read (TCP slows the broker), but
// PINGREQs still go out and the PINGRESP bound is suspended.

#include "mqtt/options.hpp"
#include "mqtt/packet.hpp"
#include "mqtt/transport.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::mqtt {

enum class MqttErrorKind : uint8_t {
  transport,        // the byte stream failed; see transport_kind
  refused,          // CONNACK refused the connection; see return_code
  protocol,         // the broker sent what MQTT does not allow
  connect_timeout,  // no CONNACK within the connect timeout
  keep_alive,       // no PINGRESP within the ping timeout
  stopped,          // the session was stopped (or closed)
  connection_lost,  // a request's connection ended before its answer
  session_lost,     // a new connection without our session (UnackedOnNewSession::fail)
  queue_full,       // the publish found max_queued messages waiting
  invalid_request,  // a publish the protocol cannot carry (topic, size)
};

std::string_view kind_name(MqttErrorKind kind);

struct MqttError {
  MqttErrorKind kind = MqttErrorKind::transport;
  std::optional<TransportErrorKind> transport_kind;  // with `transport`
  std::optional<ConnectReturnCode> return_code;      // with `refused`
  std::string message;  // names the broker, never a credential

  // Errors that the same settings will meet again: bad credentials, not
  // authorized, identifier rejected, protocol version, TLS material or
  // names, proxy credentials.
  bool needs_new_settings() const;
  // As a qf::Error: unavailable for what may pass (network, server
  // unavailable, keep-alive), timed_out, invalid_input for the settings
  // problems and refused requests, closed when stopped.
  Error to_error() const;
  bool operator==(const MqttError&) const = default;
};

// nullopt: done.
using MqttStatus = std::optional<MqttError>;
// Called once per publish, from the session's task, without its lock.
using PublishDone = std::function<void(MqttStatus)>;

struct OutgoingMessage {
  std::string topic;
  std::string payload;
  Qos qos = Qos::at_most_once;
  bool retain = false;

  bool operator==(const OutgoingMessage&) const = default;
};

struct SubscribeResult {
  MqttStatus error;
  std::vector<SubackCode> codes;  // one per filter, in order; 0x80 refused
};

namespace detail {
struct SessionCore;
}

// A received PUBLISH, handed over once. Move-only. ack() sends its
// acknowledgement (PUBACK, or PUBREC for QoS 2; the PUBREL is then
// answered by the session) on the connection it came on; after that
// connection ended the broker sends it again instead. Dropping it without
// ack() leaves it unacknowledged.
class IncomingMessage {
 public:
  IncomingMessage() = default;
  IncomingMessage(IncomingMessage&& o) noexcept;
  IncomingMessage& operator=(IncomingMessage&& o) noexcept;
  IncomingMessage(const IncomingMessage&) = delete;
  IncomingMessage& operator=(const IncomingMessage&) = delete;
  ~IncomingMessage();

  const std::string& topic() const { return topic_; }
  const std::string& payload() const { return payload_; }
  Qos qos() const { return qos_; }
  bool retain() const { return retain_; }
  bool dup() const { return dup_; }
  uint16_t packet_id() const { return packet_id_; }

  // Idempotent; nothing to send for QoS 0. Callable from any thread.
  void ack();

 private:
  friend struct detail::SessionCore;
  void release(bool acknowledge);

  std::string topic_;
  std::string payload_;
  Qos qos_ = Qos::at_most_once;
  bool retain_ = false;
  bool dup_ = false;
  uint16_t packet_id_ = 0;
  std::shared_ptr<detail::SessionCore> core_;  // null once released
  uint64_t connection_ = 0;
  uint64_t epoch_ = 0;
};

// Called from the session's task, without its lock.
struct SessionHooks {
  // After each accepted CONNACK.
  std::function<void(bool session_present)> on_connected;
  // A PUBLISH over max_incoming_packet_size, skipped and acknowledged.
  std::function<void(std::string_view topic, std::size_t size)> on_oversized;
  // The SUBACK of the subscriptions of the options.
  std::function<void(const std::vector<TopicSubscription>&, const std::vector<SubackCode>&)> on_subscribed;
};

struct SessionCounters {
  uint64_t connections = 0;       // CONNACKs accepted
  uint64_t received = 0;          // messages handed over
  uint64_t oversized = 0;         // skipped for their size
  uint64_t published = 0;         // completed publishes
  uint64_t resent = 0;            // messages sent again after a reconnection
  uint64_t pings = 0;             // PINGREQs sent
};

class Session {
 public:
  // The options are taken as they are; check them with check_mqtt_options.
  explicit Session(MqttOptions options, runtime::TimeSourcePtr clock = runtime::real_time(), SessionHooks hooks = {});
  // Closes the session (see close()).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const MqttOptions& options() const;

  // Drives one connection over `transport` until it ends: what ended it
  // (kind `stopped` after a graceful stop). One run at a time.
  runtime::Task<MqttError> run(std::unique_ptr<Transport> transport);

  // Queues a message; `done` is told how it ended. Refused at once (and
  // `done` not called) for a topic that is not a valid name, a packet over
  // max_outgoing_packet_size, a full queue or a stopped session.
  MqttStatus publish(OutgoingMessage message, PublishDone done = {});
  // The same, awaiting the completion.
  runtime::Task<MqttStatus> publish_and_wait(OutgoingMessage message);

  // On the current connection; connection_lost when there is none or it
  // ends before the answer.
  runtime::Task<SubscribeResult> subscribe(std::vector<TopicSubscription> subscriptions);
  runtime::Task<MqttStatus> unsubscribe(std::vector<std::string> filters);

  // The next received message; none once the session is closed. One
  // receiver at a time.
  runtime::Task<std::optional<IncomingMessage>> receive();
  // Appends between 1 and `max` received messages to `out`; 0 once the
  // session is closed. `out` must outlive the task.
  runtime::Task<std::size_t> receive_many(std::vector<IncomingMessage>& out, std::size_t max);

  // Graceful stop: no further message is handed over, and the running
  // connection (if any) waits until the caller acknowledged what it was
  // handed and the in-flight publishes completed, at most `drain`, then
  // sends DISCONNECT (so the broker drops the will) and closes; run() ends
  // with `stopped`. Later runs end at once.
  void request_stop(runtime::Clock::duration drain);
  // Ends everything: waiting publishes and requests fail with `stopped`,
  // receive() ends after what is buffered, a running connection is closed
  // without DISCONNECT.
  void close();

  bool connected() const;
  bool stop_requested() const;
  std::size_t in_flight() const;
  std::size_t queued() const;
  // Messages sent and not acknowledged yet, oldest first: what a caller
  // re-sending on another connection would need.
  std::vector<OutgoingMessage> unacknowledged() const;
  SessionCounters counters() const;

 private:
  std::shared_ptr<detail::SessionCore> core_;
};

}  // namespace qf::mqtt
