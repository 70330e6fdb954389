/*
 * Describes the REST forwarder's settings to the serde layer, supplies their defaults and turns
 * the cache lifetime text into a duration. The records take listen_addr and cache_ttl as plain
 * text, so reading a section does not parse the duration. That happens when cache_ttl() is called,
 * which gives a fallback instead of an error.
 */
#include "config/http_server.hpp"

#include "config/common/duration.hpp"
#include "config/serde/record.hpp"
#include "runtime/log.hpp"

namespace qf::config {

// This and the next two functions repeat literals that the header also has as member initialisers.
// A default has to be changed in both places, or defaults() and these functions disagree.
std::string default_http_listen_addr() { return "0.0.0.0:18080"; }
std::string default_cache_ttl() { return "30s"; }
std::vector<uint16_t> default_retry_on_statuses() { return {401, 404}; }

// All values come from the member initialisers, so tls is left without a value.
HttpServer HttpServer::defaults() { return HttpServer{}; }

const serde::Record<HttpServerTlsConfig>& HttpServerTlsConfig::record() {
  using R = HttpServerTlsConfig;
  using OptPath = serde::OptionalCodec<std::string, serde::PathCodec>;
  static const auto r =
      serde::Record<R>("HttpServerTlsConfig",
                       "TLS configuration for the embedded REST forwarder HTTP server (FWD-only).")
          .field("enabled", &R::enabled,
                 {.doc = "Enable HTTPS for the embedded REST forwarder."})
          .field<OptPath>("cert_path", &R::cert_path,
                          {.doc = "Path to server certificate file (PEM)."})
          .field<OptPath>("key_path", &R::key_path,
                          {.doc = "Path to server private key file (PEM)."});
  return r;
}

const serde::Record<HttpServer>& HttpServer::record() {
  using R = HttpServer;
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
  static const auto r =
      serde::Record<R>("HttpServer", "REST forwarder settings for Supervisor (FWD-only).")
          .field("enabled", &R::enabled,
                 {.doc = "Enable the embedded REST forwarder server."})
          .field<serde::ScalarTextCodec>("listen_addr", &R::listen_addr,
                 {.doc = "Address to bind the REST forwarder server."})
          .field<serde::ScalarTextCodec>("cache_ttl", &R::cache_ttl,
                 {.doc = "Time to live of GET cache entries, as a human-readable duration string (e.g. \"30s\")."})
          .field("cache_max_entries", &R::cache_max_entries,
                 {.doc = "Maximum number of GET cache entries."})
          .field<serde::UsizeCodec>(
              "cache_max_body_bytes", &R::cache_max_body_bytes,
              {.doc = "Max response body size (bytes) to cache for GET requests."})
          .field("request_timeout_sec", &R::request_timeout_sec,
                 {.doc = "Upstream request timeout in seconds."})
          .field("retry_on_statuses", &R::retry_on_statuses,
                 {.doc = "HTTP statuses that trigger auto-join + single retry."})
          .field("tls", &R::tls,
                 {.doc = "Optional TLS configuration for the embedded REST forwarder.\n\n"
                         "When `enabled` is true, Supervisor will start the forwarder over HTTPS\n"
                         "using the configured `cert_path` + `key_path`."});
  return r;
}

// Parses the text anew on each call: "30s" gives 30,000,000,000 ns.
std::chrono::nanoseconds cache_ttl(const HttpServer& s) {
  auto parsed = parse_duration(s.cache_ttl);
  // Zero is kept: the supervisor then builds no cache, so no timer sees it.
  if (parsed) return *parsed;
  log::get("config::registry")
      .warn("Failed to parse http_server.cache_ttl '{}': {}. Using default 30s", s.cache_ttl,
            parsed.error().message());
  // Must match the "30s" default, which the warning also quotes.
  return std::chrono::seconds(30);
}

}  // namespace qf::config
