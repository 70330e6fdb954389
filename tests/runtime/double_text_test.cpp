/*
 * Pins the decimal text of doubles in two ways. A fixed table compares both entry points with
 * exact strings, which fixes the layout; a pseudo-random sweep then parses each written text back
 * with std::from_chars and compares bit patterns.
 */
#include "runtime/double_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace qf {
namespace {

TEST(DoubleText, ShortestDigitsInAFloatLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // Rows sit on both sides of each layout switch: 1e-5 is plain but 1e-6 is not, 1e15 is plain but
  // 1e16 is not.
  const Case cases[] = {
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {2.0, "2.0"},  // integral values stay floats
      {80.0, "80.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {0.001, "0.001"},
      {1e-5, "0.00001"},  // the smallest in plain notation
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},  // 2^53 + 1 is not a double
      {1e16, "1e16"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {1e300, "1e300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-std::numeric_limits<double>::denorm_min(), "-5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortest_double_text(c.value), c.text);
    char buf[kDoubleTextMax];
    // The returned end pointer bounds the string, so no terminator is needed.
    EXPECT_EQ(std::string(buf, write_shortest_double(buf, c.value)), c.text);
  }
}

TEST(DoubleText, EveryTextReadsBackAsTheSameDouble) {
  // Random bit patterns cover every exponent and layout; the text must give
  // back the same bits, fit the buffer and never read as an integer.
  std::uint64_t seed = 7;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // Low bits of a power-of-two generator repeat quickly, so higher bits are folded into them.
    const std::uint64_t bits = seed ^ (seed >> 29);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    char buf[kDoubleTextMax];
    char* end = write_shortest_double(buf, v);
    const std::string text(buf, end);
    ASSERT_LE(text.size(), kDoubleTextMax);
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    double back = 0;
    const auto r = std::from_chars(buf, end, back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    // from_chars also succeeds on a valid prefix, so the end pointer must show that the whole text
    // was consumed.
    ASSERT_EQ(r.ptr, end) << text;
    std::uint64_t back_bits;
    std::memcpy(&back_bits, &back, sizeof back);
    // Bits are compared because -0.0 == 0.0 would hide a lost sign.
    ASSERT_EQ(back_bits, bits) << text;
  }
}

}  // namespace
}  // namespace qf
