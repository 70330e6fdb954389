#pragma once
// The broker URL of an MQTT client (the source's broker and the sink's
// url): scheme, host, port, the credentials of its user information and the
// client options of its query.
//
//   mqtt://user:pw@broker.example:1883?client_id=agent-1&keep_alive_secs=30
//
// Schemes "mqtt" and "tcp" are plain TCP (port 1883 by default), "mqtts"
// and "ssl" TLS (port 8883). Query values are percent-decoded. Error texts
// never repeat the user information, nor any value of the query; log the
// URL itself through http::shown_url.

#include "runtime/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::mqtt {

enum class UrlScheme : uint8_t { tcp, tls };

struct UrlCredentials {
  std::string username;  // not empty
  std::string password;  // empty when the URL has none

  bool operator==(const UrlCredentials&) const = default;
};

struct BrokerUrl {
  UrlScheme transport = UrlScheme::tcp;
  std::string host;  // without the brackets of an IPv6 literal
  uint16_t port = 1883;
  std::string client_id;  // required, may be empty ("client_id=")
  std::optional<UrlCredentials> credentials;  // when the user name is not empty

  // The client options of the query, when present.
  std::optional<uint16_t> keep_alive_secs;
  std::optional<bool> clean_session;
  std::optional<uint64_t> max_incoming_packet_size_bytes;
  std::optional<uint64_t> max_outgoing_packet_size_bytes;
  std::optional<uint64_t> request_channel_capacity_num;
  std::optional<uint64_t> max_request_batch_num;
  std::optional<uint64_t> pending_throttle_usecs;
  std::optional<uint16_t> inflight_num;  // 1 to 65535

  bool operator==(const BrokerUrl&) const = default;
};

// What a query key the reader does not know does: the source's broker URL
// ignores it, the sink's url refuses it ("Unknown option: {}").
enum class UnknownOptions : uint8_t { ignore, refuse };

// Reads the URL. Errors (kind invalid_input): "Unsupported URL scheme.",
// "Missing client ID.", "Invalid keep-alive value." and the other option
// texts, "Unknown option: {}" (the key, quoted and cut), and for a text
// that is no URL of this form "Invalid URL: {}" with the reason.
Result<BrokerUrl> read_broker_url(std::string_view url, UnknownOptions unknown);

// The URL with a `client_id` query parameter set to `client_id` appended
// after the parameters present, unless one named exactly `client_id` is
// there already (its value may be empty); a text that is no URL comes back
// unchanged, for the reader to refuse.
std::string ensure_client_id(std::string_view url, std::string_view client_id);

// The URL as a client's settings take it (the source's broker and the
// sink's url alike): the reader's result with the scheme as a TLS flag and
// the credentials apart.
struct ClientUrl {
  std::string url;  // as read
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

// read_broker_url, flattened; its errors.
Result<ClientUrl> read_client_url(std::string_view url, UnknownOptions unknown);

}  // namespace qf::mqtt
