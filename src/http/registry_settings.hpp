#pragma once
// The transport settings of every client of the registry (the registry
// client, the alert shipper), built from one `registry` section, so that
// both trust the same roots, go through the same proxy and warn alike.

#include "config/common/proxy_connect.hpp"
#include "config/registry.hpp"
#include "http/client.hpp"
#include "runtime/error.hpp"

#include <optional>
#include <string_view>

namespace qf::http {

// `base` with the registry's TLS and proxy settings added, for `api_url`:
// - the address must be an absolute http or https URL with a host (and no
//   query or fragment);
// - with https: `insecure_skip_verify_https` switches verification off
//   (warned once per process and address); `ca_cert_path` is read and its
//   certificates are trusted besides the default roots; with http both are
//   ignored, and an address beyond loopback is warned about once (tokens
//   and keys cross the network in clear);
// - `proxy`: the http entry, else the https entry, carries every request,
//   with its decoded credentials.
// Warnings and the info lines go to `log_target`. Errors name the address
// with its user information left out.
Result<ClientSettings> registry_client_settings(std::string_view api_url,
                                                const std::optional<config::ProxyConnectionConfig>& proxy,
                                                const config::RegistryTlsConfig& tls, std::string_view log_target,
                                                ClientSettings base = {});

// True for 127.0.0.0/8, ::1, "localhost" and names under ".localhost".
bool is_loopback_url(std::string_view url);

}  // namespace qf::http
