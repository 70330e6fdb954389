/*
 * Turns program text into a list of tokens for the parser, and checks or splits single paths given
 * as text. One cursor moves forward over the source: blanks and comments are skipped, then the
 * next token is read by its first character, with separate routines for paths, numbers and the
 * quoted forms. Scanning routines return false and leave a message behind, and the main loop adds
 * the position of the token that failed. Path checks use the same path routines but skip no
 * blanks, and they demand that the path reach the end of the text.
 */
#include "vrl/lexer.hpp"

#include "runtime/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace qf::vrl {

std::string position_text(std::string_view source, Position pos) {
  std::uint32_t line = 1, col = 1;
  for (std::uint32_t i = 0; i < pos.offset && i < source.size(); ++i) {
    if (source[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return fmt::format("line {}, column {}", line, col);
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new Tok without a text. The return after it covers values outside the enumeration.
std::string_view tok_text(Tok t) {
  switch (t) {
    case Tok::end: return "end of program";
    case Tok::newline: return "line break";
    case Tok::integer: return "integer";
    case Tok::floating: return "float";
    case Tok::string: return "string";
    case Tok::regex: return "regex";
    case Tok::timestamp: return "timestamp";
    case Tok::ident: return "identifier";
    case Tok::path: return "path";
    case Tok::kw_if: return "`if`";
    case Tok::kw_else: return "`else`";
    case Tok::kw_abort: return "`abort`";
    case Tok::kw_true: return "`true`";
    case Tok::kw_false: return "`false`";
    case Tok::kw_null: return "`null`";
    case Tok::lparen: return "`(`";
    case Tok::rparen: return "`)`";
    case Tok::lbracket: return "`[`";
    case Tok::rbracket: return "`]`";
    case Tok::lbrace: return "`{`";
    case Tok::rbrace: return "`}`";
    case Tok::comma: return "`,`";
    case Tok::colon: return "`:`";
    case Tok::semicolon: return "`;`";
    case Tok::assign: return "`=`";
    case Tok::bang: return "`!`";
    case Tok::eq: return "`==`";
    case Tok::ne: return "`!=`";
    case Tok::lt: return "`<`";
    case Tok::le: return "`<=`";
    case Tok::gt: return "`>`";
    case Tok::ge: return "`>=`";
    case Tok::and_: return "`&&`";
    case Tok::or_: return "`||`";
    case Tok::coalesce: return "`??`";
    case Tok::plus: return "`+`";
    case Tok::minus: return "`-`";
    case Tok::star: return "`*`";
    case Tok::slash: return "`/`";
    case Tok::percent: return "`%`";
  }
  return "token";
}

namespace {

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
// Field names are looser than variable names: they may contain '@' and may start with a digit. A
// leading dot therefore makes `.5` a path with the field "5", not a number.
bool field_char(char c) { return ident_char(c) || c == '@'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Holds the cursor p_ over the text s_. An instance is good for one pass, either run() or
// path_only(), because neither resets the cursor or the error.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  Result<std::vector<Token>> run() {
    std::vector<Token> out;
    while (true) {
      skip_space();
      Token t;
      // Taken after the blanks are skipped, so the offset is that of the token's first character.
      t.pos.offset = static_cast<std::uint32_t>(p_);
      if (p_ >= s_.size()) {
        // The list always closes with an end token, even for an empty source. The parser depends
        // on this: its lookahead stops at the last token.
        t.kind = Tok::end;
        out.push_back(std::move(t));
        return out;
      }
      // The error carries the start of the token, not the place where scanning stopped: an
      // unterminated string is reported at its opening quote.
      if (!next(t, out)) return fail(t.pos);
      out.push_back(std::move(t));
    }
  }

  // For is_path: a whole text that is one path.
  bool path_only(std::vector<PathSegment>& segs, bool& meta) {
    // When this check fails, or when text is left over after a valid path, error stays empty.
    // parse_path() uses that to choose its fallback message.
    if (s_.empty() || (s_[0] != '.' && s_[0] != '%')) return false;
    meta = s_[0] == '%';
    ++p_;
    if (!path_tail(segs, meta)) return false;
    return p_ == s_.size();
  }

  // Message without a position. It is public because parse_path() reads it directly, while run()
  // goes through fail(), which adds line and column.
  std::string error;

 private:
  Error fail(Position pos) const {
    return Error(ErrorKind::invalid_input, fmt::format("{}: {}", position_text(s_, pos), error));
  }

  void skip_space() {
    while (p_ < s_.size()) {
      const char c = s_[p_];
      // '\n' is not among the blanks, since line breaks separate statements and must reach the
      // parser as tokens. For the same reason a comment is skipped only up to its line break, not
      // past it.
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '#') {
        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
      } else if (c == '\\' && p_ + 1 < s_.size() && s_[p_ + 1] == '\n') {
        p_ += 2;  // line continuation
      } else {
        return;
      }
    }
  }

  // Tells whether the last token could end a value, which settles the two meanings of '%'. In `.a
  // % 2` the token before is a path, so '%' is the remainder operator; in `x = %b` it is `=`, so a
  // metadata path starts. A line break does not end an operand here, so a line may start with a
  // metadata path.
  static bool ends_operand(const std::vector<Token>& out) {
    if (out.empty()) return false;
    switch (out.back().kind) {
      case Tok::integer: case Tok::floating: case Tok::string: case Tok::regex: case Tok::timestamp:
      case Tok::ident: case Tok::path: case Tok::rparen: case Tok::rbracket: case Tok::rbrace:
      case Tok::kw_true: case Tok::kw_false: case Tok::kw_null:
        return true;
      default:
        return false;
    }
  }

  bool next(Token& t, const std::vector<Token>& out) {
    const char c = s_[p_];
    // Compares c and the character after it, with a bounds check, so an operator at the very end
    // of the source is not read past.
    auto two = [&](char a, char b) { return c == a && p_ + 1 < s_.size() && s_[p_ + 1] == b; };
    auto op = [&](Tok k, std::size_t n) {
      t.kind = k;
      p_ += n;
      return true;
    };
    if (c == '\n') return op(Tok::newline, 1);
    if (c == '.') {
      t.kind = Tok::path;
      ++p_;
      return path_tail(t.segments, false);
    }
    if (c == '%' && !ends_operand(out)) {
      t.kind = Tok::path;
      t.metadata = true;
      ++p_;
      return path_tail(t.segments, true);
    }
    if (digit(c)) return number(t);
    if (c == '"') {
      t.kind = Tok::string;
      return quoted(t.text);
    }
    // Must come before the identifier branch, which would otherwise take the prefix letter as a
    // name. The quote has to follow at once, so a variable called `s` still works.
    if ((c == 's' || c == 'r' || c == 't') && p_ + 1 < s_.size() && s_[p_ + 1] == '\'') {
      t.kind = c == 's' ? Tok::string : c == 'r' ? Tok::regex : Tok::timestamp;
      p_ += 2;
      return raw(t.text);
    }
    if (ident_start(c)) {
      const std::size_t start = p_;
      while (p_ < s_.size() && ident_char(s_[p_])) ++p_;
      t.text = std::string(s_.substr(start, p_ - start));
      // The whole word is compared, so `iffy` stays an identifier. Keywords return before the path
      // step below and never carry segments.
      if (t.text == "if") { t.kind = Tok::kw_if; return true; }
      if (t.text == "else") { t.kind = Tok::kw_else; return true; }
      if (t.text == "abort") { t.kind = Tok::kw_abort; return true; }
      if (t.text == "true") { t.kind = Tok::kw_true; return true; }
      if (t.text == "false") { t.kind = Tok::kw_false; return true; }
      if (t.text == "null") { t.kind = Tok::kw_null; return true; }
      t.kind = Tok::ident;
      if (p_ < s_.size() && (s_[p_] == '.' || s_[p_] == '[')) {
        // A dot joins the identifier only if a field can start right after it; otherwise it is
        // left for the next token. A '[' joins only without a blank: `a[0]` is one token with an
        // index, while `a [0]` gives an identifier and then a bracket.
        if (s_[p_] == '[' || (p_ + 1 < s_.size() && (field_char(s_[p_ + 1]) || s_[p_ + 1] == '"'))) {
          return segments(t.segments);
        }
      }
      return true;
    }
    // Two-character operators are tried before the single ones, or `==` would come out as two
    // assignments. A lone '&', '|' or '?' has no single form and ends as an unexpected character.
    if (two('=', '=')) return op(Tok::eq, 2);
    if (two('!', '=')) return op(Tok::ne, 2);
    if (two('<', '=')) return op(Tok::le, 2);
    if (two('>', '=')) return op(Tok::ge, 2);
    if (two('&', '&')) return op(Tok::and_, 2);
    if (two('|', '|')) return op(Tok::or_, 2);
    if (two('?', '?')) return op(Tok::coalesce, 2);
    switch (c) {
      case '(': return op(Tok::lparen, 1);
      case ')': return op(Tok::rparen, 1);
      case '[': return op(Tok::lbracket, 1);
      case ']': return op(Tok::rbracket, 1);
      case '{': return op(Tok::lbrace, 1);
      case '}': return op(Tok::rbrace, 1);
      case ',': return op(Tok::comma, 1);
      case ':': return op(Tok::colon, 1);
      case ';': return op(Tok::semicolon, 1);
      case '=': return op(Tok::assign, 1);
      case '!': return op(Tok::bang, 1);
      case '<': return op(Tok::lt, 1);
      case '>': return op(Tok::gt, 1);
      case '+': return op(Tok::plus, 1);
      case '-': return op(Tok::minus, 1);
      case '*': return op(Tok::star, 1);
      case '/': return op(Tok::slash, 1);
      case '%': return op(Tok::percent, 1);
      default: break;
    }
    error = fmt::format("unexpected character {}", printable(c));
    return false;
  }

  // Bytes outside printable ASCII are shown in hex, so that a control character or one byte of a
  // UTF-8 sequence does not end up raw in the message. A tab appears as 0x09.
  static std::string printable(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) return fmt::format("`{}`", c);
    return fmt::format("0x{:02x}", u);
  }

  // After the leading '.' or '%': the path's segments. A bare '.' is the root.
  bool path_tail(std::vector<PathSegment>& segs, bool meta) {
    (void)meta;
    // The first field needs no dot of its own because the sign before it is already consumed.
    // `.[0]` has no first field and goes straight to the index in segments().
    if (p_ < s_.size() && (field_char(s_[p_]) || s_[p_] == '"')) {
      if (!field(segs)) return false;
    }
    return segments(segs);
  }

  // The caller must have seen a field character or a quote at the cursor. Without that check the
  // unquoted branch would add an empty field name, or read past the end.
  bool field(std::vector<PathSegment>& segs) {
    PathSegment seg;
    if (s_[p_] == '"') {
      if (!quoted(seg.field)) return false;
    } else {
      const std::size_t start = p_;
      while (p_ < s_.size() && field_char(s_[p_])) ++p_;
      seg.field = std::string(s_.substr(start, p_ - start));
    }
    segs.push_back(std::move(seg));
    return true;
  }

  // Further segments: .field, ."quoted", [index].
  bool segments(std::vector<PathSegment>& segs) {
    while (p_ < s_.size()) {
      if (s_[p_] == '.' && p_ + 1 < s_.size() && (field_char(s_[p_ + 1]) || s_[p_ + 1] == '"')) {
        ++p_;
        if (!field(segs)) return false;
      } else if (s_[p_] == '[') {
        ++p_;
        bool neg = false;
        if (p_ < s_.size() && s_[p_] == '-') {
          neg = true;
          ++p_;
        }
        const std::size_t start = p_;
        std::int64_t v = 0;
        while (p_ < s_.size() && digit(s_[p_])) {
          // Keeps the next step within range: at the bound, 922337203685477579, v * 10 + 9 is
          // 9223372036854775799, just below INT64_MAX. As v never exceeds INT64_MAX, negating it
          // below cannot overflow either.
          if (v > (INT64_MAX - 9) / 10) {
            error = "path index out of range";
            return false;
          }
          v = v * 10 + (s_[p_] - '0');
          ++p_;
        }
        // Catches `[]` and `[-]`, where no digit was read, as well as a missing bracket. Blanks
        // inside the brackets are rejected too.
        if (p_ == start || p_ >= s_.size() || s_[p_] != ']') {
          error = "path index must be an integer between brackets";
          return false;
        }
        ++p_;
        PathSegment seg;
        seg.is_index = true;
        seg.index = neg ? -v : v;
        segs.push_back(seg);
      } else {
        break;
      }
    }
    // The count includes a first field already added by path_tail(), so the limit holds for the
    // path as a whole.
    if (segs.size() > 64) {
      error = "path has too many segments";
      return false;
    }
    return true;
  }

  // Expects a digit at the cursor. A minus sign is a token of its own, which the parser folds into
  // the literal.
  bool number(Token& t) {
    const std::size_t start = p_;
    while (p_ < s_.size() && (digit(s_[p_]) || s_[p_] == '_')) ++p_;
    bool is_float = false;
    // The dot belongs to the number only if a digit follows, so `1.5` is a float while `1.foo`
    // gives the integer 1 and then a path.
    if (p_ + 1 < s_.size() && s_[p_] == '.' && digit(s_[p_ + 1])) {
      is_float = true;
      ++p_;
      while (p_ < s_.size() && (digit(s_[p_]) || s_[p_] == '_')) ++p_;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      // Looks ahead with q and moves the cursor only when the exponent has a digit. For `1e` the
      // cursor stays on the 'e', which the check below then rejects as an invalid number.
      std::size_t q = p_ + 1;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      if (q < s_.size() && digit(s_[q])) {
        is_float = true;
        p_ = q;
        while (p_ < s_.size() && digit(s_[p_])) ++p_;
      }
    }
    if (p_ < s_.size() && ident_char(s_[p_])) {
      error = "invalid number";
      return false;
    }
    std::string text;
    // strtoll and strtod stop at an underscore, so `1_000` has to become "1000" first.
    for (char ch : s_.substr(start, p_ - start)) {
      if (ch != '_') text += ch;
    }
    if (!is_float) {
      // strtoll reports overflow through errno and does not clear it on success, so an old value
      // would look like a failure. 9223372036854775808 is one past the range and goes on to
      // strtod.
      errno = 0;
      const long long v = std::strtoll(text.c_str(), nullptr, 10);
      if (errno == 0) {
        t.kind = Tok::integer;
        t.int_value = v;
        return true;
      }
      // Beyond the 64-bit range: read as a float rather than wrap.
    }
    const double d = std::strtod(text.c_str(), nullptr);
    // strtod returns infinity for input such as `1e999`; refusing it here keeps number literals
    // finite.
    if (!std::isfinite(d)) {
      error = "number out of range";
      return false;
    }
    t.kind = Tok::floating;
    t.float_value = d;
    return true;
  }

  static int hexval(char c) {
    if (digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Starts on the opening quote and appends the decoded text to out. Line breaks inside the quotes
  // are kept as part of the string.
  bool quoted(std::string& out) {
    ++p_;  // opening quote
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') {
        out += c;
        ++p_;
        continue;
      }
      if (p_ + 1 >= s_.size()) break;
      const char e = s_[p_ + 1];
      // Steps over the backslash and the escape letter before the switch, so the unicode case
      // starts at its '{'.
      p_ += 2;
      switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case '{': out += '{'; break;
        case '}': out += '}'; break;
        case '\n': break;  // continuation inside a string
        case 'u': {
          if (p_ >= s_.size() || s_[p_] != '{') {
            error = "invalid unicode escape";
            return false;
          }
          ++p_;
          std::uint32_t cp = 0;
          int n = 0;
          while (p_ < s_.size() && s_[p_] != '}' && n < 7) {
            const int h = hexval(s_[p_]);
            if (h < 0) break;
            cp = cp * 16 + static_cast<std::uint32_t>(h);
            ++p_;
            ++n;
          }
          // Surrogates and values above 0x10FFFF are not Unicode scalar values and have no valid
          // UTF-8 form.
          if (p_ >= s_.size() || s_[p_] != '}' || n == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            error = "invalid unicode escape";
            return false;
          }
          ++p_;
          utf8::append_code_point(out, cp);
          break;
        }
        default:
          p_ -= 2;
          error = fmt::format("invalid escape character \\{}", printable(e));
          return false;
      }
    }
    error = "unterminated string literal";
    return false;
  }

  // Raw literal body after the opening quote: only \' is special (it stands
  // for '); every other backslash stays as written. The literal ends at the
  // first ' that is not preceded by that escape.
  bool raw(std::string& out) {
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (c == '\'') {
        ++p_;
        return true;
      }
      // Because a backslash before a quote always forms the escape, a raw literal cannot end in a
      // backslash.
      if (c == '\\' && p_ + 1 < s_.size() && s_[p_ + 1] == '\'') {
        out += '\'';
        p_ += 2;
        continue;
      }
      out += c;
      ++p_;
    }
    error = "unterminated literal";
    return false;
  }

  // A view, so the source must outlive the Lexer. Tokens hold their own strings and do not point
  // into it.
  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace

Result<std::vector<Token>> lex(std::string_view source) { return Lexer(source).run(); }

bool is_path(std::string_view text) {
  Lexer l(text);
  std::vector<PathSegment> segs;
  bool meta = false;
  return l.path_only(segs, meta);
}

Result<std::vector<PathSegment>> parse_path(std::string_view text) {
  Lexer l(text);
  std::vector<PathSegment> segs;
  bool meta = false;
  if (!l.path_only(segs, meta)) {
    // With no message set, the text either lacks the leading sign, as in `a`, or goes on after the
    // path, as in `.a b`.
    return Error(ErrorKind::invalid_input, fmt::format("not a path: {}", l.error.empty() ? "unexpected text" : l.error));
  }
  // The sign is dropped, so `.a` and `%a` give the same segments; a caller that has to tell them
  // apart must look at the text.
  return segs;
}

}  // namespace qf::vrl
