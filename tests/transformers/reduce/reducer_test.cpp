/*
 * Drives a Reducer directly with compiled VRL programs and checks which events come out and which
 * warnings are raised. An event given to add gets a group key and joins the group under that key,
 * and the condition program then decides whether that group closes. A closed group is merged by
 * the strategies passed in and appended to the caller's out vector. Groups also close at the event
 * cap, when a new key meets a full table, on expiry and on a full flush. Programs and time are
 * arguments of the calls, so a test can switch conditions between two events of one group and
 * never has to sleep.
 */
#include "transformers/reduce/reducer.hpp"

#include "types/extra_map.hpp"
#include "vrl/event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qf::transformers::reduce {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using config::MergeStrategy;

constexpr Clock::time_point kT0{std::chrono::hours(1000)};

// A text that does not compile fails the test but still returns null, which ReducePrograms takes
// as "no program". EXPECT is used because the ASSERT macros cannot return from a function that has
// a result.
std::shared_ptr<const vrl::Program> program(std::string_view text) {
  auto c = vrl::compile(text);
  EXPECT_TRUE(c.ok()) << text;
  return c.ok() ? c.value().program : nullptr;
}

types::LogEventPtr event(std::string raw, std::string source = "src", std::string ip = "10.0.0.1") {
  auto built = types::LogEventBuilder()
                   .raw(types::SharedBytes(raw))
                   .source_identifier(types::SharedText(source))
                   .ip(types::SharedText(ip))
                   .insert_extra("k", boost::json::value(raw.size()))
                   .build_shared();
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}

std::vector<std::string> raws(const std::vector<types::LogEventPtr>& out) {
  std::vector<std::string> v;
  for (const auto& e : out) v.push_back(e->raw().str());
  return v;
}

// warnings is declared before reducer, so it is built first and destroyed last, and the callback
// always has a live vector to write to. The callback holds this, so a Fixture has to stay where it
// was constructed.
struct Fixture {
  explicit Fixture(std::size_t max_groups = 100, std::size_t max_events = 100,
                   std::optional<Clock::duration> age = std::nullopt)
      : reducer("r1", GroupTable(max_groups, max_events, age),
                [this](ReduceWarning w, std::string text) { warnings.emplace_back(w, std::move(text)); }) {}
  std::vector<std::pair<ReduceWarning, std::string>> warnings;
  Reducer reducer;
};

// Group a closes on its second event and comes out as one merged event, while b1 stays open under
// its own key.
TEST(Reducer, ConditionClosesTheGroupOfItsEventOnly) {
  Fixture f;
  const auto p = ReducePrograms::make(program(R"(ends_with(string!(.raw), "END"))"), nullptr,
                                      {{"raw", MergeStrategy::concat_newline}});
  std::vector<types::LogEventPtr> out;
  f.reducer.add(event("a1", "a"), p, kT0, out);
  f.reducer.add(event("b1", "b"), p, kT0, out);
  f.reducer.add(event("a2 END", "a"), p, kT0, out);
  EXPECT_EQ(raws(out), (std::vector<std::string>{"a1\na2 END"}));
  EXPECT_EQ(f.reducer.open_groups(), 1u);
  EXPECT_EQ(f.reducer.flushed(), 1u);
  EXPECT_TRUE(f.warnings.empty());
}

// The four events share one key, so the group grows across the loop although each round brings
// another condition. A fresh out per round ties a wrong close to the condition that caused it.
TEST(Reducer, OnlyTheBooleanTrueEndsAGroup) {
  Fixture f;
  for (const char* cond : {R"("true")", "1", "null", "false"}) {
    std::vector<types::LogEventPtr> out;
    f.reducer.add(event("x"), ReducePrograms::make(program(cond), nullptr, {}), kT0, out);
    EXPECT_TRUE(out.empty()) << cond;
  }
  EXPECT_EQ(f.reducer.open_groups(), 1u);
}

// With ok set the key must match exactly; otherwise key is only the prefix of the error message,
// since the rest is the VRL library's own wording.
struct KeyCase {
  const char* group_by;  // null: no key program
  const char* key;       // the expected key, or the start of the failure reason
  bool ok = true;
};

class GroupKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(GroupKeys, RenderTheResult) {
  const KeyCase& c = GetParam();
  const auto p = ReducePrograms::make(nullptr, c.group_by ? program(c.group_by) : nullptr, {});
  const auto e = event("not json", "", "10.0.0.1");
  const auto key = Reducer::group_key(*e, vrl::to_remap_value(*e), p);
  ASSERT_EQ(key.ok(), c.ok) << (key.ok() ? key.value() : key.error().message());
  if (c.ok) {
    EXPECT_EQ(key.value(), c.key);
  } else {
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(key.error().message().rfind(c.key, 0), 0u) << key.error().message();
  }
}

// Text results lose their quotes, 3.0 becomes 3 while 2.5 keeps its fraction, and objects turn
// into compact JSON.
INSTANTIATE_TEST_SUITE_P(
    Reduce, GroupKeys,
    ::testing::Values(KeyCase{nullptr, ":10.0.0.1"}, KeyCase{"42", "42"}, KeyCase{"3.0", "3"}, KeyCase{"2.5", "2.5"},
                      KeyCase{R"("text")", "text"}, KeyCase{"true", "true"}, KeyCase{"null", "null"},
                      KeyCase{R"({"a": [1, "x"]})", R"({"a":[1,"x"]})"}, KeyCase{"t'2024-05-01T10:00:00Z'", "2024-05-01 10:00:00 UTC"},
                      KeyCase{R"(decode_base64!("/w=="))", "Group key is not valid UTF-8: ", false},
                      KeyCase{"parse_json!(.raw)", "VRL execution error: ", false}));

TEST(Reducer, AFailedKeyDropsTheEventWithAWarning) {
  Fixture f;
  std::vector<types::LogEventPtr> out;
  // The condition is true, so an event that had entered a group would have come out at once; an
  // empty out shows it never got that far.
  f.reducer.add(event("x"), ReducePrograms::make(program("true"), program("parse_json!(.raw)"), {}), kT0, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(f.reducer.open_groups(), 0u);
  ASSERT_EQ(f.warnings.size(), 1u);
  EXPECT_EQ(f.warnings[0].first, ReduceWarning::group_key);
  EXPECT_EQ(f.warnings[0].second.rfind("ReduceTransformer:r1 Failed to extract group key: VRL execution error: ", 0), 0u);
}

TEST(Reducer, KeysOfDifferentResultKindsThatRenderAlikeShareAGroup) {
  Fixture f;
  // The first condition keeps the group open and the second closes it. Separate groups for 42 and
  // "42" would give "b" alone instead of "ab".
  const auto by_int = ReducePrograms::make(program("false"), program("42"), {{"raw", MergeStrategy::concat}});
  const auto by_text = ReducePrograms::make(program("true"), program(R"("42")"), {{"raw", MergeStrategy::concat}});
  std::vector<types::LogEventPtr> out;
  f.reducer.add(event("a"), by_int, kT0, out);
  f.reducer.add(event("b"), by_text, kT0, out);
  EXPECT_EQ(raws(out), (std::vector<std::string>{"ab"}));
}

TEST(Reducer, AKeyProgramThatWritesTheEventDoesNotChangeWhatTheConditionSees) {
  Fixture f;
  // The key program overwrites raw and then returns "k" as its last expression. If that write
  // reached the condition, raw would be "b", the comparison would fail and out would stay empty.
  const auto p = ReducePrograms::make(program(R"(.raw == "a")"), program(R"(.raw = "b"
"k")"), {});
  std::vector<types::LogEventPtr> out;
  f.reducer.add(event("a"), p, kT0, out);
  EXPECT_EQ(raws(out), (std::vector<std::string>{"a"}));
}

TEST(Reducer, AGroupThatCannotBeMergedGoesOutUnmerged) {
  Fixture f;
  // The array strategy turns raw into a list, which cannot serve as an event's raw text, so the
  // merge fails when c closes the group. The original objects then come out in arrival order, and
  // flushed does not count the group.
  const auto p = ReducePrograms::make(program(R"(.raw == "c")"), nullptr, {{"raw", MergeStrategy::array}});
  std::vector<types::LogEventPtr> in{event("a"), event("b"), event("c")};
  std::vector<types::LogEventPtr> out;
  for (const auto& e : in) f.reducer.add(e, p, kT0, out);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(out[i].get(), in[i].get());
  ASSERT_EQ(f.warnings.size(), 1u);
  EXPECT_EQ(f.warnings[0].first, ReduceWarning::merge_failed);
  EXPECT_EQ(f.warnings[0].second, "ReduceTransformer:r1 Failed to merge events for group src:10.0.0.1: Merged raw is not a string");
  EXPECT_EQ(f.reducer.flushed(), 0u);
}

// Neither problem loses an event: a missing condition and a failing one both count as "not yet",
// each with its own warning kind.
TEST(Reducer, MissingOrFailingConditionKeepsTheGroupOpen) {
  Fixture f;
  std::vector<types::LogEventPtr> out;
  f.reducer.add(event("a"), ReducePrograms::make(nullptr, nullptr, {}), kT0, out);
  f.reducer.add(event("b"), ReducePrograms::make(program("parse_json!(.raw)"), nullptr, {}), kT0, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(f.reducer.open_groups(), 1u);
  ASSERT_EQ(f.warnings.size(), 2u);
  EXPECT_EQ(f.warnings[0].first, ReduceWarning::no_condition);
  EXPECT_EQ(f.warnings[0].second, "ReduceTransformer:r1 No condition program, cannot evaluate");
  EXPECT_EQ(f.warnings[1].first, ReduceWarning::condition_error);
  EXPECT_EQ(f.warnings[1].second.rfind("ReduceTransformer: Condition VRL execution error: ", 0), 0u);
}

TEST(Reducer, CapsCloseGroupsInsteadOfGrowing) {
  // At the event cap the group closes as if its condition held.
  Fixture capped(100, 3);
  const auto never = ReducePrograms::make(program("false"), nullptr, {{"raw", MergeStrategy::concat}});
  std::vector<types::LogEventPtr> out;
  // The third event reaches the cap and releases "123"; the fourth then opens a new group under
  // the same key.
  for (const char* r : {"1", "2", "3", "4"}) capped.reducer.add(event(r), never, kT0, out);
  EXPECT_EQ(raws(out), (std::vector<std::string>{"123"}));
  EXPECT_EQ(capped.reducer.open_groups(), 1u);

  // A full table closes its oldest group for a new key.
  Fixture few(2, 100);
  out.clear();
  few.reducer.add(event("a", "a"), never, kT0, out);
  few.reducer.add(event("b", "b"), never, kT0, out);
  // a2 joins the existing group, so it needs no free slot, and it does not make group a younger.
  // When c arrives, a is still the oldest and leaves as "aa2", although b was touched less
  // recently.
  few.reducer.add(event("a2", "a"), never, kT0, out);
  few.reducer.add(event("c", "c"), never, kT0, out);
  EXPECT_EQ(raws(out), (std::vector<std::string>{"aa2"}));
  EXPECT_EQ(few.reducer.open_groups(), 2u);
}

TEST(Reducer, ExpiryAndStopFlushWhatIsOpen) {
  Fixture f(100, 100, 10s);
  const auto never = ReducePrograms::make(program("false"), nullptr, {{"raw", MergeStrategy::concat}});
  std::vector<types::LogEventPtr> out;
  f.reducer.add(event("a1", "a"), never, kT0, out);
  f.reducer.add(event("b1", "b"), never, kT0 + 5s, out);
  // Age counts from a group's first event. Group a opened at 0s and expires at exactly 10s even
  // though a2 came at 6s; b, opened at 5s, is then only 5s old and waits for flush_all, which
  // ignores age.
  f.reducer.add(event("a2", "a"), never, kT0 + 6s, out);
  EXPECT_FALSE(f.reducer.flush_expired(kT0 + 9s, never.strategies, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(f.reducer.flush_expired(kT0 + 10s, never.strategies, out));
  EXPECT_EQ(raws(out), (std::vector<std::string>{"a1a2"}));
  out.clear();
  f.reducer.flush_all(never.strategies, out);
  EXPECT_EQ(raws(out), (std::vector<std::string>{"b1"}));
  EXPECT_EQ(f.reducer.open_groups(), 0u);
}

TEST(Reducer, ExpiryWorksInSlices) {
  // The group limit has to stay above n, or the full table would close groups during the add loop.
  // Each event gets its own source and thus its own group.
  Fixture f(10'000, 100, 1s);
  const auto never = ReducePrograms::make(program("false"), nullptr, {});
  std::vector<types::LogEventPtr> out;
  const std::size_t n = Reducer::kFlushSlice + 10;
  for (std::size_t i = 0; i < n; ++i) f.reducer.add(event("e", "s" + std::to_string(i)), never, kT0, out);
  // True means that expired groups remain and the caller has to call again. The first call stops
  // at kFlushSlice groups, and the second takes the last 10 and returns false.
  EXPECT_TRUE(f.reducer.flush_expired(kT0 + 1s, never.strategies, out));
  EXPECT_EQ(out.size(), Reducer::kFlushSlice);
  EXPECT_FALSE(f.reducer.flush_expired(kT0 + 1s, never.strategies, out));
  EXPECT_EQ(out.size(), n);
}

}  // namespace
}  // namespace qf::transformers::reduce
