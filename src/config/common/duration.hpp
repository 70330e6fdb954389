#pragma once
// Duration texts as users write them in configuration files: groups of a
// whole number and a unit, added up ("15s", "1h 30m", "500ms", "2weeks").

#include "runtime/error.hpp"

#include <chrono>
#include <string_view>

namespace qf::config {

// Parses a duration text. Units are case-sensitive ("m" minutes, "M"
// months); a month is 30.44 days and a year 365.25 days. The error's message
// is the parser's failure text (for example "time unit needed, for example
// 60sec or 60ms"). Durations beyond the range of std::chrono::nanoseconds
// (about 292 years) are refused as too large.
Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

}  // namespace qf::config
