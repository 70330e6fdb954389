#pragma once
// The one UTF-8 decoder of the agent: checks, decoding to code points and
// lossy conversion.
//
// Well-formed means what the Unicode standard says: no overlong forms, no
// surrogates, nothing above U+10FFFF. Ill-formed input is replaced the way
// the standard recommends ("maximal subpart"): each maximal prefix of a
// well-formed sequence that cannot be completed becomes one U+FFFD, and
// every other bad byte its own. So "\xE2\x82" (a cut euro sign) is one
// U+FFFD and "\xFF\xFF" two.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
inline constexpr char32_t kReplacementCodePoint = 0xFFFD;

// Looks at the sequence starting at p (p < end, *p >= 0x80). Returns its
// length when it is well formed; otherwise returns 0 and sets `bad` to the
// length of the maximal subpart to replace (at least 1).
inline std::size_t sequence(const unsigned char* p, const unsigned char* end, std::size_t& bad) noexcept {
  const unsigned char c = *p;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (p + i >= end) break;
    const unsigned char b = p[i];
    const bool ok = (i == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
  }
  if (i > need) return need + 1;
  bad = i;
  return 0;
}

// Length of the well-formed sequence at s[pos] (pos < s.size(); ASCII is
// 1), or 0 when there is none.
inline std::size_t sequence_length(std::string_view s, std::size_t pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  if (*p < 0x80) return 1;
  std::size_t bad = 0;
  return sequence(p, reinterpret_cast<const unsigned char*>(s.data()) + s.size(), bad);
}

// One decoding step at s[pos] (pos < s.size()).
struct Step {
  char32_t code_point;  // the character, or U+FFFD for ill-formed bytes
  std::size_t length;   // bytes taken: the sequence or the replaced subpart (>= 1)
  bool valid;
};
Step decode(std::string_view s, std::size_t pos) noexcept;

bool is_valid(std::string_view s) noexcept;

// Where the first ill-formed sequence starts and how many bytes it covers.
struct Invalid {
  std::size_t offset;
  std::size_t length;
};
std::optional<Invalid> first_invalid(std::string_view s) noexcept;

// Appends `s` to `out` with every ill-formed sequence replaced by U+FFFD.
void append_lossy(std::string& out, std::string_view s);
// `s` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid(std::string_view s);

// Appends the encoding of one code point (at most U+10FFFF; surrogates are
// the caller's business).
void append_code_point(std::string& out, char32_t cp);

}  // namespace qf::utf8
