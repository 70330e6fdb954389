/*
 * Checks parse_duration against two tables of inputs, one of texts it must read and one of texts
 * it must refuse. Each row becomes a test of its own: a fixture class takes the row as its
 * parameter, a TEST_P body parses the text, and an INSTANTIATE block supplies the rows. Accepted
 * texts are compared as exact nanosecond counts, refused ones by their full error message.
 */
#include "config/common/duration.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qf::config {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct Good {
  std::string text;
  nanoseconds expected;
};

class DurationParse : public ::testing::TestWithParam<Good> {};

TEST_P(DurationParse, Reads) {
  auto r = parse_duration(GetParam().text);
  // ASSERT ends the test on failure, because the next line dereferences the result and needs a
  // value there.
  ASSERT_TRUE(r.ok()) << GetParam().text << ": " << r.error().message();
  EXPECT_EQ(*r, GetParam().expected) << GetParam().text;
}

// A month is 30.44 days of 86,400 s and a year 365.25 days, so twelve months (31,560,192 s) are
// 2,592 s longer than a year.
constexpr nanoseconds kMonth = 2'630'016s;
constexpr nanoseconds kYear = 31'557'600s;

// Case decides between m and M: 5m is 300 s, 1M a month. The long row adds up as 86,400 + 7,200 +
// 180 + 4 = 93,784 s, followed by 005, 006 and 007 for ms, us and ns.
INSTANTIATE_TEST_SUITE_P(
    DurationUnits, DurationParse,
    ::testing::Values(
        Good{"15s", 15s}, Good{"5m", 300s}, Good{"1h", 3600s}, Good{"500ms", 500ms},
        Good{"1h 30m", 5400s}, Good{"1h30m", 5400s}, Good{"  2m  ", 120s}, Good{"15 s", 15s},
        Good{"0s", 0s}, Good{"1M", kMonth}, Good{"2months", 2 * kMonth}, Good{"1month", kMonth},
        Good{"7nanos", 7ns}, Good{"7nsec", 7ns}, Good{"7ns", 7ns},
        Good{"3usec", 3us}, Good{"3us", 3us}, Good{"3\u00b5s", 3us},
        Good{"4millis", 4ms}, Good{"4msec", 4ms}, Good{"4ms", 4ms},
        Good{"2seconds", 2s}, Good{"1second", 1s}, Good{"2secs", 2s}, Good{"2sec", 2s},
        Good{"2minutes", 120s}, Good{"1minute", 60s}, Good{"2mins", 120s}, Good{"2min", 120s},
        Good{"2hours", 7200s}, Good{"1hour", 3600s}, Good{"2hrs", 7200s}, Good{"2hr", 7200s},
        Good{"2days", 48h}, Good{"1day", 24h}, Good{"2d", 48h},
        Good{"2weeks", 336h}, Good{"1week", 168h}, Good{"2wks", 336h}, Good{"2wk", 336h}, Good{"2w", 336h},
        Good{"1years", kYear}, Good{"1year", kYear}, Good{"2yrs", 2 * kYear}, Good{"1yr", kYear},
        Good{"1y", kYear}, Good{"1d 2h 3m 4s 5ms 6us 7ns", 93784005006007ns},
        // the largest value that fits
        Good{"9223372036854775807ns", nanoseconds::max()}));

struct Bad {
  std::string text;
  std::string message;
};

class DurationReject : public ::testing::TestWithParam<Bad> {};

TEST_P(DurationReject, FailsWithParserText) {
  auto r = parse_duration(GetParam().text);
  ASSERT_FALSE(r.ok()) << GetParam().text;
  EXPECT_EQ(r.error().message(), GetParam().message) << GetParam().text;
}

const std::string kUnknown =
    ", supported units: ns, us/\u00b5s, ms, sec, min, hours, days, weeks, months, years (and few variations)";
const std::string kTooLarge =
    "number is too large or cannot be represented without a lack of precision (values below 1ns are not supported)";

// Positions count from 0, so in "5s x" the x is at 3. A space ends a number, which is why "1 2s"
// complains about 1. One term of 200 years (about 6.3e18 ns) fits, but two pass the limit of about
// 9.22e18, so the sum has to be checked too.
INSTANTIATE_TEST_SUITE_P(
    DurationFailures, DurationReject,
    ::testing::Values(
        Bad{"", "value was empty"}, Bad{"   ", "value was empty"},
        Bad{"60", "time unit needed, for example 60sec or 60ms"},
        Bad{"5m 3", "time unit needed, for example 3sec or 3ms"},
        Bad{"1 2s", "time unit needed, for example 1sec or 1ms"},
        Bad{"s", "expected number at 0"}, Bad{"-5s", "expected number at 0"},
        Bad{"5s x", "expected number at 3"},
        Bad{"1.5h", "invalid character at 1"}, Bad{"5s,", "invalid character at 2"},
        Bad{"5x", "unknown time unit x" + kUnknown},
        Bad{"5S", "unknown time unit S" + kUnknown},  // units are case-sensitive
        Bad{"5Min", "unknown time unit Min" + kUnknown},
        Bad{"99999999999999999999s", kTooLarge},  // beyond 64 bits
        Bad{"9223372036854775808ns", kTooLarge},  // one past the range
        Bad{"300years", kTooLarge}, Bad{"200years 200years", kTooLarge}));

}  // namespace
}  // namespace qf::config
