#include "shippers/opensearch/opensearch_shipper.hpp"

#include "runtime/log.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "shippers/opensearch/indices.hpp"
#include "config/config.hpp"
#include "types/channel_registry.hpp"
#include "types/runtime_context.hpp"

#include "runtime/runtime_support.hpp"
#include "shippers/shippers_support.hpp"
#include "support/co_assert.hpp"
#include "support/opensearch_emulator/opensearch_emulator.hpp"
#include "support/ports.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace qf::shippers::opensearch {
namespace {

using namespace std::chrono_literals;
using inventory::ShipperEvent;
using testing::eventually;
using testing::RecordingQueue;
using testing_support::ItemFailure;
using testing_support::OpenSearchEmulator;
using types::ChannelRegistry;

config::OpenSearchSinkConfig sink(const std::string& id, const std::string& url, std::vector<std::string> inputs) {
  config::OpenSearchSinkConfig s;
  s.identifier = id;
  s.url = url;
  s.inputs = std::move(inputs);
  s.rate_limit.batch_interval = 5;
  s.timeouts.request_timeout_secs = 2;
  s.timeouts.connect_timeout_secs = 2;
  return s;
}

types::LogEventPtr doc(const std::string& raw, const std::string& index = "logs",
                       std::optional<std::string> prefix = "acme") {
  types::LogEventBuilder b;
  std::move(b).raw(types::SharedBytes(raw)).index(types::SharedText(index));
  if (prefix) std::move(b).tenant_prefix(types::SharedText(*prefix));
  return std::move(b).build_shared().value();
}

std::string payload_of(const std::string& source) {
  auto ev = types::LogEvent::from_json(source);
  return ev ? std::string(ev->raw_text().view()) : "<not an event>";
}

std::vector<std::string> payloads(const OpenSearchEmulator& os, const std::string& index) {
  std::vector<std::string> out;
  for (const auto& d : os.documents(index)) out.push_back(payload_of(d.source));
  std::sort(out.begin(), out.end());
  return out;
}

class OpenSearchShipperTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::Runtime::Options{2, 2}};
  std::shared_ptr<ChannelRegistry> registry_ = ChannelRegistry::create();
  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
  OpenSearchEmulator os_;

  std::unique_ptr<OpenSearchShipper> shipper(std::vector<config::OpenSearchSinkConfig> sinks) {
    auto s = std::make_unique<OpenSearchShipper>(std::move(sinks), config::ChannelBufferConfig{});
    s->set_inventory(inventory::InventoryHandle::for_test(queue_));
    return s;
  }

  runtime::Task<types::EventSender> input(std::string id) { return registry_->get_or_create_sender(std::move(id), 64); }
};

TEST_F(OpenSearchShipperTest, DeliversToTheTargetIndexCreatingItOncePerCluster) {
  auto s = shipper({sink("main", os_.url(), {"in"})});
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto started = co_await s->start(registry_);
    CO_ASSERT_TRUE(started.ok());
    auto in = co_await input("in");
    co_await in.send(doc("a1"));
    EXPECT_TRUE(co_await eventually([&] { return os_.documents("acme_logs").size() == 1; }));
    co_await in.send(doc("a2"));
    co_await in.send(doc("b1", "other", std::nullopt));
    EXPECT_TRUE(co_await eventually([&] { return os_.document_count() == 3; }));
    EXPECT_TRUE((co_await s->stop()).ok());
  }());
  EXPECT_EQ(payloads(os_, "acme_logs"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(payloads(os_, "other"), std::vector<std::string>{"b1"});
  EXPECT_EQ(os_.count("HEAD", "/acme_logs"), 1u);
  EXPECT_EQ(os_.count("PUT", "/acme_logs"), 1u);
  EXPECT_EQ(queue_->enqueued(), 0u);
  EXPECT_FALSE(s->is_running());
}

TEST_F(OpenSearchShipperTest, ACycleIsSentInChunksAtTheDocumentLimit) {
  auto cfg = sink("main", os_.url(), {"in"});
  cfg.bulk_max_docs_hard_cap = 2;
  // The five events share one cycle, closed by their count: a timer could
  // cut it where a loaded machine holds the sender up.
  cfg.rate_limit.batch_size = 5;
  cfg.rate_limit.batch_interval = 60'000;
  auto s = shipper({cfg});
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    auto in = co_await input("in");
    for (int i = 0; i < 5; ++i) co_await in.send(doc("e" + std::to_string(i)));
    EXPECT_TRUE(co_await eventually([&] { return os_.document_count() == 5; }));
    (void)co_await s->stop();
  }());
  std::vector<long> docs_per_request;
  for (const auto& r : os_.requests()) {
    if (r.method != "POST") continue;
    EXPECT_EQ(r.path, "/acme_logs/_bulk");
    docs_per_request.push_back(std::count(r.body.begin(), r.body.end(), '\n') / 2);
  }
  EXPECT_EQ(docs_per_request, (std::vector<long>{2, 2, 1}));
}

// One answer with a stored, a retryable, a refused and an index-missing
// item: only the stored ones confirm; the retryable one stays queued at no
// cost (released), the refused one spends an attempt; the missing index is
// created again and its item sent once more.
TEST_F(OpenSearchShipperTest, EachItemOfABulkAnswerIsSettledByItsOwnOutcome) {
  std::atomic<int> missing_left{1};
  os_.item_rule([&](const testing_support::BulkItem& item) -> std::optional<ItemFailure> {
    const auto p = payload_of(item.source);
    if (p == "busy") return ItemFailure::too_many_requests();
    if (p == "bad") return ItemFailure::mapper_parsing();
    if (p == "gone" && missing_left.fetch_sub(1) > 0) return ItemFailure::index_not_found(item.index);
    return std::nullopt;
  });
  auto cfg = sink("main", os_.url(), {});
  // One cycle of the four, closed by their count (a second one would meet
  // the back-off the busy item starts).
  cfg.rate_limit.batch_size = 4;
  cfg.rate_limit.batch_interval = 60'000;
  auto s = shipper({cfg});
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    uint64_t id = 1;
    for (const char* p : {"fine", "busy", "bad", "gone"}) {
      ShipperEvent ev{doc(p), id++};
      co_await tx->send(std::move(ev));
    }
    EXPECT_TRUE(co_await eventually([&] {
      return queue_->confirmed().size() == 2 && queue_->failed().size() == 1 && queue_->released().size() == 1;
    }));
    (void)co_await s->stop();
  }());
  EXPECT_EQ(payloads(os_, "acme_logs"), (std::vector<std::string>{"fine", "gone"}));
  auto confirmed = queue_->confirmed();
  std::sort(confirmed.begin(), confirmed.end());
  EXPECT_EQ(confirmed, (std::vector<inventory::MessageId>{1, 4}));
  EXPECT_EQ(queue_->failed(), (std::vector<inventory::MessageId>{3}));
  EXPECT_EQ(queue_->released(), (std::vector<inventory::MessageId>{2}));
  EXPECT_EQ(os_.bulk_requests(), 2u);
}

TEST_F(OpenSearchShipperTest, FreshEventsTheClusterCannotTakeNowGoToTheQueue) {
  os_.item_rule([](const testing_support::BulkItem& item) -> std::optional<ItemFailure> {
    if (payload_of(item.source) == "busy") return ItemFailure::server_error();
    if (payload_of(item.source) == "bad") return ItemFailure::mapper_parsing();
    return std::nullopt;
  });
  auto cfg = sink("main", os_.url(), {"in"});
  // One cycle of the four, closed by their count.
  cfg.rate_limit.batch_size = 4;
  cfg.rate_limit.batch_interval = 60'000;
  auto s = shipper({cfg});
  runtime::testing::LogCapture logs;
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    auto in = co_await input("in");
    for (const char* p : {"ok", "busy", "bad", "bad"}) co_await in.send(doc(p));
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 1 && os_.document_count() == 1; }));
    (void)co_await s->stop();
  }());
  EXPECT_TRUE(logs.contains("2 of 4 documents refused by main (acme_logs), dropped: 400 mapper_parsing_exception"));
  EXPECT_EQ(queue_->owed(), std::vector<std::string>{"main"});
}

TEST_F(OpenSearchShipperTest, ATopLevel429IsQueuedAndTheNextCycleAfterTheBackOffIsDelivered) {
  os_.script("POST", "/_bulk", {OpenSearchEmulator::error_answer(429, "too_many_requests", "slow down")});
  auto s = shipper({sink("main", os_.url(), {"in"})});
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    auto in = co_await input("in");
    co_await in.send(doc("first"));
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 1; }));
    co_await runtime::sleep_for(OpenSearchShipper::kFirstRetryDelay + 50ms);
    co_await in.send(doc("second"));
    EXPECT_TRUE(co_await eventually([&] { return os_.document_count() == 1; }));
    (void)co_await s->stop();
  }());
  EXPECT_EQ(payloads(os_, "acme_logs"), std::vector<std::string>{"second"});
  EXPECT_EQ(os_.bulk_requests(), 2u);
}

// Refused credentials back off like a failing cluster: while the delay
// runs, events are queued unsent, and the delay grows with each refusal.
TEST_F(OpenSearchShipperTest, RefusedCredentialsBackOffWithAGrowingDelay) {
  using testing_support::Answer;
  struct Case {
    std::string name;
    std::function<void(OpenSearchEmulator&)> refuse;  // the first two attempts
    std::function<size_t(const OpenSearchEmulator&)> attempts;
  };
  const std::vector<Case> cases = {
      {"bulk 401",
       [](OpenSearchEmulator& os) {
         os.script("POST", "/_bulk",
                   {OpenSearchEmulator::error_answer(401, "security_exception", "missing authentication"),
                    OpenSearchEmulator::error_answer(401, "security_exception", "missing authentication")});
       },
       [](const OpenSearchEmulator& os) { return os.bulk_requests(); }},
      {"index creation 403",
       [](OpenSearchEmulator& os) {
         os.script("HEAD", "/acme_logs", {Answer::text(403, ""), Answer::text(403, "")});
         os.script("PUT", "/acme_logs",
                   {OpenSearchEmulator::error_answer(403, "security_exception", "no permissions"),
                    OpenSearchEmulator::error_answer(403, "security_exception", "no permissions")});
       },
       [](const OpenSearchEmulator& os) { return os.count("PUT", "/acme_logs"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenSearchEmulator os;
    c.refuse(os);
    auto queue = std::make_shared<RecordingQueue>();
    auto clock = std::make_shared<runtime::ManualClock>();
    auto cfg = sink("main", os.url(), {"in"});
    cfg.rate_limit.batch_size = 1;  // each event is its own cycle: no timer to advance
    OpenSearchShipper s({cfg}, config::ChannelBufferConfig{}, ShipperServices{clock, {}});
    s.set_inventory(inventory::InventoryHandle::for_test(queue));
    const auto first = OpenSearchShipper::kFirstRetryDelay;
    testing::run(rt_, [&]() -> runtime::Task<void> {
      CO_ASSERT_TRUE((co_await s.start(registry_)).ok());
      auto in = co_await input("in");
      auto step = [&](const char* payload, size_t queued) -> runtime::Task<bool> {
        co_await in.send(doc(payload));
        co_return co_await eventually([&] { return queue->enqueued() + os.document_count() == queued; });
      };
      EXPECT_TRUE(co_await step("refused", 1));
      EXPECT_EQ(c.attempts(os), 1u);
      EXPECT_TRUE(co_await step("waits", 2));
      EXPECT_EQ(c.attempts(os), 1u) << "sent during the delay";
      co_await clock->advance(first);
      EXPECT_TRUE(co_await step("refused-again", 3));
      EXPECT_EQ(c.attempts(os), 2u);
      co_await clock->advance(first);  // the delay has doubled
      EXPECT_TRUE(co_await step("still-waits", 4));
      EXPECT_EQ(c.attempts(os), 2u) << "the delay did not grow";
      co_await clock->advance(first);
      EXPECT_TRUE(co_await step("through", 5));
      EXPECT_EQ(os.document_count(), 1u);
      (void)co_await s.stop();
    }());
    EXPECT_EQ(queue->enqueued(), 4u);
  }
}

TEST_F(OpenSearchShipperTest, AStalledClusterHitsTheRequestTimeoutAndTheEventIsQueued) {
  os_.script("POST", "/_bulk", {testing_support::Answer::stalled()});
  auto cfg = sink("main", os_.url(), {"in"});
  cfg.timeouts.request_timeout_secs = 1;
  auto s = shipper({cfg});
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    auto in = co_await input("in");
    co_await in.send(doc("stuck"));
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 1; }, 5s));
    (void)co_await s->stop();
  }());
  os_.release_stalls();
}

TEST_F(OpenSearchShipperTest, AClusterDownAtStartKeepsTheEventsAndIsReachedOnceUp) {
  uint16_t port = 0;
  {
    OpenSearchEmulator gone;
    port = gone.port();
  }
  auto s = shipper({sink("main", "http://user:secret@127.0.0.1:" + std::to_string(port), {"in"})});
  runtime::testing::LogCapture logs;
  std::unique_ptr<OpenSearchEmulator> back;
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    EXPECT_TRUE(s->is_running());
    auto in = co_await input("in");
    co_await in.send(doc("early"));
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 1; }));
    EXPECT_TRUE(s->status().last_error.has_value());
    OpenSearchEmulator::Options o;
    o.port = port;
    back = std::make_unique<OpenSearchEmulator>(o);
    // Reached again once its back-off has run out; until then what comes
    // goes to the queue.
    for (int i = 0; i < 100 && back->document_count() == 0; ++i) {
      co_await in.send(doc("late"));
      co_await runtime::sleep_for(50ms);
    }
    EXPECT_GT(back->document_count(), 0u);
    (void)co_await s->stop();
  }());
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST_F(OpenSearchShipperTest, EachSinkGetsOnlyItsOwnInputs) {
  OpenSearchEmulator other;
  auto s = shipper({sink("one", os_.url(), {"a"}), sink("two", other.url(), {"b"})});
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    auto a = co_await input("a");
    auto b = co_await input("b");
    co_await a.send(doc("from-a"));
    co_await b.send(doc("from-b"));
    EXPECT_TRUE(co_await eventually([&] { return os_.document_count() == 1 && other.document_count() == 1; }));
    (void)co_await s->stop();
  }());
  EXPECT_EQ(payloads(os_, "acme_logs"), std::vector<std::string>{"from-a"});
  EXPECT_EQ(payloads(other, "acme_logs"), std::vector<std::string>{"from-b"});
}

// A handed-back event owed to one sink goes to that sink alone and is
// confirmed by it; one owed to no sink goes to each.
TEST_F(OpenSearchShipperTest, AHandedBackEventGoesOnlyToTheSinkItIsOwedTo) {
  OpenSearchEmulator other;
  auto s = shipper({sink("one", os_.url(), {}), sink("two", other.url(), {})});
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    ShipperEvent owed{doc("owed"), 1, "two"};
    co_await tx->send(std::move(owed));
    ShipperEvent both{doc("both"), 2};
    co_await tx->send(std::move(both));
    ShipperEvent gone{doc("gone-sink"), 3, "renamed"};
    co_await tx->send(std::move(gone));
    EXPECT_TRUE(co_await eventually([&] { return queue_->confirmed().size() == 2; }));
    EXPECT_TRUE(co_await eventually([&] { return queue_->released().size() == 1; }));
    (void)co_await s->stop();
  }());
  EXPECT_EQ(payloads(os_, "acme_logs"), (std::vector<std::string>{"both"}));
  EXPECT_EQ(payloads(other, "acme_logs"), (std::vector<std::string>{"both", "owed"}));
  // Owed to a sink this shipper no longer has: no other sink takes it, it
  // stays queued for its own.
  EXPECT_EQ(queue_->released(), (std::vector<inventory::MessageId>{3}));
  EXPECT_TRUE(queue_->failed().empty());
}

TEST_F(OpenSearchShipperTest, AnEventWithAnInvalidIndexNameIsQueuedNotSent) {
  auto s = shipper({sink("main", os_.url(), {"in"})});
  runtime::testing::LogCapture logs;
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    auto in = co_await input("in");
    co_await in.send(doc("x", "../_bulk", std::nullopt));
    co_await in.send(doc("y", "../_bulk", std::nullopt));
    co_await in.send(doc("z", "Upper", std::nullopt));
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 3; }));
    (void)co_await s->stop();
  }());
  EXPECT_TRUE(os_.requests().empty());
  size_t lines = 0;
  for (const auto& l : logs.lines()) lines += l.find("invalid index name '../_bulk'") != std::string::npos;
  EXPECT_EQ(lines, 1u) << "logged once per name";
}

// Events in requests still waiting for their answer go to the queue too.
TEST_F(OpenSearchShipperTest, AFastStopHandsWhatItHoldsToTheQueue) {
  using testing_support::Answer;
  os_.script("POST", "/_bulk", {Answer::stalled(), Answer::stalled(), Answer::stalled()});
  auto s = shipper({sink("main", os_.url(), {"in"})});
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    auto in = co_await input("in");
    co_await in.send(doc("first"));
    EXPECT_TRUE(co_await eventually([&] { return os_.bulk_requests() == 1; }));
    co_await in.send(doc("second"));
    EXPECT_TRUE(co_await eventually([&] { return os_.bulk_requests() == 2; }));
    EXPECT_TRUE(s->fast_stop().ok());
    EXPECT_FALSE(s->is_running());
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 2; }));
  }());
  os_.release_stalls();
  EXPECT_EQ(os_.document_count(), 0u);
}

TEST_F(OpenSearchShipperTest, AGracefulStopDeliversWhatIsPendingAndSendsTheConfiguredCredentials) {
  auto cfg = sink("main", os_.url(), {"in"});
  cfg.rate_limit.batch_interval = 60'000;  // only the stop ends the cycle
  cfg.auth = config::OpenSearchAuth::Basic{"shipper", "s3cret-pw"};
  auto s = shipper({cfg});
  runtime::testing::LogCapture logs;
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    // The shipper's own channel: what it accepted is its to deliver.
    for (int i = 0; i < 3; ++i) {
      ShipperEvent ev{doc("p" + std::to_string(i)), std::nullopt};
      co_await tx->send(std::move(ev));
    }
    EXPECT_TRUE((co_await s->stop()).ok());
  }());
  EXPECT_EQ(os_.document_count(), 3u);
  EXPECT_EQ(queue_->enqueued(), 0u);
  const auto requests = os_.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Basic c2hpcHBlcjpzM2NyZXQtcHc=") << r.method;
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

// A JWT and the configured headers go with every request; a sink whose
// credentials cannot be applied sends nothing and keeps its events.
TEST_F(OpenSearchShipperTest, ASinkSendsItsHeadersAndNeverSendsWithoutItsCredentials) {
  auto good = sink("good", os_.url(), {"in"});
  good.auth = config::OpenSearchAuth::Jwt{"tok.en.value", "X-Auth"};
  good.headers = {{"X-Tenant", "acme"}};
  OpenSearchEmulator other;
  auto bad = sink("bad", other.url(), {"in"});
  bad.auth = config::OpenSearchAuth::Jwt{"tok\r\nX-Evil: 1", ""};
  auto s = shipper({good, bad});
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    auto in = co_await input("in");
    co_await in.send(doc("e"));
    EXPECT_TRUE(co_await eventually([&] { return os_.document_count() == 1 && queue_->enqueued() == 1; }));
    EXPECT_TRUE(s->status().last_error.has_value());
    (void)co_await s->stop();
  }());
  EXPECT_TRUE(other.requests().empty());
  for (const auto& r : os_.requests()) {
    EXPECT_EQ(r.header("X-Auth"), "Bearer tok.en.value");
    EXPECT_EQ(r.header("X-Tenant"), "acme");
  }
}

// The debug timing stamp is written only while debug logging is on for the
// shipper's own target, as "YYYY-MM-DD HH:MM:SS[.fraction] UTC".
TEST_F(OpenSearchShipperTest, EventsCarryTheShipperTimingStampOnlyUnderItsDebugLogging) {
  struct Case {
    std::string filter;
    bool stamped;
  };
  const std::vector<Case> cases = {
      {"info", false},
      {"info,inventory::manager=debug,shippers::opensearch::shipper=info", false},
      {"info,shippers::opensearch::shipper=debug", true},
      {"info,shippers=debug", true},
  };
  auto s = shipper({sink("main", os_.url(), {"in"})});
  runtime::testing::LogCapture logs;  // puts the filter back afterwards
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    auto in = co_await input("in");
    for (size_t i = 0; i < cases.size(); ++i) {
      CO_ASSERT_TRUE(log::set_filter(cases[i].filter));
      co_await in.send(doc("e", "case" + std::to_string(i), std::nullopt));
      EXPECT_TRUE(co_await eventually([&] { return os_.document_count() == i + 1; }));
    }
    log::set_filter("info");
    (void)co_await s->stop();
  }());
  const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})? UTC)");
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto docs = os_.documents("case" + std::to_string(i));
    ASSERT_EQ(docs.size(), 1u) << cases[i].filter;
    const auto source = boost::json::parse(docs[0].source).as_object();
    const auto* stamp = source.if_contains("opensearch_shipper_at");
    EXPECT_EQ(stamp != nullptr, cases[i].stamped) << cases[i].filter;
    if (stamp && stamp->is_string())
      EXPECT_TRUE(std::regex_match(std::string(stamp->as_string()), form)) << stamp->as_string();
    else if (stamp)
      ADD_FAILURE() << "the stamp is not text: " << boost::json::serialize(*stamp);
  }
}

std::shared_ptr<const types::RuntimeContext> context_with(std::vector<std::pair<std::string, config::SinkType>> sinks) {
  auto ctx = std::make_shared<types::RuntimeContext>();
  config::Config cfg;
  for (auto& [id, entry] : sinks) cfg.sinks.entries.emplace(id, std::move(entry));
  ctx->config = cfg;
  return ctx;
}

// Any change of the sink list asks the owner to rebuild the shipper, which
// keeps running meanwhile; the same list, or a configuration without its
// kind, changes nothing.
TEST_F(OpenSearchShipperTest, AChangedSinkListAsksForARebuild) {
  auto cfg = sink("main", os_.url(), {"in"});
  auto changed = cfg;
  changed.rate_limit.batch_size = 7;
  // Named outside the coroutine (braced lists in co_await arguments).
  const auto same_ctx = context_with({{"main", cfg}});
  const auto empty_ctx = context_with({});
  const auto file_ctx = context_with({{"f", config::FileSinkConfig{}}});
  const auto changed_ctx = context_with({{"main", changed}});
  auto s = shipper({cfg});
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    EXPECT_TRUE((co_await s->update_config(same_ctx)).ok());
    EXPECT_TRUE(s->is_running());
    auto none = co_await s->update_config(empty_ctx);
    EXPECT_EQ(none.error().message(), "No sink configured");
    auto other = co_await s->update_config(file_ctx);
    EXPECT_EQ(other.error().message(), "No QuorLen configuration found in config");
    EXPECT_TRUE(s->is_running());
    auto rebuilt = co_await s->update_config(changed_ctx);
    CO_ASSERT_TRUE(rebuilt.ok());
    EXPECT_EQ(*rebuilt, runtime::UpdateOutcome::restart_needed);
    EXPECT_TRUE(s->is_running()) << "it never stops itself; the owner rebuilds it";
    EXPECT_EQ(s->sinks().at(0).rate_limit.batch_size, 7u);
    co_await s->stop();
  }());
}

// What a cluster that is away (refused, hung, busy, failing, refusing the
// credentials) does to a handed-back event: it costs no attempt (released),
// is never queued again, and the queue is told the sink is away. A cluster
// that answers and refuses the event itself spends one attempt.
TEST_F(OpenSearchShipperTest, HandBacksTheClusterNeverJudgedCostNoAttempt) {
  using testing_support::Answer;
  struct Case {
    std::string name;
    std::function<void(OpenSearchEmulator&)> fault;
    bool refused_port = false;  // nothing listens at the sink's address
    bool spends_attempt = false;
  };
  const std::vector<Case> cases = {
      {"connection refused", [](OpenSearchEmulator&) {}, true},
      {"top-level 429",
       [](OpenSearchEmulator& os) {
         os.script("POST", "/_bulk", {OpenSearchEmulator::error_answer(429, "too_many_requests", "slow down")});
       }},
      {"top-level 503",
       [](OpenSearchEmulator& os) {
         os.script("POST", "/_bulk", {OpenSearchEmulator::error_answer(503, "unavailable", "not now")});
       }},
      {"item 429",
       [](OpenSearchEmulator& os) {
         os.item_rule([](const testing_support::BulkItem&) { return std::optional(ItemFailure::too_many_requests()); });
       }},
      {"bulk 401",
       [](OpenSearchEmulator& os) {
         os.script("POST", "/_bulk", {OpenSearchEmulator::error_answer(401, "security_exception", "who are you")});
       }},
      {"index check 503",
       [](OpenSearchEmulator& os) {
         os.script("HEAD", "/acme_logs", {Answer::text(503, "")});
         os.script("PUT", "/acme_logs", {OpenSearchEmulator::error_answer(503, "unavailable", "not now")});
       }},
      {"hung", [](OpenSearchEmulator& os) { os.script("POST", "/_bulk", {Answer::stalled()}); }},
      {"item 400 mapper_parsing",
       [](OpenSearchEmulator& os) {
         os.item_rule([](const testing_support::BulkItem&) { return std::optional(ItemFailure::mapper_parsing()); });
       },
       false, true},
      {"request 400",
       [](OpenSearchEmulator& os) {
         os.script("POST", "/_bulk", {OpenSearchEmulator::error_answer(400, "illegal_argument_exception", "no")});
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenSearchEmulator os;
    c.fault(os);
    auto queue = std::make_shared<RecordingQueue>();
    auto cfg = sink("main", c.refused_port
                                ? "http://127.0.0.1:" + std::to_string(testing_support::free_port(SOCK_STREAM))
                                : os.url(),
                    {});
    cfg.timeouts.request_timeout_secs = 1;  // the hung case
    OpenSearchShipper s({cfg}, config::ChannelBufferConfig{});
    s.set_inventory(inventory::InventoryHandle::for_test(queue));
    testing::run(rt_, [&]() -> runtime::Task<void> {
      auto tx = co_await s.start(registry_);
      CO_ASSERT_TRUE(tx.ok());
      ShipperEvent back{doc("back"), 1, "main"};
      co_await tx->send(std::move(back));
      EXPECT_TRUE(co_await eventually([&] { return queue->released().size() + queue->failed().size() == 1; }));
      (void)co_await s.stop();
    }());
    os.release_stalls();
    EXPECT_TRUE(queue->confirmed().empty());
    EXPECT_EQ(queue->enqueued(), 0u) << "a handed-back event is never stored again";
    using Calls = std::vector<std::pair<std::string, bool>>;
    if (c.spends_attempt) {
      EXPECT_EQ(queue->failed(), std::vector<inventory::MessageId>{1});
      EXPECT_TRUE(queue->released().empty());
      for (const auto& [sink_name, away] : queue->away_calls()) EXPECT_FALSE(away) << "the cluster answered";
    } else {
      EXPECT_EQ(queue->released(), std::vector<inventory::MessageId>{1});
      EXPECT_TRUE(queue->failed().empty());
      // The start tells the queue the sink is reachable, the failure that it is away.
      EXPECT_EQ(queue->away_calls(), (Calls{{"main", false}, {"main", true}}));
    }
  }
}

// An away sink with nothing fresh asks the queue for a probe when its
// back-off ends, then once per delay while nothing comes; the probe the
// queue hands back is delivered, and the queue hears that the sink is back
// (and is asked for a pass). Then it asks no more.
TEST_F(OpenSearchShipperTest, AnAwaySinkProbesAtTheEndOfEachBackOffAndIsBackAtItsFirstDelivery) {
  os_.script("POST", "/_bulk", {OpenSearchEmulator::error_answer(503, "unavailable", "not now")});
  auto clock = std::make_shared<runtime::ManualClock>();
  auto cfg = sink("main", os_.url(), {});
  cfg.rate_limit.batch_size = 1;  // each event is its own cycle: no timer to advance
  OpenSearchShipper s({cfg}, config::ChannelBufferConfig{}, ShipperServices{clock, {}});
  s.set_inventory(inventory::InventoryHandle::for_test(queue_));
  using Calls = std::vector<std::pair<std::string, bool>>;
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s.start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    ShipperEvent first{doc("first"), 1, "main"};
    co_await tx->send(std::move(first));
    EXPECT_TRUE(co_await eventually([&] { return queue_->released().size() == 1; }));
    EXPECT_EQ(queue_->away_calls(), (Calls{{"main", false}, {"main", true}}));
    co_await clock->advance(OpenSearchShipper::kFirstRetryDelay - 1ms);
    co_await runtime::sleep_for(100ms);
    EXPECT_TRUE(queue_->probes().empty()) << "asked before the back-off ended";
    co_await clock->advance(1ms);
    EXPECT_TRUE(co_await eventually([&] { return queue_->probes().size() == 1; }));
    // Nothing came: asked again one delay later.
    co_await clock->advance(OpenSearchShipper::kFirstRetryDelay);
    EXPECT_TRUE(co_await eventually([&] { return queue_->probes().size() == 2; }));
    ShipperEvent probe{doc("probe"), 2, "main"};
    co_await tx->send(std::move(probe));
    EXPECT_TRUE(co_await eventually([&] { return queue_->confirmed().size() == 1; }));
    EXPECT_TRUE(co_await eventually([&] { return queue_->away_calls().size() == 3; }));
    EXPECT_EQ(queue_->away_calls(), (Calls{{"main", false}, {"main", true}, {"main", false}}));
    EXPECT_GE(queue_->flushes(), 1u);
    co_await clock->advance(10s);
    co_await runtime::sleep_for(100ms);
    EXPECT_EQ(queue_->probes().size(), 2u) << "a sink that is back asks for no probe";
    (void)co_await s.stop();
  }());
  EXPECT_EQ(queue_->confirmed(), std::vector<inventory::MessageId>{2});
  EXPECT_EQ(payloads(os_, "acme_logs"), std::vector<std::string>{"probe"});
}

// A cluster that takes requests and never answers: the first request ends
// at its time-out, and the requests waiting on the same cluster give up with
// it rather than each at its own; what they held is queued.
TEST_F(OpenSearchShipperTest, AHungClusterIsAwayAndEveryRequestWaitingOnItGivesUpAtTheFirstTimeOut) {
  using testing_support::Answer;
  os_.script("POST", "/_bulk", {Answer::stalled(), Answer::stalled()});
  auto cfg = sink("main", os_.url(), {"in"});
  cfg.rate_limit.batch_size = 1;
  cfg.timeouts.request_timeout_secs = 2;
  auto s = shipper({cfg});
  using Clock = std::chrono::steady_clock;
  Clock::duration apart{}, gap{};
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    auto in = co_await input("in");
    co_await in.send(doc("a"));
    EXPECT_TRUE(co_await eventually([&] { return os_.bulk_requests() == 1; }));
    const auto t1 = Clock::now();
    co_await runtime::sleep_for(1s);
    co_await in.send(doc("b"));
    EXPECT_TRUE(co_await eventually([&] { return os_.bulk_requests() == 2; }));
    apart = Clock::now() - t1;
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() >= 1; }, 10s));
    const auto ta = Clock::now();
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() >= 2; }, 10s));
    gap = Clock::now() - ta;
    (void)co_await s->stop();
  }());
  os_.release_stalls();
  EXPECT_EQ(os_.document_count(), 0u);
  using Calls = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(queue_->away_calls(), (Calls{{"main", false}, {"main", true}}));
  // The second request would time out on its own at least this much later.
  const auto own_time_out_later = std::chrono::seconds(2) - apart;
  if (own_time_out_later < 600ms) GTEST_SKIP() << "the machine is too slow to tell the two time-outs apart";
  EXPECT_LT(gap, own_time_out_later - 300ms) << "the second request waited for its own time-out";
}

// With the cluster away, one delivery at a time tries it (the probe); the
// cycles that come meanwhile go to the queue at once instead of waiting
// on a cluster that may hang.
TEST_F(OpenSearchShipperTest, WhileTheClusterIsAwayOneDeliveryAtATimeTriesIt) {
  using testing_support::Answer;
  os_.script("POST", "/_bulk", {OpenSearchEmulator::error_answer(503, "unavailable", "not now"), Answer::stalled()});
  auto clock = std::make_shared<runtime::ManualClock>();
  auto cfg = sink("main", os_.url(), {"in"});
  cfg.rate_limit.batch_size = 1;
  cfg.timeouts.request_timeout_secs = 30;
  OpenSearchShipper s({cfg}, config::ChannelBufferConfig{}, ShipperServices{clock, {}});
  s.set_inventory(inventory::InventoryHandle::for_test(queue_));
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s.start(registry_)).ok());
    auto in = co_await input("in");
    co_await in.send(doc("a"));
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 1; }));
    co_await clock->advance(OpenSearchShipper::kFirstRetryDelay);
    co_await in.send(doc("b"));
    EXPECT_TRUE(co_await eventually([&] { return os_.bulk_requests() == 2; }));
    co_await in.send(doc("c"));
    co_await in.send(doc("d"));
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 3; }));
    EXPECT_EQ(os_.bulk_requests(), 2u) << "a second delivery tried the cluster while the probe waited";
    // Closed unanswered: the probe's event is queued, or stored when the
    // client sends it once more on a fresh connection.
    os_.release_stalls();
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() + os_.document_count() == 4; }));
    (void)co_await s.stop();
  }());
}

// A graceful stop while a request hangs ends once that request reaches the
// stall limit (well before the configured 30 s request time-out and the
// stop's own deadline), and what it held is queued.
TEST_F(OpenSearchShipperTest, AGracefulStopWhileARequestHangsEndsAtTheStallLimitAndQueuesWhatItHeld) {
  os_.script("POST", "/_bulk", {testing_support::Answer::stalled()});
  auto cfg = sink("main", os_.url(), {"in"});
  cfg.timeouts.request_timeout_secs = 30;
  auto s = shipper({cfg});
  std::chrono::steady_clock::duration took{};
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    auto in = co_await input("in");
    co_await in.send(doc("stuck"));
    EXPECT_TRUE(co_await eventually([&] { return os_.bulk_requests() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE((co_await s->stop()).ok());
    took = std::chrono::steady_clock::now() - t0;
  }());
  os_.release_stalls();
  EXPECT_EQ(queue_->enqueued(), 1u);
  EXPECT_LT(took, OpenSearchShipper::kStopDeadline - 1s) << "the hung request outlived the stall limit";
}

class EnsureIndexTest : public OpenSearchShipperTest {
 protected:
  runtime::Task<Result<void>> ensure(std::string index) {
    auto client = http::Client::create(http::ClientSettings{});
    if (!client) co_return std::move(client).error();
    SinkClient sink{std::move(*client), os_.url(), {}};
    co_return co_await ensure_index_exists(sink, std::move(index), cache_);
  }
  IndexCache cache_;
};

TEST_F(EnsureIndexTest, ChecksOnceCreatesWhatIsMissingAndTakesAnExistingIndexAsCreated) {
  os_.create_index("present");
  testing::run(rt_, [&]() -> runtime::Task<void> {
    EXPECT_TRUE((co_await ensure("present")).ok());
    EXPECT_TRUE((co_await ensure("present")).ok());
    EXPECT_TRUE((co_await ensure("fresh")).ok());
    // Made by someone else between the check and the creation.
    os_.create_index("raced");
    os_.script("HEAD", "/raced", {testing_support::Answer::text(404, "")});
    EXPECT_TRUE((co_await ensure("raced")).ok());
    // A refused creation is an error with the answer's text, not cached.
    os_.script("HEAD", "/refused", {testing_support::Answer::text(500, "")});
    os_.script("PUT", "/refused", {OpenSearchEmulator::error_answer(403, "security_exception", "no rights")});
    auto refused = co_await ensure("refused");
    CO_ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().full().find("Failed to create index refused: "), std::string::npos);
    EXPECT_NE(refused.error().full().find("no rights"), std::string::npos);
  }());
  EXPECT_EQ(os_.count("HEAD", "/present"), 1u);
  EXPECT_EQ(os_.count("PUT", "/present"), 0u);
  EXPECT_EQ(os_.count("PUT", "/fresh"), 1u);
  EXPECT_TRUE(os_.has_index("fresh"));
  EXPECT_TRUE(cache_.contains(os_.url(), "raced"));
  EXPECT_FALSE(cache_.contains(os_.url(), "refused"));
}

TEST(OpenSearchIndexCache, IsKeyedByClusterAndBounded) {
  IndexCache cache(2);
  cache.insert("http://a", "logs");
  EXPECT_TRUE(cache.contains("http://a", "logs"));
  EXPECT_FALSE(cache.contains("http://b", "logs"));
  cache.insert("http://a", "x");
  cache.insert("http://a", "y");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.contains("http://a", "logs")) << "the oldest goes first";
  cache.invalidate("http://a", "y");
  EXPECT_FALSE(cache.contains("http://a", "y"));
}

}  // namespace
}  // namespace qf::shippers::opensearch
