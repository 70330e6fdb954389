#include "config/common/duration.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <limits>
#include <string>

namespace qf::config {

namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;

struct Unit {
  std::string_view name;
  uint64_t nanos;  // length of one unit
};

constexpr uint64_t kSecond = kNanosPerSecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kDay = 24 * kHour;

constexpr Unit kUnits[] = {
    {"nanos", 1}, {"nsec", 1}, {"ns", 1},
    {"usec", 1000}, {"us", 1000}, {"\u00b5s", 1000},
    {"millis", 1'000'000}, {"msec", 1'000'000}, {"ms", 1'000'000},
    {"seconds", kSecond}, {"second", kSecond}, {"secs", kSecond}, {"sec", kSecond}, {"s", kSecond},
    {"minutes", kMinute}, {"minute", kMinute}, {"mins", kMinute}, {"min", kMinute}, {"m", kMinute},
    {"hours", kHour}, {"hour", kHour}, {"hrs", kHour}, {"hr", kHour}, {"h", kHour},
    {"days", kDay}, {"day", kDay}, {"d", kDay},
    {"weeks", 7 * kDay}, {"week", 7 * kDay}, {"wks", 7 * kDay}, {"wk", 7 * kDay}, {"w", 7 * kDay},
    // 30.44 and 365.25 days, so that twelve months make about a year.
    {"months", 2'630'016 * kSecond}, {"month", 2'630'016 * kSecond}, {"M", 2'630'016 * kSecond},
    {"years", 31'557'600 * kSecond}, {"year", 31'557'600 * kSecond}, {"yrs", 31'557'600 * kSecond},
    {"yr", 31'557'600 * kSecond}, {"y", 31'557'600 * kSecond},
};

const Unit* find_unit(std::string_view name) {
  for (const auto& u : kUnits) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Length of a unit letter at `i`: ASCII letters and the micro sign (U+00B5).
size_t letter_len(std::string_view s, size_t i) {
  if (is_ascii_letter(s[i])) return 1;
  if (static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB5) {
    return 2;
  }
  return 0;
}

Error too_large() {
  return Error("number is too large or cannot be represented without a lack of precision (values below 1ns are not supported)");
}

}  // namespace

Result<std::chrono::nanoseconds> parse_duration(std::string_view s) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  size_t i = 0;
  auto skip_space = [&] {
    while (i < s.size() && is_space(s[i])) ++i;
  };

  skip_space();
  if (i == s.size()) return Error("value was empty");

  uint64_t total = 0;
  while (i < s.size()) {
    // A group: digits, optional spaces, a unit.
    if (!is_digit(s[i])) return Error(fmt::format("expected number at {}", i));
    uint64_t n = 0;
    bool overflow = false;
    while (i < s.size() && is_digit(s[i])) {
      const uint64_t d = static_cast<uint64_t>(s[i] - '0');
      if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      else n = n * 10 + d;
      ++i;
    }
    if (overflow) return too_large();
    skip_space();
    const size_t unit_start = i;
    while (i < s.size()) {
      const size_t len = letter_len(s, i);
      if (len == 0) break;
      i += len;
    }
    const std::string_view unit = s.substr(unit_start, i - unit_start);
    if (unit.empty()) {
      // The end, or another number after spaces, or a stray character.
      if (i < s.size() && !is_digit(s[i])) return Error(fmt::format("invalid character at {}", i));
      return Error(fmt::format("time unit needed, for example {0}sec or {0}ms", n));
    }
    if (i < s.size() && !is_digit(s[i]) && !is_space(s[i])) {
      return Error(fmt::format("invalid character at {}", i));
    }
    const Unit* u = find_unit(unit);
    if (u == nullptr) {
      return Error(fmt::format(
          "unknown time unit {}, supported units: ns, us/\u00b5s, ms, sec, min, hours, days, weeks, months, "
          "years (and few variations)",
          unit));
    }
    if (n != 0 && u->nanos > kMax / n) return too_large();
    const uint64_t part = n * u->nanos;
    if (part > kMax - total) return too_large();
    total += part;
    skip_space();
  }
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(total));
}

}  // namespace qf::config
