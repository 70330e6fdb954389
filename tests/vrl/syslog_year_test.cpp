// A syslog date without a year takes the year that puts it nearest to now,
// never more than a few days ahead.

#include "runtime/manual_clock.hpp"
#include "vrl/program.hpp"
#include "vrl/render.hpp"
#include "vrl/time_util.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qf::vrl {
namespace {

TEST(StdlibParse, SyslogDateWithoutYearRollsOverTheNewYear) {
  struct Row {
    std::string now;   // RFC 3339
    std::string line;  // date of the line
    std::string expect;
  };
  const std::vector<Row> rows = {
      {"2026-01-02T00:10:00Z", "Dec 31 23:59:59", "2025-12-31T23:59:59"},
      {"2026-01-02T00:10:00Z", "Jan  1 10:00:00", "2026-01-01T10:00:00"},
      {"2026-01-02T00:10:00Z", "Jan  4 10:00:00", "2026-01-04T10:00:00"},  // a little ahead
      {"2026-01-02T00:10:00Z", "Jan 10 10:00:00", "2025-01-10T10:00:00"},  // too far ahead
      {"2025-12-31T23:58:00Z", "Jan  1 00:00:05", "2026-01-01T00:00:05"},  // sender's clock ahead
      {"2026-06-15T12:00:00Z", "Jun 14 08:00:00", "2026-06-14T08:00:00"},
      {"2026-06-15T12:00:00Z", "Dec  1 08:00:00", "2025-12-01T08:00:00"},
      {"2026-03-01T00:00:00Z", "Feb 29 12:00:00", "2024-02-29T12:00:00"},
      {"2028-03-01T00:00:00Z", "Feb 29 12:00:00", "2028-02-29T12:00:00"},
  };
  auto c = compile("p = parse_syslog!(.m)\nformat_timestamp!(p.timestamp, \"%Y-%m-%dT%H:%M:%S\")");
  ASSERT_TRUE(c.ok()) << c.error().message();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.now + " " + r.line);
    const auto now = parse_rfc3339(r.now);
    ASSERT_TRUE(now.has_value());
    runtime::ManualClock clock(runtime::SystemClock::time_point(
        std::chrono::duration_cast<runtime::SystemClock::duration>(std::chrono::nanoseconds(*now))));
    Value target = Value::object();
    target.mut_object().insert(SharedText("m"), Value(SharedText("<13>" + r.line + " host app: text")));
    Value meta;
    auto res = c->program->run(target, meta, clock);
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res.value().as_view(), r.expect);
  }
  // now() reads the same clock.
  runtime::ManualClock clock;
  auto n = compile("format_timestamp!(now(), \"%Y-%m-%d\")");
  ASSERT_TRUE(n.ok());
  Value target = Value::object(), meta;
  auto res = n->program->run(target, meta, clock);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value().as_view(), "2026-01-01");
}

}  // namespace
}  // namespace qf::vrl
