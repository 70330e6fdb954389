/*
 * Holds the rules for the registry section: its defaults, the check on the registry address, the
 * key tables for the section and its TLS part, and the poll period. The address is checked while
 * it is read, so a bad one is refused there. The poll interval is kept as plain text and parsed
 * only when config_update_interval is called, where a bad text leads to a warning and a fallback
 * instead.
 */
#include "config/registry.hpp"

#include "config/common/duration.hpp"
#include "config/serde/record.hpp"
#include "config/serde/read_error.hpp"
#include "runtime/log.hpp"

#include <fmt/format.h>

namespace qf::config {

std::string default_registry_api_url() { return "https://registry.example.com/api"; }
// The member initializer of RegistryConfig spells the same "15s" separately, so the two must be
// changed together.
std::string default_config_update_interval() { return "15s"; }

std::optional<std::string> api_url_problem(std::string_view api_url) {
  if (api_url.find('?') != std::string_view::npos)
    return std::string("a query ('?') is not allowed in the registry address: request paths are added to its path");
  if (api_url.find('#') != std::string_view::npos)
    return std::string("a fragment ('#') is not allowed in the registry address: request paths are added to its path");
  return std::nullopt;
}

namespace {

// Refused when read, so that `configure check` and a start say why.
struct ApiUrlCodec : serde::ScalarTextCodec {
  static void read(const serde::Node& n, std::string& out, serde::Ctx& ctx) {
    // The base codec has to run first, since it fills the text that is checked next. The failure
    // is raised on the node that holds the address, and the message gives the reason without the
    // address itself.
    serde::ScalarTextCodec::read(n, out, ctx);
    if (auto problem = api_url_problem(out)) serde::fail(n, fmt::format("invalid api_url: {}", *problem));
  }
};

}  // namespace

// Fields not set here keep their member initializers: no API key, certificate verification on, and
// a "15s" interval. Assigning proxy and http_server makes those optionals present, which a
// default-constructed RegistryConfig does not have.
RegistryConfig RegistryConfig::defaults() {
  RegistryConfig r;
  r.api_url = default_registry_api_url();
  r.proxy = ProxyConnectionConfig{};
  r.http_server = HttpServer::defaults();
  return r;
}

const serde::Record<RegistryTlsConfig>& RegistryTlsConfig::record() {
  using R = RegistryTlsConfig;
  using OptPath = serde::OptionalCodec<std::string, serde::PathCodec>;
  // A function-local static: the first call builds the table, also when several threads arrive at
  // once, and later calls return the same object.
  static const auto r =
      serde::Record<R>(
          "RegistryTlsConfig",
          "TLS settings for connecting *to* the registry gateway (`registry.api_url`).\n\n"
          "Notes:\n"
          "- `insecure_skip_verify_https` is HTTPS-only; it does nothing for `http://` URLs.\n"
          "- When `ca_cert_path` is set, the provided PEM bundle is added as trusted roots\n"
          "  in addition to the platform roots used by the TLS transport's defaults.")
          .field<OptPath>("ca_cert_path", &R::ca_cert_path,
                          {.doc = "Optional CA bundle (PEM) used to validate the registry gateway certificate."})
          .field("insecure_skip_verify_https", &R::insecure_skip_verify_https,
                 {.doc = "Skip HTTPS certificate verification (NOT recommended in production)."});
  return r;
}

const serde::Record<RegistryConfig>& RegistryConfig::record() {
  using R = RegistryConfig;
  // Only api_url goes through ApiUrlCodec, so the address rule applies to values read by this
  // table, not to a RegistryConfig filled in by code. Code that sets api_url itself has to call
  // api_url_problem.
  static const auto r =
      serde::Record<R>("RegistryConfig",
                       "Registry configuration for connecting to the MEVO registry/gateway\n"
                       "The registry acts as a central hub for agent communication and management")
          .field<ApiUrlCodec>("api_url", &R::api_url,
                 {.no_default = true,
                  .doc = "Gateway API URL for REST API communication with the registry\n"
                         "Used for configuration updates, status reporting, and management operations\n"
                         "Example: \"https://registry.example.com/api\", \"https://gateway.example.org/api\""})
          // No default: in the sequence form the element must be there (null allowed).
          .field("api_key", &R::api_key,
                 {.no_default = true,
                  .doc = "API key for authenticating with the registry gateway\n"
                         "Required for secure communication with the registry\n"
                         "Only available when compiled with the `registry_forwarder` feature",
                  .secret = true})
          .field("proxy", &R::proxy,
                 {.no_default = true,
                  .doc = "Proxy configuration for connecting to the registry through a proxy server\n"
                         "Optional: if not specified, direct connection is used"})
          .field("tls", &R::tls,
                 {.doc = "TLS configuration used for connecting to the registry gateway (`api_url`)."})
          .field<serde::ScalarTextCodec>("config_update_interval", &R::config_update_interval,
                 {.doc = "Interval for polling configuration updates from the registry\n"
                         "Specified as a human-readable duration string (\"60s\", \"5m\", \"1h\")\n"
                         "Default: \"60s\" (60 seconds)"})
          .field("http_server", &R::http_server,
                 {.doc = "Optional REST forwarder server (FWD-only).\n\n"
                         "When enabled, Supervisor runs a small HTTP server that forwards a subset of\n"
                         "registry REST endpoints for downstream devices."});
  return r;
}

std::chrono::nanoseconds config_update_interval(const RegistryConfig& r) {
  // The variable hides the namespace of the same name from here on. Its own initializer still
  // works because lookup of a name before :: ignores variables.
  auto& log = log::get("config::registry");
  auto parsed = parse_duration(r.config_update_interval);
  // The parse error is not passed on: the caller gets a usable period in every case, and the log
  // is the only sign that the configured text was not used.
  if (!parsed) {
    log.warn("Failed to parse config_update_interval '{}': {}. Using default 60s", r.config_update_interval,
             parsed.error().message());
    return std::chrono::seconds(60);
  }
  // A zero period would make the poller spin against the registry.
  if (parsed->count() == 0) {
    log.warn("config_update_interval '{}' is zero, the poll period must be positive. Using default 60s",
             r.config_update_interval);
    return std::chrono::seconds(60);
  }
  return *parsed;
}

}  // namespace qf::config
