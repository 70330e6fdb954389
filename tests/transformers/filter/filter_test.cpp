// The filter kind and the frame every kind runs in, through real channels.

#include "transformers/transformer_fixture.hpp"

#include "runtime/runtime_support.hpp"
#include "types/extra_map.hpp"

#include <chrono>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace qf::transformers {
namespace {

using namespace testing;

config::TransformType filter(std::string condition, std::vector<std::string> inputs = {"in"}, bool enabled = true) {
  config::FilterTransformConfig f;
  f.common = common_of(std::move(inputs), enabled);
  f.condition = std::move(condition);
  return f;
}

class FilterTest : public TransformerFixture {};

TEST_F(FilterTest, PassesOnlyEventsForWhichTheConditionIsTrue) {
  struct Case {
    const char* condition;
    std::vector<std::string> passed;
  } cases[] = {
      {"true", {"a", "b", "c"}},
      {"false", {}},
      {"\"yes\"", {}},
      {"1", {}},
      {".raw == \"b\"", {"b"}},
      {".raw != \"b\"", {"a", "c"}},
      {"this is not a program (", {}},  // never compiled: every event dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    make("f", filter(c.condition));
    ASSERT_TRUE(start().ok());
    auto out = subscribe("f");
    send({"a", "b", "c"});
    EXPECT_EQ(raws(take(out, c.passed.size())), c.passed);
    expect_nothing_more(out);
    EXPECT_EQ(t_->status().counters[0], 3u);
    EXPECT_EQ(t_->status().counters[1], c.passed.size());
  }
}

TEST_F(FilterTest, AssignmentsOfTheConditionDoNotReachThePassedEvent) {
  make("f", filter(".marker = 1\n.raw = \"changed\"\ntrue"));
  ASSERT_TRUE(start().ok());
  auto out = subscribe("f");
  auto sent = event("a");
  ASSERT_TRUE(rt_.block_on(input_.send(sent)));
  auto got = take(out, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], sent);  // the very event, not a rebuilt one
  EXPECT_FALSE(got[0]->extra().contains("marker"));
}

TEST_F(FilterTest, RunErrorDropsThatEventOnlyAndWarnsRateLimited) {
  runtime::testing::LogCapture logs;
  make("f", filter("to_int!(.raw) > 1"));
  ASSERT_TRUE(start().ok());
  auto out = subscribe("f");
  send({"5", "x", "y", "z", "7", "0"});
  EXPECT_EQ(raws(take(out, 2)), (std::vector<std::string>{"5", "7"}));
  expect_nothing_more(out);
  std::size_t error_lines = 0;
  for (const auto& l : logs.lines())
    if (l.find("FilterTransformer:f VRL execution error") != std::string::npos) ++error_lines;
  // Three bad events within one interval: one line.
  EXPECT_EQ(error_lines, 1u);
}

TEST_F(FilterTest, DisabledPassesEverythingAndUpdatesReachTheNextEvent) {
  make("f", filter("false", {"in"}, false));
  ASSERT_TRUE(start().ok());
  auto out = subscribe("f");
  send({"a"});
  EXPECT_EQ(raws(take(out, 1)), std::vector<std::string>{"a"});
  EXPECT_FALSE(t_->is_enabled());

  ASSERT_TRUE(update("f", filter(".raw == \"b\"")).ok());
  EXPECT_TRUE(t_->is_enabled());
  send({"a", "b"});
  EXPECT_EQ(raws(take(out, 1)), std::vector<std::string>{"b"});

  // A text that does not compile keeps the program before it, and becomes the stored one.
  ASSERT_TRUE(update("f", filter("(((")).ok());
  send({"a", "b"});
  EXPECT_EQ(raws(take(out, 1)), std::vector<std::string>{"b"});
  EXPECT_EQ(std::get<config::FilterTransformConfig>(t_->config()).condition, "(((");

  // No entry, or one of another kind: nothing changes.
  config::RouteTransformConfig other;
  ASSERT_TRUE(update("f", other).ok());
  ASSERT_TRUE(update("g", filter("true")).ok());
  send({"a", "b"});
  EXPECT_EQ(raws(take(out, 1)), std::vector<std::string>{"b"});
  expect_nothing_more(out);
}

// What the frame does for every kind, shown with a filter.
class FrameTest : public TransformerFixture {};

TEST_F(FrameTest, StartOnARunningTransformerAndRestartsProcessEachEventOnce) {
  make("f", filter("true"));
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(start().ok());
  EXPECT_TRUE(t_->is_running());
  auto out = subscribe("f");
  send({"a"});
  stop();
  EXPECT_FALSE(t_->is_running());
  EXPECT_FALSE(t_->status().running);
  stop();  // idempotent
  ASSERT_TRUE(start().ok());
  send({"b"});
  EXPECT_EQ(raws(take(out, 2)), (std::vector<std::string>{"a", "b"}));
  expect_nothing_more(out);
}

TEST_F(FrameTest, InputWithoutChannelIsCreatedAndSubscribed) {
  make("f", filter("true", {"later"}));
  ASSERT_TRUE(start().ok());
  auto out = subscribe("f");
  auto late = rt_.block_on(registry_->get_or_create_sender("later", 8));
  ASSERT_TRUE(rt_.block_on(late.send(event("x"))));
  EXPECT_EQ(raws(take(out, 1)), std::vector<std::string>{"x"});
}

TEST_F(FrameTest, NoInputsStartsWithAWarningAndNoTask) {
  runtime::testing::LogCapture logs;
  make("f", filter("true", {}));
  ASSERT_TRUE(start().ok());
  EXPECT_TRUE(logs.contains("No input receivers defined for transformer f"));
  EXPECT_TRUE(t_->is_running());
}

TEST_F(FrameTest, InputThatIsItsOwnOutputIsRefused) {
  runtime::testing::LogCapture logs;
  make("f", filter("true", {"in", "f"}));
  EXPECT_FALSE(start().ok());
  EXPECT_FALSE(t_->is_running());
  EXPECT_TRUE(logs.contains("input 'f' is one of its own outputs"));
}

TEST_F(FrameTest, StopWorksOffWhatWaitsInTheInput) {
  make("f", filter("true"));
  ASSERT_TRUE(start().ok());
  auto out = subscribe("f");
  std::vector<std::string> sent;
  for (int i = 0; i < 60; ++i) sent.push_back(std::to_string(i));
  send(sent);
  // What the input channel's fan-out has not handed over yet is not the
  // transformer's: wait until all of it has reached the transformer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (t_->status().counters[0] < sent.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop();
  std::vector<types::LogEventPtr> got = take(out, sent.size());
  EXPECT_EQ(raws(got), sent);
}

// An output that drains slowly holds the input up; nothing is lost and
// the order stays.
TEST_F(FrameTest, SlowOutputSlowsTheInputWithoutLoss) {
  make("f", filter("true"));
  ASSERT_TRUE(start(2).ok());  // the output channel holds two events
  auto out = subscribe("f");
  constexpr int kEvents = 2000;
  auto feed = [](types::EventSender in) -> runtime::Task<void> {
    for (int i = 0; i < kEvents; ++i) {
      auto e = event(std::to_string(i));
      (void)co_await in.send(std::move(e));
    }
  };
  boost::asio::co_spawn(rt_.executor(), feed(input_), boost::asio::detached);
  auto got = take(out, kEvents);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(got[i]->raw().view(), std::to_string(i));
  EXPECT_TRUE(handed_on(kEvents));
  EXPECT_EQ(t_->status().counters[1], static_cast<std::uint64_t>(kEvents));
}

// Nobody reads the output: the stop waits for room until its deadline, then
// cuts the task short and says so.
TEST_F(FrameTest, StopGivesUpAtItsDeadline) {
  runtime::testing::LogCapture logs;
  make("f", filter("true"));
  ASSERT_TRUE(start(1).ok());
  auto out = subscribe("f");
  send({"a", "b", "c", "d", "e"});
  // The stop is to find the task stuck on a full output: the fourth event
  // in its hand (the first three fill the output's way out).
  auto stuck = [](Transformer* t) -> runtime::Task<bool> {
    co_return co_await runtime::testing::yield_until([t] { return t->status().counters[0] >= 4; });
  };
  ASSERT_TRUE(rt_.block_on(stuck(t_.get())));
  auto stopping = [](Transformer* t) -> runtime::Task<void> { (void)co_await t->stop(); };
  auto advancing = [](runtime::ManualClock* clock) -> runtime::Task<void> {
    co_await clock->wait_for_sleepers(1);
    co_await clock->advance(10s);
  };
  runtime::testing::run(rt_, [&]() -> runtime::Task<void> {
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, advancing(clock_.get()), boost::asio::detached);
    co_await stopping(t_.get());
  }());
  EXPECT_FALSE(t_->is_running());
  // Of five events, three went out (the output, the fan-out's hand, the
  // channel); the other two are counted exactly: the one in the task's hand
  // and the fifth, still in its input (or, when it was still on its way
  // through the registry at the stop, counted there instead).
  const std::regex counted_line(
      R"(FilterTransformer:f stop deadline passed: 1 tasks cut short, [12] events not handed on)");
  bool counted = false;
  for (const auto& l : logs.lines()) counted = counted || std::regex_search(l, counted_line);
  EXPECT_TRUE(counted);
}

TEST_F(FrameTest, FactoryBuildsKnownKindsEvenWhenTheirProgramDoesNotCompile) {
  auto made = create_transformer("f", filter("(((("), services_);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)->identifier(), "f");
  EXPECT_EQ((*made)->config().type_tag(), "filter");
  EXPECT_FALSE((*made)->is_running());
  EXPECT_EQ((*made)->status(), ComponentStatus{});
}

}  // namespace
}  // namespace qf::transformers
