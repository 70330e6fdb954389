#include "config/common/proxy_connect.hpp"
#include "config/common/url_authority.hpp"

#include "config/serde/record.hpp"

#include <fmt/core.h>

#include <array>

namespace qf::config {

namespace {

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

std::string mask_url_password(std::string_view url) {
  // Errs on the side of masking: the password is taken to run from the
  // first ':' of the user part to the last '@' of the whole text, so a
  // password holding '/', '?' or '#', or a text without a scheme, is masked
  // as well; over-masking only shortens a debug line.
  size_t p = 0;
  std::optional<size_t> scheme_colon;
  if (!url.empty() && is_alpha(url[0])) {
    size_t i = 1;
    while (i < url.size() && (is_alpha(url[i]) || is_digit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.')) ++i;
    if (i < url.size() && url[i] == ':') {
      scheme_colon = i;
      p = i + 1;
    }
  }
  const size_t before_slashes = p;
  while (p < url.size() && (url[p] == '/' || url[p] == '\\')) ++p;
  const bool slashes = p != before_slashes;

  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < p) return std::string(url);
  size_t from;
  if (const size_t colon = url.find(':', p); colon != std::string_view::npos && colon < at) {
    from = colon + 1;
  } else if (scheme_colon && !slashes) {
    from = *scheme_colon + 1;  // "user:password@host": the "scheme" was the user name
  } else {
    return std::string(url);
  }
  if (from == at) return std::string(url);  // empty password
  std::string out(url.substr(0, from));
  out += serde::kSecretMask;
  out += url.substr(at);
  return out;
}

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
