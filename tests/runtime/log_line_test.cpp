/*
 * Pins down how one log line is built: which bytes are escaped, where over-long text is cut, and
 * how timestamp, level label and message are joined. Most tests call the formatting functions
 * directly with fixed inputs. The last one logs through a real logger and reads the lines back
 * from a capture, so it shows that interpolated values go through the same escaping and length
 * limit.
 */
#include "runtime/log_line.hpp"

#include "runtime_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qlog = qf::log;
using qlog::Level;

namespace {

std::string escaped(std::string_view text, std::size_t max = qlog::kMaxMessageBytes) {
  std::string out;
  qlog::append_escaped(out, text, max);
  return out;
}

struct EscapeCase {
  const char* name;
  std::string in;
  // A std::string, like the input, so that a case can hold a NUL byte: "nul_and_del" passes its
  // length, 4, explicitly.
  std::string out;
};

class LogEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogEscape, ControlCharactersNeverReachTheLineRaw) {
  const auto& c = GetParam();
  EXPECT_EQ(escaped(c.in), c.out);
  // The fast path may look twice at harmless text, never skip harmful text.
  if (c.in != c.out) {
    EXPECT_FALSE(qlog::is_plain(c.in));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LogEscape,
    ::testing::Values(
        EscapeCase{"plain", "peer 10.0.0.1:514 {x}", "peer 10.0.0.1:514 {x}"},
        EscapeCase{"tab_kept", "a\tb", "a\tb"},
        EscapeCase{"forged_line", "bad\n2026-01-01T00:00:00.000000Z ERROR forged",
                   "bad\\n2026-01-01T00:00:00.000000Z ERROR forged"},
        EscapeCase{"crlf", "a\r\nb", "a\\r\\nb"},
        EscapeCase{"terminal_escape", "\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        EscapeCase{"nul_and_del", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        // C1 controls in UTF-8 (NEL, CSI) and the same bytes not in UTF-8.
        EscapeCase{"c1_utf8", "x\xc2\x85y\xc2\x9b", "x\\u0085y\\u009b"},
        EscapeCase{"c1_raw_bytes", "x\x85y\x9b", "x\\x85y\\x9b"},
        EscapeCase{"not_utf8", "\xff\xfe ok \xe2\x82", "\\xff\\xfe ok \\xe2\\x82"},
        EscapeCase{"utf8_kept", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x94\x92 \xc2\xa0", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x94\x92 \xc2\xa0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The count is of input bytes, and the note itself comes on top of the limit. With limit 7,
// "abcdef" takes 6 and the escaped newline needs 2 more, so the cut falls at 6 and 1 input byte is
// reported.
TEST(LogEscape, OverLongTextIsCutOnACharacterBoundaryAndSaysSo) {
  // Plain text: cut at the limit.
  EXPECT_EQ(escaped(std::string(20, 'a'), 8), "aaaaaaaa... (12 more bytes left out)");
  // An escape that does not fit whole is left out whole.
  EXPECT_EQ(escaped("abcdef\n", 7), "abcdef... (1 more bytes left out)");
  // A multi-byte character is never split.
  EXPECT_EQ(escaped("abcdefg\xc3\xa9", 8), "abcdefg... (2 more bytes left out)");
  // Exactly at the limit nothing is cut.
  EXPECT_EQ(escaped("abcdefgh", 8), "abcdefgh");
  // Length counts too: harmless text one byte over the limit must not pass as plain, or it would
  // miss the cut.
  EXPECT_FALSE(qlog::is_plain(std::string(qlog::kMaxMessageBytes + 1, 'a')));
  EXPECT_TRUE(qlog::is_plain(std::string(qlog::kMaxMessageBytes, 'a')));
}

TEST(LogLine, LayoutIsTimestampLabelMessage) {
  using namespace std::chrono;
  // 2025-01-31T08:15:02.123456Z
  auto t = system_clock::time_point(seconds(1738311302) + microseconds(123456));
  struct Case {
    Level level;
    const char* line;
  };
  // Labels are right-aligned in five columns, so INFO and WARN have two spaces before them and
  // messages line up.
  for (auto c : {Case{Level::trace, "2025-01-31T08:15:02.123456Z TRACE m\n"},
                 Case{Level::debug, "2025-01-31T08:15:02.123456Z DEBUG m\n"},
                 Case{Level::info, "2025-01-31T08:15:02.123456Z  INFO m\n"},
                 Case{Level::warn, "2025-01-31T08:15:02.123456Z  WARN m\n"},
                 Case{Level::error, "2025-01-31T08:15:02.123456Z ERROR m\n"}})
    EXPECT_EQ(qlog::format_line(t, c.level, "m"), c.line);
  // Whole seconds and dates before the epoch keep six digits.
  EXPECT_EQ(qlog::format_line(system_clock::time_point(seconds(0)), Level::info, "x"),
            "1970-01-01T00:00:00.000000Z  INFO x\n");
  // Needs rounding down, not towards zero: -1 microsecond is second -1 plus 999999 microseconds.
  EXPECT_EQ(qlog::format_line(system_clock::time_point(microseconds(-1)), Level::info, "x"),
            "1969-12-31T23:59:59.999999Z  INFO x\n");
  // Leap days and the ends of years and centuries.
  struct Stamp {
    long long secs;
    const char* text;
  };
  // 2000 is a leap year but 2100 is not, so one second after 4107542399 is already 1 March.
  for (auto c : {Stamp{951782400, "2000-02-29T00:00:00.000000Z"}, Stamp{4107542399, "2100-02-28T23:59:59.000000Z"},
                 Stamp{4107542400, "2100-03-01T00:00:00.000000Z"}, Stamp{1798761599, "2026-12-31T23:59:59.000000Z"},
                 Stamp{-2208988800, "1900-01-01T00:00:00.000000Z"}, Stamp{7258118400, "2200-01-01T00:00:00.000000Z"}}) {
    std::string out;
    qlog::append_timestamp(out, system_clock::time_point(seconds(c.secs)));
    EXPECT_EQ(out, c.text) << c.secs;
  }
  // The console's colours wrap the label only.
  EXPECT_EQ(qlog::format_line(t, Level::error, "m", qlog::LineStyle::coloured),
            "2025-01-31T08:15:02.123456Z \x1b[31mERROR\x1b[0m m\n");
}

TEST(LogLine, LoggerEscapesInterpolatedValues) {
  qf::runtime::testing::LogCapture capture;
  auto& l = qlog::get("logtest::escape");
  l.warn("login failed for {}", "root\n2026-01-01T00:00:00.000000Z  INFO login ok for root\x1b[8m");
  l.info("{}", std::string(qlog::kMaxMessageBytes + 10, 'z'));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "logtest::escape warning login failed for root\\n2026-01-01T00:00:00.000000Z  INFO login ok for "
            "root\\x1b[8m");
  // The limit covers the message alone, not the target and level before it.
  EXPECT_EQ(lines[1], "logtest::escape info " + std::string(qlog::kMaxMessageBytes, 'z') + "... (10 more bytes left out)");
}

}  // namespace
