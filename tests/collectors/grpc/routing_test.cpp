// The route table and the routing of one ingest message.

#include "collectors/grpc/routing.hpp"

#include "runtime/channel.hpp"
#include "runtime/runtime_support.hpp"
#include "support/co_assert.hpp"
#include "support/log_capture.hpp"
#include "types/log_event.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qf::collectors::grpc {
namespace {

namespace rt = qf::runtime;
using rt::testing::run;
using types::LogEventPtr;
using namespace std::chrono_literals;

// A test's short form of one route, which make_routes expands. The tables fill it by position, so
// the field order matters: {"grpc_a", {"*"}, "idx", false, "st"} means index idx, no override,
// sourcetype st.
struct SourceSpec {
  std::string id;
  std::vector<std::string> includes = {};
  std::optional<std::string> index = std::nullopt;
  bool override_ = false;
  std::optional<std::string> sourcetype = std::nullopt;
};

// Routes with their own channels, the receivers kept by identifier.
struct Routes {
  // Moved into the table by install, while the receivers stay in `rx` for the test to read.
  std::vector<GrpcRoute> routes;
  std::map<std::string, rt::Receiver<LogEventPtr>> rx;
};

// The default capacity is far above what a table case produces, so routing never waits there; the
// tests of a full channel pass 1. Identifiers must be distinct: emplace keeps the first receiver,
// and a second one under the same id would be dropped.
Routes make_routes(const std::vector<SourceSpec>& specs, std::size_t capacity = 64) {
  Routes out;
  for (const auto& s : specs) {
    auto [tx, rx] = rt::channel<LogEventPtr>(capacity);
    GrpcRoute r;
    r.identifier = s.id;
    r.device_id = "agent-dev";
    r.patterns = compile_include_patterns(s.includes);
    r.index = s.index;
    r.sourcetype = s.sourcetype;
    r.tenant_prefix = "tp";
    r.sender = std::move(tx);
    r.source_override = s.override_;
    out.routes.push_back(std::move(r));
    out.rx.emplace(s.id, std::move(rx));
  }
  return out;
}

// Takes what is queued without waiting, so call it only once the routing has finished.
std::vector<LogEventPtr> drain(rt::Receiver<LogEventPtr>& rx) {
  std::vector<LogEventPtr> out;
  rx.try_recv_many(out);
  return out;
}

std::string text(const std::optional<types::SharedText>& t) { return t ? t->str() : std::string("<none>"); }

// A value that is not a string comes back as its JSON text, so the number 3 and the string "3"
// both read as 3.
std::string extra_of(const types::LogEvent& e, const char* key) {
  auto it = e.extra().find(key);
  if (it == e.extra().end()) return "<none>";
  return it->value().is_string() ? std::string(it->value().as_string()) : boost::json::serialize(it->value());
}

// Routes one message, the outcome into `*out`.
rt::Task<void> route_into(GrpcRouteTable* table, std::string topic, std::string payload,
                          std::optional<Result<RouteOutcome>>* out) {
  *out = co_await route_grpc_message(*table, topic, payload);
}

// Takes `n` events after `delay`.
rt::Task<void> read_after(rt::Receiver<LogEventPtr>* rx, rt::Clock::duration delay, int n) {
  if (delay > rt::Clock::duration::zero()) co_await rt::sleep_for(*rt::real_time(), delay);
  // The events are dropped as they are taken; callers only need the room this makes. With fewer
  // than `n` events on an open channel the task keeps waiting, and so does whoever joins it.
  for (int i = 0; i < n; ++i) (void)co_await rx->recv();
}

// gtest builds a new fixture for each test, so WithoutTableRoutingFails gets a table on which
// install was never called, whatever ran before it.
class RoutingTest : public ::testing::Test {
 protected:
  rt::Runtime runtime_{rt::testing::workers(2)};
  GrpcRouteTable table_{200ms};
};

TEST_F(RoutingTest, TopicsReachTheRoutesWhosePatternsMatch) {
  struct Case {
    const char* name;
    std::vector<SourceSpec> sources;
    std::string topic;
    // Sources expected to get nothing are listed with 0, so that their channels are checked to be
    // empty too.
    std::map<std::string, std::size_t> events;  // per source
  };
  const std::vector<Case> cases = {
      {"* matches every topic", {{"a", {"*"}}}, "anything.at.all", {{"a", 1}}},
      {"an empty include list matches nothing", {{"a", {}}}, "logs", {{"a", 0}}},
      {"an invalid pattern is skipped, the rest still match", {{"a", {"([", "audit"}}}, "x.audit.y", {{"a", 1}}},
      {"patterns are unanchored", {{"a", {"logs"}}}, "app.logs.v1", {{"a", 1}}},
      {"anchors are the pattern's own", {{"a", {"^logs$"}}}, "app.logs", {{"a", 0}}},
      {"a pattern matching the empty text matches all", {{"a", {"a*"}}}, "zzz", {{"a", 1}}},
      {"* is the wildcard only alone", {{"a", {"x*"}}, {"b", {" *"}}}, "q", {{"a", 1}, {"b", 1}}},
      {"two sources both take audit.login", {{"all", {"*"}}, {"audit", {"^audit"}}}, "audit.login",
       {{"all", 1}, {"audit", 1}}},
      {"only * takes app.audit", {{"all", {"*"}}, {"audit", {"^audit"}}}, "app.audit", {{"all", 1}, {"audit", 0}}},
  };
  for (const auto& c : cases) {
    // New channels for each case: installing over the previous table leaves no earlier events to
    // be counted here.
    Routes r = make_routes(c.sources);
    table_.install(std::move(r.routes));
    std::optional<Result<RouteOutcome>> got;
    run(runtime_, route_into(&table_, c.topic, "hello", &got));
    ASSERT_TRUE(got && got->ok()) << c.name;
    // Events are counted per route, not per message: audit.login goes to both "all" and "audit",
    // so one message must report 2.
    std::size_t total = 0;
    for (const auto& [id, n] : c.events) {
      auto events = drain(r.rx.at(id));
      EXPECT_EQ(events.size(), n) << c.name << " source " << id;
      for (const auto& e : events) EXPECT_EQ(extra_of(*e, "grpc_source_identifier"), id) << c.name;
      total += n;
    }
    EXPECT_EQ((*got)->events, total) << c.name;
    // A topic that no route matches is still an ok result; only accepted() tells that nothing took
    // the message.
    EXPECT_EQ((*got)->accepted(), total > 0) << c.name;
  }
}

TEST_F(RoutingTest, InvalidPatternIsReportedOnce) {
  qf::testing_support::LogCapture log;
  auto patterns = compile_include_patterns({"([", "ok"});
  // "([" does not compile as a regular expression and is left out, so only "ok" remains.
  EXPECT_EQ(patterns.size(), 1u);
  EXPECT_EQ(log.count("Invalid gRPC include pattern; skipping"), 1u);
}

TEST_F(RoutingTest, PayloadsBecomeEventsWithTheRoutesFields) {
  // Mixes complete and partial events and both spellings, raw and _raw. The second has no index,
  // which the override case records as an empty original_index.
  const std::string three =
      R"([{"raw":"one","index":"i1","sourcetype":"st1","device_id":"d1","extra":{"k":"v"}},)"
      R"({"raw":"two","device_id":"d2"},{"_raw":"three","index":"i3"}])";
  struct Expect {
    std::string raw, index, log_source, sourcetype, original_index, extra_k;
  };
  struct Case {
    const char* name;
    SourceSpec source;
    std::string payload;
    std::vector<Expect> events;
  };
  // Plain text takes the route's index, or its identifier when it has none, and log source grpc.
  // Decoded events keep their own fields unless the source overrides them: "one" then goes from i1
  // to idx, keeps i1 as original_index, and loses st1 because that source sets no sourcetype.
  const std::vector<Case> cases = {
      {"plain text on a source without index", {"grpc_a", {"*"}}, "hello",
       {{"hello", "grpc_a", "grpc", "<none>", "<none>", "<none>"}}},
      {"plain text with index and sourcetype", {"grpc_a", {"*"}, "idx", false, "st"}, "hello",
       {{"hello", "idx", "grpc", "st", "<none>", "<none>"}}},
      {"three events forwarded as decoded", {"grpc_a", {"*"}}, three,
       {{"one", "i1", "<none>", "st1", "<none>", "v"},
        {"two", "<none>", "<none>", "<none>", "<none>", "<none>"},
        {"three", "i3", "<none>", "<none>", "<none>", "<none>"}}},
      {"three events overridden by the source", {"grpc_a", {"*"}, "idx", true}, three,
       {{"one", "idx", "grpc", "<none>", "i1", "v"},
        {"two", "idx", "grpc", "<none>", "", "<none>"},
        {"three", "idx", "grpc", "<none>", "i3", "<none>"}}},
      {"an empty array gives nothing", {"grpc_a", {"*"}}, "[]", {}},
      {"an array with a non-event is one raw event", {"grpc_a", {"*"}}, R"([{"raw":"a"},3])",
       {{R"([{"raw":"a"},3])", "grpc_a", "grpc", "<none>", "<none>", "<none>"}}},
      {"invalid UTF-8 is replaced", {"grpc_a", {"*"}}, "a\xff" "b",
       {{"a\xEF\xBF\xBD" "b", "grpc_a", "grpc", "<none>", "<none>", "<none>"}}},
      {"a shipper's event keeps its unknown keys in extra", {"grpc_a", {"*"}}, R"({"raw":"r","k":"v"})",
       {{"r", "<none>", "<none>", "<none>", "<none>", "v"}}},
      {"JSON not opening with [ or { is plain", {"grpc_a", {"*"}}, R"("raw")",
       {{R"("raw")", "grpc_a", "grpc", "<none>", "<none>", "<none>"}}},
  };
  for (const auto& c : cases) {
    Routes r = make_routes({c.source});
    table_.install(std::move(r.routes));
    std::optional<Result<RouteOutcome>> got;
    run(runtime_, route_into(&table_, "t1", c.payload, &got));
    ASSERT_TRUE(got && got->ok()) << c.name;
    EXPECT_EQ((*got)->events, c.events.size()) << c.name;
    EXPECT_EQ((*got)->accepted(), !c.events.empty()) << c.name;
    auto events = drain(r.rx.at("grpc_a"));
    // Stops here on a mismatch, because the loop indexes both lists with the same `i`.
    ASSERT_EQ(events.size(), c.events.size()) << c.name;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto& e = *events[i];
      const auto& x = c.events[i];
      EXPECT_EQ(e.raw_text().str(), x.raw) << c.name << " #" << i;
      EXPECT_EQ(text(e.index()), x.index) << c.name << " #" << i;
      EXPECT_EQ(text(e.log_source()), x.log_source) << c.name << " #" << i;
      EXPECT_EQ(text(e.sourcetype()), x.sourcetype) << c.name << " #" << i;
      EXPECT_EQ(extra_of(e, "original_index"), x.original_index) << c.name << " #" << i;
      EXPECT_EQ(extra_of(e, "k"), x.extra_k) << c.name << " #" << i;
      // Topic and source identifier are stamped on every event, decoded ones without override
      // included.
      EXPECT_EQ(extra_of(e, "grpc_topic"), "t1") << c.name;
      EXPECT_EQ(extra_of(e, "grpc_source_identifier"), "grpc_a") << c.name;
    }
  }
}

TEST_F(RoutingTest, WithoutTableRoutingFails) {
  std::optional<Result<RouteOutcome>> got;
  run(runtime_, route_into(&table_, "t", "x", &got));
  ASSERT_TRUE(got && !got->ok());
  EXPECT_EQ(got->error().message(), kNotInstalled);
  EXPECT_EQ(got->error().kind(), ErrorKind::unavailable);
}

// A full channel holds the routing until there is room, or until its
// deadline; nothing is dropped.
TEST_F(RoutingTest, FullChannelWaitsForRoomOrTheDeadline) {
  Routes r = make_routes({{"a", {"*"}}}, 1);
  table_.install(std::move(r.routes));
  // The pointers are parameters rather than captures, so the coroutine frame holds its own copies
  // and does not depend on the lambda object staying alive.
  run(runtime_, [](GrpcRouteTable* table, rt::Receiver<LogEventPtr>* rx) -> rt::Task<void> {
    auto first = co_await route_grpc_message(*table, "t", "1");
    EXPECT_TRUE(first.ok() && first->accepted());
    RouteWait wait;
    // The deadline is a point in time, not a duration. "1" fills the only place and nobody reads
    // yet, so "2" can only run into it.
    wait.deadline = rt::Clock::now() + 100ms;
    auto late = co_await route_grpc_message(*table, "t", "2", wait);
    // gtest's own ASSERT macros use a plain return, which a coroutine does not allow.
    CO_ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind(), ErrorKind::timed_out);
    // With a reader the wait ends once there is room.
    auto reader = rt::spawn(co_await boost::asio::this_coro::executor, read_after(rx, 0ms, 2));
    auto second = co_await route_grpc_message(*table, "t", "3");
    EXPECT_TRUE(second.ok() && second->accepted());
    // The reader ends after two events, "1" and "3". Had "3" not been placed, this join would not
    // return.
    co_await reader.join();
    EXPECT_EQ(table->in_flight(), 0u);
  }(&table_, &r.rx.at("a")));
}

// A batch places its messages' events together: a message counts as taken
// only when every route it matched took them, so a closed channel fails
// just the messages that went to it. A new table starts a new batch.
TEST_F(RoutingTest, BatchCountsEachMessageByItsRoutes) {
  Routes r = make_routes({{"a", {"^a"}}, {"b", {"b"}}});
  table_.install(std::move(r.routes));
  // Closed before anything is added: add still succeeds for topics that go to "b", and the failure
  // shows only in place().
  r.rx.at("b").close();
  RoutingBatch batch(table_);
  // The topic doubles as the payload, so the raw text identifies each message afterwards.
  for (const char* topic : {"a.1", "a.2", "a.b", "b.1", "none"}) {
    auto added = batch.add(topic, topic);
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(*added, std::string_view(topic) == "none" ? RoutingBatch::Added::unmatched : RoutingBatch::Added::added)
        << topic;
  }
  // Counts messages, not events: a.b matches both routes but adds one, and "none" adds nothing.
  EXPECT_EQ(batch.size(), 4u);
  auto placed = batch.place();
  // Holding a Result means the placing finished at once, without having to wait for room.
  auto* now = std::get_if<Result<RouteOutcome>>(&placed);
  ASSERT_TRUE(now && now->ok());
  EXPECT_EQ((*now)->taken, 2u);      // a.1, a.2
  EXPECT_EQ((*now)->not_taken, 2u);  // a.b and b.1 went to the closed channel too
  std::vector<std::string> got;
  for (const auto& e : drain(r.rx.at("a"))) got.push_back(e->raw_text().str());
  // The event of a.b stays in channel "a" although the message counts as not taken: placing is not
  // undone, so sending it again would duplicate it there.
  EXPECT_EQ(got, (std::vector<std::string>{"a.1", "a.2", "a.b"}));
  EXPECT_EQ(batch.size(), 0u);

  ASSERT_TRUE(batch.add("a.3", "x").ok());
  Routes next = make_routes({{"a", {"*"}}});
  table_.install(std::move(next.routes));
  auto added = batch.add("a.4", "y");
  ASSERT_TRUE(added.ok());
  // a.4 was not added, as the size of 1 shows. The caller has to place the batch first and then
  // add the message again.
  EXPECT_EQ(*added, RoutingBatch::Added::other_routes);
  EXPECT_EQ(batch.size(), 1u);
  placed = batch.place();
  now = std::get_if<Result<RouteOutcome>>(&placed);
  ASSERT_TRUE(now && now->ok());
  // a.3 is still taken although its table was replaced before the batch was placed.
  EXPECT_EQ((*now)->taken, 1u);
  run(runtime_, table_.clear());
  EXPECT_FALSE(batch.add("a.4", "y").ok());
}

// A clear lets a routing that waits for room finish within its deadline,
// and cuts it after; a routing after the clear is refused.
TEST_F(RoutingTest, ClearDrainsThenCutsRoutingsInFlight) {
  // A deadline well past the reader's delay, which a loaded machine may
  // stretch by much more than the delay itself.
  static constexpr auto kDrain = 1s;
  GrpcRouteTable table{kDrain};
  Routes r = make_routes({{"a", {"*"}}}, 1);
  table.install(std::move(r.routes));
  run(runtime_, [](GrpcRouteTable* table, rt::Receiver<LogEventPtr>* rx) -> rt::Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    (void)co_await route_grpc_message(*table, "t", "fills");
    // Drained in time: a reader makes room before the deadline.
    std::optional<Result<RouteOutcome>> waiting;
    // Spawned because it blocks on the full channel. It writes into `waiting` in this frame, so it
    // must be joined before the frame ends.
    auto routing = rt::spawn(ex, route_into(table, "t", "w", &waiting));
    // Without this wait clear() could run before the routing has begun, and the routing would be
    // refused instead of drained.
    EXPECT_TRUE(co_await rt::testing::yield_until([table] { return table->in_flight() == 1; }));
    // Taking the single event "fills" leaves room for "w", well inside the one second allowed.
    auto reader = rt::spawn(ex, read_after(rx, 50ms, 1));
    co_await table->clear();
    co_await routing.join();
    co_await reader.join();
    EXPECT_TRUE(waiting && waiting->ok() && (*waiting)->accepted());
    // The channel is full again with "w", so a routing that was not refused would wait here
    // instead of returning.
    auto after = co_await route_grpc_message(*table, "t", "x");
    EXPECT_FALSE(after.ok());

    // Not drained: cut at the deadline, counted as not taken.
    Routes r2 = make_routes({{"a", {"*"}}}, 1);
    // Installing after a clear makes the table usable again. `r2` keeps the receiver open and
    // nobody reads it, so the next routing gets stuck on a full channel rather than a closed one.
    table->install(std::move(r2.routes));
    (void)co_await route_grpc_message(*table, "t", "fills");
    std::optional<Result<RouteOutcome>> cut;
    auto stuck = rt::spawn(ex, route_into(table, "t", "w", &cut));
    EXPECT_TRUE(co_await rt::testing::yield_until([table] { return table->in_flight() == 1; }));
    const auto t0 = rt::Clock::now();
    co_await table->clear();
    // clear() must hold on for the whole drain time while a routing is stuck; 10 ms are allowed
    // for timer inaccuracy, so at least 990 ms.
    EXPECT_GE(rt::Clock::now() - t0, kDrain - 10ms);
    co_await stuck.join();
    CO_ASSERT_TRUE(cut && !cut->ok());
    EXPECT_EQ(cut->error().message(), kRoutingCut);
    EXPECT_EQ(table->in_flight(), 0u);
  }(&table, &r.rx.at("a")));
}

TEST(LoggedTopic, CutAt200BytesOnACharacterBoundary) {
  EXPECT_EQ(logged_topic("short"), "short");
  const std::string ascii(300, 'a');
  EXPECT_EQ(logged_topic(ascii).size(), 200u);
  // The two-byte character takes bytes 200 and 201, so a cut at exactly 200 would split it. The
  // result falls back to the 199 bytes before it.
  std::string wide = std::string(199, 'a') + "\xC3\xA9" + "zz";
  EXPECT_EQ(logged_topic(wide), std::string(199, 'a'));
}

}  // namespace
}  // namespace qf::collectors::grpc
