/*
 * Turns the raw bytes a proxy client sends into checked values, on memory alone and with no I/O.
 * HeadBuffer gathers input until the empty line that ends a head. The head then yields a method, a
 * target and credentials: check_proxy_auth judges the credentials, and parse_proxy_target turns
 * the target into host and port. When a request is passed on to its target, forward_head rewrites
 * its head, and RequestBody tells how many of the bytes that follow are its body. log_text escapes
 * the request lines and header values that error messages quote.
 */
#include "servers/proxy/head.hpp"

#include "config/common/url_authority.hpp"
#include "runtime/constant_time.hpp"
#include "runtime/utf8.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qf::servers::proxy {

namespace {

// The code points with the Unicode White_Space property: a no-break space (U+00A0) separates
// words, a zero-width space (U+200B) does not.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The parts of a line between runs of Unicode white space.
std::vector<std::string_view> split_spaces(std::string_view line) {
  // The parts are views into `line` and last only as long as its bytes do. Space at either end
  // makes no empty part: "  a  b " gives "a" and "b".
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool in_part = false;
  for (std::size_t i = 0; i < line.size();) {
    const auto step = utf8::decode(line, i);
    // A byte that does not decode counts as text, so broken UTF-8 stays inside its part instead of
    // splitting it.
    const bool space = step.valid && unicode_space(step.code_point);
    if (space && in_part) {
      parts.push_back(line.substr(start, i - start));
      in_part = false;
    } else if (!space && !in_part) {
      start = i;
      in_part = true;
    }
    i += step.length;
  }
  if (in_part) parts.push_back(line.substr(start));
  return parts;
}

// Works on whole code points from both ends and stops at the first one that is not white space or
// does not decode. Text of white space only gives an empty view.
std::string_view trim_spaces(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    const auto step = utf8::decode(s, b);
    if (!step.valid || !unicode_space(step.code_point)) break;
    b += step.length;
  }
  while (e > b) {
    // UTF-8 cannot be decoded backwards, so step back over continuation bytes (10xxxxxx) to a
    // possible first byte. For U+3000, stored as E3 80 80, that is two steps back, to E3.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto step = utf8::decode(s, start);
    // The code point must end exactly at `e`; if it is shorter, stray continuation bytes follow it
    // and they are text to keep.
    if (!step.valid || start + step.length != e || !unicode_space(step.code_point)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Only `line` is folded to lower case, and only its ASCII letters, so `prefix` must be given in
// lower case or it never matches.
bool starts_with_lower(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A header line of this (lower-case) name, also when white space stands
// before its colon, which some servers still take as the header.
bool header_named(std::string_view line, std::string_view name) {
  if (!starts_with_lower(line, name)) return false;
  std::size_t i = name.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':';
}

// Expects a line that header_named has accepted, which guarantees the colon. Only the first colon
// splits, so a value may hold more of them.
std::string_view header_value(std::string_view line) {
  std::string_view v = line.substr(line.find(':') + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Gives -1 for '=' too: decode_base64 handles padding before it asks here, so a misplaced '='
// becomes an invalid byte.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A u16 as Rust's parser reads it: an optional '+', then digits only.
Result<uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return Error(ErrorKind::invalid_input, "cannot parse integer from empty string");
  // Only one sign is taken: "+443" is 443, while "+" alone and "++443" fail below.
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return Error(ErrorKind::invalid_input, "invalid digit found in string");
  uint32_t value = 0;
  bool too_large = false;
  for (char c : s) {
    if (c < '0' || c > '9') return Error(ErrorKind::invalid_input, "invalid digit found in string");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Holding the value at 65536 keeps a long run of digits from overflowing 32 bits, since the
    // next step reaches 655369 at most.
    if (value > 65535) {
      too_large = true;
      value = 65536;
    }
  }
  if (too_large) return Error(ErrorKind::invalid_input, "number too large to fit in target type");
  return static_cast<uint16_t>(value);
}

}  // namespace

// Walks the text one code point at a time and reports the first bad sequence by its byte index.
std::optional<std::string> utf8_error(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto step = utf8::decode(text, i);
    if (!step.valid) {
      // Bytes 0x80 to 0xC1 cannot begin a valid multi-byte sequence, so when one of them is last
      // it is called invalid, not incomplete.
      if (i + step.length == text.size() && static_cast<unsigned char>(text[i]) >= 0xC2)
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.length, i);
    }
    i += step.length;
  }
  return std::nullopt;
}

// Splits the head into lines first, then reads the request line and one header. The lines are
// views into `head`, but the result owns copies and may outlive it.
Result<ProxyRequestHead> parse_proxy_request_head(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t lf = head.find('\n', start);
    std::string_view line = lf == std::string_view::npos ? head.substr(start) : head.substr(start, lf - start);
    // A bare LF ends a line as well as CR LF does; only one CR is taken off.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  // Only an empty head gets here without a line. A head that starts with an empty line fails the
  // three-part check below instead.
  if (lines.empty()) return Error(ErrorKind::invalid_input, "Empty HTTP request");
  const auto parts = split_spaces(lines.front());
  if (parts.size() != 3)
    return Error::format(ErrorKind::invalid_input, "Invalid HTTP request line: {}", log_text(lines.front()));
  ProxyRequestHead h;
  h.method = parts[0];
  h.target = parts[1];
  h.version = parts[2];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // The colon must follow the name directly here. A line with white space before its colon is
    // not read as credentials, though forward_head still drops it.
    if (!starts_with_lower(lines[i], "proxy-authorization:")) continue;
    h.proxy_authorization = std::string(trim_spaces(lines[i].substr(lines[i].find(':') + 1)));
    break;
  }
  return h;
}

// Decodes four symbols into three bytes at a time and fills `why`, when given, only on failure.
// Empty text is valid and gives an empty string, not none.
std::optional<std::string> decode_base64(std::string_view text, std::string* why) {
  auto fail = [&](std::string reason) -> std::optional<std::string> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  // With padding required, every full text is a multiple of four long; this check also keeps the
  // reads of text[i + k] in range.
  if (text.size() % 4 != 0) return fail(fmt::format("invalid length {}", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Padding may stand only in the last two places of the last group; '=' anywhere else falls
      // through and is refused as a byte.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      // Once padding has begun, no symbol may follow it, so "TQ=A" fails at offset 3.
      if (pad > 0 || (v[k] = base64_value(c)) < 0)
        return fail(fmt::format("invalid byte {}, offset {}", static_cast<unsigned>(c), i + k));
    }
    // Four 6-bit values make 24 bits. "TWE=" is 19, 22, 4 and padding, which gives 0x4D6100 and so
    // "Ma". "TWF=" leaves 0x40 in the unused low byte and is refused at offset 2.
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    // Bits past the last byte must be zero: one text per byte string.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0))
      return fail(fmt::format("invalid last symbol {}, offset {}", static_cast<unsigned>(text[i + 3 - pad]),
                              i + 3 - pad));
    out += static_cast<char>((n >> 16) & 0xFF);
    // One '=' leaves two bytes in the group, and two leave one.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// Each step needs the one before it: the header is there, its scheme fits, the Base64 decodes, the
// bytes are UTF-8 and a colon splits them. Only then are the fields compared.
Result<void> check_proxy_auth(const std::optional<std::string>& value, std::string_view username,
                              std::string_view password) {
  if (!value) return Error(ErrorKind::invalid_input, "Missing Proxy-Authorization header");
  constexpr std::string_view scheme = "Basic ";
  // The scheme is matched with its case and one space, so "basic " is refused. A value shorter
  // than the scheme also differs, which makes the substr below valid.
  if (value->compare(0, scheme.size(), scheme) != 0)
    return Error(ErrorKind::invalid_input, "Unsupported authentication method");
  std::string why;
  auto decoded = decode_base64(std::string_view(*value).substr(scheme.size()), &why);
  if (!decoded) return Error(ErrorKind::invalid_input, why).context("Invalid base64 encoding in auth header");
  if (auto bad = utf8_error(*decoded))
    return Error(ErrorKind::invalid_input, *bad).context("Invalid UTF-8 in decoded credentials");
  // The first colon splits, so a password may hold colons but a user name may not: "u:a:b" is user
  // "u" with password "a:b".
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return Error(ErrorKind::invalid_input, "Invalid credential format");
  const std::string_view text = *decoded;
  // Both fields, always: which one differed is not told by the time taken.
  const bool user_ok = runtime::constant_time_equal(username, text.substr(0, colon));
  const bool password_ok = runtime::constant_time_equal(password, text.substr(colon + 1));
  // `&` rather than `&&` uses both results without a short cut.
  if (!(user_ok & password_ok)) return Error(ErrorKind::invalid_input, "Invalid credentials");
  return ok();
}

// A colon without "://" means an authority, which is returned as it came once its port has parsed.
// Everything else goes to the URL parser and is rebuilt from its host and port.
Result<std::string> parse_proxy_target(std::string_view target) {
  const bool has_colon = target.find(':') != std::string_view::npos;
  const bool has_scheme = target.find("://") != std::string_view::npos;
  if (has_colon && !has_scheme) {
    // The last colon starts the port, because an IPv6 host has colons of its own: "[::1]:443"
    // splits before 443.
    const std::size_t colon = target.rfind(':');
    auto port = parse_port(target.substr(colon + 1));
    if (!port) return std::move(port).error().context(fmt::format("Invalid port number: {}", port.error().message()));
    if (colon == 0) return Error(ErrorKind::invalid_input, "Empty hostname in target");
    return std::string(target);
  }
  auto url = config::parse_url_authority(target);
  if (!url) return std::move(url).error().context(fmt::format("Invalid URL: {}", url.error().message()));
  if (url->host.empty()) return Error(ErrorKind::invalid_input, "Missing host in URL");
  std::optional<uint16_t> port = url->port;
  if (!port) port = config::special_scheme_port(url->scheme);
  if (!port) {
    if (url->scheme == "mqtt") port = 1883;
    else if (url->scheme == "mqtts") port = 8883;
    else return Error::format(ErrorKind::invalid_input, "Unsupported scheme: {}", log_text(url->scheme));
  }
  return fmt::format("{}:{}", url->host, *port);
}

// Copies line by line with the original line ends, leaves out the headers that concern only this
// hop, and writes its own ending.
std::string forward_head(std::string_view head) {
  std::string out;
  // The added ending is 21 bytes long and the head's closing CR LF, 2 bytes, is not copied, hence
  // 19 more.
  out.reserve(head.size() + 19);
  std::size_t start = 0;
  bool first = true, dropping = false;
  while (start < head.size()) {
    std::size_t lf = head.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? head.size() : lf + 1;
    std::string_view line = head.substr(start, end - start);
    start = end;
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (!first && bare.empty()) break;  // the closing empty line
    // The request line is copied before any header test, so it can never be taken for a header to
    // drop.
    if (first) {
      first = false;
      out += line;
      continue;
    }
    // A folded continuation belongs to the header before it.
    if ((bare.front() == ' ' || bare.front() == '\t') && dropping) continue;
    // Set anew for each header, so the continuation lines after it share its fate: those of a
    // dropped header go, those of a kept one stay.
    dropping = header_named(bare, "proxy-authorization") || header_named(bare, "connection") ||
               header_named(bare, "proxy-connection");
    if (!dropping) out += line;
  }
  // Written last, and it also supplies the empty line, since the loop stops before copying the
  // head's own.
  out += "Connection: close\r\n\r\n";
  return out;
}

// Reads the headers that frame the body and sets the state take() starts from. With neither header
// the body is empty and complete() is true at once.
Result<RequestBody> RequestBody::of(std::string_view head) {
  RequestBody body;
  std::optional<uint64_t> length;
  bool encoded = false;
  // The first LF ends the request line, so the header search starts after it. Later `start` is the
  // LF before the next line, or npos after the last one.
  std::size_t start = head.find('\n');
  while (start != std::string_view::npos && start + 1 < head.size()) {
    ++start;
    const std::size_t lf = head.find('\n', start);
    std::string_view line = head.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = lf;
    if (line.empty()) break;
    if (header_named(line, "transfer-encoding")) {
      if (encoded) return Error(ErrorKind::invalid_input, "Repeated Transfer-Encoding in request");
      std::string_view v = header_value(line);
      const std::size_t comma = v.rfind(',');
      // Only the last coding decides the framing: "gzip, chunked" is accepted, "chunked, gzip" is
      // refused.
      std::string_view last = comma == std::string_view::npos ? v : v.substr(comma + 1);
      while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
      // Equal length plus matching prefix makes this a whole-word comparison without regard to
      // case.
      if (last.size() != 7 || !starts_with_lower(last, "chunked"))
        return Error::format(ErrorKind::invalid_input, "Unsupported Transfer-Encoding in request: {}", log_text(v));
      encoded = true;
    } else if (header_named(line, "content-length")) {
      // A list of equal values is one value; anything else is refused.
      std::string_view v = header_value(line);
      while (!v.empty()) {
        const std::size_t comma = v.find(',');
        std::string_view item = v.substr(0, comma);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        // At most 18 digits stay below 10^18, which fits in 64 bits, so stoull cannot throw here.
        if (item.empty() || item.size() > 18 || item.find_first_not_of("0123456789") != std::string_view::npos)
          return Error::format(ErrorKind::invalid_input, "Invalid Content-Length in request: {}", log_text(v));
        const uint64_t n = std::stoull(std::string(item));
        // `length` lives across header lines, so repeated headers are held to the same rule as a
        // list: "5, 5" passes, "5, 6" does not.
        if (length && *length != n) return Error(ErrorKind::invalid_input, "Conflicting Content-Length in request");
        length = n;
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
  }
  if (encoded && length)
    return Error(ErrorKind::invalid_input, "Both Transfer-Encoding and Content-Length in request");
  if (encoded) body.chunked_ = true;
  else body.left_ = length.value_or(0);
  return body;
}

// Keeps its state between calls, so a body may be cut at any byte. A result smaller than the input
// means that the body ended inside it. After an error the state is left mid-way, so the body
// cannot be followed further.
Result<std::size_t> RequestBody::take(std::string_view bytes) {
  if (!chunked_) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left_, bytes.size()));
    left_ -= n;
    return n;
  }
  auto bad = [](std::string_view why) { return Error::format(ErrorKind::invalid_input, "Invalid chunked body: {}", why); };
  std::size_t i = 0;
  // For "5", CR LF, "hello", CR LF, "0", CR LF, CR LF and then "GET", this stops at 15 and leaves
  // "GET" uncounted.
  while (i < bytes.size() && state_ != Chunk::done) {
    const char c = bytes[i];
    switch (state_) {
      case Chunk::size: {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v >= 0) {
          // Tested before the shift by one hex digit: a value below 2^56 stays below 2^60, so the
          // size cannot overflow.
          if (left_ >> 56) return bad("chunk size too large");
          left_ = left_ * 16 + static_cast<uint64_t>(v);
          // Tells a size of "0" from no size at all, since `left_` is 0 in both cases.
          ++digits_;
        } else if (digits_ == 0) {
          return bad("chunk size missing");
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = Chunk::extension;
        } else if (c == '\r') {
          state_ = Chunk::size_lf;
        } else if (c == '\n') {
          // `left_` holds the finished size here. Zero marks the last chunk, which is followed by
          // trailers instead of data.
          state_ = left_ == 0 ? Chunk::trailer_start : Chunk::data;
        } else {
          return bad("chunk size");
        }
        ++i;
        break;
      }
      case Chunk::extension:
        // Counts over calls and is reset for each chunk, so a size line without an end cannot go
        // on forever.
        if (++line_ > 4096) return bad("chunk extension too long");
        if (c == '\r') state_ = Chunk::size_lf;
        else if (c == '\n') state_ = left_ == 0 ? Chunk::trailer_start : Chunk::data;
        ++i;
        break;
      case Chunk::size_lf:
        if (c != '\n') return bad("chunk size line");
        state_ = left_ == 0 ? Chunk::trailer_start : Chunk::data;
        ++i;
        break;
      case Chunk::data: {
        // Takes the data in one step, not byte by byte, up to the end of the chunk or of the
        // input.
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left_, bytes.size() - i));
        left_ -= n;
        i += n;
        // `left_` is back at 0 when the next size line begins, and its digits build on that
        // without a reset.
        if (left_ == 0) state_ = Chunk::data_cr;
        break;
      }
      case Chunk::data_cr:
        ++i;
        if (c == '\r') {
          state_ = Chunk::data_lf;
          break;
        }
        // A bare LF may end the data too; it leads straight to the next size line.
        if (c != '\n') return bad("chunk data not ended by CRLF");
        state_ = Chunk::size;
        digits_ = 0;
        line_ = 0;
        break;
      case Chunk::data_lf:
        if (c != '\n') return bad("chunk data not ended by CRLF");
        state_ = Chunk::size;
        digits_ = 0;
        line_ = 0;
        ++i;
        break;
      // Stands at the start of a line: an empty line ends the body, anything else is a trailer to
      // skip.
      case Chunk::trailer_start:
        if (c == '\r') state_ = Chunk::last_lf;
        else if (c == '\n') state_ = Chunk::done;
        else state_ = Chunk::trailer;
        ++i;
        break;
      case Chunk::trailer:
        // Never reset, so this bounds the trailers together, not each line.
        if (++trailer_ > 8192) return bad("trailer too long");
        if (c == '\n') state_ = Chunk::trailer_start;
        ++i;
        break;
      case Chunk::last_lf:
        if (c != '\n') return bad("last chunk not ended by CRLF");
        state_ = Chunk::done;
        ++i;
        break;
      case Chunk::done:
        break;
    }
  }
  return i;
}

// Tells a body that ended from one cut short when the client stops sending.
bool RequestBody::complete() const { return chunked_ ? state_ == Chunk::done : left_ == 0; }

// Keeps the output on one line of printable ASCII: a line feed comes out as \x0a, so client bytes
// cannot start a log line of their own.
std::string log_text(std::string_view bytes, std::size_t limit) {
  std::string out;
  const std::size_t n = std::min(bytes.size(), limit);
  out.reserve(n + 8);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Doubled, so a backslash the client sent cannot be mistaken for an escape written here.
    if (c == '\\') out += "\\\\";
    else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
    else out += fmt::format("\\x{:02x}", c);
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

// Pairs with commit(): read into the returned pointer, then commit the number of bytes read. The
// pointer holds only until the buffer changes again.
char* HeadBuffer::prepare(std::size_t n) {
  used_ = buf_.size();
  buf_.resize(used_ + n);
  return buf_.data() + used_;
}

// Cuts the buffer back to the bytes really read; `n` must not exceed what prepare() was given.
HeadBuffer::State HeadBuffer::commit(std::size_t n) {
  buf_.resize(used_ + n);
  // The end may straddle the last read: look 3 bytes back, no further.
  const std::size_t from = used_ >= 3 ? used_ - 3 : 0;
  // With 10 old bytes ending in CR LF CR and an LF as the first new one, the search starts at 7,
  // finds the end there and sets head_end_ to 11.
  const std::size_t at = std::string_view(buf_).find("\r\n\r\n", from);
  if (at != std::string_view::npos) {
    head_end_ = at + 4;
    // The cap applies to the head alone, not to bytes read after it, such as the start of a body.
    if (head_end_ > cap_) return State::too_large;
    return State::complete;
  }
  if (buf_.size() > limit_) return State::too_large;
  return State::more;
}

}  // namespace qf::servers::proxy
