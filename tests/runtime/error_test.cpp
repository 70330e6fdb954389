#include "runtime/error.hpp"

#include <gtest/gtest.h>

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

}  // namespace
