/*
 * Walks byte strings as UTF-8, leaving the judgement of each non-ASCII sequence to `sequence` from
 * the header. Checking, decoding and lossy copying all advance by the length it returns or, when
 * that is 0, act on the bad length it sets.
 */
#include "runtime/utf8.hpp"

#include <cstring>

namespace qf::utf8 {

namespace {

const unsigned char* bytes(std::string_view s) noexcept { return reinterpret_cast<const unsigned char*>(s.data()); }

// Past the run of ASCII bytes at p, eight at a time: most payloads are
// ASCII throughout.
const unsigned char* skip_ascii(const unsigned char* p, const unsigned char* end) noexcept {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    // A set top bit means a non-ASCII byte somewhere in these eight. The byte loop below finds
    // which one, and also covers a tail shorter than eight.
    if (w & kHigh) break;
    p += 8;
  }
  while (p < end && *p < 0x80) ++p;
  return p;
}

}  // namespace

Step decode(std::string_view s, std::size_t pos) noexcept {
  const unsigned char* p = bytes(s) + pos;
  if (*p < 0x80) return {*p, 1, true};
  std::size_t bad = 0;
  const std::size_t n = sequence(p, bytes(s) + s.size(), bad);
  if (n == 0) return {kReplacementCodePoint, bad, false};
  // The sequence is well formed: only the payload bits are left to collect.
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  // For E2 82 AC the lead byte leaves 0x2, and the next two bytes make it 0x82 and then 0x20AC.
  char32_t cp = p[0] & kLeadMask[n];
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3F);
  return {cp, n, true};
}

std::optional<Invalid> first_invalid(std::string_view s) noexcept {
  const unsigned char* begin = bytes(s);
  const unsigned char* end = begin + s.size();
  // ASCII is skipped before every call because `sequence` expects a byte of at least 0x80.
  for (const unsigned char* p = skip_ascii(begin, end); p < end; p = skip_ascii(p, end)) {
    std::size_t bad = 0;
    const std::size_t n = sequence(p, end, bad);
    if (n == 0) return Invalid{static_cast<std::size_t>(p - begin), bad};
    p += n;
  }
  return std::nullopt;
}

bool is_valid(std::string_view s) noexcept { return !first_invalid(s).has_value(); }

void append_lossy(std::string& out, std::string_view s) {
  const unsigned char* p = bytes(s);
  const unsigned char* end = p + s.size();
  const unsigned char* run = p;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = sequence(p, end, bad);
    if (n != 0) {
      p += n;
      continue;
    }
    // `run` marks the first byte not copied yet, so valid stretches go out in one append. For a,
    // FF, b this writes "a" and the replacement; the append after the loop writes "b".
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out.append(kReplacement);
    p += bad;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
}

std::string to_valid(std::string_view s) {
  std::string out;
  // Only a first guess: one bad byte grows to three when replaced.
  out.reserve(s.size());
  append_lossy(out, s);
  return out;
}

// Picks the shortest form by range, putting six bits in each trailing byte: 0x20AC becomes E2 82
// AC.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace qf::utf8
