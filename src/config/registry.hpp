#pragma once
// The `registry` section: how the agent reaches the central registry.

#include "config/common/proxy_connect.hpp"
#include "config/http_server.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct RegistryTlsConfig {
  std::optional<std::string> ca_cert_path;
  bool insecure_skip_verify_https = false;

  bool operator==(const RegistryTlsConfig&) const = default;
  static const serde::Record<RegistryTlsConfig>& record();
};

struct RegistryConfig {
  std::string api_url;  // required when read
  std::optional<std::string> api_key;  // secret: masked in debug text
  std::optional<ProxyConnectionConfig> proxy;
  RegistryTlsConfig tls;
  std::string config_update_interval = "15s";  // duration text
  std::optional<HttpServer> http_server;

  // The section of the starter configuration: unlike a read section it has
  // a proxy (enabled, no URLs) and a REST forwarder.
  static RegistryConfig defaults();

  bool operator==(const RegistryConfig&) const = default;
  static const serde::Record<RegistryConfig>& record();
};

std::string default_registry_api_url();

// Why `api_url` cannot be the registry's base address, or none. Request
// paths are resolved against it, so a query or fragment would take its path
// away; they are refused rather than dropped. The text never repeats the
// address (it may carry credentials).
std::optional<std::string> api_url_problem(std::string_view api_url);
std::string default_config_update_interval();

// The remote-configuration poll period. A text that does not parse, and a
// zero period, are warned about (on every call) and give 60 seconds.
std::chrono::nanoseconds config_update_interval(const RegistryConfig& r);

}  // namespace qf::config
