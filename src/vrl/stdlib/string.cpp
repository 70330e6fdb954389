// Text functions. Texts are bytes; lengths and positions count bytes except
// where a function says characters.

#include "runtime/utf8.hpp"
#include "vrl/stdlib/common.hpp"
#include "vrl/stdlib/regex_util.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

namespace qf::vrl {

using namespace lib;

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string lowered(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = lower(c);
  return r;
}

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
  out = Value(s.size() >= p.size() && (cs ? s.substr(0, p.size()) == p : ieq(s.substr(0, p.size()), p)));
  return true;
}

bool f_ends_with(Ctx&, Args& a, Value& out) {
  const auto s = a[0].as_view(), p = a[1].as_view();
  const bool cs = opt_bool(a, 2, true);
  out = Value(s.size() >= p.size() &&
              (cs ? s.substr(s.size() - p.size()) == p : ieq(s.substr(s.size() - p.size()), p)));
  return true;
}

bool f_downcase(Ctx&, Args& a, Value& out) {
  out = str(lowered(a[0].as_view()));
  return true;
}

bool f_upcase(Ctx&, Args& a, Value& out) {
  std::string r(a[0].as_view());
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out = str(r);
  return true;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool f_strip_whitespace(Ctx&, Args& a, Value& out) {
  auto s = a[0].as_view();
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  out = str(s);
  return true;
}

// Byte offset after `chars` characters (invalid bytes count as one each).
std::size_t char_offset(std::string_view s, std::int64_t chars) {
  std::size_t i = 0;
  for (std::int64_t n = 0; n < chars && i < s.size(); ++n) {
    const std::size_t len = utf8::sequence_length(s, i);
    i += len == 0 ? 1 : len;
  }
  return i;
}

bool f_truncate(Ctx& ctx, Args& a, Value& out) {
  const auto s = a[0].as_view();
  const std::int64_t limit = a[1].as_int();
  if (limit < 0) return ctx.fail("limit must not be negative");
  const std::size_t cut = char_offset(s, limit);
  if (cut >= s.size()) {
    out = a[0];
    return true;
  }
  std::string r(s.substr(0, cut));
  if (a.has(3)) {
    r += a[3].as_view();
  } else if (opt_bool(a, 2, false)) {
    r += "...";
  }
  out = str(r);
  return true;
}

bool f_split(Ctx& ctx, Args& a, Value& out) {
  const auto s = a[0].as_view();
  std::int64_t limit = a.has(2) ? a[2].as_int() : INT64_MAX;
  if (limit < 0) return ctx.fail("limit must not be negative");
  if (limit == 0) limit = INT64_MAX;
  Value arr = Value::array();
  auto& items = arr.mut_array();
  if (a[1].is_bytes()) {
    const auto sep = a[1].as_view();
    if (sep.empty()) {
      // Each character on its own.
      std::size_t i = 0;
      while (i < s.size()) {
        if (static_cast<std::int64_t>(items.size()) + 1 >= limit) {
          items.push(str(s.substr(i)));
          i = s.size();
          break;
        }
        std::size_t len = utf8::sequence_length(s, i);
        if (len == 0) len = 1;
        items.push(str(s.substr(i, len)));
        i += len;
      }
    } else {
      std::size_t start = 0;
      while (true) {
        const std::size_t pos = static_cast<std::int64_t>(items.size()) + 1 >= limit ? std::string_view::npos
                                                                                    : s.find(sep, start);
        if (pos == std::string_view::npos) {
          items.push(str(s.substr(start)));
          break;
        }
        items.push(str(s.substr(start, pos - start)));
        start = pos + sep.size();
      }
    }
  } else {
    const RE2& re = *a[1].as_regex().re;
    re2::StringPiece input(s.data(), s.size());
    std::size_t start = 0, search = 0;
    re2::StringPiece m;
    while (static_cast<std::int64_t>(items.size()) + 1 < limit && search <= s.size() &&
           re.Match(input, search, s.size(), RE2::UNANCHORED, &m, 1)) {
      const std::size_t mb = static_cast<std::size_t>(m.data() - s.data());
      if (m.empty()) {
        if (mb >= s.size()) break;
        if (mb == 0 && start == 0) {
          search = 1;
          continue;
        }
      }
      items.push(str(s.substr(start, mb - start)));
      start = mb + m.size();
      search = m.empty() ? start + 1 : start;
    }
    items.push(str(s.substr(start)));
  }
  out = std::move(arr);
  return true;
}

bool f_join(Ctx& ctx, Args& a, Value& out) {
  const auto sep = opt_str(a, 1, "");
  std::string r;
  bool first = true;
  for (const auto& e : a[0].as_array()) {
    if (!e.is_bytes()) return ctx.fail(fmt::format("all array items must be strings, found {}", kind_name(e.kind())));
    if (!first) r += sep;
    first = false;
    r += e.as_view();
    if (r.size() > kMaxTextBytes) return ctx.fail("text too long");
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
    if (pat.empty()) {
      out = a[0];
      return true;
    }
    std::size_t start = 0;
    while (count != 0) {
      const std::size_t pos = s.find(pat, start);
      if (pos == std::string_view::npos) break;
      r.append(s.substr(start, pos - start));
      r.append(with);
      start = pos + pat.size();
      if (count > 0) --count;
    }
    r.append(s.substr(start));
  } else {
    if (!regex_replace(*a[1].as_regex().re, s, with, count, r)) return ctx.fail("replacement failed");
  }
  if (r.size() > (64U << 20)) return ctx.fail("result too large");
  out = str(r);
  return true;
}

bool f_slice(Ctx& ctx, Args& a, Value& out) {
  const std::int64_t len = a[0].is_bytes() ? static_cast<std::int64_t>(a[0].as_view().size())
                                           : static_cast<std::int64_t>(a[0].as_array().size());
  std::int64_t start = a[1].as_int();
  std::int64_t end = a.has(2) ? a[2].as_int() : len;
  if (start < 0) start += len;
  if (end < 0) end += len;
  if (start < 0 || start > len) return ctx.fail("start is out of range");
  end = std::min(end, len);
  if (end < start) return ctx.fail("end is before start");
  const auto b = static_cast<std::size_t>(start), e = static_cast<std::size_t>(end);
  if (a[0].is_bytes()) {
    out = str(a[0].as_view().substr(b, e - b));
  } else {
    const auto& items = a[0].as_array().items();
    out = Value::array(std::vector<Value>(items.begin() + static_cast<std::ptrdiff_t>(b),
                                          items.begin() + static_cast<std::ptrdiff_t>(e)));
  }
  return true;
}

bool f_length(Ctx&, Args& a, Value& out) {
  const Value& v = a[0];
  std::size_t n = v.is_bytes() ? v.as_view().size() : v.is_array() ? v.as_array().size() : v.as_object().size();
  out = Value(static_cast<std::int64_t>(n));
  return true;
}

bool f_strlen(Ctx&, Args& a, Value& out) {
  const auto s = a[0].as_view();
  std::int64_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const std::size_t l = utf8::sequence_length(s, i);
    i += l == 0 ? 1 : l;
  }
  out = Value(n);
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
  if (!a.has(1) && s.size() > 2 && s[0] == '0') {
    if (s[1] == 'x' || s[1] == 'X') base = 16, s.remove_prefix(2);
    else if (s[1] == 'o' || s[1] == 'O') base = 8, s.remove_prefix(2);
    else if (s[1] == 'b' || s[1] == 'B') base = 2, s.remove_prefix(2);
  }
  if (base < 2 || base > 36) return ctx.fail("base must be between 2 and 36");
  if (s.empty()) return ctx.fail("unable to parse the text as an integer");
  std::uint64_t v = 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return ctx.fail("unable to parse the text as an integer");
    if (d >= base) return ctx.fail("unable to parse the text as an integer");
    if (v > (kLimit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      return ctx.fail("integer out of range");
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (!neg && v > static_cast<std::uint64_t>(INT64_MAX)) return ctx.fail("integer out of range");
  out = Value(neg ? (v == kLimit ? INT64_MIN : -static_cast<std::int64_t>(v)) : static_cast<std::int64_t>(v));
  return true;
}

}  // namespace

void add_string_functions(std::vector<FunctionDef>& t) {
  t.push_back({"contains", {req("value", kStr), req("substring", kStr), opt("case_sensitive", kBool)}, kBool, false, f_contains});
  t.push_back({"starts_with", {req("value", kStr), req("substring", kStr), opt("case_sensitive", kBool)}, kBool, false, f_starts_with});
  t.push_back({"ends_with", {req("value", kStr), req("substring", kStr), opt("case_sensitive", kBool)}, kBool, false, f_ends_with});
  t.push_back({"downcase", {req("value", kStr)}, kStr, false, f_downcase});
  t.push_back({"upcase", {req("value", kStr)}, kStr, false, f_upcase});
  t.push_back({"strip_whitespace", {req("value", kStr)}, kStr, false, f_strip_whitespace});
  t.push_back({"truncate", {req("value", kStr), req("limit", kInt), opt("ellipsis", kBool), opt("suffix", kStr)}, kStr, true, f_truncate});
  t.push_back({"split", {req("value", kStr), req("pattern", kStr | kRe), opt("limit", kInt)}, kArr, false, f_split});
  t.push_back({"join", {req("value", kArr), opt("separator", kStr)}, kStr, true, f_join});
  t.push_back({"replace", {req("value", kStr), req("pattern", kStr | kRe), req("with", kStr), opt("count", kInt)}, kStr, false, f_replace});
  t.push_back({"slice", {req("value", kStr | kArr), req("start", kInt), opt("end", kInt)}, kStr | kArr, true, f_slice});
  t.push_back({"length", {req("value", kStr | kArr | kObj)}, kInt, false, f_length});
  t.push_back({"strlen", {req("value", kStr)}, kInt, false, f_strlen});
  t.push_back({"parse_int", {req("value", kStr), opt("base", kInt)}, kInt, true, f_parse_int});
}

}  // namespace qf::vrl
