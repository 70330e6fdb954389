/*
 * Checks how a filter spec gives each target its level and how loggers obey it. The filter is
 * process-wide: set_filter replaces it, level_of reads the result for a target name, and loggers
 * obtained from get follow it even if they were created earlier. limit_level adds a cap that stays
 * in force across later set_filter calls. Because this state outlives a test, both fixtures put
 * the filter back to "info" when a test ends.
 */
#include "runtime/log.hpp"

#include "runtime_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qlog = qf::log;
using qlog::Level;

namespace {

// Leaves the process-wide filter as every other test expects it.
class LogFilter : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT has left the test body early. It resets the filter only; a cap
  // set with limit_level stays until it is lifted.
  void TearDown() override { qlog::set_filter("info"); }
};

struct FilterCase {
  const char* spec;
  std::vector<std::pair<const char*, Level>> expect;  // target -> level
};

class LogFilterResolution : public ::testing::TestWithParam<FilterCase> {
 protected:
  void TearDown() override { qlog::set_filter("info"); }
};

// A directive covers its own target and those below it at a "::" boundary, so a::b reaches a::b::c
// but not a::bc. With "warn,a=error,a::b=trace", a::b::c matches both directives and takes trace
// from the longer one, a::c takes error, and z falls back to warn.
TEST_P(LogFilterResolution, LongestMatchingDirectiveWins) {
  const FilterCase& c = GetParam();
  // An ASSERT, since after a rejected spec the checks below would read the previous filter.
  ASSERT_TRUE(qlog::set_filter(c.spec)) << c.spec;
  for (const auto& [target, level] : c.expect)
    EXPECT_EQ(qlog::level_of(target), level) << c.spec << " for " << target;
}

INSTANTIATE_TEST_SUITE_P(
    Specs, LogFilterResolution,
    ::testing::Values(
        FilterCase{"info,a::b=debug",
                   {{"a::b", Level::debug}, {"a::b::c", Level::debug}, {"a", Level::info}, {"a::bc", Level::info},
                    {"x", Level::info}}},
        FilterCase{"warn,a=error,a::b=trace", {{"a::b::c", Level::trace}, {"a::c", Level::error}, {"z", Level::warn}}},
        // The order of the directives does not matter.
        FilterCase{"a::b=trace,a=error,warn", {{"a::b::c", Level::trace}, {"a::c", Level::error}, {"z", Level::warn}}},
        // A bare level is the default for everything.
        FilterCase{"debug", {{"orchestrator::orchestrator", Level::debug}, {"", Level::debug}}},
        FilterCase{"off", {{"x", Level::off}}},
        // Without a bare level the default stays info.
        FilterCase{"a=debug", {{"a", Level::debug}, {"b", Level::info}}},
        // A bare target enables everything for it.
        FilterCase{"info,a", {{"a::x", Level::trace}, {"b", Level::info}}},
        // Level names in any case; targets are compared as written.
        FilterCase{"ERROR,Db=Warning", {{"Db", Level::warn}, {"db", Level::error}}},
        // Of two directives for one target the later wins.
        FilterCase{"info,a=debug,a=warn", {{"a", Level::warn}}},
        // Spaces around items and empty items are ignored.
        FilterCase{" warn , a=debug ,,", {{"a", Level::debug}, {"b", Level::warn}}}));

TEST_F(LogFilter, InvalidSpecIsRejectedAndChangesNothing) {
  // Neither level is the default info, so a fallback to defaults would show. The last bad spec
  // starts with valid items: applying them before reaching "b=nope" would move b from warn to
  // info.
  ASSERT_TRUE(qlog::set_filter("warn,a=debug"));
  for (const char* bad : {"", ",", " , ", "a=loud", "=debug", "a=b=debug", "info,a=", "info,a=debug,b=nope"}) {
    EXPECT_FALSE(qlog::set_filter(bad)) << bad;
    EXPECT_EQ(qlog::level_of("a"), Level::debug) << bad;
    EXPECT_EQ(qlog::level_of("b"), Level::warn) << bad;
  }
}

TEST_F(LogFilter, AppliesToLoggersCreatedBeforeAndAfter) {
  auto& before = qlog::get("logtest::before::x");
  EXPECT_EQ(&before, &qlog::get("logtest::before::x"));  // one logger per target
  EXPECT_EQ(before.target(), "logtest::before::x");
  // Relies on info being in force at the start, which is what the fixtures restore.
  EXPECT_FALSE(before.enabled(Level::debug));
  ASSERT_TRUE(qlog::set_filter("info,logtest=debug"));
  EXPECT_TRUE(before.enabled(Level::debug));
  EXPECT_FALSE(before.enabled(Level::trace));
  auto& after = qlog::get("logtest::after");
  EXPECT_TRUE(after.enabled(Level::debug));
  EXPECT_FALSE(qlog::get("other").enabled(Level::debug));
  ASSERT_TRUE(qlog::set_filter("error"));
  EXPECT_FALSE(before.enabled(Level::warn));
  EXPECT_TRUE(before.enabled(Level::error));
}

TEST_F(LogFilter, FilteredOutLinesAreNotWritten) {
  qf::runtime::testing::LogCapture capture;
  ASSERT_TRUE(qlog::set_filter("info,cap::loud=debug"));
  auto& quiet = qlog::get("cap::quiet");
  auto& loud = qlog::get("cap::loud::inner");
  quiet.debug("hidden {}", 1);
  quiet.trace("hidden {}", 2);
  quiet.info("shown {}", 3);
  loud.debug("inner {}", 4);
  loud.trace("hidden {}", 5);
  // The braces are in the argument, not in the format string, so they come out as they are.
  quiet.warn("braces {} stay", "{x}");
  quiet.error("failed: {}", "disk");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "cap::quiet info shown 3");
  EXPECT_EQ(lines[1], "cap::loud::inner debug inner 4");
  EXPECT_EQ(lines[2], "cap::quiet warning braces {x} stay");
  EXPECT_EQ(lines[3], "cap::quiet error failed: disk");
  ASSERT_TRUE(qlog::set_filter("off"));
  quiet.error("nothing");
  // Reading the capture does not empty it: the four earlier lines are still there, and "off" has
  // held back even an error.
  EXPECT_EQ(capture.lines().size(), 4u);
}

TEST_F(LogFilter, LimitCapsATargetWhateverTheFilterSays) {
  auto& inner = qlog::get("logtest_store::inner");
  // Set after the logger was created, and on its parent target, yet it must hold for that logger.
  // The effective level is the quieter of cap and filter: a debug filter gives info here, a warn
  // filter stays warn.
  qlog::limit_level("logtest_store", Level::info);
  for (const char* spec : {"debug", "trace,logtest_store=trace", "info,logtest_store::inner=debug"}) {
    ASSERT_TRUE(qlog::set_filter(spec));
    EXPECT_EQ(qlog::level_of("logtest_store"), Level::info) << spec;
    EXPECT_FALSE(inner.enabled(Level::debug)) << spec;
  }
  ASSERT_TRUE(qlog::set_filter("debug"));
  EXPECT_EQ(qlog::level_of("logtest_storage"), Level::debug);  // a different target
  // The limit only holds back; a quieter filter stays quieter.
  ASSERT_TRUE(qlog::set_filter("warn"));
  EXPECT_EQ(qlog::level_of("logtest_store::inner"), Level::warn);
  ASSERT_TRUE(qlog::set_filter("debug"));
  // Trace is the most verbose level, so a cap there holds nothing back. The fixture does not undo
  // caps, so the test has to do it.
  qlog::limit_level("logtest_store", Level::trace);  // lifted
  EXPECT_TRUE(inner.enabled(Level::debug));
}

TEST(LogLevel, ParsesAndNamesLevels) {
  struct Case {
    const char* text;
    Level level;
  };
  for (auto c : {Case{"trace", Level::trace}, Case{"DEBUG", Level::debug}, Case{"Info", Level::info},
                 Case{"warn", Level::warn}, Case{"warning", Level::warn}, Case{"error", Level::error},
                 Case{"off", Level::off}}) {
    Level l = Level::off;
    EXPECT_TRUE(qlog::parse_level(c.text, l)) << c.text;
    EXPECT_EQ(l, c.level) << c.text;
  }
  // "info " fails here although set_filter accepts spaces around items, so the filter has to trim
  // an item before its level is parsed.
  for (const char* bad : {"", "verbose", "err", "info "}) {
    // Starts at a known value to show that a failed parse leaves the output argument untouched.
    Level l = Level::trace;
    EXPECT_FALSE(qlog::parse_level(bad, l)) << bad;
    EXPECT_EQ(l, Level::trace);
  }
  // Round trip: whatever name a level is given, parse_level must read it back as the same level.
  for (Level l : {Level::trace, Level::debug, Level::info, Level::warn, Level::error, Level::off}) {
    Level back = Level::off;
    EXPECT_TRUE(qlog::parse_level(qlog::level_name(l), back));
    EXPECT_EQ(back, l);
  }
}

}  // namespace
