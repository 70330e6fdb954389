// Strict JSON text reader (RFC 8259) producing the document tree with
// positions. Error texts follow the common wording of JSON readers; the
// position is the line and column (both 1-based, columns in characters) of
// the offending character, or of the place just past the end of the text for
// the end-of-input errors.

#include "config/serde/scalar_text.hpp"
#include "config/serde/text.hpp"

#include <limits>

namespace qf::config::serde {
namespace {

// Nesting of arrays and objects beyond this is refused, so that hostile
// input cannot exhaust the stack of this reader or of the tree's users.
constexpr int kMaxDepth = 128;

struct Failure {
  std::string message;
  size_t offset;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  JsonParse run() {
    JsonParse result;
    try {
      result.root = value(0);
      skip_ws();
      if (pos_ < s_.size()) fail("trailing characters", pos_);
      result.ok = true;
    } catch (const Failure& f) {
      result.ok = false;
      result.root = Node{};
      result.root.origin = Origin::json_text;
      result.error = SyntaxError{f.message, mark_at(f.offset)};
    }
    return result;
  }

 private:
  [[noreturn]] static void fail(std::string message, size_t offset) { throw Failure{std::move(message), offset}; }

  bool eof() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Marks are asked for in increasing order of offset, so the line and column
  // are carried forward from the previous one.
  Mark mark_at(size_t offset) {
    if (offset < mark_offset_) {
      mark_offset_ = 0;
      mark_line_ = 1;
      mark_column_ = 1;
    }
    if (offset > s_.size()) offset = s_.size();
    for (; mark_offset_ < offset; ++mark_offset_) {
      const unsigned char c = static_cast<unsigned char>(s_[mark_offset_]);
      if (c == '\n') {
        ++mark_line_;
        mark_column_ = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++mark_column_;
      }
    }
    return Mark{mark_line_, mark_column_};
  }

  Node make(Node n, size_t start) {
    n.origin = Origin::json_text;
    n.mark = mark_at(start);
    return n;
  }

  Node value(int depth) {
    skip_ws();
    if (eof()) fail("EOF while parsing a value", pos_);
    switch (peek()) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"': {
        const size_t start = pos_;
        return make(Node::string(string()), start);
      }
      case 't':
        return literal("true", Node::boolean(true));
      case 'f':
        return literal("false", Node::boolean(false));
      case 'n':
        return literal("null", Node::null_value());
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        fail("expected value", pos_);
    }
  }

  Node literal(std::string_view word, Node n) {
    const size_t start = pos_;
    for (char c : word) {
      if (eof()) fail("EOF while parsing a value", pos_);
      if (peek() != c) fail("expected ident", pos_);
      ++pos_;
    }
    return make(std::move(n), start);
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  Node number() {
    const size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (eof()) fail("invalid number", pos_);
    uint64_t magnitude = 0;
    bool overflow = false;
    if (peek() == '0') {
      ++pos_;
      if (!eof() && is_digit(peek())) fail("invalid number", pos_);
    } else if (is_digit(peek())) {
      while (!eof() && is_digit(peek())) {
        const auto d = static_cast<uint64_t>(peek() - '0');
        if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
        if (!overflow) magnitude = magnitude * 10 + d;
        ++pos_;
      }
    } else {
      fail("invalid number", pos_);
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      ++pos_;
      digits_required();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      digits_required();
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    if (!is_float && !overflow) {
      if (!negative) return make(Node::integer(magnitude), start);
      // "-0" is a float, as it cannot be told from 0 as an integer.
      if (magnitude != 0 && magnitude < kMinMagnitude) return make(Node::integer(-static_cast<int64_t>(magnitude)), start);
      if (magnitude == kMinMagnitude) return make(Node::integer(std::numeric_limits<int64_t>::min()), start);
    }
    double v = 0.0;
    if (!detail::parse_decimal_float(text, &v)) fail("number out of range", start);
    return make(Node::number(v), start);
  }

  void digits_required() {
    if (eof()) fail("EOF while parsing a value", pos_);
    if (!is_digit(peek())) fail("invalid number", pos_);
    while (!eof() && is_digit(peek())) ++pos_;
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) fail("EOF while parsing a string", pos_);
      const char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else fail("invalid escape", pos_);
      v = v * 16 + d;
      ++pos_;
    }
    return v;
  }

  // At the opening quote; returns the unescaped text.
  std::string string() {
    ++pos_;
    std::string out;
    while (true) {
      if (eof()) fail("EOF while parsing a string", pos_);
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        escape(out);
      } else if (c < 0x20) {
        fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      } else if (c < 0x80) {
        const size_t run = pos_;
        while (!eof()) {
          const unsigned char d = static_cast<unsigned char>(peek());
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++pos_;
        }
        out.append(s_.substr(run, pos_ - run));
      } else {
        const size_t len = detail::utf8_sequence_length(s_, pos_);
        if (len == 0) fail("invalid unicode code point", pos_);
        out.append(s_.substr(pos_, len));
        pos_ += len;
      }
    }
  }

  void escape(std::string& out) {
    const size_t start = pos_;
    ++pos_;
    if (eof()) fail("EOF while parsing a string", pos_);
    const char c = peek();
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
    detail::append_utf8(out, cp);
  }

  Node object(int depth) {
    const size_t start = pos_;
    if (depth >= kMaxDepth) fail("recursion limit exceeded", start);
    ++pos_;
    Node n = make(Node::mapping(), start);
    skip_ws();
    if (eof()) fail("EOF while parsing an object", pos_);
    if (peek() == '}') {
      ++pos_;
      return n;
    }
    while (true) {
      skip_ws();
      if (eof()) fail("EOF while parsing an object", pos_);
      if (peek() != '"') fail(!n.entries.empty() && peek() == '}' ? "trailing comma" : "key must be a string", pos_);
      const size_t key_start = pos_;
      Node key = make(Node::string(string()), key_start);
      skip_ws();
      if (eof()) fail("EOF while parsing an object", pos_);
      if (peek() != ':') fail("expected `:`", pos_);
      ++pos_;
      Node v = value(depth + 1);
      n.entries.push_back(MapEntry{std::move(key), std::move(v)});
      skip_ws();
      if (eof()) fail("EOF while parsing an object", pos_);
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return n;
      }
      fail("expected `,` or `}`", pos_);
    }
  }

  Node array(int depth) {
    const size_t start = pos_;
    if (depth >= kMaxDepth) fail("recursion limit exceeded", start);
    ++pos_;
    Node n = make(Node::sequence(), start);
    skip_ws();
    if (eof()) fail("EOF while parsing a list", pos_);
    if (peek() == ']') {
      ++pos_;
      return n;
    }
    while (true) {
      n.items.push_back(value(depth + 1));
      skip_ws();
      if (eof()) fail("EOF while parsing a list", pos_);
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (!eof() && peek() == ']') fail("trailing comma", pos_);
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return n;
      }
      fail("expected `,` or `]`", pos_);
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t mark_offset_ = 0;
  uint32_t mark_line_ = 1;
  uint32_t mark_column_ = 1;
};

}  // namespace

JsonParse parse_json(std::string_view text) { return JsonReader(text).run(); }

}  // namespace qf::config::serde
