/*
 * Checks UTF-8 validation, repair and stepwise decoding against one another as well as against
 * fixed answers. The first test runs each row of a case table through the whole-string functions,
 * then decodes the same bytes step by step and rebuilds the repaired text from those steps. The
 * second goes the other way, encoding chosen code points and decoding them again. The tests share
 * only constants, so their order does not matter.
 */
#include "runtime/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qf::utf8 {
namespace {

// Must stay above kLossyCases, whose rows are built from it: globals of one file are initialised
// from top to bottom.
const std::string R(kReplacement);

struct LossyCase {
  const char* name;
  std::string bytes;
  std::string lossy;  // what append_lossy and to_valid give
  std::size_t bad_offset;  // first_invalid; npos when valid
  // Length of the first bad subpart alone: the standard example has 3, for F1 80 80, though more
  // bad bytes follow. Not compared for a valid row.
  std::size_t bad_length;
};

constexpr std::size_t npos = std::string::npos;

// One U+FFFD per maximal subpart: a prefix of a well-formed sequence that
// is cut short is one replacement; a byte that can start nothing is one.
const std::vector<LossyCase> kLossyCases = {
    {"empty", "", "", npos, 0},
    {"ascii with controls", std::string("a\0b\x7f", 4), std::string("a\0b\x7f", 4), npos, 0},
    {"every length", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", npos, 0},
    {"boundaries", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", npos, 0},
    {"lone continuation", "a\x80" "b", "a" + R + "b", 1, 1},
    {"bytes that start nothing", "\xC0\xC1\xF5\xFF", R + R + R + R, 0, 1},
    {"overlong pair", "\xC0\xAF", R + R, 0, 1},
    {"overlong triple", "\xE0\x80\xAF", R + R + R, 0, 1},
    {"surrogate", "\xED\xA0\x80", R + R + R, 0, 1},
    {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R, 0, 1},
    {"cut triple before ascii", "x\xE2\x82y", "x" + R + "y", 1, 2},
    {"cut quad at the end", "x\xF0\x9F\x98", "x" + R, 1, 3},
    {"cut sequence before a new one", "\xE2\x82\xC3\xA9", R + "\xC3\xA9", 0, 2},
    // The example of the Unicode standard (Table 3-8).
    {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" + R + R + R + "b" + R + "c" + R + R + "d", 1, 3},
};

TEST(Utf8, ChecksAndLossyConversion) {
  for (const auto& c : kLossyCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid(c.bytes), c.bad_offset == npos);
    EXPECT_EQ(to_valid(c.bytes), c.lossy);
    // Starts non-empty to show that append_lossy keeps what is already there.
    std::string out = "<";
    append_lossy(out, c.bytes);
    EXPECT_EQ(out, "<" + c.lossy);
    const auto bad = first_invalid(c.bytes);
    ASSERT_EQ(bad.has_value(), c.bad_offset != npos);
    if (bad) {
      EXPECT_EQ(bad->offset, c.bad_offset);
      EXPECT_EQ(bad->length, c.bad_length);
    }
    // The decoder steps over the same subparts the conversion replaces.
    std::string rebuilt;
    // The step's own length moves i on, so a zero length has to end the test or the loop would
    // never finish. For x E2 82 y, i goes 0, 1, 3, 4 and the two cut bytes add one R.
    for (std::size_t i = 0; i < c.bytes.size();) {
      const Step s = decode(c.bytes, i);
      ASSERT_GE(s.length, 1u);
      if (s.valid) {
        EXPECT_EQ(sequence_length(c.bytes, i), s.length);
        append_code_point(rebuilt, s.code_point);
      } else {
        EXPECT_EQ(s.code_point, kReplacementCodePoint);
        EXPECT_EQ(sequence_length(c.bytes, i), 0u);
        rebuilt += R;
      }
      i += s.length;
    }
    EXPECT_EQ(rebuilt, c.lossy);
  }
}

TEST(Utf8, CodePointsRoundTripAtEveryBoundary) {
  const std::vector<char32_t> points = {0x00,   0x7F,    0x80,    0x7FF,   0x800,    0xD7FF,
                                        0xE000, 0xFFFD,  0xFFFF,  0x10000, 0x10FFFF, 0x20AC, 0x1F600};
  for (char32_t cp : points) {
    std::string text;
    append_code_point(text, cp);
    // The lengths change just past 0x7F, 0x7FF and 0xFFFF: 0x80 takes 2 bytes, 0x800 takes 3,
    // 0x10000 takes 4.
    const std::size_t expected_length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    const auto shown = static_cast<std::uint32_t>(cp);
    ASSERT_EQ(text.size(), expected_length) << std::hex << shown;
    const Step s = decode(text, 0);
    EXPECT_TRUE(s.valid) << std::hex << shown;
    EXPECT_EQ(s.code_point, cp);
    EXPECT_EQ(s.length, expected_length);
    EXPECT_TRUE(is_valid(text));
  }
}

}  // namespace
}  // namespace qf::utf8
