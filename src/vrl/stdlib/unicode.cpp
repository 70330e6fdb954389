/*
 * Changes the case of UTF-8 text and strips white space from its ends. upper and lower each give
 * map_text an ASCII mapper and a table lookup, fixed at compile time; it runs ASCII stretches
 * through the first and decodes the rest for the second. The lookup finds the run of code points
 * that holds a character and adds that run's delta. Stripping builds no new string: it narrows a
 * view from the front, then from the back.
 */
#include "vrl/stdlib/unicode.hpp"

#include "runtime/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace qf::vrl::unicode {

namespace {

// Covers first, first + stride and so on up to last, each mapped by adding delta. A run with first
// 0x100, stride 2 and delta 1 would map 0x102 to 0x103 and leave 0x101 alone. stride must not be
// zero.
struct CaseRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};

#include "vrl/stdlib/unicode_case.inc"

// upper_bound gives the first run that starts beyond cp, so the run before it is the only
// candidate. This needs runs sorted by first that don't overlap. A code point in a gap or off the
// stride comes back unchanged.
template <std::size_t N>
char32_t map(const CaseRun (&table)[N], char32_t cp) noexcept {
  const auto* it = std::upper_bound(std::begin(table), std::end(table), cp,
                                    [](char32_t c, const CaseRun& r) { return c < r.first; });
  if (it == std::begin(table)) return cp;
  --it;
  if (cp > it->last || (cp - it->first) % it->stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + it->delta);
}

char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// ASCII is mapped byte by byte; only the rest is decoded and looked up.
template <char (*Ascii)(char), char32_t (*Wide)(char32_t)>
bool map_text(std::string_view s, std::string& out) {
  // Skips the ASCII prefix that is already right, so text that needs no change returns before out
  // is touched.
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80 && Ascii(s[i]) == s[i]) ++i;
  if (i == s.size()) return false;
  out.assign(s.substr(0, i));
  out.reserve(s.size());
  bool changed = false;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    if (run > i) {
      const std::size_t from = out.size();
      out.resize(from + (run - i));
      char* d = out.data() + from;
      const char* src = s.data() + i;
      // Gathers the changed bits of the whole run without a branch per byte; it stays 0 only if no
      // byte changed.
      unsigned diff = 0;
      for (std::size_t k = 0; k < run - i; ++k) {
        const char m = Ascii(src[k]);
        diff |= static_cast<unsigned char>(m ^ src[k]);
        d[k] = m;
      }
      changed |= diff != 0;
      i = run;
      continue;
    }
    const utf8::Step st = utf8::decode(s, i);
    const char32_t m = st.valid ? Wide(st.code_point) : st.code_point;
    if (!st.valid || m == st.code_point) {
      out.append(s.substr(i, st.length));
    } else {
      utf8::append_code_point(out, m);
      changed = true;
    }
    // The loop moves on only if decode gives a length of at least one, for ill-formed input too.
    i += st.length;
  }
  return changed;
}

bool ascii_space(unsigned char c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Length of the white space character at s[pos] (s[pos] >= 0x80), or 0.
std::size_t wide_space_at(std::string_view s, std::size_t pos) noexcept {
  // Only C2, E1, E2 and E3 lead white space; skip decoding anything else.
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c != 0xC2 && (c < 0xE1 || c > 0xE3)) return 0;
  const utf8::Step st = utf8::decode(s, pos);
  return st.valid && is_white_space(st.code_point) ? st.length : 0;
}

}  // namespace

char32_t simple_upper(char32_t cp) noexcept { return map(kToUpper, cp); }
char32_t simple_lower(char32_t cp) noexcept { return map(kToLower, cp); }

bool is_white_space(char32_t cp) noexcept {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool upper(std::string_view s, std::string& out) { return map_text<ascii_upper, simple_upper>(s, out); }
bool lower(std::string_view s, std::string& out) { return map_text<ascii_lower, simple_lower>(s, out); }

std::string_view strip_white_space(std::string_view s) noexcept {
  auto front = [&s] { return static_cast<unsigned char>(s.front()); };
  auto back = [&s] { return static_cast<unsigned char>(s.back()); };
  for (;;) {
    while (!s.empty() && ascii_space(front())) s.remove_prefix(1);
    if (s.empty() || front() < 0x80) break;
    const std::size_t n = wide_space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // A lead byte always starts a character, so a white space sequence that
  // ends the text is a whole character whatever comes before it.
  for (;;) {
    while (!s.empty() && ascii_space(back())) s.remove_suffix(1);
    if (s.empty() || back() < 0x80) break;
    // U+0085 and U+00A0 take two bytes in UTF-8 and the other wide spaces three, so these two
    // looks back cover them. The length must match so that the character ends exactly at the end
    // of the text.
    if (s.size() >= 2 && wide_space_at(s, s.size() - 2) == 2) {
      s.remove_suffix(2);
    } else if (s.size() >= 3 && wide_space_at(s, s.size() - 3) == 3) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  return s;
}

}  // namespace qf::vrl::unicode
