#pragma once
// UTC dates and times as text, worked out by hand: gmtime_r takes the C
// library's time-zone lock on every call, and these are written per log line
// and per stamped event.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qf::runtime {

// A UTC date and time of day (proleptic Gregorian calendar).
struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;  // 0..999'999'999
};

CivilTime civil_utc(std::chrono::system_clock::time_point t);

// "YYYY-MM-DD{sep}HH:MM:SS" with a fraction of 3, 6 or 9 digits when the
// sub-second part is not zero (the shortest that shows it exactly), then
// `suffix`: utc_text(t, ' ', " UTC") or utc_text(t, 'T', "+00:00").
std::string utc_text(std::chrono::system_clock::time_point t, char sep, std::string_view suffix);

}  // namespace qf::runtime
