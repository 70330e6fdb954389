#pragma once
// The broker URL of an MQTT source as the client settings need it.

#include "runtime/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::collectors::mqtt {

struct SourceBrokerUrl {
  std::string url;  // with its client_id parameter
  bool tls = false;  // "mqtts" and "ssl"
  std::string host;
  uint16_t port = 1883;
  std::string client_id;
  std::optional<std::string> username;  // when the user information names one
  std::string password;
  std::optional<bool> clean_session;
  std::optional<uint16_t> inflight;
  std::optional<uint64_t> pending_throttle_usecs;
};

// `url` with a `client_id` parameter of `client_id` unless it has one, then
// read; query keys the reader does not know are ignored. The errors are the
// reader's ("Unsupported URL scheme.", "Invalid keep-alive value.", ...).
Result<SourceBrokerUrl> read_source_url(std::string_view url, std::string_view client_id);

}  // namespace qf::collectors::mqtt
