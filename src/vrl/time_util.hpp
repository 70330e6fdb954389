#pragma once
// Calendar arithmetic for timestamps (proleptic Gregorian, UTC).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::vrl {

struct CivilTime {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
};

CivilTime civil_from_ns(std::int64_t ns) noexcept;
// Days since 1970-01-01 of a civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept;
// Nanoseconds since the epoch, or none when out of the 64-bit range.
std::optional<std::int64_t> ns_from_civil(std::int64_t y, unsigned m, unsigned d, unsigned hh, unsigned mm, unsigned ss,
                                          std::int64_t nanos, std::int64_t offset_seconds = 0) noexcept;

// RFC 3339 / ISO 8601 date-time ("2024-05-01T10:00:00Z", with a fraction, an
// offset, a blank instead of T). None when it is not one.
std::optional<std::int64_t> parse_rfc3339(std::string_view s) noexcept;

// strftime-like formatting and parsing of the common specifiers
// (%Y %m %d %H %M %S %f %3f %6f %9f %z %Z %b %B %a %A %j %e %T %D %F %s %%).
std::optional<std::string> format_time(std::int64_t ns, std::string_view fmt);
std::optional<std::int64_t> parse_time(std::string_view text, std::string_view fmt);

int month_from_abbrev(std::string_view s) noexcept;  // 1..12, 0 when unknown

}  // namespace qf::vrl
