#pragma once
// The sink's url as the MQTT URL reader gives it. Kept apart from the
// client's headers: the reader's `Transport` enumeration and the
// transport's `Transport` class share one name, so no source sees both.

#include "runtime/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::shippers::mqtt {

struct SinkUrl {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string client_id;
  std::optional<std::string> username;  // not empty when present
  std::string password;
  std::optional<bool> clean_session;
  std::optional<uint16_t> inflight;
  std::optional<std::chrono::microseconds> pending_throttle;
};

// Unknown query keys are refused; the reader's error texts.
Result<SinkUrl> read_sink_url(std::string_view url);

}  // namespace qf::shippers::mqtt
