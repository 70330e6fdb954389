/*
 * Checks how the values of grouped events are combined, first on bare lists of JSON values through
 * apply_strategy, then on whole events through merge_events. In the second half each test builds a
 * small group, passes a map from field key to strategy, and reads the fields of the merged event.
 * Fixed fields are steered by their own keys and extra fields by keys that begin with "extra.";
 * raw, the device id and the publish time keep their last value when no key names them. Failures
 * come back in the result, so ok() is asserted before the value is read.
 */
#include "transformers/reduce/merge.hpp"

#include "types/extra_map.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf::transformers::reduce {
namespace {

namespace json = boost::json;
using config::MergeStrategy;

// ---- one strategy over a value list ----

struct StrategyCase {
  MergeStrategy strategy;
  const char* values;    // a JSON array: the field's values in arrival order
  const char* expected;  // the JSON of the result
};

// The fixture holds no state; it exists to run the one test body below once per table row.
class StrategyTable : public ::testing::TestWithParam<StrategyCase> {};

TEST_P(StrategyTable, CombinesValues) {
  const StrategyCase& c = GetParam();
  // The parsed list owns the values and the pointers below refer into it, so it has to outlive the
  // call to apply_strategy.
  const json::value list = json::parse(c.values);
  std::vector<const json::value*> ptrs;
  for (const auto& v : list.get_array()) ptrs.push_back(&v);
  const json::value got = apply_strategy(c.strategy, ptrs);
  const json::value want = json::parse(c.expected);
  // Boost.JSON ignores key order in objects and treats a signed and an unsigned integer of the
  // same number as equal. The comparison of kinds after this one is stricter, but looks only at
  // the outermost value.
  EXPECT_EQ(got, want) << "got " << json::serialize(got);
  // Floats stay floats: 1 + 2 is 3.0, not 3.
  EXPECT_EQ(got.kind(), want.kind()) << "got " << json::serialize(got);
}

// Concat takes strings as they are and other values as JSON text, so 5, "x" and null give
// "5xnull". Max, min and sum use only real numbers and return a float: 1, 2 and "3" sum to 3.0.
// With no number in the list they fall back to the last value. On equal lengths longest_array
// keeps the later array and shortest_array the earlier one. When the list holds no array,
// longest_array gives the last value. For an empty list, min, first and last give null, while
// concat_newline gives an empty string.
INSTANTIATE_TEST_SUITE_P(
    Merge, StrategyTable,
    ::testing::Values(
        StrategyCase{MergeStrategy::array, R"([1, "a", null, [2]])", R"([1, "a", null, [2]])"},
        StrategyCase{MergeStrategy::array, "[]", "[]"},
        StrategyCase{MergeStrategy::concat, R"([5, "x", null])", R"("5xnull")"},
        StrategyCase{MergeStrategy::concat, R"([1.5, {"k": [true]}, "y"])", R"("1.5{\"k\":[true]}y")"},
        StrategyCase{MergeStrategy::concat_raw, R"(["a", "b"])", R"("ab")"},
        StrategyCase{MergeStrategy::concat_newline, R"(["a", "b", "c"])", R"("a\nb\nc")"},
        StrategyCase{MergeStrategy::concat_newline, "[]", R"("")"},
        StrategyCase{MergeStrategy::discard, R"([1, 2])", "null"},
        StrategyCase{MergeStrategy::flat_unique, R"([[1, 2], 2, [3, 1]])", "[1, 2, 3]"},
        // Integers of either sign type are one value; a float is another.
        StrategyCase{MergeStrategy::flat_unique, R"([1, 18446744073709551615, 1.0, [1], 18446744073709551615])",
                     "[1, 18446744073709551615, 1.0]"},
        // Objects are equal whatever their key order; nested arrays are not flattened.
        StrategyCase{MergeStrategy::flat_unique, R"([{"a": 1, "b": 2}, [{"b": 2, "a": 1}, [7], [7]], "s", "s"])",
                     R"([{"a": 1, "b": 2}, [7], "s"])"},
        StrategyCase{MergeStrategy::longest_array, "[[1], [2], [3, 4], [5, 6]]", "[5, 6]"},
        StrategyCase{MergeStrategy::longest_array, R"(["a", "b"])", R"("b")"},
        StrategyCase{MergeStrategy::shortest_array, "[[1, 2], [3], [4]]", "[3]"},
        StrategyCase{MergeStrategy::shortest_array, R"([1, [], 2])", "[]"},
        StrategyCase{MergeStrategy::max, "[1, 2]", "2.0"},
        StrategyCase{MergeStrategy::max, R"(["1", "2"])", R"("2")"},
        StrategyCase{MergeStrategy::max, R"([-3, "9", 2.5, null])", "2.5"},
        StrategyCase{MergeStrategy::min, R"([4, "0", -1.5, 18446744073709551615])", "-1.5"},
        StrategyCase{MergeStrategy::min, "[]", "null"},
        StrategyCase{MergeStrategy::sum, R"([1, 2, "3"])", "3.0"},
        StrategyCase{MergeStrategy::sum, R"(["a", "b"])", R"("b")"},
        // An overflowing sum is not finite and becomes the integer 0.
        StrategyCase{MergeStrategy::sum, "[1.7e308, 1.7e308]", "0"},
        StrategyCase{MergeStrategy::retain, R"([1, "z"])", R"("z")"},
        StrategyCase{MergeStrategy::first, R"([1, "z"])", "1"},
        StrategyCase{MergeStrategy::first, "[]", "null"},
        StrategyCase{MergeStrategy::last, R"([1, "z"])", R"("z")"},
        StrategyCase{MergeStrategy::last, "[]", "null"}));

TEST(Merge, FlatUniqueOnALargeGroupKeepsFirstSeenOrder) {
  // Many repeats of few values: a quadratic walk would be slow here, and the
  // order must be that of first sight.
  std::vector<json::value> values;
  // 7919 shares no factor with 1000, so the first 1000 steps produce each remainder once, starting
  // 0, 919, 838, and the same sequence then repeats 200 times. The largest product is about 1.58
  // billion and still fits a 32-bit int.
  for (int i = 0; i < 200'000; ++i) values.emplace_back(json::value(std::int64_t{(i * 7919) % 1000}));
  // The pointers are collected in a second pass because a growing vector may move its elements and
  // leave earlier pointers dangling.
  std::vector<const json::value*> ptrs;
  for (const auto& v : values) ptrs.push_back(&v);
  const json::value got = apply_strategy(MergeStrategy::flat_unique, ptrs);
  ASSERT_TRUE(got.is_array());
  // Fatal, since the loop below indexes 1000 elements.
  ASSERT_EQ(got.get_array().size(), 1000u);
  for (std::size_t i = 0; i < 1000; ++i) EXPECT_EQ(got.get_array()[i].as_int64(), static_cast<std::int64_t>((i * 7919) % 1000));
}

// ---- whole events ----

types::LogEventPtr event(std::string raw, std::function<types::LogEventBuilder(types::LogEventBuilder)> more = {}) {
  // The address and device id are defaults. The callback runs after them, so a test can replace
  // either: device_id("d1") takes the place of "dev-a".
  auto b = types::LogEventBuilder().raw(types::SharedBytes(raw)).ip("10.0.0.1").device_id("dev-a");
  if (more) b = more(std::move(b));
  auto built = std::move(b).build_shared();
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}

TEST(Merge, EmptyListFails) {
  // An empty group is reported as an error in the result, not as a null event.
  auto r = merge_events({}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Cannot merge empty event list");
}

TEST(Merge, OneEventIsThatEventWhateverTheStrategies) {
  const auto e = event("only");
  const std::vector<types::LogEventPtr> group{e};
  // With two events this strategy would make raw an array and the merge would fail. A single event
  // returns before any strategy matters.
  auto r = merge_events(group, {{"raw", MergeStrategy::array}});
  ASSERT_TRUE(r.ok());
  // Comparing the pointers shows that the very same event comes back, not an equal copy.
  EXPECT_EQ(r.value().get(), e.get());
}

TEST(Merge, RawThatIsNotATextFails) {
  const std::vector<types::LogEventPtr> group{event("a"), event("b")};
  // Over "a" and "b" these strategies yield an array, null and an array, and none of them can
  // serve as raw.
  for (MergeStrategy s : {MergeStrategy::array, MergeStrategy::discard, MergeStrategy::flat_unique}) {
    auto r = merge_events(group, {{"raw", s}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Merged raw is not a string");
  }
  // Texts are never numbers: sum over texts alone is the last text.
  auto summed = merge_events(group, {{"raw", MergeStrategy::sum}});
  ASSERT_TRUE(summed.ok());
  EXPECT_EQ(summed.value()->raw().view(), "b");
}

TEST(Merge, RawByDefaultIsTheLastAndConcatNewlineJoins) {
  const std::vector<types::LogEventPtr> group{event("a"), event("b"), event("c")};
  auto last = merge_events(group, {});
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.value()->raw().view(), "c");
  // A real merge builds a new event with its own id, unlike the single-event case, which hands the
  // original back.
  EXPECT_NE(last.value()->id(), group.back()->id());

  auto joined = merge_events(group, {{"raw", MergeStrategy::concat_newline}});
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined.value()->raw().view(), "a\nb\nc");
}

TEST(Merge, FixedFieldsFollowTheirStrategyKeys) {
  // The events differ in what they leave out: the first has no tenant, the second neither
  // sourcetype nor log_source. The first also keeps the helper's default address.
  const std::vector<types::LogEventPtr> group{
      event("a",
            [](types::LogEventBuilder b) {
              return std::move(b).index("i1").source_identifier("s1").log_source("l1").sourcetype("st1").device_id("d1").published_at_text("1000");
            }),
      event("b", [](types::LogEventBuilder b) {
        return std::move(b).index("i2").source_identifier("s2").ip("10.0.0.2").device_id("d2").tenant("t2").published_at_text("2000");
      })};
  {
    // Only "agent_id" steers the device id; "device_id" has no effect.
    auto r = merge_events(group, {{"device_id", MergeStrategy::first},
                                  {"index", MergeStrategy::first},
                                  {"source_identifier", MergeStrategy::concat},
                                  {"ip", MergeStrategy::first},
                                  {"published_at", MergeStrategy::first}});
    ASSERT_TRUE(r.ok());
    const auto& m = *r.value();
    EXPECT_EQ(m.device_id().view(), "d2");
    EXPECT_EQ(m.index()->view(), "i1");
    EXPECT_EQ(m.source_identifier()->view(), "s1s2");
    EXPECT_EQ(m.ip().view(), "10.0.0.1");
    EXPECT_EQ(m.published_at(), 1000);
    // log_source: the last value is the empty text of the second event.
    EXPECT_EQ(m.log_source()->view(), "");
    // Only the first event has a sourcetype, only the second a tenant.
    EXPECT_EQ(m.sourcetype()->view(), "st1");
    // The fallback "-" tells a missing tenant from an empty one.
    EXPECT_EQ(m.tenant().value_or("-"), "t2");
    EXPECT_FALSE(m.tenant_prefix().has_value());
  }
  {
    auto r = merge_events(group, {{"agent_id", MergeStrategy::first},
                                  {"index", MergeStrategy::discard},
                                  {"sourcetype", MergeStrategy::discard},
                                  {"log_source", MergeStrategy::concat}});
    ASSERT_TRUE(r.ok());
    const auto& m = *r.value();
    EXPECT_EQ(m.device_id().view(), "d1");
    // Discard does not act alike on all fields: the index becomes an empty text that is present,
    // since a missing one would show as "-", while the sourcetype below is absent altogether.
    EXPECT_EQ(m.index().value_or(types::SharedText("-")).view(), "");
    EXPECT_FALSE(m.sourcetype().has_value());
    // The missing log_source of the second event joins as an empty text, so "l1" gains nothing.
    EXPECT_EQ(m.log_source()->view(), "l1");
    EXPECT_EQ(m.published_at(), 2000);
  }
}

TEST(Merge, PublishedAtThatIsNoTimeTextTakesTheMergeTime) {
  const std::vector<types::LogEventPtr> group{event("a", [](types::LogEventBuilder b) { return std::move(b).published_at_text("5"); }),
                                              event("b", [](types::LogEventBuilder b) { return std::move(b).published_at_text("7"); })};
  // The times are decimal texts: sum finds no number and keeps the last.
  auto summed = merge_events(group, {{"published_at", MergeStrategy::sum}});
  ASSERT_TRUE(summed.ok());
  EXPECT_EQ(summed.value()->published_at(), 7);
  // No text at all (null, an array): the builder takes the time of the merge.
  for (MergeStrategy s : {MergeStrategy::discard, MergeStrategy::array}) {
    auto r = merge_events(group, {{"published_at", s}});
    ASSERT_TRUE(r.ok());
    // The bound only has to tell the current time from the small values 5 and 7 of the inputs.
    EXPECT_GT(r.value()->published_at(), 1'000'000'000'000);
  }
  auto joined = merge_events(group, {{"published_at", MergeStrategy::concat}});
  ASSERT_TRUE(joined.ok());
  // The texts are joined before they are read as a number, so "5" and "7" give 57, not 12.
  EXPECT_EQ(joined.value()->published_at(), 57);
}

TEST(Merge, ExtraKeysMergeTheValuesOfTheEventsThatHaveThem) {
  const std::vector<types::LogEventPtr> group{
      event("a", [](types::LogEventBuilder b) { return std::move(b).insert_extra("n", 1).insert_extra("tags", json::array{"x"}); }),
      event("b", [](types::LogEventBuilder b) { return std::move(b).insert_extra("only", "here").insert_extra("n", 2); }),
      event("c", [](types::LogEventBuilder b) { return std::move(b).insert_extra("n", 4).insert_extra("tags", json::array{"x", "y"}); })};
  // The bare key "n" does not reach the extra field: were it to win, the result would be 1 and not
  // 1 + 2 + 4. The second event has no tags and simply adds nothing to that list.
  auto r = merge_events(group, {{"extra.n", MergeStrategy::sum},
                                {"extra.tags", MergeStrategy::flat_unique},
                                {"n", MergeStrategy::first}});
  ASSERT_TRUE(r.ok());
  const auto& extra = r.value()->extra();
  EXPECT_EQ(extra.at("n"), json::value(7.0));
  EXPECT_EQ(extra.at("tags"), json::parse(R"(["x","y"])"));
  EXPECT_EQ(extra.at("only"), json::value("here"));
  // First-seen key order.
  std::vector<std::string> keys;
  // The second event inserts "only" before "n", yet "n" stays in front because the first event
  // already introduced it.
  for (const auto& kv : extra) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"n", "tags", "only"}));

  auto discarded = merge_events(group, {{"extra.only", MergeStrategy::discard}});
  ASSERT_TRUE(discarded.ok());
  // Discard keeps the key and sets its value to null; it does not remove the entry.
  EXPECT_TRUE(discarded.value()->extra().at("only").is_null());
  // Without a strategy "n" is the last value, still an integer, where the sum above gave the float
  // 7.0.
  EXPECT_EQ(discarded.value()->extra().at("n"), json::value(4));
}

TEST(Merge, InvalidUtf8RawIsMergedAsReplacedText) {
  // The byte 0xFF cannot occur in valid UTF-8, so this raw value has no direct form as JSON text.
  const std::vector<types::LogEventPtr> group{event(std::string("a\xff", 2)), event("b")};
  auto r = merge_events(group, {{"raw", MergeStrategy::concat}});
  ASSERT_TRUE(r.ok());
  // The three bytes are U+FFFD, the replacement character. The literal is split before "b" because
  // b is a hex digit and would otherwise be read as part of the last escape.
  EXPECT_EQ(r.value()->raw().view(), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace qf::transformers::reduce
