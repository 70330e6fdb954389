/*
 * Exercises an error type that keeps a chain of messages and a result type that holds either a
 * value or such an error. Small helpers create and propagate failures, and the tests check how
 * added context reorders the chain, how it is rendered on one line or as a multi-line report, and
 * that successes pass through unchanged.
 */
#include "runtime/error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

qf::Result<int> parse_positive(int v) {
  if (v <= 0) return qf::Error::format("not positive: {}", v);
  return v;
}

// On failure the macro returns early with the wrapped error, so wrapper(-1) never reaches ok().
qf::Result<void> wrapper(int v) {
  QF_TRY_VOID(parse_positive(v).context("Failed to parse"));
  return qf::ok();
}

TEST(Error, ChainPrintsOutermostFirst) {
  qf::Error e("disk full");
  // Each call puts its text in front, so the last one added becomes message() while the root cause
  // stays "disk full".
  e.context("Failed to write store").context("Failed to start");
  EXPECT_EQ(e.message(), "Failed to start");
  EXPECT_EQ(e.root_cause(), "disk full");
  EXPECT_EQ(e.full(), "Failed to start: Failed to write store: disk full");
  EXPECT_EQ(e.report(), "Failed to start\n\nCaused by:\n    0: Failed to write store\n    1: disk full");
  EXPECT_EQ(fmt::format("{}", e), "Failed to start");
}

TEST(Error, ResultCarriesValueOrError) {
  auto good = parse_positive(3);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  auto bad = wrapper(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().full(), "Failed to parse: not positive: -1");
  EXPECT_TRUE(wrapper(2).ok());
  EXPECT_EQ(parse_positive(-5).value_or(7), 7);
}

TEST(Error, ReportAndFullForEachChainLength) {
  struct Case {
    std::vector<std::string> lines;  // innermost first, as added
    std::string full;
    std::string report;
  };
  // Continuation lines under a numbered cause are indented by seven columns, five for the number
  // and two for the colon and space; under an unnumbered one, by four.
  const Case cases[] = {
      {{}, "", ""},
      {{"disk full"}, "disk full", "disk full"},
      // One cause: indented, not numbered.
      {{"disk full", "Failed to write"}, "Failed to write: disk full", "Failed to write\n\nCaused by:\n    disk full"},
      // Two or more: numbered from 0, right-aligned in five columns.
      {{"c", "b", "a"}, "a: b: c", "a\n\nCaused by:\n    0: b\n    1: c"},
      // A multi-line cause lines up under its text; the message keeps its lines.
      {{"line one\nline two", "outer\nsecond"},
       "outer\nsecond: line one\nline two",
       "outer\nsecond\n\nCaused by:\n    line one\n    line two"},
      {{"x\ny", "mid", "top"}, "top: mid: x\ny", "top\n\nCaused by:\n    0: mid\n    1: x\n       y"},
  };
  for (const auto& c : cases) {
    qf::Error e;
    for (const auto& l : c.lines) {
      // The first line replaces the empty error and later ones wrap it; with no lines the default
      // error is checked as it is.
      if (e.chain().empty()) e = qf::Error(l);
      else e.context(l);
    }
    EXPECT_EQ(e.full(), c.full);
    EXPECT_EQ(e.report(), c.report);
    EXPECT_EQ(e.chain().size(), c.lines.size());
  }
}

TEST(Error, ReportNumbersPastTenInTheirField) {
  qf::Error e("cause 11");
  // The last context, "cause 0", becomes the message, so entry n shows cause n + 1 and the numbers
  // run from 0 to 10.
  for (int i = 10; i >= 0; --i) e.context(fmt::format("cause {}", i));
  const std::string r = e.report();
  EXPECT_NE(r.find("\n    0: cause 1\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\n    9: cause 10\n"), std::string::npos) << r;
  EXPECT_TRUE(r.ends_with("\n   10: cause 11")) << r;
}

TEST(Error, ResultHoldsMoveOnlyValuesAndAddsContextOnlyToErrors) {
  qf::Result<std::unique_ptr<int>> r = std::make_unique<int>(4);
  ASSERT_TRUE(r.ok());
  // A unique_ptr cannot be copied, so value() is called on an rvalue to move it out.
  std::unique_ptr<int> v = std::move(r).value();
  EXPECT_EQ(*v, 4);

  qf::Result<int> good = 1;
  EXPECT_TRUE(std::move(good).context("ignored").ok());
  qf::Result<void> bad = qf::Error("inner");
  auto wrapped = std::move(bad).context("outer");
  ASSERT_FALSE(wrapped.ok());
  // The chain reads outermost first, the reverse of the order of adding.
  EXPECT_EQ(wrapped.error().chain(), (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(wrapped.error().root_cause(), "inner");
}

}  // namespace
