/*
 * Turns values of the event language into text and reads JSON text back into values. Two recursive
 * writers do the output: append_literal produces the language's own notation, append_json_impl
 * produces JSON, and both append to a string that the caller owns. They share the timestamp
 * formatting, but have separate string escaping, because JSON must stay valid where the language
 * notation shows raw bytes. Reading goes through a one-pass recursive parser with a single cursor
 * and a depth limit. The key renderings at the end choose between these writers by kind and differ
 * mainly in what they do with input that cannot be rendered cleanly.
 */
#include "vrl/render.hpp"

#include "runtime/double_text.hpp"
#include "runtime/utf8.hpp"
#include "vrl/time_util.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace qf::vrl {

// Gives whole floats without a fraction, so 5.0 becomes "5" and looks the same as the integer 5.
// NaN and the infinities are named here first, which lets append_literal render any float without
// failing.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = shortest_double_text(d);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

namespace {

// Picks the shortest of three fixed widths that loses nothing: 500000000 gives ".500", 1500000
// gives ".001500" and 1500 gives ".000001500". Zero adds nothing, not even the dot. Expects 0 to
// 999999999, since a sign would land after the dot.
void append_fraction(std::string& out, std::int64_t nanos) {
  if (nanos == 0) return;
  char buf[32];
  if (nanos % 1000000 == 0) {
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1000000));
  } else if (nanos % 1000 == 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1000));
  } else {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  }
  out += buf;
}

// The flag changes just the separator and the suffix: "2024-01-02T03:04:05Z" with rfc, "2024-01-02
// 03:04:05 UTC" without. The fraction, if there is one, comes before the suffix.
void append_timestamp(std::string& out, Timestamp t, bool rfc) {
  const CivilTime c = civil_from_ns(t.ns);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02u:%02u:%02u", c.year, c.month, c.day, rfc ? 'T' : ' ', c.hour,
                c.minute, c.second);
  out += buf;
  append_fraction(out, c.nanos);
  out += rfc ? "Z" : " UTC";
}

// Keeps valid multi-byte UTF-8 readable and writes other high bytes as \xNN, so no input byte is
// lost. The bytes 61 ff 0a come out as "a\xff\n", quotes included.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8::sequence_length(s, i);
      // No valid sequence starts here: escape this one byte and try again at the next, so a
      // damaged byte does not swallow valid text after it.
      if (n == 0) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// Declared early because containers and literals call each other.
void append_literal(std::string& out, const Value& v, bool top_display);

// Elements are written with top_display off, so text inside a container is quoted even when the
// container itself is being displayed. Empty ones give "[]" and "{}", while filled objects get
// inner spaces, as in { "a": 1 }.
void append_container(std::string& out, const Value& v) {
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.as_array()) {
      if (!first) out += ", ";
      first = false;
      append_literal(out, e, false);
    }
    out += ']';
    return;
  }
  const auto& o = v.as_object();
  if (o.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  for (const auto& [k, e] : o) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, k.view());
    out += ": ";
    append_literal(out, e, false);
  }
  out += " }";
}

// top_display matters for bytes and timestamps alone: they appear bare when set, and as "..." or
// t'...' when not. Other kinds look the same either way.
void append_literal(std::string& out, const Value& v, bool top_display) {
  switch (v.kind()) {
    case Kind::null: out += "null"; break;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case Kind::integer: fmt::format_to(std::back_inserter(out), "{}", v.as_int()); break;
    case Kind::floating: out += float_text(v.as_float()); break;
    case Kind::bytes:
      if (top_display) {
        out += v.as_view();
      } else {
        append_quoted(out, v.as_view());
      }
      break;
    case Kind::timestamp:
      if (top_display) {
        append_timestamp(out, v.as_timestamp(), false);
      } else {
        out += "t'";
        append_timestamp(out, v.as_timestamp(), true);
        out += "'";
      }
      break;
    case Kind::regex: {
      out += "r'";
      // A single quote in the pattern gets a backslash in front, because the quote also delimits
      // the literal. Everything else, backslashes included, is copied as it stands.
      for (char c : v.as_regex().pattern) {
        if (c == '\'') out += '\\';
        out += c;
      }
      out += "'";
      break;
    }
    case Kind::array:
    case Kind::object: append_container(out, v); break;
  }
}

}  // namespace

std::string timestamp_display(Timestamp t) {
  std::string s;
  append_timestamp(s, t, false);
  return s;
}

std::string timestamp_rfc3339(Timestamp t) {
  std::string s;
  append_timestamp(s, t, true);
  return s;
}

void append_display(std::string& out, const Value& v) { append_literal(out, v, true); }

std::string display(const Value& v) {
  std::string s;
  append_literal(s, v, true);
  return s;
}

// Differs from display for a top-level text or timestamp: the text abc gives "abc" with its
// quotes, where display gives it without.
std::string debug(const Value& v) {
  std::string s;
  append_literal(s, v, false);
  return s;
}

std::string escaped_bytes(std::string_view s) {
  std::string out = "b";
  append_quoted(out, s);
  return out;
}

// ---- JSON writing ----

namespace {

// Copies unescaped stretches in one go: run marks the first byte not yet written, and flush(i)
// writes everything from there up to i. Any branch that writes something itself must flush first
// and then move run past the input it replaced, or bytes would be doubled or dropped.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;
  auto flush = [&](std::size_t i) {
    if (i > run) out.append(s.data() + run, i - run);
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8::sequence_length(s, i);
      if (n == 0) {
        flush(i);
        // Invalid UTF-8 becomes the replacement character, since JSON text has no way to carry raw
        // bytes. The original bytes cannot be recovered from the output, unlike with
        // append_quoted.
        const auto step = utf8::decode(s, i);
        out += utf8::kReplacement;
        i += step.length;
        run = i;
      } else {
        i += n;
      }
      continue;
    }
    if (c == '"' || c == '\\' || c < 0x20) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
      }
      run = i + 1;
    }
    ++i;
  }
  flush(s.size());
  out += '"';
}

// A negative indent means compact output with no line breaks or spaces; otherwise it is the number
// of spaces per level. Returns false at the first NaN or infinity, at any depth, and leaves the
// text written so far in out.
bool append_json_impl(std::string& out, const Value& v, int indent, int level) {
  auto newline = [&](int lvl) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(lvl * indent), ' ');
  };
  switch (v.kind()) {
    case Kind::null: out += "null"; return true;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; return true;
    case Kind::integer: fmt::format_to(std::back_inserter(out), "{}", v.as_int()); return true;
    case Kind::floating: {
      const double d = v.as_float();
      // JSON has no notation for these, so the failure travels up through the enclosing containers
      // instead of being written as null or text.
      if (!std::isfinite(d)) return false;
      char buf[kDoubleTextMax];
      out.append(buf, write_shortest_double(buf, d));
      return true;
    }
    case Kind::bytes: append_json_string(out, v.as_view()); return true;
    // Timestamps and regexes have no JSON type and become strings, so parsing the output gives
    // text back and not the original kind.
    case Kind::timestamp: out += '"'; append_timestamp(out, v.as_timestamp(), true); out += '"'; return true;
    case Kind::regex: append_json_string(out, v.as_regex().pattern); return true;
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        if (!append_json_impl(out, e, indent, level + 1)) return false;
      }
      // first is still true if nothing was written, which keeps an empty container as "[]" in the
      // indented form too.
      if (!first) newline(level);
      out += ']';
      return true;
    }
    case Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        append_json_string(out, k.view());
        out += indent < 0 ? ":" : ": ";
        if (!append_json_impl(out, e, indent, level + 1)) return false;
      }
      if (!first) newline(level);
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace

// On false, out keeps a partial document. A caller that goes on using the string must cut it back
// to its earlier length; to_json avoids this by writing to a string of its own.
bool append_json(std::string& out, const Value& v) { return append_json_impl(out, v, -1, 0); }

Result<std::string> to_json(const Value& v) {
  std::string s;
  if (!append_json(s, v)) return Error(ErrorKind::invalid_input, "NaN and infinite floats cannot be written as JSON");
  return s;
}

Result<std::string> to_json_pretty(const Value& v) {
  std::string s;
  if (!append_json_impl(s, v, 2, 0)) {
    return Error(ErrorKind::invalid_input, "NaN and infinite floats cannot be written as JSON");
  }
  return s;
}

// ---- JSON reading ----

namespace {

// Recursive descent over one cursor, p_. The parsing methods return false on failure after setting
// err_, and callers pass that straight up without moving p_, so fail() can report the place where
// parsing stopped. An instance is good for one run, as nothing resets the cursor.
class JsonReader {
 public:
  JsonReader(std::string_view t, std::uint32_t max_depth) : s_(t), max_depth_(max_depth) {}

  Result<Value> run() {
    Value v;
    if (!value(v, 0)) return fail();
    // Whitespace may follow the value but nothing else: "1 2" fails with "trailing characters at
    // offset 2".
    ws();
    if (p_ != s_.size()) {
      err_ = "trailing characters";
      return fail();
    }
    return v;
  }

 private:
  Error fail() const {
    return Error(ErrorKind::invalid_input, fmt::format("{} at offset {}", err_, p_));
  }
  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
  }
  // Leaves p_ at the start of the word on a mismatch. It does not look at what follows, so "truex"
  // matches here and is refused afterwards by whoever expects a comma, a bracket or the end.
  bool lit(std::string_view w) {
    if (s_.substr(p_, w.size()) != w) {
      err_ = "invalid literal";
      return false;
    }
    p_ += w.size();
    return true;
  }
  // depth counts the containers around this value. With a limit of 1, [1] is accepted and [[1]] is
  // refused; with 0, scalars alone pass. As the check comes before the recursion, it also bounds
  // stack use on hostile nesting.
  bool value(Value& out, std::uint32_t depth) {
    ws();
    if (p_ >= s_.size()) {
      err_ = "unexpected end of input";
      return false;
    }
    const char c = s_[p_];
    switch (c) {
      case '{': {
        if (depth >= max_depth_) {
          err_ = "nesting too deep";
          return false;
        }
        ++p_;
        out = Value::object();
        auto& o = out.mut_object();
        ws();
        // The empty object is handled before the loop, so inside the loop a key is required. That
        // is why {"a":1,} fails with "expected object key".
        if (p_ < s_.size() && s_[p_] == '}') {
          ++p_;
          return true;
        }
        for (;;) {
          ws();
          std::string key;
          if (p_ >= s_.size() || s_[p_] != '"') {
            err_ = "expected object key";
            return false;
          }
          if (!string(key)) return false;
          ws();
          if (p_ >= s_.size() || s_[p_] != ':') {
            err_ = "expected ':'";
            return false;
          }
          ++p_;
          Value e;
          if (!value(e, depth + 1)) return false;
          o.insert(SharedText(key), std::move(e));
          ws();
          if (p_ < s_.size() && s_[p_] == ',') {
            ++p_;
            continue;
          }
          if (p_ < s_.size() && s_[p_] == '}') {
            ++p_;
            return true;
          }
          err_ = "expected ',' or '}'";
          return false;
        }
      }
      case '[': {
        if (depth >= max_depth_) {
          err_ = "nesting too deep";
          return false;
        }
        ++p_;
        out = Value::array();
        auto& a = out.mut_array();
        ws();
        // Same split as for objects. In [1,] the value after the comma starts at the bracket,
        // falls through to number() and is reported as "invalid number".
        if (p_ < s_.size() && s_[p_] == ']') {
          ++p_;
          return true;
        }
        for (;;) {
          Value e;
          if (!value(e, depth + 1)) return false;
          a.push(std::move(e));
          ws();
          if (p_ < s_.size() && s_[p_] == ',') {
            ++p_;
            continue;
          }
          if (p_ < s_.size() && s_[p_] == ']') {
            ++p_;
            return true;
          }
          err_ = "expected ',' or ']'";
          return false;
        }
      }
      case '"': {
        std::string t;
        if (!string(t)) return false;
        out = Value(SharedText(t));
        return true;
      }
      case 't': out = Value(true); return lit("true");
      case 'f': out = Value(false); return lit("false");
      case 'n': out = Value(); return lit("null");
      // Any other first character ends up here, so stray input such as x is also reported as an
      // invalid number.
      default: return number(out);
    }
  }
  // Checks the JSON grammar by hand before converting, because strtoll and strtod accept forms
  // JSON forbids, such as a leading plus, hexadecimal or "inf".
  bool number(Value& out) {
    const std::size_t start = p_;
    if (p_ < s_.size() && s_[p_] == '-') ++p_;
    const std::size_t digits = p_;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    // Refuses a lone minus and leading zeros: "0" and "-0.5" pass, "01" does not.
    if (p_ == digits || (s_[digits] == '0' && p_ - digits > 1)) {
      err_ = "invalid number";
      return false;
    }
    bool is_float = false;
    if (p_ < s_.size() && s_[p_] == '.') {
      is_float = true;
      ++p_;
      const std::size_t f = p_;
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
      if (p_ == f) {
        err_ = "invalid number";
        return false;
      }
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      const std::size_t e = p_;
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
      if (p_ == e) {
        err_ = "invalid number";
        return false;
      }
    }
    // The C conversion functions need a terminating null, which a view into the input does not
    // have.
    const std::string text(s_.substr(start, p_ - start));
    if (!is_float) {
      // strtoll sets errno on overflow but does not clear it on success, so an old value would
      // look like a failure. An integer beyond 64 bits, such as 9223372036854775808, falls through
      // and becomes a float with possible loss of precision.
      errno = 0;
      char* end = nullptr;
      const long long i = std::strtoll(text.c_str(), &end, 10);
      if (errno == 0) {
        out = Value(static_cast<std::int64_t>(i));
        return true;
      }
    }
    const double d = std::strtod(text.c_str(), nullptr);
    // Stops input like 1e999 from becoming infinity, a value the JSON writer could not write back.
    if (!std::isfinite(d)) {
      err_ = "number out of range";
      return false;
    }
    out = Value(d);
    return true;
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Moves p_ only after all four digits are good. On failure v may hold a partial number and must
  // not be used.
  bool hex4(unsigned& v) {
    if (p_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(s_[p_ + static_cast<std::size_t>(i)]);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }
  // Must be called with p_ on the opening quote. Appends the decoded text to out and leaves p_
  // after the closing quote. Bytes of 0x80 and above are copied without a UTF-8 check; the cast to
  // unsigned char keeps them from being taken for control characters where char is signed.
  bool string(std::string& out) {
    ++p_;  // opening quote
    for (;;) {
      const std::size_t run = p_;
      while (p_ < s_.size() && s_[p_] != '"' && s_[p_] != '\\' && static_cast<unsigned char>(s_[p_]) >= 0x20) ++p_;
      out.append(s_.data() + run, p_ - run);
      if (p_ >= s_.size()) {
        err_ = "unterminated string";
        return false;
      }
      const char c = s_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') {
        err_ = "control character in string";
        return false;
      }
      ++p_;
      if (p_ >= s_.size()) {
        err_ = "unterminated string";
        return false;
      }
      const char e = s_[p_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) {
            err_ = "invalid unicode escape";
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF && p_ + 1 < s_.size() && s_[p_] == '\\' && s_[p_ + 1] == 'u') {
            const std::size_t save = p_;
            p_ += 2;
            unsigned lo = 0;
            if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = save;
            }
          }
          // A surrogate left without its partner is not a valid character, so it is replaced and
          // the string is still accepted.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = utf8::kReplacementCodePoint;
          utf8::append_code_point(out, cp);
          break;
        }
        default: err_ = "invalid escape"; return false;
      }
    }
  }

  // A view, so the text must outlive the reader.
  std::string_view s_;
  std::size_t p_ = 0;
  std::uint32_t max_depth_;
  const char* err_ = "invalid JSON";
};

}  // namespace

// A caller can lower the depth limit but not raise it above kMaxValueDepth.
Result<Value> parse_json_text(std::string_view text, std::uint32_t max_depth) {
  return JsonReader(text, std::min(max_depth, kMaxValueDepth)).run();
}

// ---- key renderings ----

namespace {
// Shared text for the simple kinds; container supplies the answer for whatever the switch does not
// list. Kinds are not marked in the result, so the integer 1 and the text "1" give the same key.
template <typename F>
std::string scalar_key(const Value& v, F&& container) {
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return v.as_bool() ? "true" : "false";
    case Kind::integer: return fmt::format("{}", v.as_int());
    case Kind::floating: return float_text(v.as_float());
    case Kind::timestamp: return timestamp_display(v.as_timestamp());
    default: return container(v);
  }
}
}  // namespace

// The strict rendering: invalid UTF-8 is an error, and so is a NaN or infinity inside an array or
// object. A bare NaN is not, as it takes the scalar path and gives "NaN".
Result<std::string> render_reduce_key(const Value& v) {
  if (v.is_bytes()) {
    if (!utf8::is_valid(v.as_view())) {
      return Error(ErrorKind::invalid_input, fmt::format("Group key is not valid UTF-8: {}", escaped_bytes(v.as_view())));
    }
    return std::string(v.as_view());
  }
  if (v.is_regex()) return debug(v);
  if (v.is_array() || v.is_object()) return to_json(v);
  return scalar_key(v, [](const Value&) { return std::string(); });
}

// Has no error to return, so values without a usable rendering share the key "default": regexes,
// and containers holding a NaN or infinity. Invalid UTF-8 keeps distinct keys through its escaped
// form.
std::string render_throttle_key(const Value& v) {
  if (v.is_bytes()) {
    if (!utf8::is_valid(v.as_view())) return escaped_bytes(v.as_view());
    return std::string(v.as_view());
  }
  if (v.is_regex()) return "default";
  if (v.is_array() || v.is_object()) {
    auto j = to_json(v);
    return j ? std::move(j).value() : std::string("default");
  }
  return scalar_key(v, [](const Value&) { return std::string("default"); });
}

// Also cannot fail, but repairs invalid UTF-8 instead of escaping it. Containers use the display
// form, not JSON, so [1, 2] keeps its space and a NaN inside is written out.
std::string render_bucket(const Value& v) {
  if (v.is_bytes()) return utf8::to_valid(v.as_view());
  if (v.is_regex() || v.is_array() || v.is_object()) return display(v);
  return scalar_key(v, [](const Value& x) { return display(x); });
}

}  // namespace qf::vrl
