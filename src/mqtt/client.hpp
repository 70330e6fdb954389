#pragma once
// The reconnecting MQTT client of the source and the sink: one Session,
// connected again and again until stopped.
//
// After a failed or lost connection it waits 1 to 60 seconds (doubling per
// failure, with jitter) before the next attempt; a connection counts as a
// success only once it stayed up for the longest back-off, so two agents
// that share a client id and keep taking the connection from each other back
// off like any other failure. Errors that the same settings meet again (bad
// credentials, TLS material) wait the longest back-off at once. The first
// failure is logged, then a count once a minute.

#include "mqtt/options.hpp"
#include "mqtt/session.hpp"
#include "mqtt/transport.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qf::mqtt {

enum class MqttState : uint8_t {
  idle,         // not started
  connecting,   // opening the transport, waiting for CONNACK
  connected,    // CONNACK accepted
  backing_off,  // waiting before the next attempt
  stopping,     // graceful stop under way
  stopped,
};

std::string_view state_name(MqttState state);

using TransportConnector =
    std::function<runtime::Task<TransportResult<std::unique_ptr<Transport>>>(TransportOptions)>;

struct ClientContext {
  runtime::TimeSourcePtr clock = runtime::real_time();
  // In [0, 1), for the jitter; default: a generator seeded per client.
  std::function<double()> random;
  // Opens a transport; default: connect_transport.
  TransportConnector connect;
  std::string log_target = "mqtt::client";
};

class Client {
 public:
  // The options are taken as they are; check them with check_mqtt_options.
  explicit Client(MqttOptions options, ClientContext context = {}, SessionHooks hooks = {});
  // Aborts the connection task (no DISCONNECT) and closes the session;
  // prefer co_await stop().
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the connection task on the executor's context. Once.
  void start(const runtime::Executor& executor);

  // Graceful: no further message is handed over; what was handed is given
  // `drain` to be acknowledged and the in-flight publishes to complete,
  // then DISCONNECT (no will) and close. A connection task still running
  // a little after the drain is aborted. Then the session is closed.
  runtime::Task<void> stop(runtime::Clock::duration drain);

  MqttState state() const;
  // Consecutive failed attempts (0 while a connection is up and stable).
  uint32_t failures() const;
  std::optional<MqttError> last_error() const;

  Session& session();
  MqttStatus publish(OutgoingMessage message, PublishDone done = {}) {
    return session().publish(std::move(message), std::move(done));
  }
  runtime::Task<std::optional<IncomingMessage>> receive() { return session().receive(); }
  runtime::Task<std::size_t> receive_many(std::vector<IncomingMessage>& out, std::size_t max) {
    return session().receive_many(out, max);
  }

  // The wait before attempt `failures` + 1: min_backoff doubled per failure
  // up to max_backoff (at once for errors needing new settings), then a
  // random point in its upper half, never under min_backoff.
  static runtime::Clock::duration backoff(const MqttOptions& options, uint32_t failures, bool needs_new_settings,
                                          double random);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace qf::mqtt
