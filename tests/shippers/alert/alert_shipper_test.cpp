// The alert shipper against the fake registry on loopback: what each answer
// does to an alert, the back-off on the manual clock, a sink that goes down
// and comes back, the token read per post, and the stops.

#include "shippers/alert/alert_shipper.hpp"

#include "config/config.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "shippers/alert/retry_after.hpp"
#include "types/channel_registry.hpp"
#include "types/runtime_context.hpp"

#include "shippers/shippers_support.hpp"
#include "support/co_assert.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qf::shippers::alert {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::RecordingQueue;
using testing_support::Answer;
using testing_support::FakeRegistry;

constexpr std::string_view kPath = "/client/alerts";

config::RegistryConfig registry_at(const FakeRegistry& reg) {
  config::RegistryConfig r;
  r.api_url = reg.url("/") + "/";  // trailing slashes are trimmed
  return r;
}

config::SinkAlertConfig sink(uint32_t max_retry, uint64_t timeout_ms = 2000) {
  config::SinkAlertConfig s;
  s.max_retry = max_retry;
  s.timeout_ms = timeout_ms;
  return s;  // no inputs: the "alerts" channel
}

types::LogEventPtr alert(const std::string& raw) {
  return types::LogEventBuilder().raw(types::SharedBytes(raw)).index("alerts").build_shared().value();
}

// The raw payload of a recorded post.
std::string raw_of(const testing_support::RecordedRequest& r) {
  auto ev = types::LogEvent::from_json(r.body);
  return ev ? std::string(ev->raw_text().view()) : "<not an event>";
}

class AlertShipperTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::Runtime::Options{2, 2}};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
  std::shared_ptr<types::ChannelRegistry> channels_ = types::ChannelRegistry::create();

  std::mutex token_mu_;
  std::optional<std::string> token_ = "tok-1";

  void set_token(std::optional<std::string> t) {
    std::lock_guard lock(token_mu_);
    token_ = std::move(t);
  }

  std::unique_ptr<AlertShipper> make(std::vector<config::SinkAlertConfig> sinks,
                                     std::optional<config::RegistryConfig> registry,
                                     config::ChannelBufferConfig buffers = {}) {
    ShipperServices services;
    services.clock = clock_;
    services.device_token = [this] {
      std::lock_guard lock(token_mu_);
      return token_;
    };
    // Named as the map would, so that the former position names differ.
    std::vector<AlertSinkEntry> named;
    for (size_t i = 0; i < sinks.size(); ++i) named.push_back(AlertSinkEntry{"alerts-" + std::to_string(i), sinks[i]});
    auto s = std::make_unique<AlertShipper>(std::move(named), buffers, std::move(registry),
                                            config::DeliveryPolicy{3600, 10, 10}, std::move(services));
    s->set_inventory(inventory::InventoryHandle::for_test(queue_));
    return s;
  }

  // Starts the shipper and returns its own sender; fails the test otherwise.
  runtime::Task<std::optional<ShipperSender>> start(AlertShipper& s) {
    auto tx = co_await s.start(channels_);
    if (!tx.ok()) {
      ADD_FAILURE() << tx.error().full();
      co_return std::nullopt;
    }
    co_return std::move(*tx);
  }

  // One alert (a literal: g++ 12 miscompiles a braced temporary as a
  // coroutine's argument).
  runtime::Task<void> raise(const char* raw) {
    std::vector<std::string> one{raw};
    co_await raise_all(one);
  }

  runtime::Task<void> raise_all(std::vector<std::string> raws) {
    std::string id = "alerts";
    auto in = co_await channels_->get_or_create_sender(std::move(id), 64);
    for (auto& r : raws) co_await in.send(alert(r));
  }
};

TEST(AlertShipperNames, EndpointAndRetryAfter) {
  EXPECT_EQ(AlertShipper::endpoint_for("https://reg.example/api"), "https://reg.example/api/client/alerts");
  EXPECT_EQ(AlertShipper::endpoint_for("https://reg.example/api///"), "https://reg.example/api/client/alerts");
  EXPECT_EQ(AlertShipper::former_sink_name(1), "alert-sink-1");

  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1445412480));  // 2015-10-21 07:28:00
  struct Case {
    std::string_view text;
    std::optional<long> seconds;
  };
  const std::vector<Case> cases = {
      {"120", 120},
      {" 7 ", 7},
      {"0", 0},
      {"99999999999999999999999", 1L << 40},
      {"Wed, 21 Oct 2015 07:28:30 GMT", 30},
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0},  // in the past
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"Wed, 21 Foo 2015 07:28:30 GMT", std::nullopt},
      {"Wednesday, 21-Oct-15 07:28:30 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_retry_after(c.text, now);
    if (!c.seconds) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->count(), *c.seconds) << c.text;
    }
  }
}

// Each answer's effect on one alert, with max_retry 2: delivered, dropped,
// kept in the queue (a refused token, a redirect) or retried on the back-off
// (250 ms, 500 ms on the manual clock) and then queued. Every post carries
// the token and neither a content type nor an Expect header.
TEST_F(AlertShipperTest, EachAnswerDeliversDropsKeepsOrRetries) {
  enum class Expect { delivered, dropped, kept, retried };
  struct Case {
    unsigned status;
    Expect expect;
  };
  const std::vector<Case> cases = {{200, Expect::delivered}, {400, Expect::dropped}, {401, Expect::kept},
                        {403, Expect::kept},      {302, Expect::kept},    {408, Expect::retried},
                        {429, Expect::retried},   {503, Expect::retried}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeRegistry reg;
    // A redirect points at a second route of the same registry: never taken.
    reg.on("POST", std::string(kPath),
           {c.status == 302 ? Answer::redirect(302, reg.url("/elsewhere")) : Answer::json(c.status, "{}")});
    queue_ = std::make_shared<RecordingQueue>();
    channels_ = types::ChannelRegistry::create();
    auto s = make({sink(2)}, registry_at(reg));
    const size_t requests = c.expect == Expect::retried ? 3 : 1;
    testing::run(rt_, [&]() -> runtime::Task<void> {
      auto tx = co_await start(*s);
      CO_ASSERT_TRUE(tx.has_value());
      co_await raise("a1");
      for (size_t n = 1; n < requests; ++n) {
        EXPECT_TRUE(co_await eventually([&] { return reg.count("POST", kPath) == n; }));
        co_await clock_->wait_for_sleepers(1);
        const auto wait = *clock_->next_deadline() - clock_->now();
        EXPECT_EQ(wait, n == 1 ? 250ms : 500ms);
        co_await clock_->advance(wait);
      }
      EXPECT_TRUE(co_await eventually([&] {
        const auto st = s->status();
        return st.counters[0] + st.counters[1] == 1;
      }));
      (void)co_await s->stop();
    }());
    EXPECT_EQ(reg.count("POST", kPath), requests);
    EXPECT_EQ(reg.count("POST", "/elsewhere"), 0u);
    const auto st = s->status();
    EXPECT_EQ(st.counters[0], c.expect == Expect::delivered ? 1u : 0u);
    const bool queued = c.expect == Expect::kept || c.expect == Expect::retried;
    EXPECT_EQ(queue_->enqueued(), queued ? 1u : 0u);
    if (queued) {
      EXPECT_EQ(queue_->owed(), std::vector<std::string>{"alerts-0"});
    }
    for (const auto& r : reg.requests()) {
      EXPECT_EQ(r.header("x-device-token"), "tok-1");
      EXPECT_FALSE(r.header("content-type")) << "no content type is declared";
      EXPECT_FALSE(r.header("expect"));
      EXPECT_EQ(raw_of(r), "a1");
    }
  }
}

// A registry that refuses, then stalls: once the first alert used its
// retries the sink is down, and the alerts that follow are queued unsent at
// once (the "alerts" channel never waits for the registry); alerts handed
// back meanwhile are released unposted, so they count no attempt. After the
// probe succeeds the queue is asked for a pass and the next alert is posted;
// the sink says queued alerts are handed back once one is. Hand-backs owed
// to the sink's former position name reach it too.
TEST_F(AlertShipperTest, ADownSinkQueuesUnsentReleasesHandBacksAndProbesOnItsBackOff) {
  constexpr int kAlerts = 10'000;
  FakeRegistry reg;
  reg.on("POST", std::string(kPath), {Answer::json(503, "{}")});
  config::ChannelBufferConfig buffers;
  buffers.shipper_capacity = 64;  // small lanes: a stalled sink would stall the raise
  auto s = make({sink(1, 300)}, registry_at(reg), buffers);
  testing_support::LogCapture logs;
  const std::string handed_back = "alert sink alerts-0: the registry takes alerts again; queued alerts are handed back";
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await start(*s);
    CO_ASSERT_TRUE(tx.has_value());
    co_await raise("first");
    EXPECT_TRUE(co_await eventually([&] { return reg.count("POST", kPath) == 1; }));
    co_await clock_->wait_for_sleepers(1);
    reg.on("POST", std::string(kPath), {Answer::stalled()});
    co_await clock_->advance(250ms);
    // The retry stalls until its 300 ms timeout (real time): then down.
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 1; }));

    std::vector<std::string> many;
    for (int i = 0; i < kAlerts; ++i) many.push_back("m" + std::to_string(i));
    co_await raise_all(std::move(many));
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 1 + kAlerts; }));
    EXPECT_EQ(reg.count("POST", kPath), 2u) << "nothing posted while down";

    // Handed back while down: released, not posted, not stored again.
    for (inventory::MessageId id = 1; id <= 5; ++id) {
      inventory::ShipperEvent back{alert("queued"), id, std::string("alert-sink-0")};
      co_await tx->send(std::move(back));
    }
    EXPECT_TRUE(co_await eventually([&] { return queue_->released().size() == 5; }));
    EXPECT_TRUE(queue_->failed().empty());
    EXPECT_EQ(queue_->enqueued(), 1u + kAlerts);

    // The probe comes after the back-off, with the next alert.
    reg.release_stalls();
    reg.on("POST", std::string(kPath), {Answer::json(200, "{}")});
    co_await clock_->advance(250ms);
    inventory::ShipperEvent probe{alert("probe"), 7, std::string("alert-sink-0")};
    co_await tx->send(std::move(probe));
    EXPECT_TRUE(co_await eventually([&] { return queue_->confirmed().size() == 1; }));
    co_await raise("after");
    EXPECT_TRUE(co_await eventually([&] { return s->status().counters[0] == 2; }));
    EXPECT_EQ(logs.count(handed_back), 0u) << "nothing was handed back after the outage yet";
    inventory::ShipperEvent again{alert("queued"), 8, std::string("alerts-0")};
    co_await tx->send(std::move(again));
    EXPECT_TRUE(co_await eventually([&] { return queue_->confirmed().size() == 2; }));
    (void)co_await s->stop();
  }());
  EXPECT_EQ(queue_->confirmed(), (std::vector<inventory::MessageId>{7, 8}));
  EXPECT_EQ(queue_->enqueued(), 1u + kAlerts);
  EXPECT_EQ(reg.count("POST", kPath), 5u);
  EXPECT_EQ(logs.count(handed_back), 1u);
}

// Retry-After on a 503 is honoured: the alert is queued at once rather than
// retried sooner, and the sink probes no earlier than asked; a request for
// more than five minutes is capped there.
TEST_F(AlertShipperTest, RetryAfterIsHonouredAndCapped) {
  FakeRegistry reg;
  Answer busy = Answer::json(503, "{}");
  busy.headers.emplace_back("Retry-After", "100000");
  reg.on("POST", std::string(kPath), {busy});
  auto s = make({sink(3)}, registry_at(reg));
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await start(*s);
    CO_ASSERT_TRUE(tx.has_value());
    co_await raise("a");
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 1; }));
    EXPECT_EQ(reg.count("POST", kPath), 1u) << "no retry sooner than asked";
    reg.on("POST", std::string(kPath), {Answer::json(200, "{}")});
    co_await clock_->advance(299s);
    co_await raise("b");
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 2; }));
    co_await clock_->advance(1s);
    co_await raise("c");
    EXPECT_TRUE(co_await eventually([&] { return s->status().counters[0] == 1; }));
    (void)co_await s->stop();
  }());
  ASSERT_EQ(reg.count("POST", kPath), 2u);
  EXPECT_EQ(raw_of(reg.requests().back()), "c");
}

// The token is read for every post: a rotation reaches the next one, and
// without a token no header is sent.
TEST_F(AlertShipperTest, TheCurrentTokenGoesWithEveryPost) {
  FakeRegistry reg;
  reg.on("POST", std::string(kPath), {Answer::json(200, "{}")});
  auto s = make({sink(0)}, registry_at(reg));
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await start(*s);
    CO_ASSERT_TRUE(tx.has_value());
    co_await raise("one");
    EXPECT_TRUE(co_await eventually([&] { return reg.count("POST", kPath) == 1; }));
    set_token("tok-2");
    co_await raise("two");
    EXPECT_TRUE(co_await eventually([&] { return reg.count("POST", kPath) == 2; }));
    set_token(std::nullopt);
    co_await raise("three");
    EXPECT_TRUE(co_await eventually([&] { return reg.count("POST", kPath) == 3; }));
    (void)co_await s->stop();
  }());
  auto seen = reg.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("x-device-token"), "tok-1");
  EXPECT_EQ(seen[1].header("x-device-token"), "tok-2");
  EXPECT_FALSE(seen[2].header("x-device-token"));
}

// Neither stop loses an alert: a fast stop queues what is posted or waiting
// (the registry stalls); a graceful one delivers what it took.
TEST_F(AlertShipperTest, StopsLoseNothing) {
  constexpr int kAlerts = 40;
  std::vector<std::string> raws;
  for (int i = 0; i < kAlerts; ++i) raws.push_back("s" + std::to_string(i));
  {
    FakeRegistry reg;
    reg.on("POST", std::string(kPath), {Answer::stalled()});
    auto s = make({sink(3, 60'000)}, registry_at(reg));
    testing::run(rt_, [&]() -> runtime::Task<void> {
      auto tx = co_await start(*s);
      CO_ASSERT_TRUE(tx.has_value());
      co_await raise_all(raws);
      EXPECT_TRUE(co_await eventually([&] { return reg.count("POST", kPath) == AlertShipper::kPostsInFlight; }));
      // The rest may still be on their way to the shipper: not its to queue.
      CO_ASSERT_TRUE(co_await channels_->wait_drained(20s));
      EXPECT_TRUE(s->fast_stop().ok());
      co_await s->handed_over();
    }());
    EXPECT_EQ(queue_->enqueued(), static_cast<size_t>(kAlerts)) << "fast stop";
  }
  {
    queue_ = std::make_shared<RecordingQueue>();
    channels_ = types::ChannelRegistry::create();
    FakeRegistry reg;
    reg.on("POST", std::string(kPath), {Answer::json(200, "{}").after(5ms)});
    auto s = make({sink(3)}, registry_at(reg));
    testing::run(rt_, [&]() -> runtime::Task<void> {
      auto tx = co_await start(*s);
      CO_ASSERT_TRUE(tx.has_value());
      std::vector<inventory::ShipperEvent> direct;
      for (const auto& r : raws) direct.push_back({alert(r), std::nullopt});
      co_await tx->send_batch(std::move(direct));
      EXPECT_TRUE((co_await s->stop()).ok());
    }());
    EXPECT_EQ(reg.count("POST", kPath) + queue_->enqueued(), static_cast<size_t>(kAlerts)) << "graceful stop";
    EXPECT_EQ(s->status().counters[0], static_cast<uint64_t>(kAlerts));
  }
}

// Without a registry every alert is queued for its sink, and a handed-back
// one is released: never stored again.
TEST_F(AlertShipperTest, WithoutARegistryAlertsAreQueuedAndHandBacksReleased) {
  auto s = make({sink(3), sink(0)}, std::nullopt);
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await start(*s);
    CO_ASSERT_TRUE(tx.has_value());
    co_await raise("x");
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 2; }));
    inventory::ShipperEvent back{alert("back"), 3, std::string("alert-sink-1")};
    co_await tx->send(std::move(back));
    EXPECT_TRUE(co_await eventually([&] { return queue_->released().size() == 1; }));
    (void)co_await s->stop();
  }());
  EXPECT_EQ(queue_->enqueued(), 2u);
  auto owed = queue_->owed();
  std::sort(owed.begin(), owed.end());
  EXPECT_EQ(owed, (std::vector<std::string>{"alerts-0", "alerts-1"}));
  // Such a sink never delivers: once the start has told the queue its
  // sinks are reachable, it tells that they are away.
  EXPECT_EQ(queue_->away_calls(), (std::vector<std::pair<std::string, bool>>{
                                      {"alerts-0", false}, {"alerts-1", false}, {"alerts-0", true}, {"alerts-1", true}}));
  EXPECT_TRUE(queue_->probes().empty());
}

// A changed registry section or sink list needs a rebuild; a change of the
// token alone does not (it is read per post).
TEST_F(AlertShipperTest, ARegistryChangeIsCritical) {
  FakeRegistry reg;
  auto context = [&](std::string api_url, std::optional<std::string> token) {
    auto ctx = std::make_shared<types::RuntimeContext>();
    config::Config cfg;
    config::RegistryConfig r;
    r.api_url = std::move(api_url);
    cfg.registry = r;
    cfg.sinks.entries.emplace("alerts_out", config::SinkType(sink(0)));
    ctx->base_config = cfg;
    ctx->device_token = std::move(token);
    return ctx;
  };
  auto s = make({sink(0)}, registry_at(reg));
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto same = context(registry_at(reg).api_url, "tok-9");
    auto other = context("http://127.0.0.2:1/", "tok-9");
    auto before = co_await s->update_config(same);
    EXPECT_EQ(before.value(), runtime::UpdateOutcome::applied) << "not running";
    auto tx = co_await start(*s);
    CO_ASSERT_TRUE(tx.has_value());
    auto rotated = context(registry_at(reg).api_url, "tok-10");
    auto token_only = co_await s->update_config(rotated);
    EXPECT_EQ(token_only.value(), runtime::UpdateOutcome::applied);
    auto moved = co_await s->update_config(other);
    EXPECT_EQ(moved.value(), runtime::UpdateOutcome::restart_needed);
    (void)co_await s->stop();
  }());
}

using AwayCalls = std::vector<std::pair<std::string, bool>>;

// What a registry that is away (refused, failing, hung, refusing the device
// or redirecting) does to a handed-back alert: it costs no attempt
// (released), it is never stored again, and the queue is told the sink is
// away. A registry that refuses the alert itself spends one attempt.
TEST_F(AlertShipperTest, HandBacksTheRegistryNeverJudgedCostNoAttempt) {
  struct Case {
    std::string name;
    Answer answer;
    bool spends_attempt = false;
  };
  const std::vector<Case> cases = {
      {"503", Answer::json(503, "{}")},
      {"connection closed", Answer::closed()},
      {"hung", Answer::stalled()},
      {"401", Answer::json(401, "{}")},
      {"302", Answer::redirect(302, "http://127.0.0.1:1/elsewhere")},
      {"400", Answer::json(400, "{}"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistry reg;
    reg.on("POST", std::string(kPath), {c.answer});
    queue_ = std::make_shared<RecordingQueue>();
    channels_ = types::ChannelRegistry::create();
    auto s = make({sink(0, 300)}, registry_at(reg));
    testing::run(rt_, [&]() -> runtime::Task<void> {
      auto tx = co_await start(*s);
      CO_ASSERT_TRUE(tx.has_value());
      inventory::ShipperEvent back{alert("back"), 1, std::string("alerts-0")};
      co_await tx->send(std::move(back));
      EXPECT_TRUE(co_await eventually([&] { return queue_->released().size() + queue_->failed().size() == 1; }));
      (void)co_await s->stop();
    }());
    reg.release_stalls();
    EXPECT_EQ(reg.count("POST", kPath), 1u);
    EXPECT_EQ(queue_->enqueued(), 0u) << "a handed-back alert is never stored again";
    if (c.spends_attempt) {
      EXPECT_EQ(queue_->failed(), std::vector<inventory::MessageId>{1});
      EXPECT_EQ(queue_->away_calls(), (AwayCalls{{"alerts-0", false}})) << "only the start's";
    } else {
      EXPECT_EQ(queue_->released(), std::vector<inventory::MessageId>{1});
      EXPECT_TRUE(queue_->failed().empty());
      EXPECT_EQ(queue_->away_calls(), (AwayCalls{{"alerts-0", false}, {"alerts-0", true}}));
    }
  }
}

// A down sink with no alert of its own asks the queue for a probe when its
// back-off ends, then once per delay while nothing comes; the probe handed
// back is posted, and the queue hears that the sink is back.
TEST_F(AlertShipperTest, ADownSinkWithNothingToTryAsksForAProbeAtTheEndOfEachBackOff) {
  FakeRegistry reg;
  reg.on("POST", std::string(kPath), {Answer::json(503, "{}")});
  auto s = make({sink(0)}, registry_at(reg));
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await start(*s);
    CO_ASSERT_TRUE(tx.has_value());
    co_await raise("a");
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 1; }));
    EXPECT_EQ(queue_->away_calls(), (AwayCalls{{"alerts-0", false}, {"alerts-0", true}}));
    co_await clock_->advance(AlertShipper::kFirstRetryDelay - 1ms);
    co_await runtime::sleep_for(100ms);
    EXPECT_TRUE(queue_->probes().empty()) << "asked before the back-off ended";
    co_await clock_->advance(1ms);
    EXPECT_TRUE(co_await eventually([&] { return queue_->probes().size() == 1; }));
    co_await clock_->advance(AlertShipper::kFirstRetryDelay);
    EXPECT_TRUE(co_await eventually([&] { return queue_->probes().size() == 2; }));
    reg.on("POST", std::string(kPath), {Answer::json(200, "{}")});
    inventory::ShipperEvent probe{alert("probe"), 5, std::string("alerts-0")};
    co_await tx->send(std::move(probe));
    EXPECT_TRUE(co_await eventually([&] { return queue_->confirmed().size() == 1; }));
    EXPECT_TRUE(co_await eventually([&] { return queue_->away_calls().size() == 3; }));
    EXPECT_EQ(queue_->away_calls(), (AwayCalls{{"alerts-0", false}, {"alerts-0", true}, {"alerts-0", false}}));
    co_await clock_->advance(10s);
    co_await runtime::sleep_for(100ms);
    EXPECT_EQ(queue_->probes().size(), 2u) << "a sink that is up asks for no probe";
    (void)co_await s->stop();
  }());
  EXPECT_EQ(queue_->confirmed(), std::vector<inventory::MessageId>{5});
}

// A registry that takes posts and never answers: within the stall limit
// (not the sink's 60 s time-out, nor its retries) the alerts are queued and
// the sink is down; later alerts are queued unposted.
TEST_F(AlertShipperTest, AHungRegistryIsAwayWithinTheStallLimit) {
  FakeRegistry reg;
  reg.on("POST", std::string(kPath), {Answer::stalled()});
  auto s = make({sink(3, 60'000)}, registry_at(reg));
  std::chrono::steady_clock::duration took{};
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await start(*s);
    CO_ASSERT_TRUE(tx.has_value());
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> three{"h1", "h2", "h3"};
    co_await raise_all(std::move(three));
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 3; }, 20s));
    took = std::chrono::steady_clock::now() - t0;
    co_await raise("later");
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 4; }));
    (void)co_await s->stop();
  }());
  reg.release_stalls();
  EXPECT_EQ(reg.count("POST", kPath), 3u) << "no retry of a post that got no answer, nothing posted while down";
  EXPECT_EQ(queue_->away_calls(), (AwayCalls{{"alerts-0", false}, {"alerts-0", true}}));
  EXPECT_LT(took, AlertShipper::kStallLimit + 3s);
}

}  // namespace
}  // namespace qf::shippers::alert
