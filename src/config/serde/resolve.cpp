// Resolution of YAML scalars to typed values, in the style of the YAML 1.2
// core schema as a permissive untyped reader applies it:
// - "yes", "no", "on", "off" are texts, not booleans;
// - decimal integers with a leading zero ("0123") are texts, so that the
//   YAML 1.1 octal reading never silently differs;
// - underscores in numbers are not accepted ("1_000" is a text);
// - a decimal integer beyond u64 / i64 becomes a float, while a hex, octal or
//   binary one beyond them stays a text;
// - a float beyond the range of a double ("1e400") stays a text.

#include "config/serde/scalar_text.hpp"
#include "config/serde/text.hpp"

#include <cmath>
#include <limits>

namespace qf::config::serde {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

int bool_word(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return 1;
  if (s == "false" || s == "False" || s == "FALSE") return 0;
  return -1;
}

int digit_value(char c, unsigned radix) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  return d >= 0 && static_cast<unsigned>(d) < radix ? d : -1;
}

enum class IntForm { none, value, leading_zero, decimal_overflow, radix_overflow };

struct IntParse {
  IntForm form = IntForm::none;
  Node node;
};

IntParse parse_int(std::string_view s) {
  IntParse r;
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return r;
  unsigned radix = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    radix = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    body.remove_prefix(2);
  } else if (body.size() > 1 && body[0] == '0') {
    // "0123": a text (see the top of the file), unless it is a float such as "01.5".
    if (body.find_first_not_of("0123456789") == std::string_view::npos) r.form = IntForm::leading_zero;
    return r;
  }
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : body) {
    const int d = digit_value(c, radix);
    if (d < 0) return r;
    if (magnitude > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / radix) overflow = true;
    if (!overflow) magnitude = magnitude * radix + static_cast<uint64_t>(d);
  }
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // |i64 min|
  if (negative && !overflow && magnitude > kMinMagnitude) overflow = true;
  if (overflow) {
    r.form = radix == 10 ? IntForm::decimal_overflow : IntForm::radix_overflow;
    return r;
  }
  r.form = IntForm::value;
  if (!negative) {
    r.node = Node::integer(magnitude);
  } else if (magnitude == kMinMagnitude) {
    r.node = Node::integer(std::numeric_limits<int64_t>::min());
  } else {
    r.node = Node::integer(-static_cast<int64_t>(magnitude));
  }
  return r;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_float_form(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

// A float node for a float-looking text, or false (not a float, or beyond
// the range of a double).
bool parse_float(std::string_view s, Node* out) {
  std::string_view unsigned_part = s;
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) unsigned_part.remove_prefix(1);
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    *out = Node::number(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    *out = Node::number(std::numeric_limits<double>::quiet_NaN());
    return true;
  }
  if (!is_float_form(s)) return false;
  const std::string_view text = !s.empty() && s.front() == '+' ? s.substr(1) : s;
  double v = 0.0;
  if (!detail::parse_decimal_float(text, &v)) return false;
  *out = Node::number(v);
  return true;
}

// Resolution under a core-schema tag; false when the text does not fit it.
bool resolve_core(std::string_view type, std::string_view s, Node* out) {
  if (type == "str") {
    *out = Node::string(std::string(s));
    return true;
  }
  if (type == "null") {
    if (!is_null_word(s)) return false;
    *out = Node::null_value();
    return true;
  }
  if (type == "bool") {
    const int b = bool_word(s);
    if (b < 0) return false;
    *out = Node::boolean(b == 1);
    return true;
  }
  if (type == "int") {
    IntParse p = parse_int(s);
    if (p.form != IntForm::value) return false;
    *out = std::move(p.node);
    return true;
  }
  if (type == "float") {
    if (parse_float(s, out)) return true;
    IntParse p = parse_int(s);
    if (p.form != IntForm::value) return false;
    *out = Node::number(p.node.kind == Node::Kind::pos_int ? static_cast<double>(p.node.u)
                                                            : static_cast<double>(p.node.i));
    return true;
  }
  return false;
}

}  // namespace

namespace detail {

Node resolve_plain(std::string_view s) {
  if (is_null_word(s)) return Node::null_value();
  if (const int b = bool_word(s); b >= 0) return Node::boolean(b == 1);
  if (!s.empty() && (is_digit(s.front()) || s.front() == '+' || s.front() == '-' || s.front() == '.')) {
    IntParse p = parse_int(s);
    if (p.form == IntForm::value) return std::move(p.node);
    if (p.form == IntForm::radix_overflow || p.form == IntForm::leading_zero) return Node::string(std::string(s));
    Node f;
    if (parse_float(s, &f)) return f;
  }
  return Node::string(std::string(s));
}

}  // namespace detail

Node resolve_scalar(const Node& n) {
  if (n.kind != Node::Kind::yaml_scalar) return n;
  Node r;
  bool resolved = false;
  if (n.tag.size() > kCoreTagPrefix.size() && n.tag.compare(0, kCoreTagPrefix.size(), kCoreTagPrefix) == 0) {
    resolved = resolve_core(std::string_view(n.tag).substr(kCoreTagPrefix.size()), n.text, &r);
    // A text that does not fit its tag stays a text; the reader that
    // expected the tagged type reports it.
    if (!resolved) {
      r = Node::string(n.text);
      resolved = true;
    }
  } else if (n.tag == "!") {
    r = Node::string(n.text);  // the non-specific tag: a text whatever it looks like
    resolved = true;
  }
  if (!resolved) r = n.style == ScalarStyle::plain ? detail::resolve_plain(n.text) : Node::string(n.text);
  r.origin = n.origin;
  r.style = n.style;
  r.tag = n.tag;
  r.mark = n.mark;
  return r;
}

Node resolve_tree(const Node& n, Origin origin) {
  Node r;
  if (n.kind == Node::Kind::yaml_scalar) {
    r = resolve_scalar(n);
  } else {
    // Copy the node's own fields; the children are resolved one by one below.
    r.kind = n.kind;
    r.style = n.style;
    r.flag = n.flag;
    r.u = n.u;
    r.i = n.i;
    r.f = n.f;
    r.text = n.text;
    r.tag = n.tag;
    r.mark = n.mark;
    r.items.reserve(n.items.size());
    for (const auto& item : n.items) r.items.push_back(resolve_tree(item, origin));
    r.entries.reserve(n.entries.size());
    for (const auto& e : n.entries) r.entries.push_back(MapEntry{resolve_tree(e.key, origin), resolve_tree(e.value, origin)});
  }
  r.origin = origin;
  return r;
}

}  // namespace qf::config::serde
