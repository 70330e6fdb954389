/*
 * Turns one registry section into the settings its clients connect with. The address is checked
 * and parsed first, then the TLS options or the plain HTTP warning are applied to the caller's
 * base settings, and the proxy comes last. A bad address or an unreadable root bundle ends the
 * work with an error before any settings are returned. The loopback test serves both the plain
 * HTTP warning and callers that only have a URL text. The one state kept between calls is the
 * mutex-guarded set of warnings already given.
 */
#include "http/registry_settings.hpp"

#include "runtime/log.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string>

namespace qf::http {

namespace urls = boost::urls;

namespace {

// Folds ASCII letters only, so the result does not depend on the locale: 'H' (72) becomes 72 - 65
// + 97 = 104, 'h'. The length test comes first because the loop indexes both texts by the size of
// `a`.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_loopback_host(const urls::url_view& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case urls::host_type::name: {
      std::string host = u.host();
      for (auto& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // "localhost." is the fully qualified form of the same name. One dot is dropped, so
      // "localhost.." does not match.
      if (!host.empty() && host.back() == '.') host.pop_back();
      // ".localhost" itself has 10 characters, so the size test asks for at least one more in
      // front: "a.localhost" (11) matches, ".localhost" does not.
      return host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"));
    }
    default:
      return false;
  }
}

// A start builds several clients of one registry section (the supervisor,
// the join manager, the alert shipper, a command): the same warning once
// per process.
bool first_warning(std::string_view kind, std::string_view url) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> given;
  std::lock_guard lock(mu);
  // The kind is part of the key, so one address can still give each kind of warning once. `second`
  // is true only for the call that inserted the key.
  return given.insert(fmt::format("{} {}", kind, url)).second;
}

}  // namespace

bool is_loopback_url(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  return parsed && is_loopback_host(*parsed);
}

Result<ClientSettings> registry_client_settings(std::string_view api_url,
                                                const std::optional<config::ProxyConnectionConfig>& proxy,
                                                const config::RegistryTlsConfig& tls, std::string_view log_target,
                                                ClientSettings base) {
  auto& log = log::get(log_target);
  // The address may carry credentials: every text shows it masked.
  const std::string shown = shown_url(api_url);
  if (auto problem = config::api_url_problem(api_url))
    return Error(ErrorKind::invalid_input, fmt::format("invalid registry api_url '{}': {}", shown, *problem));
  std::string text(api_url);
  if (text.empty() || text.back() != '/') text += '/';
  auto parsed = urls::parse_uri(text);
  if (!parsed)
    return Error(ErrorKind::invalid_input,
                 fmt::format("invalid registry api_url '{}': {}", shown, parsed.error().message()));
  const urls::url url(*parsed);
  const std::string scheme(url.scheme());
  const bool https = iequals(scheme, "https");
  if (!https && !iequals(scheme, "http"))
    return Error(ErrorKind::invalid_input,
                 fmt::format("invalid registry api_url '{}': only http and https are allowed, not '{}'", shown, scheme));
  // A text such as "http:/path" parses as a URL but has no authority, so parsing alone does not
  // prove that there is a host.
  if (!url.has_authority() || url.encoded_host().empty())
    return Error(ErrorKind::invalid_input, fmt::format("invalid registry api_url '{}': no host", shown));

  ClientSettings settings = std::move(base);
  if (https) {
    if (tls.insecure_skip_verify_https) {
      // Set outside the first_warning test: later clients of the same address get the setting too,
      // though their warning is left out.
      settings.verify_tls = false;
      if (first_warning("insecure", url.buffer()))
        log.warn("TLS certificate verification is switched off for the registry at {} "
                 "(tls.insecure_skip_verify_https): anyone on the path can read and change its traffic",
                 shown_url(url.buffer()));
    }
    // Read even when verification is switched off, so a missing or damaged bundle is an error in
    // both cases.
    if (tls.ca_cert_path) {
      auto roots = RootCertificates::load(*tls.ca_cert_path, "registry TLS ca_cert_path");
      if (!roots.ok()) return std::move(roots).error();
      log.info("adding {} root certificate(s)", (*roots)->size());
      settings.extra_roots = std::move(roots).value();
    }
  } else if (!is_loopback_host(url) && first_warning("plain", url.buffer())) {
    log.warn("The registry at {} is reached over plain HTTP: device tokens and API keys travel unencrypted",
             shown_url(url.buffer()));
  }

  if (proxy) {
    // The http entry first; the first one resolved carries every request.
    std::optional<config::ResolvedProxy> chosen = proxy->resolve(false);
    if (!chosen) chosen = proxy->resolve(true);
    if (chosen) {
      settings.proxy_url = config::format_endpoint_url(*chosen);
      if (chosen->credentials) {
        // The client gets the plain text: "p%40ss" in the configuration becomes "p@ss".
        settings.proxy_username = percent_decoded(chosen->credentials->username);
        settings.proxy_password = percent_decoded(chosen->credentials->password);
      }
      log.info("registry requests go through the proxy {}", shown_url(*settings.proxy_url));
    }
  }
  return settings;
}

}  // namespace qf::http
