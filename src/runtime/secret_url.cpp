#include "runtime/secret_url.hpp"

namespace qf::runtime {

namespace {

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// Where the word holding `before` starts: back to the nearest blank or
// slash, but not before `from`.
std::size_t word_start(std::string_view url, std::size_t from, std::size_t before) {
  std::size_t b = before;
  while (b > from && url[b - 1] != ' ' && url[b - 1] != '/' && url[b - 1] != '\\') --b;
  return b;
}

}  // namespace

std::optional<UrlUserInfo> url_user_info(std::string_view url) {
  const std::size_t n = url.size();
  std::size_t p = 0;
  std::optional<std::size_t> scheme_colon;
  if (n > 0 && is_alpha(url[0])) {
    std::size_t i = 1;
    while (i < n && (is_alpha(url[i]) || is_digit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.')) ++i;
    if (i < n && url[i] == ':') {
      scheme_colon = i;
      p = i + 1;
    }
  }
  const std::size_t before_slashes = p;
  while (p < n && (url[p] == '/' || url[p] == '\\')) ++p;
  const bool slashes = p != before_slashes;

  UrlUserInfo u;
  if (scheme_colon && slashes) {
    // "scheme://authority...": the authority ends where a parser ends it.
    std::size_t end = url.find_first_of("/\\?#", p);
    if (end == std::string_view::npos) end = n;
    const std::string_view authority = url.substr(p, end - p);
    if (const auto a = authority.rfind('@'); a != std::string_view::npos) {
      u.at = p + a;
    } else {
      // A password holding '/', '?', '#' or '\' ends that authority early;
      // a later '@' still ends the user part, unless the authority is a host
      // with a port ("host:9200/a@b") or a bracketed address.
      const std::size_t last = url.rfind('@');
      const std::size_t c = authority.find(':');
      if (last == std::string_view::npos || last < end || c == std::string_view::npos) return std::nullopt;
      if (authority.front() == '[' || all_digits(authority.substr(c + 1))) return std::nullopt;
      u.at = last;
    }
    u.begin = p;
  } else {
    // Not a URL a parser takes: the last '@' ends the user part, which
    // starts at the nearest blank or slash before it.
    const std::size_t last = url.rfind('@');
    if (last == std::string_view::npos || last < p) return std::nullopt;
    u.at = last;
    const std::size_t c = url.find(':', p);
    if (c != std::string_view::npos && c < last) {
      u.begin = word_start(url, p, c);
    } else if (scheme_colon && !slashes) {
      // "user:password@host": what looked like a scheme was the user.
      u.begin = 0;
      u.colon = scheme_colon;
      return u;
    } else {
      u.begin = word_start(url, p, last);
    }
  }
  if (const std::size_t c = url.find(':', u.begin); c != std::string_view::npos && c < u.at) u.colon = c;
  return u;
}

std::string masked_url(std::string_view url) {
  const auto u = url_user_info(url);
  if (!u) return std::string(url);
  std::string out;
  if (u->colon) {
    if (*u->colon + 1 == u->at) return std::string(url);  // an empty password
    out.assign(url.substr(0, *u->colon + 1));
  } else {
    out.assign(url.substr(0, u->begin));
  }
  out += kSecretMask;
  out += url.substr(u->at);
  return out;
}

std::string url_password_masked(std::string_view url) {
  const auto u = url_user_info(url);
  if (!u || !u->colon || *u->colon + 1 == u->at) return std::string(url);
  std::string out(url.substr(0, *u->colon + 1));
  out += kSecretMask;
  out += url.substr(u->at);
  return out;
}

std::string url_without_user_info(std::string_view url) {
  const auto u = url_user_info(url);
  if (!u) return std::string(url);
  std::string out(url.substr(0, u->begin));
  out += url.substr(u->at + 1);
  return out;
}

}  // namespace qf::runtime
