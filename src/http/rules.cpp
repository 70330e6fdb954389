// Small rules of HTTP exchanges, apart so that they can be checked on their
// own.

#include "http/client.hpp"
#include "runtime/debug_text.hpp"
#include "runtime/secret_url.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qf::http {

namespace {

// Setting bit 0x20 maps 'A'-'Z' onto 'a'-'z' and brings no other character into that range: '@'
// gives 0x60 and '[' gives 0x7B, just outside it.
bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// A CR or LF in a value would end the header line and let the rest be read as another header. An
// empty value passes, an empty name does not. The refusal of a value names the header but leaves
// the value out, as it may be a secret.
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

// The statuses of is_retry_status are the ones that become `timed_out` or `unavailable` here, so
// the two change together. Everything else falls through to `invalid_input`, even 200: call it
// only for a status already known to be a failure.
ErrorKind status_kind(unsigned status) {
  if (status == 408) return ErrorKind::timed_out;
  if (status == 429 || (status >= 500 && status <= 599)) return ErrorKind::unavailable;
  if (status == 404) return ErrorKind::not_found;
  if (status == 409) return ErrorKind::conflict;
  return ErrorKind::invalid_input;
}

// Decodes in a single pass: "a%2Fb" gives 2 * 16 + 15 = 47, '/', while "%2541" gives "%41" and is
// not decoded again. An incomplete or malformed escape, as in "100%" or "%zz", is kept as it
// stands, and '+' stays '+'.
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

std::string shown_url(std::string_view url) { return runtime::url_without_user_info(url); }

}  // namespace qf::http
