// Strict JSON text reader (RFC 8259) producing the document tree with
// positions. Error texts follow the common wording of JSON readers; the
// position is the line and column (both 1-based, columns in characters) of
// the offending character, or of the place just past the end of the text for
// the end-of-input errors.

#include "config/serde/scalar_text.hpp"
#include "config/serde/text.hpp"
#include "runtime/json_scan.hpp"

#include <limits>

namespace qf::config::serde {
namespace {

// Nesting of arrays and objects beyond this is refused, so that hostile
// input cannot exhaust the stack of this reader or of the tree's users.
constexpr int kMaxDepth = 128;

using json_scan::fail;

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : sc_(text) {}

  JsonParse run() {
    JsonParse result;
    try {
      result.root = value(0);
      sc_.end();
      result.ok = true;
    } catch (const json_scan::Failure& f) {
      result.ok = false;
      result.root = Node{};
      result.root.origin = Origin::json_text;
      result.error = SyntaxError{f.message, mark_at(f.offset)};
    }
    return result;
  }

 private:
  // Marks are asked for in increasing order of offset, so the line and column
  // are carried forward from the previous one.
  Mark mark_at(size_t offset) {
    const std::string_view s = sc_.text();
    if (offset < mark_offset_) {
      mark_offset_ = 0;
      mark_line_ = 1;
      mark_column_ = 1;
    }
    if (offset > s.size()) offset = s.size();
    for (; mark_offset_ < offset; ++mark_offset_) {
      const unsigned char c = static_cast<unsigned char>(s[mark_offset_]);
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
    sc_.skip_ws();
    if (sc_.eof()) fail("EOF while parsing a value", sc_.pos());
    const size_t start = sc_.pos();
    switch (sc_.peek()) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return make(Node::string(string()), start);
      case 't':
        sc_.literal("true");
        return make(Node::boolean(true), start);
      case 'f':
        sc_.literal("false");
        return make(Node::boolean(false), start);
      case 'n':
        sc_.literal("null");
        return make(Node::null_value(), start);
      default:
        if (sc_.peek() == '-' || (sc_.peek() >= '0' && sc_.peek() <= '9')) return number();
        fail("expected value", start);
    }
  }

  Node number() {
    const json_scan::NumberToken t = sc_.number("invalid number");
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    if (!t.is_float && !t.overflow) {
      if (!t.negative) return make(Node::integer(t.magnitude), t.start);
      // "-0" is a float, as it cannot be told from 0 as an integer.
      if (t.magnitude != 0 && t.magnitude < kMinMagnitude) {
        return make(Node::integer(-static_cast<int64_t>(t.magnitude)), t.start);
      }
      if (t.magnitude == kMinMagnitude) return make(Node::integer(std::numeric_limits<int64_t>::min()), t.start);
    }
    double v = 0.0;
    if (!detail::parse_decimal_float(t.text, &v)) fail("number out of range", t.start);
    return make(Node::number(v), t.start);
  }

  // At the opening quote; returns the unescaped text.
  std::string string() { return std::string(sc_.string(scratch_)); }

  Node object(int depth) {
    const size_t start = sc_.pos();
    if (depth >= kMaxDepth) fail("recursion limit exceeded", start);
    sc_.advance();
    Node n = make(Node::mapping(), start);
    sc_.skip_ws();
    if (sc_.eof()) fail("EOF while parsing an object", sc_.pos());
    if (sc_.at('}')) {
      sc_.advance();
      return n;
    }
    do {
      sc_.skip_ws();
      sc_.key_start(n.entries.empty());
      const size_t key_start = sc_.pos();
      Node key = make(Node::string(string()), key_start);
      sc_.colon();
      Node v = value(depth + 1);
      n.entries.push_back(MapEntry{std::move(key), std::move(v)});
    } while (sc_.next_item('}', "EOF while parsing an object"));
    return n;
  }

  Node array(int depth) {
    const size_t start = sc_.pos();
    if (depth >= kMaxDepth) fail("recursion limit exceeded", start);
    sc_.advance();
    Node n = make(Node::sequence(), start);
    sc_.skip_ws();
    if (sc_.eof()) fail("EOF while parsing a list", sc_.pos());
    if (sc_.at(']')) {
      sc_.advance();
      return n;
    }
    do {
      n.items.push_back(value(depth + 1));
    } while (sc_.next_item(']', "EOF while parsing a list"));
    return n;
  }

  json_scan::Scanner sc_;
  std::string scratch_;
  size_t mark_offset_ = 0;
  uint32_t mark_line_ = 1;
  uint32_t mark_column_ = 1;
};

}  // namespace

JsonParse parse_json(std::string_view text) { return JsonReader(text).run(); }

}  // namespace qf::config::serde
