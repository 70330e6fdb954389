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

qf::Result<void> wrapper(int v) {
  QF_TRY_VOID(parse_positive(v).context("Failed to parse"));
  return qf::ok();
}

TEST(Error, ChainPrintsOutermostFirst) {
  qf::Error e("disk full");
  e.context("Failed to write store").context("Failed to start");
  EXPECT_EQ(e.message(), "Failed to start");
  EXPECT_EQ(e.root_cause(), "disk full");
  EXPECT_EQ(e.full(), "Failed to start: Failed to write store: disk full");
  EXPECT_EQ(e.report(), "Error: Failed to start\n\nCaused by:\n    Failed to write store\n    disk full");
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
  const Case cases[] = {
      {{}, "", "Error: "},
      {{"disk full"}, "disk full", "Error: disk full"},
      {{"disk full", "Failed to write"}, "Failed to write: disk full", "Error: Failed to write\n\nCaused by:\n    disk full"},
  };
  for (const auto& c : cases) {
    qf::Error e;
    for (const auto& l : c.lines) {
      if (e.chain().empty()) e = qf::Error(l);
      else e.context(l);
    }
    EXPECT_EQ(e.full(), c.full);
    EXPECT_EQ(e.report(), c.report);
    EXPECT_EQ(e.chain().size(), c.lines.size());
  }
}

TEST(Error, ResultHoldsMoveOnlyValuesAndAddsContextOnlyToErrors) {
  qf::Result<std::unique_ptr<int>> r = std::make_unique<int>(4);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> v = std::move(r).value();
  EXPECT_EQ(*v, 4);

  qf::Result<int> good = 1;
  EXPECT_TRUE(std::move(good).context("ignored").ok());
  qf::Result<void> bad = qf::Error("inner");
  auto wrapped = std::move(bad).context("outer");
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().chain(), (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(wrapped.error().root_cause(), "inner");
}

}  // namespace
