#pragma once
// The scheme, credentials, host and port of a URL, split by the rules
// browsers and HTTP clients follow (the WHATWG URL Standard), for the
// outbound proxy settings and the CONNECT proxy's absolute-URI targets.

#include "runtime/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::config {

struct UrlAuthority {
  std::string scheme;    // lower case
  std::string username;  // percent-encoded as the URL Standard serialises it
  std::string password;
  // A special scheme's host: lower-case domain ("xn--" labels), dotted IPv4
  // or "[v6]"; another scheme's is kept as written. Empty when the URL has
  // none.
  std::string host;
  std::optional<uint16_t> port;  // none when absent or the scheme's default
  bool special = false;          // ftp, file, http, https, ws, wss
};

// Fails with the URL Standard's wording: "relative URL without a base",
// "empty host", "invalid port number", "invalid IPv6 address", "invalid
// domain character". Path, query and fragment are not examined.
Result<UrlAuthority> parse_url_authority(std::string_view text);

// The default port of a special scheme (ftp 21, http and ws 80, https and
// wss 443).
std::optional<uint16_t> special_scheme_port(std::string_view scheme);

}  // namespace qf::config
