#pragma once
// The embedded MQTT 3.1.1 broker: one listener (TCP or TLS) from the
// `mqtt_server` section, sessions on the MQTT codec, retained messages and
// wills. It owns its tasks; `stop` ends every connection and frees the port.
//
// The start command starts it before the pipeline (the agent's own MQTT
// source and sink may point at it) and stops it after the pipeline's stop,
// so they drain through it.

#include "config/servers/mqtt_server.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "servers/mqtt/router.hpp"
#include "servers/mqtt/settings.hpp"

#include <cstdint>
#include <memory>

namespace qf::runtime {
class Runtime;
}

namespace qf::servers::mqtt {

struct BrokerServices {
  runtime::Runtime* runtime = nullptr;  // null: the current one
  runtime::TimeSourcePtr clock;         // null: real time
  BrokerLimits limits;
};

struct BrokerStats {
  std::size_t connections = 0;
  RouterStats router;
  // Bytes held in the shared budget for packets still arriving, now and at
  // most so far.
  std::size_t unfinished_bytes = 0;
  std::size_t unfinished_peak = 0;
};

class Broker {
 public:
  Broker(BrokerSettings settings, BrokerServices services);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Resolves the listen address (names on the blocking pool), loads the TLS
  // files, binds and starts accepting. A listen text that is no
  // "host:port" is refused. An address that cannot be bound is tried again
  // in the background (each attempt logged) until it binds or `stop`.
  runtime::Task<Result<void>> start();
  // Closes the listener and every connection; the port is free afterwards.
  runtime::Task<void> stop();

  // The bound port (the configured one, or the kernel's choice for 0); 0
  // while the address is still being retried.
  uint16_t port() const;
  BrokerStats stats() const;
  const BrokerSettings& settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The start command's step: builds the settings, logs "Starting embedded
// MQTT broker on {}", starts the broker. On failure logs "Embedded MQTT
// broker stopped with error: {}" and gives null: the agent goes on without
// it.
runtime::Task<std::unique_ptr<Broker>> start_mqtt_broker(const config::MqttServerConfig& section,
                                                        BrokerServices services = {});

}  // namespace qf::servers::mqtt
