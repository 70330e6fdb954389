#include "config/common/proxy_connect.hpp"
#include "config/common/url_authority.hpp"

#include "config/serde/record.hpp"
#include "runtime/secret_url.hpp"

#include <fmt/core.h>

#include <array>

namespace qf::config {

namespace {

void debug_url(const std::optional<std::string>& url, std::string& out) {
  if (!url) {
    out += "None";
    return;
  }
  out += "Some(";
  serde::debug_string(mask_url_password(*url), out);
  out += ")";
}

}  // namespace

std::optional<ResolvedProxy> ProxyConnectionConfig::resolve(bool for_https) const {
  if (!enable) return std::nullopt;
  const std::optional<std::string>& text = for_https ? https : http;
  if (!text) return std::nullopt;
  auto url = parse_url_authority(*text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return std::nullopt;

  ResolvedProxy p;
  p.is_https = url->scheme == "https";
  p.host = std::move(url->host);
  p.port = url->port.value_or(p.is_https ? 443 : 80);
  if (!url->username.empty()) p.credentials = ProxyCredentials{std::move(url->username), std::move(url->password)};
  return p;
}

std::string_view endpoint_scheme(const ResolvedProxy& p) { return p.is_https ? "https" : "http"; }

std::string format_endpoint_url(const ResolvedProxy& p) {
  return fmt::format("{}://{}:{}", endpoint_scheme(p), p.host, p.port);
}

std::string mask_url_password(std::string_view url) { return runtime::url_password_masked(url); }

const serde::Record<ProxyConnectionConfig>& ProxyConnectionConfig::record() {
  using R = ProxyConnectionConfig;
  static const auto r =
      serde::Record<R>("ProxyConnectionConfig",
                       "Configuration for proxy connections with separate HTTP and HTTPS proxy settings")
          .field("enable", &R::enable,
                 {.doc = "Enable proxy functionality for outbound connections\n\n"
                         "When false, all proxy settings are ignored"})
          .field("https", &R::https,
                 {.doc = "HTTPS proxy URL for encrypted connections\n\n"
                         "Format: \"https://username:password@proxy.example.com:8443\"\n\n"
                         "Example: \"https://agent:s3cret@proxy.corp.example:8443\"",
                  .debug = debug_url})
          .field("http", &R::http,
                 {.doc = "HTTP proxy URL for unencrypted connections\n\n"
                         "Format: \"http://username:password@proxy.example.com:8080\"\n\n"
                         "Example: \"http://agent:s3cret@proxy.corp.example:8080\"",
                  .debug = debug_url});
  return r;
}

}  // namespace qf::config
