#include "config/common/url_authority.hpp"

#include "runtime/utf8.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/pct_string_view.hpp>

#include <fmt/core.h>

#include <array>
#include <vector>

namespace qf::config {

namespace {

// ---- URL parsing: the parts of the WHATWG URL Standard a proxy URL needs ----
// Boost.URL follows RFC 3986, which refuses texts that browsers and HTTP
// clients take (backslashes, missing slashes, a raw '@' in a password, ...),
// so the split into scheme, credentials, host and port is done here and
// Boost.URL checks percent escapes and IPv6 addresses.

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The userinfo percent-encode set.
bool userinfo_encoded(unsigned char c) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (c) {
    case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
    case '/': case ':': case ';': case '=': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::string encode_userinfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (userinfo_encoded(c)) out += fmt::format("%{:02X}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Decodes UTF-8; false for malformed input.
bool decode_utf8(std::string_view s, std::vector<char32_t>& out) {
  for (size_t i = 0; i < s.size();) {
    const utf8::Step step = utf8::decode(s, i);
    if (!step.valid) return false;
    out.push_back(step.code_point);
    i += step.length;
  }
  return true;
}

// RFC 3492 encoding of one label.
bool punycode(const std::vector<char32_t>& in, std::string& out) {
  constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  auto adapt = [](uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };

  uint32_t n = 128, delta = 0, bias = 72;
  size_t basic = 0;
  for (char32_t c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++basic;
    }
  }
  size_t h = basic;
  if (basic > 0) out += '-';
  while (h < in.size()) {
    char32_t m = 0x10FFFF + 1;
    for (char32_t c : in) {
      if (c >= n && c < m) m = c;
    }
    const uint64_t step = static_cast<uint64_t>(m - n) * (h + 1);
    if (step > UINT32_MAX - delta) return false;
    delta += static_cast<uint32_t>(step);
    n = m;
    for (char32_t c : in) {
      if (c < n && ++delta == 0) return false;
      if (c == n) {
        uint32_t q = delta;
        for (uint32_t k = base;; k += base) {
          const uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
          if (q < t) break;
          out += digit(t + (q - t) % (base - t));
          q = (q - t) / (base - t);
        }
        out += digit(q);
        bias = adapt(delta, static_cast<uint32_t>(h + 1), h == basic);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return true;
}

// Lower-cases ASCII and writes non-ASCII labels in their "xn--" form.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::vector<char32_t> cps;
  if (!decode_utf8(domain, cps)) return std::nullopt;
  std::string out;
  std::vector<char32_t> label;
  auto flush = [&]() {
    bool ascii = true;
    for (char32_t c : label) ascii = ascii && c < 0x80;
    if (ascii) {
      for (char32_t c : label) out += lower(static_cast<char>(c));
    } else {
      std::string enc;
      if (!punycode(label, enc)) return false;
      out += "xn--" + enc;
    }
    label.clear();
    return true;
  };
  for (char32_t c : cps) {
    if (c == '.') {
      if (!flush()) return std::nullopt;
      out += '.';
    } else {
      label.push_back(c < 0x80 ? static_cast<char32_t>(lower(static_cast<char>(c))) : c);
    }
  }
  if (!flush()) return std::nullopt;
  return out;
}

// One part of an IPv4 address: decimal, "0x" hex or leading-zero octal.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (is_digit(c)) d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // too large whatever follows
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// The host as an IPv4 address in dotted decimal; none when it is not one.
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto v = ipv4_number(p);
    if (!v) return std::nullopt;
    nums.push_back(*v);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return std::nullopt;
  }
  const uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  uint64_t addr = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (addr >> 24) & 0xFF, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF, addr & 0xFF);
}

// "[...]" with the longest run of zero pieces compressed, lower-case hex.
std::string serialize_ipv6(const boost::urls::ipv6_address& a) {
  const auto b = a.to_bytes();
  std::array<unsigned, 8> piece{};
  for (size_t i = 0; i < 8; ++i) piece[i] = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (piece[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && piece[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", piece[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto v6 = boost::urls::parse_ipv6_address(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return serialize_ipv6(*v6);
  }
  // Percent escapes: a '%' that starts no escape would be a forbidden domain
  // character after decoding, so an invalid escape fails either way.
  auto pct = boost::urls::make_pct_string_view(input);
  if (!pct) return std::nullopt;
  const std::string decoded = pct->decode();
  auto ascii = domain_to_ascii(decoded);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (forbidden_domain_char(c)) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss";
}

// An opaque host (of a scheme that is not special): kept as written, C0
// controls and non-ASCII bytes percent-encoded.
Result<std::string> parse_opaque_host(std::string_view input) {
  if (input.front() == '[') {
    auto v6 = parse_host(input);
    if (!v6) return Error(ErrorKind::invalid_input, "invalid IPv6 address");
    return std::move(*v6);
  }
  std::string out;
  for (unsigned char c : input) {
    switch (c) {
      case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
      case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return Error(ErrorKind::invalid_input, "invalid domain character");
      default:
        break;
    }
    if (c < 0x20 || c > 0x7E) out += fmt::format("%{:02X}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

std::optional<uint16_t> special_scheme_port(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

Result<UrlAuthority> parse_url_authority(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view s = text;

  const Error relative(ErrorKind::invalid_input, "relative URL without a base");
  UrlAuthority url;
  if (s.empty() || !is_alpha(s[0])) return relative;
  size_t i = 0;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
    url.scheme += lower(s[i]);
    ++i;
  }
  if (i == s.size() || s[i] != ':') return relative;
  url.special = special_scheme(url.scheme);
  s.remove_prefix(i + 1);
  std::string_view authority;
  if (url.scheme == "file") {
    // "file:///path" has an empty host; only "file://host/path" names one.
    if (s.size() < 2 || (s[0] != '/' && s[0] != '\\') || (s[1] != '/' && s[1] != '\\')) return url;
    s.remove_prefix(2);
    authority = s.substr(0, s.find_first_of("/\\?#"));
  } else if (url.special) {
    while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
    authority = s.substr(0, s.find_first_of("/\\?#"));
  } else {
    // Without "//" the rest is an opaque path: no host.
    if (s.substr(0, 2) != "//") return url;
    s.remove_prefix(2);
    authority = s.substr(0, s.find_first_of("/?#"));
  }

  std::string_view hostport = authority;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    if (hostport.empty()) return Error(ErrorKind::invalid_input, "empty host");
    const size_t colon = userinfo.find(':');
    url.username = encode_userinfo(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = encode_userinfo(userinfo.substr(colon + 1));
  }

  bool brackets = false;
  size_t host_end = hostport.size();
  for (size_t k = 0; k < hostport.size(); ++k) {
    if (hostport[k] == '[') brackets = true;
    else if (hostport[k] == ']') brackets = false;
    else if (hostport[k] == ':' && !brackets) {
      host_end = k;
      break;
    }
  }
  const std::string_view host_text = hostport.substr(0, host_end);
  if (host_text.empty()) {
    if (url.special && url.scheme != "file") return Error(ErrorKind::invalid_input, "empty host");
  } else if (url.special) {
    auto host = parse_host(host_text);
    if (!host)
      return Error(ErrorKind::invalid_input, host_text.front() == '[' ? "invalid IPv6 address" : "invalid domain character");
    url.host = std::move(*host);
  } else {
    auto host = parse_opaque_host(host_text);
    if (!host) return std::move(host).error();
    url.host = std::move(*host);
  }

  if (host_end < hostport.size()) {
    const std::string_view port = hostport.substr(host_end + 1);
    uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return Error(ErrorKind::invalid_input, "invalid port number");
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) return Error(ErrorKind::invalid_input, "invalid port number");
    }
    if (!port.empty() && special_scheme_port(url.scheme) != value) url.port = static_cast<uint16_t>(value);
  }
  return url;
}

}  // namespace qf::config
