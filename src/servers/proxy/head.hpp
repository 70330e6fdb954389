#pragma once
// What the CONNECT proxy reads from a client before it connects anywhere:
// the request head, its Basic credentials and its target. Plain functions
// on bytes, so they are tested and fuzzed without sockets.

#include "runtime/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::servers::proxy {

struct ProxyRequestHead {
  std::string method;
  std::string target;
  std::string version;  // not examined
  std::optional<std::string> proxy_authorization;  // the first such header
};

// The head as text (UTF-8 checked by the caller), without or with its
// closing empty line.
Result<ProxyRequestHead> parse_proxy_request_head(std::string_view head);

// RFC 4648 Base64, standard alphabet: padding required, no white space, no
// bits set past the last byte. None for anything else.
std::optional<std::string> decode_base64(std::string_view text, std::string* why = nullptr);

// Checks a Proxy-Authorization value against the configured pair; both
// fields are compared in constant time.
Result<void> check_proxy_auth(const std::optional<std::string>& value, std::string_view username,
                              std::string_view password);

// "host:port" to connect to, from an authority ("h:443", "[::1]:443") or a
// URL ("mqtt://h", "https://h/path").
Result<std::string> parse_proxy_target(std::string_view target);

// Why a UTF-8 check failed, worded as Rust's decoder words it; none when the
// text is valid.
std::optional<std::string> utf8_error(std::string_view text);

// The head to send to an absolute-URI request's target: its
// Proxy-Authorization, Connection and Proxy-Connection lines replaced by
// one "Connection: close", every other byte kept.
std::string forward_head(std::string_view head);

// How much of what a client sends after an absolute-URI request's head is
// that request's body (its Content-Length, or its chunked framing; none
// without either). What comes after it is not sent on: the next request on
// the connection may be meant for another host.
class RequestBody {
 public:
  // An ambiguous length (both framings, differing lengths) is refused.
  static Result<RequestBody> of(std::string_view head);
  // How many of `bytes`, the next ones from the client, belong to the body.
  Result<std::size_t> take(std::string_view bytes);
  bool complete() const;

 private:
  enum class Chunk { size, extension, size_lf, data, data_cr, data_lf, trailer_start, trailer, last_lf, done };
  bool chunked_ = false;
  uint64_t left_ = 0;  // bytes left of the body, or of the current chunk
  Chunk state_ = Chunk::size;
  std::size_t digits_ = 0;
  std::size_t line_ = 0;
  std::size_t trailer_ = 0;
};

// Client bytes for a log line: control bytes and non-ASCII escaped, cut to
// `limit` bytes of input.
std::string log_text(std::string_view bytes, std::size_t limit = 200);

// Collects a request head up to CR LF CR LF. The buffer grows with the
// head (never reserved ahead) and only the new bytes are searched.
class HeadBuffer {
 public:
  enum class State { more, complete, too_large };

  // Too large: more than `limit` bytes without the end, or an end past `cap`
  // (a head that ends within the read that crossed `limit` is taken).
  HeadBuffer(std::size_t limit, std::size_t cap) : limit_(limit), cap_(cap) {}

  // Room for one read of up to `n` bytes.
  char* prepare(std::size_t n);
  // Takes the `n` bytes written after `prepare`.
  State commit(std::size_t n);

  // Once complete: the head with its closing empty line, and what came after.
  std::string_view head() const { return std::string_view(buf_).substr(0, head_end_); }
  std::string_view rest() const { return std::string_view(buf_).substr(head_end_); }
  std::size_t size() const { return buf_.size(); }
  // Frees the memory.
  void release() { std::string().swap(buf_); head_end_ = 0; }

 private:
  std::size_t limit_;
  std::size_t cap_;
  std::string buf_;
  std::size_t used_ = 0;
  std::size_t head_end_ = 0;  // 0: not found yet
};

}  // namespace qf::servers::proxy
