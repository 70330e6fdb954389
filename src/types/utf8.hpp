#pragma once
// UTF-8 checks shared by the event writer and the host facts.
//
// Invalid input is replaced the way the Unicode standard recommends
// ("maximal subpart"): each maximal prefix of a well-formed sequence that
// cannot be completed becomes one U+FFFD, and every other bad byte its own.

#include <cstddef>
#include <string>
#include <string_view>

namespace qf::types::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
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

inline bool is_valid(std::string_view s) noexcept {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t bad = 0;
    std::size_t n = sequence(p, end, bad);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Appends `s` to `out` with every invalid sequence replaced by U+FFFD.
inline void append_lossy(std::string& out, std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  auto run = p;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t bad = 0;
    std::size_t n = sequence(p, end, bad);
    if (n != 0) {
      p += n;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out.append(kReplacement);
    p += bad;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
}

}  // namespace qf::types::utf8
