// Text functions. Texts are bytes; `length` counts bytes, while strlen,
// truncate and slice count characters (each ill-formed byte as one).

#include "runtime/utf8.hpp"
#include "vrl/stdlib/common.hpp"
#include "vrl/stdlib/regex_util.hpp"
#include "vrl/stdlib/unicode.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace qf::vrl {

using namespace lib;

namespace {

// Implements the text functions of the script language, from searching and case changes to
// cutting, splitting, joining, replacing and number parsing, and registers them in one table.
// Functions that cut by character share the steps of advance, which skips ASCII runs quickly and
// decodes the rest one sequence at a time. Splitting sends pieces to a callback, so that the same
// walk can first weigh and then build. Functions whose result could grow large measure it before
// building it. Failures go through ctx.fail, and some unchanged texts are returned as the argument
// itself.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Folds byte by byte, so the length stays the same and multi-byte characters are not folded as
// characters. Only the case-insensitive comparisons use this; downcase and upcase go through the
// unicode helpers.
std::string lowered(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = lower(c);
  return r;
}

// An empty substring is found in every text, since find then returns position 0.
bool f_contains(Ctx&, Args& a, Value& out) {
  const auto hay = a[0].as_view();
  const auto needle = a[1].as_view();
  if (opt_bool(a, 2, true)) {
    out = Value(hay.find(needle) != std::string_view::npos);
  } else {
    out = Value(lowered(hay).find(lowered(needle)) != std::string::npos);
  }
  return true;
}

bool f_starts_with(Ctx&, Args& a, Value& out) {
  const auto s = a[0].as_view(), p = a[1].as_view();
  const bool cs = opt_bool(a, 2, true);
  // The length test also guards ieq, though a short text would already differ in size after substr
  // clamps it.
  out = Value(s.size() >= p.size() && (cs ? s.substr(0, p.size()) == p : ieq(s.substr(0, p.size()), p)));
  return true;
}

bool f_ends_with(Ctx&, Args& a, Value& out) {
  const auto s = a[0].as_view(), p = a[1].as_view();
  const bool cs = opt_bool(a, 2, true);
  // The length test must come first: with a suffix longer than the text, the subtraction would
  // wrap around and substr would throw.
  out = Value(s.size() >= p.size() &&
              (cs ? s.substr(s.size() - p.size()) == p : ieq(s.substr(s.size() - p.size()), p)));
  return true;
}

bool f_downcase(Ctx&, Args& a, Value& out) {
  std::string r;
  // `r` is used only when the helper returns true; otherwise the argument itself becomes the
  // result.
  out = unicode::lower(a[0].as_view(), r) ? str(r) : a[0];
  return true;
}

bool f_upcase(Ctx&, Args& a, Value& out) {
  std::string r;
  out = unicode::upper(a[0].as_view(), r) ? str(r) : a[0];
  return true;
}

bool f_strip_whitespace(Ctx&, Args& a, Value& out) {
  const auto s = a[0].as_view();
  const auto stripped = unicode::strip_white_space(s);
  // Stripping only shortens the view, so an equal size means nothing was removed.
  out = stripped.size() == s.size() ? a[0] : str(stripped);
  return true;
}

// Where the run of ASCII bytes from `pos` ends, at `limit` at the latest;
// eight bytes at a time, since most texts are all ASCII.
std::size_t ascii_end(std::string_view s, std::size_t pos, std::size_t limit) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // A whole word is read only if it ends by `limit`. memcpy allows any alignment, and the mask
  // tests the top bit of each byte, so byte order does not matter. When a word holds a non-ASCII
  // byte, the loop below finds its exact place.
  for (std::uint64_t w; pos + 8 <= limit; pos += 8) {
    std::memcpy(&w, s.data() + pos, 8);
    if (w & kHigh) break;
  }
  while (pos < limit && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos;
}

// Moves `pos` on by `chars` characters (each ill-formed byte counts as one);
// returns how many were left when the text ended first.
std::int64_t advance(std::string_view s, std::size_t& pos, std::int64_t chars) {
  while (chars > 0 && pos < s.size()) {
    // An ASCII byte is one character, so a run capped at `chars` bytes can never step over too
    // many characters.
    const std::size_t limit = pos + static_cast<std::size_t>(std::min<std::uint64_t>(
                                        static_cast<std::uint64_t>(chars), s.size() - pos));
    const std::size_t run = ascii_end(s, pos, limit);
    chars -= static_cast<std::int64_t>(run - pos);
    pos = run;
    if (chars == 0 || pos == s.size()) break;
    // Here pos is at a non-ASCII byte with characters still to go. In "aéb", moving 2 characters
    // takes the run "a", then the two bytes of "é", and ends at byte 3; moving 5 ends at byte 4
    // and returns 2.
    const std::size_t len = utf8::sequence_length(s, pos);
    pos += len == 0 ? 1 : len;
    --chars;
  }
  return chars;
}

// Byte offset after `chars` characters.
std::size_t char_offset(std::string_view s, std::int64_t chars) {
  std::size_t i = 0;
  advance(s, i, chars);
  return i;
}

// Characters in `s`, counted as advance steps over them.
std::int64_t char_count(std::string_view s) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t run = ascii_end(s, i, s.size());
    n += static_cast<std::int64_t>(run - i);
    i = run;
    if (i == s.size()) break;
    const std::size_t len = utf8::sequence_length(s, i);
    i += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

bool f_truncate(Ctx& ctx, Args& a, Value& out) {
  const auto s = a[0].as_view();
  const std::int64_t limit = a[1].as_int();
  if (limit < 0) return ctx.fail("limit must not be negative");
  const std::size_t cut = char_offset(s, limit);
  // A text that fits is returned without suffix or ellipsis, even if one was asked for.
  if (cut >= s.size()) {
    out = a[0];
    return true;
  }
  std::string r(s.substr(0, cut));
  // An explicit suffix wins over the ellipsis flag. Either is added after the cut and not counted
  // in the limit: "hello" with limit 3 and the ellipsis gives "hel...", six characters.
  if (a.has(3)) {
    r += a[3].as_view();
  } else if (opt_bool(a, 2, false)) {
    r += "...";
  }
  out = str(r);
  return true;
}

// Visits the pieces of `s` split at `sep` (empty: at every character), at
// most `limit` of them; `f` returns false to stop.
template <typename F>
void text_pieces(std::string_view s, std::string_view sep, std::int64_t limit, F&& f) {
  std::int64_t n = 0;
  if (sep.empty()) {
    std::size_t i = 0;
    while (i < s.size()) {
      // The last piece allowed takes the whole rest: "abc" with limit 2 gives "a" and "bc".
      if (n + 1 >= limit) {
        f(s.substr(i));
        return;
      }
      std::size_t len = utf8::sequence_length(s, i);
      if (len == 0) len = 1;
      if (!f(s.substr(i, len))) return;
      ++n;
      i += len;
    }
    // An empty text split at every character gives no pieces, whereas with a non-empty separator
    // it gives one empty piece.
    return;
  }
  std::size_t start = 0;
  while (true) {
    // Once only one piece is left, the separator is no longer looked for: "a,b,c" with limit 2
    // gives "a" and "b,c". A separator at the end yields an empty last piece.
    const std::size_t pos = n + 1 >= limit ? std::string_view::npos : s.find(sep, start);
    if (pos == std::string_view::npos) {
      f(s.substr(start));
      return;
    }
    if (!f(s.substr(start, pos - start))) return;
    ++n;
    start = pos + sep.size();
  }
}

// Like text_pieces, but split at the matches of `re`. `start` is where the current piece begins
// and `search` where the next match may begin; they differ after an empty match. With `x*`, "abc"
// gives "a", "b", "c": the empty matches at both ends of the text are passed over, so they add no
// empty pieces.
template <typename F>
void regex_pieces(const RE2& re, std::string_view s, std::int64_t limit, F&& f) {
  re2::StringPiece input(s.data(), s.size());
  std::size_t start = 0, search = 0;
  std::int64_t n = 0;
  re2::StringPiece m;
  while (n + 1 < limit && search <= s.size() && re.Match(input, search, s.size(), RE2::UNANCHORED, &m, 1)) {
    const std::size_t mb = static_cast<std::size_t>(m.data() - s.data());
    if (m.empty()) {
      if (mb >= s.size()) break;
      // An empty match at the very start would yield an empty first piece, so the search moves on
      // while the piece still begins at 0.
      if (mb == 0 && start == 0) {
        search = 1;
        continue;
      }
    }
    if (!f(s.substr(start, mb - start))) return;
    ++n;
    start = mb + m.size();
    // The piece begins right at an empty match, but searching there again would return the same
    // match.
    search = m.empty() ? start + 1 : start;
  }
  f(s.substr(start));
}

bool f_split(Ctx& ctx, Args& a, Value& out) {
  const auto s = a[0].as_view();
  std::int64_t limit = a.has(2) ? a[2].as_int() : INT64_MAX;
  if (limit < 0) return ctx.fail("limit must not be negative");
  // A limit of 0 means no limit, the same as leaving it out.
  if (limit == 0) limit = INT64_MAX;
  // Weigh the pieces first: a long text split finely must fail before
  // millions of pieces are built.
  std::uint64_t weight = 1;
  std::size_t count = 0;
  auto weigh = [&](std::string_view piece) {
    weight += text_weight(piece.size());
    ++count;
    // Returning false ends the walk early. The result for the last piece is ignored by the
    // walkers, so the weight is tested again afterwards.
    return weight <= kMaxValueWeight;
  };
  if (a[1].is_bytes()) {
    text_pieces(s, a[1].as_view(), limit, weigh);
  } else {
    regex_pieces(*a[1].as_regex().re, s, limit, weigh);
  }
  if (weight > kMaxValueWeight) return ctx.fail("value too large");
  std::vector<Value> items;
  items.reserve(count);
  // Runs over the same text, pattern and limit as weigh, so it sees the same pieces and `count` is
  // the exact number to reserve.
  auto keep = [&](std::string_view piece) {
    items.push_back(str(piece));
    return true;
  };
  if (a[1].is_bytes()) {
    text_pieces(s, a[1].as_view(), limit, keep);
  } else {
    regex_pieces(*a[1].as_regex().re, s, limit, keep);
  }
  out = Value::array(std::move(items));
  return true;
}

bool f_join(Ctx& ctx, Args& a, Value& out) {
  const auto sep = opt_str(a, 1, "");
  const auto& arr = a[0].as_array();
  std::size_t total = 0;
  bool any = false;
  // Checks every item as well as the total, so the second loop can read each as text. `any` rather
  // than a non-zero total decides about the separator, since the first item may be empty: "" and
  // "a" joined by "," give ",a".
  for (const auto& e : arr) {
    if (!e.is_bytes()) return ctx.fail(fmt::format("all array items must be strings, found {}", kind_name(e.kind())));
    total += e.as_view().size() + (any ? sep.size() : 0);
    any = true;
    if (total > kMaxTextBytes) return ctx.fail("text too long");
  }
  std::string r;
  r.reserve(total);
  bool first = true;
  for (const auto& e : arr) {
    if (!first) r += sep;
    first = false;
    r += e.as_view();
  }
  out = str(r);
  return true;
}

bool f_replace(Ctx& ctx, Args& a, Value& out) {
  const auto s = a[0].as_view();
  const auto with = a[2].as_view();
  std::int64_t count = a.has(3) ? a[3].as_int() : -1;
  std::string r;
  if (a[1].is_bytes()) {
    const auto pat = a[1].as_view();
    // An empty pattern is found at every position without moving the search on, so the loops below
    // would not advance.
    if (pat.empty()) {
      out = a[0];
      return true;
    }
    // Size the result before building it: a short text replaced by a long
    // one many times over must fail at once.
    std::size_t size = s.size();
    // A separate counter, since the building loop needs the original count. Negative means all
    // matches, 0 none.
    std::int64_t left = count;
    for (std::size_t pos = s.find(pat); left != 0 && pos != std::string_view::npos; pos = s.find(pat, pos + pat.size())) {
      // Each match is still part of `size`, so subtracting first cannot go below zero. Replacing
      // "X" by "12" in "aXbX" takes it from 4 to 5 to 6.
      size = size - pat.size() + with.size();
      if (size > kMaxTextBytes) return ctx.fail("result too large");
      if (left > 0) --left;
    }
    r.reserve(size);
    std::size_t start = 0;
    while (count != 0) {
      const std::size_t pos = s.find(pat, start);
      if (pos == std::string_view::npos) break;
      r.append(s.substr(start, pos - start));
      r.append(with);
      // Goes on after the match in the source text, so inserted text is never searched, and
      // matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
      start = pos + pat.size();
      if (count > 0) --count;
    }
    r.append(s.substr(start));
  } else {
    if (!regex_replace(*a[1].as_regex().re, s, with, count, r)) return ctx.fail("result too large");
  }
  out = str(r);
  return true;
}

// Text positions count characters, as strlen and truncate do, so a cut
// never falls inside one. Only positions from the end need the whole text
// counted; the rest walk no further than the cut.
bool slice_text(Ctx& ctx, Args& a, Value& out) {
  const auto s = a[0].as_view();
  std::int64_t start = a[1].as_int();
  std::optional<std::int64_t> end;
  if (a.has(2)) end = a[2].as_int();
  if (start < 0 || (end && *end < 0)) {
    const std::int64_t len = char_count(s);
    // With "héllo", -3 and -1 become 2 and 4, which selects "ll".
    if (start < 0) start += len;
    if (end && *end < 0) *end += len;
  }
  std::size_t b = 0;
  // Characters left over mean the start lies beyond the end. A start equal to the length is
  // allowed and gives an empty text.
  if (start < 0 || advance(s, b, start) > 0) return ctx.fail("start is out of range");
  // Also catches an end that is still negative after adding the length, because start is at least
  // 0 here.
  if (end && *end < start) return ctx.fail("end is before start");
  std::size_t e = s.size();
  if (end) {
    // Goes on from the start offset instead of walking the text again. An end past the text stops
    // at its last byte.
    e = b;
    advance(s, e, *end - start);
  }
  out = str(s.substr(b, e - b));
  return true;
}

bool f_slice(Ctx& ctx, Args& a, Value& out) {
  if (a[0].is_bytes()) return slice_text(ctx, a, out);
  const auto& items = a[0].as_array().items();
  const auto len = static_cast<std::int64_t>(items.size());
  std::int64_t start = a[1].as_int();
  std::int64_t end = a.has(2) ? a[2].as_int() : len;
  if (start < 0) start += len;
  if (end < 0) end += len;
  // Start must lie within 0 and len, while an end that is too large is cut back to len: five items
  // with start -2 and no end give positions 3 to 5.
  if (start < 0 || start > len) return ctx.fail("start is out of range");
  end = std::min(end, len);
  if (end < start) return ctx.fail("end is before start");
  out = Value::array(std::vector<Value>(items.begin() + static_cast<std::ptrdiff_t>(start),
                                        items.begin() + static_cast<std::ptrdiff_t>(end)));
  return true;
}

bool f_length(Ctx&, Args& a, Value& out) {
  const Value& v = a[0];
  // The last branch relies on the declared kinds: what is neither text nor array is an object. "é"
  // counts 2 here but 1 in strlen.
  std::size_t n = v.is_bytes() ? v.as_view().size() : v.is_array() ? v.as_array().size() : v.as_object().size();
  out = Value(static_cast<std::int64_t>(n));
  return true;
}

bool f_strlen(Ctx&, Args& a, Value& out) {
  out = Value(char_count(a[0].as_view()));
  return true;
}

bool f_parse_int(Ctx& ctx, Args& a, Value& out) {
  auto s = a[0].as_view();
  std::int64_t base = a.has(1) ? a[1].as_int() : 10;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A prefix is read only when no base was given, after the sign, and with at least one character
  // behind it. "-0x1f" gives -31, while "010" is decimal 10. With an explicit base 16, "0x1f"
  // fails, since x has digit value 33.
  if (!a.has(1) && s.size() > 2 && s[0] == '0') {
    if (s[1] == 'x' || s[1] == 'X') base = 16, s.remove_prefix(2);
    else if (s[1] == 'o' || s[1] == 'O') base = 8, s.remove_prefix(2);
    else if (s[1] == 'b' || s[1] == 'B') base = 2, s.remove_prefix(2);
  }
  if (base < 2 || base > 36) return ctx.fail("base must be between 2 and 36");
  if (s.empty()) return ctx.fail("unable to parse the text as an integer");
  std::uint64_t v = 0;
  // The magnitude of INT64_MIN, one more than INT64_MAX; the sign is applied only at the end.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return ctx.fail("unable to parse the text as an integer");
    if (d >= base) return ctx.fail("unable to parse the text as an integer");
    // Tests v * base + d against the limit without computing it, so nothing wraps. In base 10 with
    // v at 922337203685477580, digit 8 passes and reaches exactly 2^63; digit 9 lowers the
    // quotient to 922337203685477579 and fails.
    if (v > (kLimit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      return ctx.fail("integer out of range");
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (!neg && v > static_cast<std::uint64_t>(INT64_MAX)) return ctx.fail("integer out of range");
  // 2^63 has no positive signed form to negate, so it maps to INT64_MIN directly.
  out = Value(neg ? (v == kLimit ? INT64_MIN : -static_cast<std::int64_t>(v)) : static_cast<std::int64_t>(v));
  return true;
}

}  // namespace

// The flag before each function is true exactly for those that can call ctx.fail, so it must
// change if a function gains or loses a failure path. Parameter positions are the indexes used in
// `a`.
void add_string_functions(std::vector<FunctionDef>& t) {
  t.push_back({"contains", {req("value", kStr), req("substring", kStr), opt("case_sensitive", kBool)}, kBool, false, f_contains});
  t.push_back({"starts_with", {req("value", kStr), req("substring", kStr), opt("case_sensitive", kBool)}, kBool, false, f_starts_with});
  t.push_back({"ends_with", {req("value", kStr), req("substring", kStr), opt("case_sensitive", kBool)}, kBool, false, f_ends_with});
  t.push_back({"downcase", {req("value", kStr)}, kStr, false, f_downcase});
  t.push_back({"upcase", {req("value", kStr)}, kStr, false, f_upcase});
  t.push_back({"strip_whitespace", {req("value", kStr)}, kStr, false, f_strip_whitespace});
  t.push_back({"truncate", {req("value", kStr), req("limit", kInt), opt("ellipsis", kBool), opt("suffix", kStr)}, kStr, true, f_truncate});
  // The pattern may be text or a regex, which is why split and replace test is_bytes before
  // reading it.
  t.push_back({"split", {req("value", kStr), req("pattern", kStr | kRe), opt("limit", kInt)}, kArr, true, f_split});
  t.push_back({"join", {req("value", kArr), opt("separator", kStr)}, kStr, true, f_join});
  t.push_back({"replace", {req("value", kStr), req("pattern", kStr | kRe), req("with", kStr), opt("count", kInt)}, kStr, true, f_replace});
  t.push_back({"slice", {req("value", kStr | kArr), req("start", kInt), opt("end", kInt)}, kStr | kArr, true, f_slice});
  t.push_back({"length", {req("value", kStr | kArr | kObj)}, kInt, false, f_length});
  t.push_back({"strlen", {req("value", kStr)}, kInt, false, f_strlen});
  t.push_back({"parse_int", {req("value", kStr), opt("base", kInt)}, kInt, true, f_parse_int});
}

}  // namespace qf::vrl
