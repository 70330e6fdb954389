/*
 * Converts between nanoseconds since 1970 in UTC and calendar fields, and reads and writes such
 * times as text. format_time splits the instant with civil_from_ns and then walks the format. The
 * parsers move a Cursor over the text, collect fields and leave the range checks and the final sum
 * to ns_from_civil, except that an epoch count is scaled directly. Both directions count days in
 * years that start in March, and divisions round down so that times before 1970 work like later
 * ones. Bad input gives an empty optional.
 */
#include "vrl/time_util.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <limits>

namespace qf::vrl {

namespace {
constexpr std::int64_t kNsPerSec = 1'000'000'000;
constexpr std::int64_t kSecPerDay = 86'400;
// The first three letters also serve as the short names, for printing and for parsing.
constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 7> kDays = {"Thursday", "Friday", "Saturday", "Sunday",
                                              "Monday",   "Tuesday", "Wednesday"};  // 1970-01-01 was a Thursday

// C++ division rounds toward zero; this rounds down, so floor_div(-1, 86'400) is -1 and not 0. b
// must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

// Gives the days since 1970-01-01, negative before it. Starting the year in March puts the leap
// day last, where it shifts no other month. The fields aren't checked here, so m and d must be in
// range already.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  // An era is 400 years or 146097 days, after which the calendar repeats. Taking 399 off negative
  // years rounds down, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 gives the days before a month: 0, 31, 61, 92 and
  // so on. The -3 wraps in unsigned arithmetic, and the sum still comes out right.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For that last date era is 4, yoe
  // 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilTime civil_from_ns(std::int64_t ns) noexcept {
  // Both splits round down, so the remainders aren't negative: ns = -1 gives second -1 with
  // 999'999'999 nanos, then day -1 with sod 86399, which is 1969-12-31 23:59:59.
  const std::int64_t secs = floor_div(ns, kNsPerSec);
  const std::int64_t nanos = ns - secs * kNsPerSec;
  std::int64_t z = floor_div(secs, kSecPerDay);
  const std::int64_t sod = secs - z * kSecPerDay;
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. Day 19782 has era 5 and doe 8765, so yoe is
  // (8765 - 6) / 365 = 23, doy 365, mp 11, d 29 and m 2, which makes 2024-02-29.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  CivilTime c{};
  // January and February were counted with the March year before, so they get one more.
  c.year = static_cast<int>(y + (m <= 2));
  c.month = m;
  c.day = d;
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.nanos = nanos;
  return c;
}

std::optional<std::int64_t> ns_from_civil(std::int64_t y, unsigned m, unsigned d, unsigned hh, unsigned mm,
                                          unsigned ss, std::int64_t nanos, std::int64_t offset_seconds) noexcept {
  // The year limits are far wider than the result can hold; they keep the sums below from
  // overflowing. m has to pass here before it indexes kDim.
  if (m < 1 || m > 12 || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60 || y < -200000 || y > 200000) {
    return std::nullopt;
  }
  static constexpr unsigned kDim[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDim[m - 1] || (m == 2 && d == 29 && !leap)) return std::nullopt;
  // This count has no place for a leap second, so 23:59:60 becomes 23:59:59 with its fraction
  // kept.
  if (ss == 60) ss = 59;
  const std::int64_t days = days_from_civil(y, m, d);
  // The offset is in seconds east of UTC, where clocks run ahead, so it is subtracted.
  const std::int64_t secs = days * kSecPerDay + hh * 3600 + mm * 60 + ss - offset_seconds;
  // One second is held back so that nanos below a full second can still be added: 9'223'372'035
  // seconds and 999'999'999 ns fit in an int64.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / kNsPerSec - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return std::nullopt;
  return secs * kNsPerSec + nanos;
}

// Returns 1 to 12, or 0 for no match. Only the first three letters count, in either case, and the
// caller decides how many to consume. The table's second and third letters are lower case already,
// so they need no folding.
int month_from_abbrev(std::string_view s) noexcept {
  if (s.size() < 3) return 0;
  for (int i = 0; i < 12; ++i) {
    const char* n = kMonths[static_cast<std::size_t>(i)];
    if (std::tolower(static_cast<unsigned char>(s[0])) == std::tolower(static_cast<unsigned char>(n[0])) &&
        std::tolower(static_cast<unsigned char>(s[1])) == n[1] && std::tolower(static_cast<unsigned char>(s[2])) == n[2]) {
      return i + 1;
    }
  }
  return 0;
}

namespace {

// A reading position in text it doesn't own. A failed lit leaves p in place, so callers can try
// another character; a failed digits may have moved it.
struct Cursor {
  std::string_view s;
  std::size_t p = 0;
  bool eof() const { return p >= s.size(); }
  // The '\0' at the end lets callers compare a character without testing eof first.
  char peek() const { return eof() ? '\0' : s[p]; }
  // Takes up to max digits and fails if there were fewer than min. out is set before reading
  // starts, so callers may pass an uninitialised variable. The largest max used here is 18, which
  // can't overflow an int64.
  bool digits(std::size_t min, std::size_t max, std::int64_t& out) {
    std::size_t n = 0;
    out = 0;
    while (n < max && !eof() && std::isdigit(static_cast<unsigned char>(s[p]))) {
      out = out * 10 + (s[p] - '0');
      ++p;
      ++n;
    }
    return n >= min;
  }
  bool lit(char c) {
    if (peek() != c) return false;
    ++p;
    return true;
  }
  // ".123456789" -> nanos
  void fraction(std::int64_t& nanos) {
    nanos = 0;
    if (peek() != '.' && peek() != ',') return;
    ++p;
    std::int64_t scale = 100'000'000;
    // After nine digits scale is 0, so further digits are consumed but add nothing. ".25" gives 2
    // * 100'000'000 + 5 * 10'000'000 = 250'000'000.
    while (!eof() && std::isdigit(static_cast<unsigned char>(s[p]))) {
      nanos += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
  }
  bool offset(std::int64_t& secs) {
    secs = 0;
    const char c = peek();
    if (c == 'Z' || c == 'z') {
      ++p;
      return true;
    }
    if (c != '+' && c != '-') return false;
    ++p;
    std::int64_t h = 0, m = 0;
    if (!digits(2, 2, h)) return false;
    // The colon is optional, so the result is ignored.
    lit(':');
    if (!digits(2, 2, m)) m = 0;
    secs = (h * 3600 + m * 60) * (c == '-' ? -1 : 1);
    return true;
  }
};

}  // namespace

// Wider than RFC 3339 itself: a space may replace T, a comma may start the fraction, and one space
// or the word UTC may come before the end. A zone is required and nothing may follow it.
std::optional<std::int64_t> parse_rfc3339(std::string_view s) noexcept {
  Cursor c{s};
  std::int64_t y, mo, d, h, mi, se, nanos, off;
  if (!c.digits(4, 4, y) || !c.lit('-') || !c.digits(2, 2, mo) || !c.lit('-') || !c.digits(2, 2, d)) return std::nullopt;
  if (!(c.lit('T') || c.lit('t') || c.lit(' '))) return std::nullopt;
  if (!c.digits(2, 2, h) || !c.lit(':') || !c.digits(2, 2, mi) || !c.lit(':') || !c.digits(2, 2, se)) return std::nullopt;
  c.fraction(nanos);
  if (c.peek() == ' ') ++c.p;
  if (c.s.substr(c.p) == "UTC") {
    c.p += 3;
    off = 0;
  } else if (!c.offset(off)) {
    return std::nullopt;
  }
  if (!c.eof()) return std::nullopt;
  return ns_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), static_cast<unsigned>(h),
                       static_cast<unsigned>(mi), static_cast<unsigned>(se), nanos, off);
}

// Expands the specifiers on the UTC calendar. An unknown one gives an empty optional, while a % at
// the very end is copied as it stands.
std::optional<std::string> format_time(std::int64_t ns, std::string_view fmt) {
  const CivilTime c = civil_from_ns(ns);
  std::string out;
  char buf[64];
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      out += fmt[i];
      continue;
    }
    char f = fmt[++i];
    int width = 0;
    // width picks the form of the fraction: 3, 6 or 9 digits, 0 for plain %f, which prints nine,
    // and -1 for %.f, which chooses its own length. A digit without a following f stays in f and
    // is refused as unknown.
    if ((f == '3' || f == '6' || f == '9') && i + 1 < fmt.size() && fmt[i + 1] == 'f') {
      width = f - '0';
      f = fmt[++i];
    } else if (f == '.' && i + 1 < fmt.size() && fmt[i + 1] == 'f') {
      f = fmt[++i];
      width = -1;
    } else if (f == '.' && i + 2 < fmt.size() && (fmt[i + 1] == '3' || fmt[i + 1] == '6' || fmt[i + 1] == '9') &&
               fmt[i + 2] == 'f') {
      out += '.';
      width = fmt[i + 1] - '0';
      i += 2;
      f = 'f';
    }
    const std::int64_t days = floor_div(floor_div(ns, kNsPerSec), kSecPerDay);
    switch (f) {
      case 'Y': std::snprintf(buf, sizeof buf, "%04d", c.year); out += buf; break;
      case 'y': std::snprintf(buf, sizeof buf, "%02d", ((c.year % 100) + 100) % 100); out += buf; break;
      case 'C': std::snprintf(buf, sizeof buf, "%02d", c.year / 100); out += buf; break;
      case 'm': std::snprintf(buf, sizeof buf, "%02u", c.month); out += buf; break;
      case 'd': std::snprintf(buf, sizeof buf, "%02u", c.day); out += buf; break;
      case 'e': std::snprintf(buf, sizeof buf, "%2u", c.day); out += buf; break;
      case 'H': std::snprintf(buf, sizeof buf, "%02u", c.hour); out += buf; break;
      // Hours 0 and 12 both print as 12, so 00:05 shows as 12:05 and needs %p to be clear.
      case 'I': std::snprintf(buf, sizeof buf, "%02u", c.hour % 12 == 0 ? 12 : c.hour % 12); out += buf; break;
      case 'p': out += c.hour < 12 ? "AM" : "PM"; break;
      case 'M': std::snprintf(buf, sizeof buf, "%02u", c.minute); out += buf; break;
      case 'S': std::snprintf(buf, sizeof buf, "%02u", c.second); out += buf; break;
      case 'f':
        // %.f prints nothing, not even the dot, for a whole second. Otherwise it takes the
        // shortest of 3, 6 or 9 digits that loses nothing: 120'000'000 gives .120 and 1'500 gives
        // .000001500.
        if (width == -1) {
          if (c.nanos != 0) {
            if (c.nanos % 1000000 == 0) {
              std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(c.nanos / 1000000));
            } else if (c.nanos % 1000 == 0) {
              std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(c.nanos / 1000));
            } else {
              std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(c.nanos));
            }
            out += buf;
          }
        } else if (width == 3) {
          // Fixed widths cut and don't round: 999'999'999 prints as 999, so the seconds never need
          // a carry.
          std::snprintf(buf, sizeof buf, "%03lld", static_cast<long long>(c.nanos / 1000000)); out += buf;
        } else if (width == 6) {
          std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(c.nanos / 1000)); out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(c.nanos)); out += buf;
        }
        break;
      // f_format_timestamp searches for this text and for +00:00 to put its own offset in, so a
      // change of spelling must be made there too.
      case 'z': out += "+0000"; break;
      case ':':
        if (i + 1 < fmt.size() && fmt[i + 1] == 'z') {
          ++i;
          out += "+00:00";
        } else {
          return std::nullopt;
        }
        break;
      case 'Z': out += "UTC"; break;
      case 'b': case 'h': out.append(kMonths[c.month - 1], 3); break;
      case 'B': out += kMonths[c.month - 1]; break;
      // kDays starts at Thursday, as day 0 does, so the remainder is the index. Adding 7 covers
      // days before 1970: day -1 gives 6, Wednesday.
      case 'a': out.append(kDays[static_cast<std::size_t>(((days % 7) + 7) % 7)], 3); break;
      case 'A': out += kDays[static_cast<std::size_t>(((days % 7) + 7) % 7)]; break;
      // Monday is 1 and Sunday 7: day 0, a Thursday, gives (0 + 3) % 7 + 1 = 4.
      case 'u': std::snprintf(buf, sizeof buf, "%d", static_cast<int>((((days + 3) % 7) + 7) % 7 + 1)); out += buf; break;
      case 'j': {
        const std::int64_t doy = days - days_from_civil(c.year, 1, 1) + 1;
        std::snprintf(buf, sizeof buf, "%03lld", static_cast<long long>(doy));
        out += buf;
        break;
      }
      case 's': std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(floor_div(ns, kNsPerSec))); out += buf; break;
      case 'T': std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", c.hour, c.minute, c.second); out += buf; break;
      case 'R': std::snprintf(buf, sizeof buf, "%02u:%02u", c.hour, c.minute); out += buf; break;
      case 'D': std::snprintf(buf, sizeof buf, "%02u/%02u/%02d", c.month, c.day, ((c.year % 100) + 100) % 100); out += buf; break;
      case 'F': std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", c.year, c.month, c.day); out += buf; break;
      case '+': {
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute, c.second);
        out += buf;
        out += "+00:00";
        break;
      }
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '%': out += '%'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// Walks format and text side by side. Fields the format doesn't name keep their starting values,
// so %H:%M alone gives a time on 1970-01-01.
std::optional<std::int64_t> parse_time(std::string_view text, std::string_view fmt) {
  Cursor c{text};
  std::int64_t y = 1970, mo = 1, d = 1, h = 0, mi = 0, se = 0, nanos = 0, off = 0, epoch = 0;
  bool pm = false, has_pm = false, has_epoch = false;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      // White space in the format matches a run of any length in the text, including none.
      if (std::isspace(static_cast<unsigned char>(fmt[i]))) {
        while (!c.eof() && std::isspace(static_cast<unsigned char>(c.peek()))) ++c.p;
        continue;
      }
      if (!c.lit(fmt[i])) return std::nullopt;
      continue;
    }
    char f = fmt[++i];
    // Widths are recognised but not enforced: %3f, %.f and %.3f all become %f, which takes as many
    // digits as it finds.
    if ((f == '3' || f == '6' || f == '9' || f == '.') && i + 1 < fmt.size() && fmt[i + 1] == 'f') f = fmt[++i];
    if (f == '.' && i + 2 < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i + 1])) && fmt[i + 2] == 'f') {
      i += 2;
      f = 'f';
    }
    std::int64_t v = 0;
    switch (f) {
      case 'Y': {
        const bool neg = c.lit('-');
        if (!c.digits(1, 6, y)) return std::nullopt;
        if (neg) y = -y;
        break;
      }
      // Two-digit years split at 69: 68 means 2068 and 69 means 1969.
      case 'y': if (!c.digits(2, 2, v)) return std::nullopt; y = v < 69 ? 2000 + v : 1900 + v; break;
      case 'm': if (!c.digits(1, 2, mo)) return std::nullopt; break;
      // %e prints one-digit days with a leading space, so spaces are skipped before the number.
      case 'd': case 'e':
        while (c.peek() == ' ') ++c.p;
        if (!c.digits(1, 2, d)) return std::nullopt;
        break;
      case 'H': if (!c.digits(1, 2, h)) return std::nullopt; break;
      case 'I': if (!c.digits(1, 2, h)) return std::nullopt; break;
      case 'M': if (!c.digits(1, 2, mi)) return std::nullopt; break;
      case 'S': if (!c.digits(1, 2, se)) return std::nullopt; break;
      case 'f': {
        if (c.peek() == '.') {
          c.fraction(nanos);
        } else {
          std::int64_t scale = 100'000'000;
          std::size_t n = 0;
          while (!c.eof() && std::isdigit(static_cast<unsigned char>(c.peek()))) {
            nanos += (c.peek() - '0') * scale;
            scale /= 10;
            ++c.p;
            ++n;
          }
          if (n == 0) return std::nullopt;
        }
        break;
      }
      case 'p': {
        const auto rest = c.s.substr(c.p, 2);
        if (rest == "PM" || rest == "pm") { pm = true; } else if (rest != "AM" && rest != "am") { return std::nullopt; }
        // The hour is adjusted after the loop, so %p may stand before or after it.
        has_pm = true;
        c.p += 2;
        break;
      }
      case 'z': case ':':
        if (f == ':' && i + 1 < fmt.size() && fmt[i + 1] == 'z') ++i;
        if (!c.offset(off)) return std::nullopt;
        break;
      // The letters are skipped and leave off unchanged.
      case 'Z': {
        while (!c.eof() && std::isalpha(static_cast<unsigned char>(c.peek()))) ++c.p;
        break;
      }
      case 'b': case 'h': case 'B': {
        const int m = month_from_abbrev(c.s.substr(c.p));
        if (m == 0) return std::nullopt;
        mo = m;
        const std::string_view full = kMonths[static_cast<std::size_t>(m - 1)];
        std::size_t n = 3;
        while (n < full.size() && c.p + n < c.s.size() &&
               std::tolower(static_cast<unsigned char>(c.s[c.p + n])) == full[n]) ++n;
        // The full name is consumed only if all of it matches: March takes five characters, while
        // Marble takes Mar and leaves ble for the format to match.
        c.p += (n == full.size()) ? n : 3;
        break;
      }
      // The weekday is skipped and not compared with the date.
      case 'a': case 'A':
        while (!c.eof() && std::isalpha(static_cast<unsigned char>(c.peek()))) ++c.p;
        break;
      case 's': {
        const bool neg = c.lit('-');
        if (!c.digits(1, 18, epoch)) return std::nullopt;
        if (neg) epoch = -epoch;
        has_epoch = true;
        break;
      }
      case 'T':
        if (!c.digits(1, 2, h) || !c.lit(':') || !c.digits(1, 2, mi) || !c.lit(':') || !c.digits(1, 2, se)) return std::nullopt;
        break;
      case 'F':
        if (!c.digits(4, 4, y) || !c.lit('-') || !c.digits(1, 2, mo) || !c.lit('-') || !c.digits(1, 2, d)) return std::nullopt;
        break;
      case '+': {
        // parse_rfc3339 must use up the rest of the text, so its result is final.
        const auto r = parse_rfc3339(c.s.substr(c.p));
        if (!r) return std::nullopt;
        c.p = c.s.size();
        return r;
      }
      case '%': if (!c.lit('%')) return std::nullopt; break;
      default: return std::nullopt;
    }
  }
  if (!c.eof()) return std::nullopt;
  // An epoch count stands alone: calendar fields and an offset read beside it have no effect,
  // though a fraction is still added.
  if (has_epoch) {
    if (epoch > std::numeric_limits<std::int64_t>::max() / kNsPerSec || epoch < -std::numeric_limits<std::int64_t>::max() / kNsPerSec) return std::nullopt;
    return epoch * kNsPerSec + nanos;
  }
  if (has_pm) {
    if (h < 1 || h > 12) return std::nullopt;
    // 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes 15.
    h = (h % 12) + (pm ? 12 : 0);
  }
  return ns_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), static_cast<unsigned>(h),
                       static_cast<unsigned>(mi), static_cast<unsigned>(se), nanos, off);
}

}  // namespace qf::vrl
