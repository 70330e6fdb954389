/*
 * Trims the white space around a line and manages the buffer a stream is read into. The bytes from
 * start_ to end_ are the ones still needed, and new input goes in behind them. Whenever the buffer
 * is compacted or replaced, those bytes move to the front and the offsets move with them. Text
 * that is not valid UTF-8 is repaired in a scratch string before trimming.
 */
#include "collectors/rsyslog/line_cutter.hpp"

#include "runtime/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace qf::collectors::rsyslog {

namespace {

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode's White_Space characters beyond ASCII.
bool is_unicode_space(char32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool all_ascii(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Tests the high bit of eight bytes at once. A 12-byte line takes one such step and then four
    // single ones.
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (p[i] & 0x80) return false;
  return true;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (!is_ascii_space(c)) break;
      s.remove_prefix(1);
      continue;
    }
    const auto step = utf8::decode(s, 0);
    if (!step.valid || !is_unicode_space(step.code_point)) break;
    s.remove_prefix(step.length);
  }
  // Trailing.
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!is_ascii_space(c)) break;
      s.remove_suffix(1);
      continue;
    }
    // Steps back over continuation bytes to the start of the last character, at most four bytes in
    // all. For "a" followed by E3 80 80 (U+3000), start goes from 3 to 1, the decoded length 3
    // reaches the end at 4, and "a" remains.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto step = utf8::decode(s, start);
    if (!step.valid || start + step.length != s.size() || !is_unicode_space(step.code_point)) break;
    s.remove_suffix(step.length);
  }
  return s;
}

// The result points into raw or, after a repair, into scratch, so it is good only until either one
// changes.
std::string_view line_text(std::string_view raw, std::string& scratch) {
  if (all_ascii(raw)) {
    // The common case: ASCII white space only.
    std::size_t b = 0, e = raw.size();
    while (b < e && is_ascii_space(static_cast<unsigned char>(raw[b]))) ++b;
    while (e > b && is_ascii_space(static_cast<unsigned char>(raw[e - 1]))) --e;
    return raw.substr(b, e - b);
  }
  if (utf8::is_valid(raw)) return trim_unicode(raw);
  scratch.clear();
  utf8::append_lossy(scratch, raw);
  return trim_unicode(scratch);
}

LineCutter::LineCutter(std::size_t max_line, std::size_t initial)
    : buf_(new char[std::max<std::size_t>(initial, 64)]),
      initial_(std::max<std::size_t>(initial, 64)),
      cap_(initial_),
      max_line_(std::max<std::size_t>(max_line, 1)) {}

// At least 4096 bytes are free after make_room(). It may move or replace the buffer, so views into
// it taken earlier no longer hold.
std::span<char> LineCutter::writable() {
  make_room();
  return {buf_.get() + end_, cap_ - end_};
}

bool LineCutter::shrink() {
  const std::size_t keep = end_ - start_;
  // With initial_ at 8192 and 10000 bytes kept, the target is 14096, and the buffer is replaced
  // only if it is larger than 28192.
  const std::size_t target = std::max(initial_, keep + 4096);
  // An unfinished line keeps room to grow without copying it back and forth.
  if (cap_ <= initial_ || (keep > 0 && cap_ <= 2 * target)) return false;
  std::unique_ptr<char[]> nb(new char[target]);
  if (keep) std::memcpy(nb.get(), buf_.get() + start_, keep);
  buf_ = std::move(nb);
  cap_ = target;
  scan_ -= start_;
  end_ = keep;
  start_ = 0;
  filled_ = false;
  return true;
}

void LineCutter::make_room() {
  // A busy stream gets a bigger buffer (fewer reads per line), up to a bound.
  const bool grow_for_speed = filled_ && cap_ < kMaxReadBuffer && start_ == 0 && end_ == 0;
  // Cleared on every call, so one setting of the flag doubles the buffer at most once.
  filled_ = false;
  const std::size_t room = cap_ - end_;
  if (room >= 4096 && !grow_for_speed) return;
  const std::size_t keep = end_ - start_;
  // The unfinished line moves to the front; it is never longer than the
  // cap, so the buffer only grows when the cap is larger than the buffer.
  std::size_t want = cap_;
  if (grow_for_speed) want = std::min(cap_ * 2, kMaxReadBuffer);
  // With 6000 bytes kept in a buffer of 8192, 10096 are needed, so the size becomes 16384.
  if (keep + 4096 > want) want = std::max(want * 2, keep + 4096);
  if (want != cap_) {
    std::unique_ptr<char[]> nb(new char[want]);
    if (keep) std::memcpy(nb.get(), buf_.get() + start_, keep);
    buf_ = std::move(nb);
    cap_ = want;
  } else if (keep && start_ > 0) {
    // The old and new places may overlap, which memcpy does not allow.
    std::memmove(buf_.get(), buf_.get() + start_, keep);
  } else if (!keep) {
    end_ = 0;
  }
  // Must come before start_ is reset, since it is rebased by the old value.
  scan_ -= start_;
  end_ = keep;
  start_ = 0;
}

}  // namespace qf::collectors::rsyslog
