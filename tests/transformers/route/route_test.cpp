// The route kind through real channels.

#include "transformers/transformer_fixture.hpp"

#include "runtime/runtime_support.hpp"

#include <map>

namespace qf::transformers {
namespace {

using namespace testing;

// These tests run a route transformer on a real channel registry and check which events reach
// which route's channel. The helper here builds the configuration, `make` creates the transformer
// from it, and `start` or `update` brings its channels up. Subscribing comes after that, because a
// channel must exist to be subscribed to, and before `send`, so that no event passes unseen.
// Events go into "in" and are read back per route with `take`.
config::TransformType route(std::map<std::string, std::string> routes, std::vector<std::string> inputs = {"in"},
                            bool enabled = true) {
  config::RouteTransformConfig r;
  r.common = common_of(std::move(inputs), enabled);
  r.routes = std::move(routes);
  return r;
}

class RouteTest : public TransformerFixture {};

TEST_F(RouteTest, EachEventGoesOnceToEveryRouteThatHolds) {
  // "bbb" and "aaa" are longer than 2, "a" and "aaa" contain an "a", so "aaa" goes to two routes
  // and "b" to none. The condition of "broken" does not parse, yet the start still succeeds.
  make("r", route({{"big", "length(.raw) > 2"}, {"has_a", "contains(.raw, \"a\")"}, {"broken", "(("}}));
  ASSERT_TRUE(start().ok());
  auto big = subscribe("big");
  auto has_a = subscribe("has_a");
  auto broken = subscribe("broken");  // opened, never matches
  send({"a", "bbb", "aaa", "b"});
  EXPECT_EQ(raws(take(big, 2)), (std::vector<std::string>{"bbb", "aaa"}));
  EXPECT_EQ(raws(take(has_a, 2)), (std::vector<std::string>{"a", "aaa"}));
  // `take` returns as soon as it has its count, so a duplicate could still be on its way; stopping
  // first makes the leftover check meaningful.
  stop();
  for (auto* rx : {&big, &has_a, &broken}) {
    std::vector<types::LogEventPtr> rest;
    (void)rx->try_recv_many(rest);
    EXPECT_TRUE(rest.empty());
  }
  // No channel of its own identifier.
  EXPECT_FALSE(rt_.block_on(registry_->subscribe("r")).has_value());
}

TEST_F(RouteTest, WhatOneConditionAssignsNeitherTheNextNorTheEventSees) {
  // Routes run in name order; "a" rewrites .raw, "b" must still see the original.
  make("r", route({{"a", ".raw = \"zzz\"\ntrue"}, {"b", ".raw == \"x\""}}));
  ASSERT_TRUE(start().ok());
  auto a = subscribe("a");
  auto b = subscribe("b");
  send({"x"});
  // The route matched, but its subscriber gets "x", not the "zzz" its condition assigned.
  EXPECT_EQ(raws(take(a, 1)), std::vector<std::string>{"x"});
  EXPECT_EQ(raws(take(b, 1)), std::vector<std::string>{"x"});
}

TEST_F(RouteTest, DisabledCopiesEveryEventToEveryRoute) {
  // Both conditions are false, so only the disabled state can explain a delivery.
  make("r", route({{"one", "false"}, {"two", "false"}}, {"in"}, false));
  ASSERT_TRUE(start().ok());
  auto one = subscribe("one");
  auto two = subscribe("two");
  send({"a", "b"});
  EXPECT_EQ(raws(take(one, 2)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(raws(take(two, 2)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(RouteTest, RoutesAddedByAnUpdateDeliverAtOnceAndRemovedOnesStop) {
  make("r", route({{"old", "true"}}));
  ASSERT_TRUE(start().ok());
  auto old_rx = subscribe("old");
  ASSERT_TRUE(update("r", route({{"fresh", "true"}})).ok());
  auto fresh = subscribe("fresh");
  send({"a"});
  EXPECT_EQ(raws(take(fresh, 1)), std::vector<std::string>{"a"});
  // This stops the transformer, so it has to come last.
  expect_nothing_more(old_rx);
}

TEST_F(RouteTest, RouteReadingItsOwnChannelIsRefused) {
  // "loop" is the route's own channel, "r" the transformer's identifier; either one as an input
  // prevents the start.
  for (const char* input : {"loop", "r"}) {
    SCOPED_TRACE(input);
    runtime::testing::LogCapture logs;
    make("r", route({{"loop", "true"}}, {"in", input}));
    EXPECT_FALSE(start().ok());
    EXPECT_FALSE(t_->is_running());
    EXPECT_TRUE(logs.contains("RouteTransformer:r refused to start"));
  }
}

TEST_F(RouteTest, RouteAddedByAnUpdateOnItsOwnInputIsNotOpened) {
  runtime::testing::LogCapture logs;
  make("r", route({{"out", "true"}}, {"in"}));
  ASSERT_TRUE(start().ok());
  auto out = subscribe("out");
  auto in = subscribe("in");
  // The update succeeds although one route is left out; "out" keeps working.
  ASSERT_TRUE(update("r", route({{"out", "true"}, {"in", "true"}})).ok());
  EXPECT_TRUE(logs.contains("RouteTransformer:r output 'in' is one of its inputs and is not opened"));
  send({"a"});
  EXPECT_EQ(raws(take(out, 1)), std::vector<std::string>{"a"});
  stop();
  // "in" holds what the test sent, once: nothing came back round.
  std::vector<types::LogEventPtr> seen;
  (void)in.try_recv_many(seen);
  // A route feeding its own input would show "a" more than once here.
  EXPECT_EQ(raws(seen), std::vector<std::string>{"a"});
}

TEST_F(RouteTest, RouteNamedAfterAnExistingChannelPublishesIntoIt) {
  auto existing = rt_.block_on(registry_->get_or_create_sender("shared", 8));
  auto shared = subscribe("shared");
  make("r", route({{"shared", "true"}}));
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(rt_.block_on(existing.send(event("own"))));
  send({"routed"});
  auto got = raws(take(shared, 2));
  // Two senders feed "shared", so the check covers content, not arrival order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"own", "routed"}));
}

}  // namespace
}  // namespace qf::transformers
