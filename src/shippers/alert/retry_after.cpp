/*
 * Turns a Retry-After header value into a wait in seconds. The value is trimmed, then taken as a
 * plain count if it holds nothing but digits, and otherwise as a fixed-width GMT date whose
 * distance from `now` is the wait. It keeps no state, and malformed input ends as nullopt, not as
 * a zero wait.
 */
#include "shippers/alert/retry_after.hpp"

#include <array>
#include <cstdint>
#include <ctime>

namespace qf::shippers::alert {

namespace {

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// On false, `out` may hold a partial number, so callers must drop it.
bool digits(std::string_view v, size_t at, size_t n, int& out) {
  if (at + n > v.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (v[i] < '0' || v[i] > '9') return false;
    out = out * 10 + (v[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (no time zone).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 gives era 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// IMF-fixdate only ("Sun, 06 Nov 1994 08:49:37 GMT"), the form senders use.
std::optional<int64_t> http_date_seconds(std::string_view v) {
  // The length test comes first, since the fixed indexes after it rely on 29 characters.
  if (v.size() != 29 || v[3] != ',' || v[4] != ' ' || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
      v[19] != ':' || v[22] != ':' || v.substr(25) != " GMT")
    return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (v.substr(8, 3) == kMonths[i]) month = i + 1;
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  if (month == 0 || !digits(v, 5, 2, day) || !digits(v, 12, 4, year) || !digits(v, 17, 2, hh) ||
      !digits(v, 20, 2, mm) || !digits(v, 23, 2, ss))
    return std::nullopt;
  // Second 60 admits a leap second, which counts as the next minute's first.
  if (day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return days_from_civil(year, month, static_cast<unsigned>(day)) * 86400 + hh * 3600 + mm * 60 + ss;
}

}  // namespace

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  const std::string_view v = trimmed(value);
  if (v.empty()) return std::nullopt;
  if (v.find_first_not_of("0123456789") == std::string_view::npos) {
    constexpr int64_t kMost = int64_t{1} << 40;  // far beyond any cap a caller applies
    int64_t n = 0;
    for (char c : v) {
      n = n * 10 + (c - '0');
      // Checking after each digit keeps `n` small enough that the next multiplication by ten
      // cannot overflow.
      if (n > kMost) return std::chrono::seconds(kMost);
    }
    return std::chrono::seconds(n);
  }
  auto at = http_date_seconds(v);
  if (!at) return std::nullopt;
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::chrono::seconds(*at > now_s ? *at - now_s : 0);
}

}  // namespace qf::shippers::alert
