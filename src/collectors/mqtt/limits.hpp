#pragma once
// Bounds of the MQTT collector: what a source holds and how long its stop
// and its reconnections take. Generous defaults; tests shrink them.

#include <chrono>
#include <cstddef>

namespace qf::collectors::mqtt {

struct MqttSourceLimits {
  // Messages received and not yet handed on per source; while it is full
  // the socket is not read, so TCP slows the broker.
  std::size_t incoming_capacity = 64;
  // How long stop lets a source hand on and acknowledge what it received
  // before it sends DISCONNECT.
  std::chrono::milliseconds stop_deadline{10000};
  // Waits between connection attempts (the client doubles them with jitter).
  std::chrono::milliseconds min_backoff{1000};
  std::chrono::milliseconds max_backoff{60000};
};

}  // namespace qf::collectors::mqtt
