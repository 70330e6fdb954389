// The gRPC collector fills and clears the route table it was given.

#include "collectors/grpc/collector.hpp"

#include "collectors/grpc/routing.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "runtime/runtime_support.hpp"
#include "support/co_assert.hpp"
#include "support/log_capture.hpp"
#include "types/log_event.hpp"

#include <gtest/gtest.h>

namespace qf::collectors::grpc {
namespace {

namespace rt = qf::runtime;
namespace ct = qf::collectors::testing;
using rt::testing::run;

// Source a takes only topics starting with "audit", b has no includes and takes every topic, and s
// is of another kind that this collector has to ignore.
constexpr const char* kTwo =
    "sources:\n"
    "  a: {type: grpc, includes: ['^audit'], index: ai}\n"
    "  b: {type: grpc}\n"
    "  s: {type: rsyslog}\n";

// Holds the route table outside the collector, so a test can route messages and inspect the table
// after the collector has stopped.
class GrpcCollectorTest : public ::testing::Test {
 public:
  std::unique_ptr<GrpcCollector> make(const char* yaml) {
    auto s = ct::services(runtime_);
    // The collector gets a shared pointer to the fixture's table, not one of its own; routing
    // through table_ therefore sees what start installs.
    s.grpc_routes = table_;
    return std::make_unique<GrpcCollector>(ct::context_from_yaml(yaml), std::move(s));
  }

  // Declared first and so destroyed last, after the table and the registry.
  rt::Runtime runtime_{rt::testing::workers(2)};
  std::shared_ptr<GrpcRouteTable> table_ = std::make_shared<GrpcRouteTable>();
  std::shared_ptr<types::ChannelRegistry> registry_ = types::ChannelRegistry::create();
};

TEST_F(GrpcCollectorTest, StartInstallsOneRoutePerSourceAndStopClearsThem) {
  qf::testing_support::LogCapture log;
  log::set_filter("debug");
  auto c = make(kTwo);
  // The lambda captures nothing and takes pointers as parameters: a coroutine keeps its parameters
  // in its frame, whereas captures would live in the lambda object.
  run(runtime_, [](GrpcCollectorTest* t, GrpcCollector* c) -> rt::Task<void> {
    auto started = co_await c->start(t->registry_, 10, {});
    CO_ASSERT_TRUE(started.ok());
    EXPECT_TRUE(c->is_running());
    // Counts sources a and b, not the rsyslog one.
    EXPECT_EQ(c->status().counter, 2u);
    EXPECT_EQ(c->active_tasks(), std::vector<std::string>{"grpc"});
    // Subscribed before the message is routed, so that it can be received here.
    auto rx = co_await t->registry_->subscribe("a");
    CO_ASSERT_TRUE(rx.has_value());
    auto routed = co_await route_grpc_message(*t->table_, "audit.login", "hello");
    CO_ASSERT_TRUE(routed.ok());
    // "audit.login" matches the pattern of a, and b matches without one.
    EXPECT_EQ(routed->matched, 2u);
    auto got = co_await ct::collect(*rx, 1);
    CO_ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->index()->view(), "ai");
    EXPECT_EQ(got[0]->device_id(), "dev-1");
    EXPECT_EQ(got[0]->tenant_prefix(), "ac");

    co_await c->stop();
    EXPECT_FALSE(c->is_running());
    EXPECT_TRUE(c->active_tasks().empty());
    EXPECT_FALSE(t->table_->installed());
    // With no table installed routing is an error, unlike an installed table in which nothing
    // matches.
    auto after = co_await route_grpc_message(*t->table_, "audit.login", "hello");
    EXPECT_FALSE(after.ok());
    // A stop of a stopped collector clears again.
    co_await c->stop();
  }(this, c.get()));
  EXPECT_TRUE(log.contains("Started gRPC collector for 2 gRPC source(s)"));
  // One clearing for each of the two stops.
  EXPECT_EQ(log.count("Cleared gRPC routing table"), 2u);
}

TEST_F(GrpcCollectorTest, StartWithoutGrpcSourcesFails) {
  auto c = make("sources: {s: {type: rsyslog}}\n");
  run(runtime_, [](GrpcCollectorTest* t, GrpcCollector* c) -> rt::Task<void> {
    auto started = co_await c->start(t->registry_, 10, {});
    CO_ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), "No gRPC source configuration found in context");
    EXPECT_FALSE(c->is_running());
    // A failed start must leave no routes behind.
    EXPECT_FALSE(t->table_->installed());
  }(this, c.get()));
}

// New sources take effect in place; a configuration without gRPC sources
// clears the table.
TEST_F(GrpcCollectorTest, UpdateContextReplacesOrClearsTheRoutes) {
  qf::testing_support::LogCapture log;
  auto c = make(kTwo);
  run(runtime_, [](GrpcCollectorTest* t, GrpcCollector* c) -> rt::Task<void> {
    // Succeeds on a stopped collector, where it only stores the context for the next start.
    auto stopped_update = co_await c->update_context(ct::context_from_yaml(kTwo));
    EXPECT_TRUE(stopped_update.ok());
    CO_ASSERT_TRUE((co_await c->start(t->registry_, 10, {})).ok());
    auto updated = co_await c->update_context(ct::context_from_yaml("sources: {n: {type: grpc, includes: [x]}}\n"));
    CO_ASSERT_TRUE(updated.ok());
    EXPECT_EQ(*updated, rt::UpdateOutcome::applied);
    auto routed = co_await route_grpc_message(*t->table_, "audit", "hello");
    CO_ASSERT_TRUE(routed.ok());
    // The pattern x is not found in "audit". Source b would have matched, so 0 proves that the old
    // routes were replaced, not extended.
    EXPECT_EQ(routed->matched, 0u);
    EXPECT_EQ(c->status().counter, 1u);
    // Losing all gRPC sources is a valid update, although the same configuration makes start fail.
    CO_ASSERT_TRUE((co_await c->update_context(ct::context_from_yaml("sources: {s: {type: rsyslog}}\n"))).ok());
    EXPECT_FALSE(t->table_->installed());
    co_await c->stop();
  }(this, c.get()));
  EXPECT_TRUE(log.contains("gRPC collector context updated while stopped; changes will apply on start"));
}

}  // namespace
}  // namespace qf::collectors::grpc
