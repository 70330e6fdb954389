#pragma once
// The outbound proxy section that stands under `proxy` in the registry
// section and in several source and sink records, and the endpoint that a
// client takes from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct ProxyCredentials {
  std::string username;  // as written in the URL, escapes kept
  std::string password;  // empty when the URL has a user name only

  bool operator==(const ProxyCredentials&) const = default;
};

struct ResolvedProxy {
  std::string host;  // lower-case domain, IPv4, or "[v6]"
  std::optional<ProxyCredentials> credentials;
  uint16_t port = 0;
  bool is_https = false;  // how the proxy itself is reached

  bool operator==(const ResolvedProxy&) const = default;
};

struct ProxyConnectionConfig {
  bool enable = true;
  std::optional<std::string> https;
  std::optional<std::string> http;

  // The endpoint of the `https` URL (for_https) or the `http` URL; none when
  // the section is disabled, the URL is unset or gives no usable endpoint.
  // Never falls back to the other URL.
  std::optional<ResolvedProxy> resolve(bool for_https) const;

  bool operator==(const ProxyConnectionConfig&) const = default;
  static const serde::Record<ProxyConnectionConfig>& record();
};

// "https" or "http", by how the proxy is reached.
std::string_view endpoint_scheme(const ResolvedProxy& p);
// "{scheme}://{host}:{port}"; never carries the credentials.
std::string format_endpoint_url(const ResolvedProxy& p);
// The URL text with any password replaced by the secret mask, for debug text
// (runtime::url_password_masked: a lone user part stays).
std::string mask_url_password(std::string_view url);

}  // namespace qf::config
