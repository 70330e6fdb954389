#pragma once
// What a log line looks like: outside text made safe to print, and the line
// layout shared by the console and the log files.

#include "runtime/log.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace qf::log {

// Longest message kept in a line, after escaping; the rest is cut off and
// the line says how much was left out.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// Appends `text` to `out` with control characters escaped, so that text from
// outside cannot start a forged line or reach a terminal raw: LF, CR as \n,
// \r; other C0 characters and DEL as \xHH; C1 characters as \u00HH; bytes
// that are not UTF-8 as \xHH. Tab and every other character stay as they
// are. Stops at `max_bytes` of output (on a character boundary) and then
// appends a note of how many input bytes were left out.
void append_escaped(std::string& out, std::string_view text, std::size_t max_bytes = kMaxMessageBytes);

// True when `text` can be written as it is: no byte to escape, not too long.
bool is_plain(std::string_view text, std::size_t max_bytes = kMaxMessageBytes) noexcept;

// The five-character level label: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_label(Level level);

// Appends "2025-01-31T08:15:02.123456Z" (UTC, microseconds).
void append_timestamp(std::string& out, std::chrono::system_clock::time_point t);

enum class LineStyle { plain, coloured };

// One whole line: timestamp, level label, message, line break. The coloured
// style wraps the label in ANSI colour sequences (the console's). The
// message is taken as it is: escaping happens where it is made.
std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view message,
                        LineStyle style = LineStyle::plain);

}  // namespace qf::log
