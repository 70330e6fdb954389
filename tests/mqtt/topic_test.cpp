/*
 * Checks which strings count as topic names and topic filters, and which names a filter reaches.
 * Each test runs a table of rows through the functions of mqtt/topic.hpp, then checks a few single
 * results such as the wording of a refusal. The table checks are non-fatal, so one run reports
 * each failing row, and rows share no state, so they can be added in any order.
 */
#include "mqtt/topic.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qf::mqtt {
namespace {

TEST(Topic, NamesAndFilters) {
  struct Case {
    // A std::string and not a C string: the row with a NUL is built with an explicit length of 3,
    // where a const char* would end after "a" and test a valid topic instead.
    std::string text;
    bool name;
    bool filter;
  };
  const Case cases[] = {
      {"a", true, true},
      {"a/b/c", true, true},
      {"/", true, true},
      {"/a//b/", true, true},
      {"$SYS/broker", true, true},
      {" ", true, true},
      {"\xC3\xA9t\xC3\xA9", true, true},
      {std::string(65'535, 'a'), true, true},
      {std::string(65'536, 'a'), false, false},
      {"", false, false},
      {std::string("a\0b", 3), false, false},
      {"\xFF", false, false},
      {"\xED\xA0\x80", false, false},  // a surrogate
      {"#", false, true},
      {"+", false, true},
      {"a/#", false, true},
      {"a/+/b", false, true},
      {"+/+", false, true},
      {"/+", false, true},
      {"+/#", false, true},
      {"a/#/b", false, false},
      {"#/a", false, false},
      {"a#", false, false},
      {"a/b#", false, false},
      {"x+", false, false},
      {"a/+b", false, false},
      {"++", false, false},
      {"##", false, false},
  };
  for (const Case& c : cases) {
    // Cut to 20 bytes so that a failing row of 65,535 or 65,536 characters does not flood the
    // output.
    const std::string shown = c.text.substr(0, 20);
    EXPECT_EQ(is_valid_topic_name(c.text), c.name) << shown;
    EXPECT_EQ(is_valid_topic_filter(c.text), c.filter) << shown;
  }
  EXPECT_EQ(topic_filter_problem("a/#/b"), "'#' is not the last level");
  EXPECT_EQ(topic_name_problem("a/+"), "topic name holds a wildcard");
}

// Levels are compared whole and empty ones count: "a//b" has three levels and "a/b" two, so they
// do not match, while "a/+" reaches "a/" through its empty second level.
TEST(Topic, Matching) {
  struct Case {
    const char* filter;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"a/b", "a/b", true},
      {"a/b", "a/c", false},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
      {"a/b", "a/bc", false},
      {"a/bc", "a/b", false},
      {"#", "a", true},
      {"#", "a/b/c", true},
      {"#", "/", true},
      {"a/#", "a", true},  // the parent level too
      {"a/#", "a/", true},
      {"a/#", "a/b/c", true},
      {"a/#", "ab", false},
      {"a/#", "b/a", false},
      {"+", "a", true},
      {"+", "a/b", false},
      {"+", "/a", false},
      {"+/+", "/a", true},  // an empty first level
      {"/+", "/a", true},
      {"a/+", "a/", true},  // an empty level
      {"a/+", "a", false},
      {"a/+/c", "a/b/c", true},
      {"a/+/c", "a//c", true},
      {"a/+/c", "a/b/d", false},
      {"+/b/#", "x/b", true},
      {"+/#", "a", true},
      {"a//b", "a//b", true},
      {"a//b", "a/b", false},
      // Names starting with '$' are not reached by a leading wildcard.
      {"#", "$SYS/x", false},
      {"+/x", "$SYS/x", false},
      {"$SYS/#", "$SYS/x", true},
      {"$SYS/+", "$SYS/x", true},
      {"a/#", "a/$x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(topic_matches(c.filter, c.name), c.match) << c.filter << " ~ " << c.name;
  EXPECT_TRUE(has_wildcard("a/+"));
  EXPECT_FALSE(has_wildcard("a/b"));
}

}  // namespace
}  // namespace qf::mqtt
