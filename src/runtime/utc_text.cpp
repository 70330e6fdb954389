/*
 * Splits a time point into calendar fields with integer arithmetic alone, then formats them.
 * `utc_text` takes its fields from `civil_utc`, and neither keeps state.
 */
#include "runtime/utc_text.hpp"

#include <fmt/format.h>

namespace qf::runtime {

CivilTime civil_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const long long ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000, frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns
  // becomes second -1 plus 999'999'999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  long long days = secs / 86400, sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  // Days since the epoch to a civil date.
  const long long z = days + 719468;
  // Years start on 1 March here, which puts the leap day last. An era is 400 years, or 146097
  // days. Day 0 gives era 4, year 369 of it, day 306 and `mp` 10, hence 1 January 1970.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  CivilTime c;
  c.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.nanos = static_cast<std::uint32_t>(frac);
  return c;
}

std::string utc_text(std::chrono::system_clock::time_point t, char sep, std::string_view suffix) {
  const CivilTime c = civil_utc(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month, c.day, sep, c.hour, c.minute,
                                c.second);
  // 1'500'000 ns is no whole millisecond, so it prints as .001500.
  if (c.nanos != 0) {
    if (c.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", c.nanos / 1'000'000);
    else if (c.nanos % 1'000 == 0) out += fmt::format(".{:06}", c.nanos / 1'000);
    else out += fmt::format(".{:09}", c.nanos);
  }
  out += suffix;
  return out;
}

}  // namespace qf::runtime
