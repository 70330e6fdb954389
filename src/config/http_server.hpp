#pragma once
// Settings of the REST forwarder that the agent serves to downstream devices
// (the `http_server` key of the registry section).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct HttpServerTlsConfig {
  bool enabled = false;
  std::optional<std::string> cert_path;
  std::optional<std::string> key_path;

  bool operator==(const HttpServerTlsConfig&) const = default;
  static const serde::Record<HttpServerTlsConfig>& record();
};

struct HttpServer {
  bool enabled = true;
  std::string listen_addr = "0.0.0.0:18080";
  std::string cache_ttl = "30s";  // duration text, interpreted by cache_ttl()
  uint64_t cache_max_entries = 10000;
  uint64_t cache_max_body_bytes = 262144;
  uint64_t request_timeout_sec = 30;
  std::vector<uint16_t> retry_on_statuses = {401, 404};
  std::optional<HttpServerTlsConfig> tls;

  // The record with every value a missing key takes.
  static HttpServer defaults();

  bool operator==(const HttpServer&) const = default;
  static const serde::Record<HttpServer>& record();
};

std::string default_http_listen_addr();
std::string default_cache_ttl();
std::vector<uint16_t> default_retry_on_statuses();

// The cache time to live. A text that does not parse is warned about (on
// every call) and gives 30 seconds. Zero stays zero: it means "no cache".
std::chrono::nanoseconds cache_ttl(const HttpServer& s);

}  // namespace qf::config
