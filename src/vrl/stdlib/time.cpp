// Time functions. Only UTC and fixed offsets are known: a time-zone
// database would mean reading files, which programs may not do.

#include "vrl/stdlib/common.hpp"
#include "vrl/time_util.hpp"

#include <chrono>

namespace qf::vrl {

using namespace lib;

namespace {

constexpr std::int64_t kNs = 1'000'000'000;

// "UTC", "Z", "+02:00", "-0530": seconds east of UTC.
bool zone_offset(std::string_view tz, std::int64_t& secs) {
  if (tz == "UTC" || tz == "Z" || tz == "utc" || tz == "Etc/UTC" || tz == "GMT") {
    secs = 0;
    return true;
  }
  // A sign and two digits make the shortest form, so +2 is refused while +02 means two hours.
  if (tz.size() < 3 || (tz[0] != '+' && tz[0] != '-')) return false;
  std::string digits;
  for (char c : tz.substr(1)) {
    if (c == ':') continue;
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() != 2 && digits.size() != 4) return false;
  const int h = std::stoi(digits.substr(0, 2));
  const int m = digits.size() == 4 ? std::stoi(digits.substr(2)) : 0;
  if (h > 23 || m > 59) return false;
  // The sign covers hours and minutes alike: -0530 gives -(5 * 3600 + 30 * 60) = -19800.
  secs = (h * 3600 + m * 60) * (tz[0] == '-' ? -1 : 1);
  return true;
}

bool f_now(Ctx& ctx, Args&, Value& out) {
  out = Value(Timestamp{ctx.now_ns()});
  return true;
}

// Shifts the instant by the offset, lets format_time lay it out as if it were UTC, then rewrites
// the numeric zone marks. With +02:00, 23:30 UTC prints as 01:30 of the next day.
bool f_format_timestamp(Ctx& ctx, Args& a, Value& out) {
  std::int64_t off = 0;
  if (a.has(2) && !zone_offset(a[2].as_view(), off)) return ctx.fail("unknown time zone (only UTC and fixed offsets)");
  const auto r = format_time(a[0].as_timestamp().ns + off * kNs, a[1].as_view());
  if (!r) return ctx.fail("invalid format");
  std::string s = *r;
  if (off != 0) {
    // %z and %:z were written for UTC; give the offset instead.
    const char sign = off < 0 ? '-' : '+';
    // Splitting off the sign keeps it from the minutes: -19800 gives -, 05 and 30.
    const std::int64_t abs = off < 0 ? -off : off;
    const std::string z = fmt::format("{}{:02}{:02}", sign, abs / 3600, abs / 60 % 60);
    const std::string zc = fmt::format("{}{:02}:{:02}", sign, abs / 3600, abs / 60 % 60);
    // off is a nonzero number of whole minutes here, so the new text is never +00:00 itself and
    // the search comes to an end.
    for (std::size_t p; (p = s.find("+00:00")) != std::string::npos;) s.replace(p, 6, zc);
    for (std::size_t p; (p = s.find("+0000")) != std::string::npos;) s.replace(p, 5, z);
  }
  out = str(s);
  return true;
}

// Sets per to the nanoseconds in one unit. Both Unix conversions use it, so they accept the same
// names, which must match exactly.
bool unit_scale(Ctx& ctx, const Args& a, std::size_t i, std::int64_t& per) {
  const auto u = opt_str(a, i, "seconds");
  if (u == "seconds") per = kNs;
  else if (u == "milliseconds") per = 1'000'000;
  else if (u == "microseconds") per = 1'000;
  else if (u == "nanoseconds") per = 1;
  else return ctx.fail("unit must be seconds, milliseconds, microseconds or nanoseconds");
  return true;
}

bool f_to_unix_timestamp(Ctx& ctx, Args& a, Value& out) {
  std::int64_t per = 0;
  if (!unit_scale(ctx, a, 1, per)) return false;
  const std::int64_t ns = a[0].as_timestamp().ns;
  std::int64_t q = ns / per;
  // Division rounds toward zero, and this step turns it into rounding down: -1'500'000'000 ns in
  // seconds gives -1 with a negative remainder, then -2.
  if (ns % per < 0) --q;
  out = Value(q);
  return true;
}

bool f_from_unix_timestamp(Ctx& ctx, Args& a, Value& out) {
  std::int64_t per = 0;
  if (!unit_scale(ctx, a, 1, per)) return false;
  std::int64_t ns = 0;
  // Nanoseconds in an int64 reach about 292 years either side of 1970. 10'000'000'000 seconds
  // would need 10^19 ns, so it fails here instead of overflowing.
  if (__builtin_mul_overflow(a[0].as_int(), per, &ns)) return ctx.fail("timestamp out of range");
  out = Value(Timestamp{ns});
  return true;
}

bool f_parse_timestamp(Ctx& ctx, Args& a, Value& out) {
  std::int64_t off = 0;
  if (a.has(2) && !zone_offset(a[2].as_view(), off)) return ctx.fail("unknown time zone (only UTC and fixed offsets)");
  const auto fmt = a[1].as_view();
  auto r = parse_time(a[0].as_view(), fmt);
  if (!r) return ctx.fail("unable to parse the text as a timestamp with the given format");
  // A zone written in the text wins over the argument.
  const bool has_zone = fmt.find("%z") != std::string_view::npos || fmt.find("%:z") != std::string_view::npos ||
                        fmt.find("%+") != std::string_view::npos || fmt.find("%s") != std::string_view::npos;
  // parse_time treats fields without a zone as UTC, so an eastern offset is taken off: 12:00 with
  // +02:00 becomes 10:00 UTC. %s counts as a zone because an epoch count is already absolute.
  out = Value(Timestamp{*r - (has_zone ? 0 : off * kNs)});
  return true;
}

}  // namespace

void add_time_functions(std::vector<FunctionDef>& t) {
  t.push_back({"now", {}, kTs, false, f_now});
  t.push_back({"format_timestamp", {req("value", kTs), req("format", kStr), opt("timezone", kStr)}, kStr, true, f_format_timestamp});
  t.push_back({"to_unix_timestamp", {req("value", kTs), opt("unit", kStr)}, kInt, false, f_to_unix_timestamp, nullptr, 1U << 1});
  t.push_back({"from_unix_timestamp", {req("value", kInt), opt("unit", kStr)}, kTs, true, f_from_unix_timestamp});
  t.push_back({"parse_timestamp", {req("value", kStr), req("format", kStr), opt("timezone", kStr)}, kTs, true, f_parse_timestamp});
}

}  // namespace qf::vrl
