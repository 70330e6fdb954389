// Small rules of HTTP exchanges, apart so that they can be checked on their
// own.

#include "http/client.hpp"
#include "runtime/debug_text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qf::http {

namespace {

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

Result<void> check_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); }))
    return Error(ErrorKind::invalid_input, fmt::format("header name {} refused: not an HTTP token", debug_quoted(name)));
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0')
      return Error(ErrorKind::invalid_input,
                   fmt::format("header {} refused: its value holds a CR, LF or NUL character", name));
  }
  return ok();
}

bool is_retry_status(unsigned status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

ErrorKind status_kind(unsigned status) {
  if (status == 408) return ErrorKind::timed_out;
  if (status == 429 || (status >= 500 && status <= 599)) return ErrorKind::unavailable;
  if (status == 404) return ErrorKind::not_found;
  if (status == 409) return ErrorKind::conflict;
  return ErrorKind::invalid_input;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string shown_url(std::string_view url) {
  auto scheme_end = url.find("://");
  // "user:pw@host/x" without a scheme still names its user information.
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  // The last '@' of the authority ends the user information: a password may
  // hold an '@' of its own.
  std::string_view auth = url.substr(authority, authority_end - authority);
  auto at = auth.rfind('@');
  if (at == std::string_view::npos) {
    // A password with a raw '/', '?' or '#' ends the authority early for a
    // parser; its text must still not show. An '@' after a ':' of the
    // first segment, before the next '/', is taken as the end of it.
    auto colon = auth.rfind(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string_view port = auth.substr(colon + 1);
    // "host:8080/a@b" has a port and a path with an '@' in it.
    if (port.find_first_not_of("0123456789") == std::string_view::npos && auth.find(']') == std::string_view::npos &&
        auth.find(':') == colon)
      return std::string(url);
    if (auth.front() == '[') return std::string(url);
    auto next_slash = url.find('/', authority_end + 1);
    std::string_view rest = url.substr(authority, next_slash == std::string_view::npos ? url.size() - authority
                                                                                        : next_slash - authority);
    auto late_at = rest.rfind('@');
    if (late_at == std::string_view::npos) return std::string(url);
    at = late_at;
  }
  std::string out(url.substr(0, authority));
  out += url.substr(authority + at + 1);
  return out;
}

}  // namespace qf::http
