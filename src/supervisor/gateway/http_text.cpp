/*
 * Turns statuses, answer bodies and durations into short text for logs and errors, and computes
 * the waits between retries. The retry loop draws a fraction, backoff_delay applies it to the
 * ceiling for that retry, and duration_text prints the outcome. The functions keep no state.
 */
#include "supervisor/gateway/http_text.hpp"

#include "http/status_text.hpp"
#include "runtime/debug_text.hpp"
#include "runtime/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qf::gateway {

namespace {

// Limits the bytes read from the answer, not those written: a control byte takes four characters
// once escaped, so the text can be longer.
constexpr std::size_t kExcerptBytes = 512;

}  // namespace

std::string status_text(unsigned status) { return http::status_text(status); }

std::string body_excerpt(std::string_view body) {
  std::string out;
  out.reserve(std::min(body.size(), kExcerptBytes) + 32);
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const auto* end = p + body.size();
  const auto* start = p;
  // Counts the bytes of the answer taken, so that an escaped answer is cut
  // at the same place as a plain one.
  while (p < end && static_cast<std::size_t>(p - start) < kExcerptBytes) {
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Doubled so that a backslash and "n" in the answer stay distinct from an escaped line
        // break.
        case '\\': out += "\\\\"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++p;
      continue;
    }
    std::size_t bad = 0;
    std::size_t n = utf8::sequence(p, end, bad);
    // Invalid UTF-8 is shown byte by byte in hex, and `bad` says how many bytes to skip before
    // decoding resumes.
    if (n == 0) {
      for (std::size_t i = 0; i < bad; ++i) out += fmt::format("\\x{:02x}", p[i]);
      p += bad;
      continue;
    }
    // A character that would cross the cap is left out whole.
    if (static_cast<std::size_t>(p - start) + n > kExcerptBytes) break;
    out.append(reinterpret_cast<const char*>(p), n);
    p += n;
  }
  // Bytes left over mean a cut: 600 plain letters give the first 512 and "... (600 bytes in all)".
  if (p < end) out += fmt::format("... ({} bytes in all)", body.size());
  return out;
}

namespace detail {

std::string duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto ns = d.count();
  if (ns < 0) ns = 0;
  auto trimmed = [](long long whole, long long frac, int digits, std::string_view unit) {
    std::string s = std::to_string(whole);
    if (frac != 0) {
      // Zero padding keeps the decimal place: 1,050,000 ns has the remainder 50000, padded to
      // "050000" and trimmed to "05", hence "1.05ms".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += '.';
      s += f;
    }
    s += unit;
    return s;
  };
  if (ns >= 1'000'000'000) return trimmed(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return trimmed(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return trimmed(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

// With the defaults, n = 10 gives 1024 s; for n = 11 that value exceeds half of 1800 s, so the cap
// is returned.
std::chrono::nanoseconds backoff_ceiling(const RetryPolicy& policy, unsigned n) {
  using std::chrono::nanoseconds;
  const nanoseconds max = policy.max_interval;
  nanoseconds d = policy.min_interval;
  if (d >= max) return max;
  for (unsigned i = 0; i < n; ++i) {
    // A growth of 1 or 0 keeps the interval constant, and leaving here also avoids dividing by
    // zero below.
    if (policy.growth <= 1) break;
    // Stop before the product could overflow: it is capped anyway.
    if (d.count() > max.count() / static_cast<long long>(policy.growth)) return max;
    d *= policy.growth;
  }
  return std::min(d, max);
}

// A fraction of 0.25 with a ceiling of 2 s gives 500 ms; a fraction of 0 means no wait at all.
std::chrono::nanoseconds backoff_delay(const RetryPolicy& policy, unsigned n, double fraction) {
  if (!(fraction >= 0.0)) fraction = 0.0;  // NaN as well
  if (fraction > 1.0) fraction = 1.0;
  auto ceiling = backoff_ceiling(policy, n);
  return std::chrono::nanoseconds(static_cast<long long>(std::llround(static_cast<double>(ceiling.count()) * fraction)));
}

}  // namespace detail

}  // namespace qf::gateway
