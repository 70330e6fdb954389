#pragma once
// The optional `proxy_server` section: the embedded HTTP CONNECT proxy.

#include <cstdint>
#include <optional>
#include <string>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

// "Proxy Authentication Required"
std::string default_proxy_realm();
// "0.0.0.0:8080": the listen address of the starter section (a read section
// must name its own).
std::string default_proxy_addr();

struct ProxyServerConfig {
  std::string addr;  // "host:port"; required when read
  // Basic authentication is on when both are given.
  std::optional<std::string> username;
  std::optional<std::string> password;  // masked in the debug text
  uint64_t max_connections = 1000;      // 0: unlimited
  uint64_t connect_timeout_sec = 10;
  uint64_t idle_timeout_sec = 300;  // 0: no limit
  uint64_t auth_timeout_sec = 30;
  uint64_t keepalive_sec = 60;  // 0: no keepalive
  bool nodelay = true;
  std::string realm = default_proxy_realm();
  uint64_t buffer_size = 8192;  // bytes

  // The starter section: listens on "0.0.0.0:8080" without credentials.
  static ProxyServerConfig defaults();

  bool operator==(const ProxyServerConfig&) const = default;
  static const serde::Record<ProxyServerConfig>& record();
};

}  // namespace qf::config
