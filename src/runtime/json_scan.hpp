#pragma once
// Lexical layer of the strict JSON text readers (configuration documents and
// event wire texts): white space, literals, strings and numbers, with the
// error texts and byte offsets both readers report. What a reader builds
// from the tokens stays with the reader.

#include "runtime/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace qf::json_scan {

// A syntax error at a byte offset of the text; readers turn the offset into
// a line and column.
struct Failure {
  std::string message;
  std::size_t offset;
};

[[noreturn]] inline void fail(std::string message, std::size_t offset) { throw Failure{std::move(message), offset}; }

// The lexical form of a number; its value is the reader's business.
struct NumberToken {
  std::size_t start;
  std::string_view text;
  std::uint64_t magnitude;  // of the integer part, when !overflow
  bool negative;
  bool overflow;  // the integer part does not fit 64 bits
  bool is_float;  // has a fraction or an exponent
};

// Strings must be well-formed UTF-8 (runtime/utf8.hpp).
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  std::string_view text() const { return s_; }
  std::size_t pos() const { return pos_; }
  bool eof() const { return pos_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  void advance() { ++pos_; }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Fails unless the rest of the text is white space.
  void end() {
    skip_ws();
    if (!eof()) fail("trailing characters", pos_);
  }

  void literal(std::string_view word) {
    for (const char c : word) {
      if (eof()) fail("EOF while parsing a value", pos_);
      if (s_[pos_] != c) fail("expected ident", pos_);
      ++pos_;
    }
  }

  // After an item of an array or object: true when another one follows.
  bool next_item(char close, const char* eof_message) {
    skip_ws();
    if (eof()) fail(eof_message, pos_);
    if (s_[pos_] == ',') {
      ++pos_;
      skip_ws();
      if (at(close)) fail("trailing comma", pos_);
      return true;
    }
    if (s_[pos_] == close) {
      ++pos_;
      return false;
    }
    fail(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`", pos_);
  }

  void colon() {
    skip_ws();
    if (eof()) fail("EOF while parsing an object", pos_);
    if (s_[pos_] != ':') fail("expected `:`", pos_);
    ++pos_;
  }

  // At the start of an object key (after white space); fails unless it is one.
  void key_start(bool first) {
    if (eof()) fail("EOF while parsing an object", pos_);
    if (s_[pos_] != '"') fail(!first && s_[pos_] == '}' ? "trailing comma" : "key must be a string", pos_);
  }

  // At a '-' or digit. The readers word a text ending right after the sign
  // differently, hence `eof_after_sign`.
  NumberToken number(const char* eof_after_sign) {
    NumberToken t{pos_, {}, 0, false, false, false};
    t.negative = s_[pos_] == '-';
    if (t.negative) ++pos_;
    if (eof()) fail(eof_after_sign, pos_);
    if (peek() == '0') {
      ++pos_;
      if (!eof() && is_digit(peek())) fail("invalid number", pos_);
    } else if (is_digit(peek())) {
      while (!eof() && is_digit(peek())) {
        const auto d = static_cast<std::uint64_t>(peek() - '0');
        if (t.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) t.overflow = true;
        if (!t.overflow) t.magnitude = t.magnitude * 10 + d;
        ++pos_;
      }
    } else {
      fail("invalid number", pos_);
    }
    if (at('.')) {
      t.is_float = true;
      ++pos_;
      digits_required();
    }
    if (at('e') || at('E')) {
      t.is_float = true;
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      digits_required();
    }
    t.text = s_.substr(t.start, pos_ - t.start);
    return t;
  }

  // At the opening quote. The text is a view into the input when it holds
  // no escapes, else into `scratch`; either is valid until the next string
  // read into the same scratch.
  std::string_view string(std::string& scratch) {
    ++pos_;
    const std::size_t begin = pos_;
    for (;;) {
      if (eof()) fail("EOF while parsing a string", pos_);
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return s_.substr(begin, pos_ - 1 - begin);
      }
      if (c == '\\') break;
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (c < 0x80) {
        ++pos_;
      } else {
        utf8_sequence();
      }
    }
    scratch.assign(s_.substr(begin, pos_ - begin));
    for (;;) {
      if (eof()) fail("EOF while parsing a string", pos_);
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return scratch;
      }
      if (c == '\\') {
        escape(scratch);
      } else if (c < 0x20) {
        fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      } else {
        const std::size_t run = pos_;
        if (c < 0x80) {
          ++pos_;
        } else {
          utf8_sequence();
        }
        scratch.append(s_.substr(run, pos_ - run));
      }
    }
  }

 private:
  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

  void digits_required() {
    if (eof()) fail("EOF while parsing a value", pos_);
    if (!is_digit(peek())) fail("invalid number", pos_);
    while (!eof() && is_digit(peek())) ++pos_;
  }

  void utf8_sequence() {
    const std::size_t n = utf8::sequence_length(s_, pos_);
    if (n == 0) fail("invalid unicode code point", pos_);
    pos_ += n;
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) fail("EOF while parsing a string", pos_);
      const unsigned char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("invalid escape", pos_);
      }
      v = v * 16 + d;
      ++pos_;
    }
    return v;
  }

  // At a backslash.
  void escape(std::string& out) {
    const std::size_t start = pos_;
    ++pos_;
    if (eof()) fail("EOF while parsing a string", pos_);
    const char c = s_[pos_];
    ++pos_;
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: fail("invalid escape", pos_ - 1);
    }
    unsigned cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape", start);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A leading surrogate must be followed by the escape of a trailing one.
      if (eof()) fail("EOF while parsing a string", pos_);
      if (peek() != '\\') fail("unexpected end of hex escape", pos_);
      ++pos_;
      if (eof()) fail("EOF while parsing a string", pos_);
      if (peek() != 'u') fail("unexpected end of hex escape", pos_);
      ++pos_;
      const unsigned low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape", start);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append_code_point(out, cp);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace qf::json_scan
