// The Kafka collector against librdkafka's mock cluster: every message
// reaches a slow channel without the member being evicted, a stop commits
// so the next consumer goes on at the next offset, odd payloads become
// events, floods of errors are logged once per interval, and a failed start
// leaves nothing running.

#include "collectors/kafka/collector.hpp"

#include "kafka/mock_cluster.hpp"
#include "kafka_support.hpp"
#include "runtime/admission.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/time.hpp"
#include "support/co_assert.hpp"
#include "support/instrumented.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace qf::collectors::kafka {
namespace {

using namespace testing;
using qf::kafka::testing::MockCluster;
using qf::testing_support::LogCapture;

// Reads the source channel until `want` returns true or `limit` passes,
// `pace` called after each event taken (a slow reader sleeps there).
template <typename Want, typename Pace>
runtime::Task<bool> read_until(types::EventReceiver& rx, std::vector<types::LogEventPtr>& got, Want want, Pace pace,
                               std::chrono::milliseconds limit) {
  const auto deadline = runtime::Clock::now() + limit;
  while (!want()) {
    if (runtime::Clock::now() > deadline) co_return false;
    types::LogEventPtr e;
    if (rx.try_recv(e) == runtime::RecvStatus::ok) {
      got.push_back(std::move(e));
      co_await pace(got.size());
      continue;
    }
    co_await runtime::sleep_for(2ms);
  }
  co_return true;
}

auto no_pace = [](std::size_t) -> runtime::Task<void> { co_return; };

std::vector<int64_t> offsets_of(const std::vector<types::LogEventPtr>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(offset_of(*e));
  return out;
}

// A channel of 10 and a reader that stalls past the poll interval: the
// consumer waits for room with its partitions held and goes on polling, so
// the group keeps it and every message arrives once.
TEST(KafkaCollector, SlowReaderGetsEveryMessageWithoutEviction) {
  constexpr int kMessages = 3000;
  MockCluster mc;
  mc.create_topic("events");
  Producer(mc.bootstraps()).send_numbered("events", 0, kMessages);
  LogCapture logs;
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  rt.block_on([&]() -> runtime::Task<void> {
    auto spec = spec_on(mc.bootstraps());
    spec.session_ms = 3000;
    spec.max_poll_ms = 3000;
    KafkaCollector c(context_of({spec}), services(rt));
    auto channels = types::ChannelRegistry::create();
    auto started = co_await c.start(channels, 10, {});
    if (!started.ok()) ADD_FAILURE() << started.error().full();
    CO_ASSERT_TRUE(started.ok());
    auto rx = co_await channels->subscribe("k1");
    CO_ASSERT_TRUE(rx.has_value());

    std::vector<types::LogEventPtr> got;
    auto pace = [](std::size_t n) -> runtime::Task<void> {
      if (n == 500) co_await runtime::sleep_for(4000ms);  // past max_poll_interval_ms
      else if (n % 200 == 0) co_await runtime::sleep_for(20ms);
    };
    const bool all = co_await read_until(*rx, got, [&] { return got.size() >= kMessages; }, pace, 30s);
    EXPECT_TRUE(all) << got.size();
    co_await runtime::sleep_for(300ms);  // a duplicate would come now
    types::LogEventPtr more;
    while (rx->try_recv(more) == runtime::RecvStatus::ok) got.push_back(more);

    // One partition: its messages come in order, large polls (decoded in
    // two halves) included.
    const auto offsets = offsets_of(got);
    EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
    std::set<int64_t> distinct(offsets.begin(), offsets.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kMessages)) << "read again after a rebalance";
    const auto counts = c.status().counts;
    EXPECT_GT(counts.at("waits_for_room"), 0u);
    EXPECT_EQ(counts.at("events"), static_cast<uint64_t>(kMessages));
    co_await c.stop();
  }());
  EXPECT_FALSE(logs.contains("max.poll.interval.ms")) << "evicted";
  EXPECT_FALSE(logs.contains("MAX_POLL_EXCEEDED")) << "evicted";
}

// Events held past the inputs' bound: the consumer decodes and places
// nothing more, its partitions held, and keeps polling, so the group keeps
// it past max_poll_interval_ms. Once they are let go every message comes,
// once.
TEST(KafkaCollector, HeldEventsPastTheBoundHoldTheConsumerUntilTheyAreLetGo) {
  constexpr int kMessages = 600;
  constexpr std::size_t kBoundEvents = 100, kBatch = 50;
  MockCluster mc;
  mc.create_topic("events");
  Producer(mc.bootstraps()).send_numbered("events", 0, kMessages);
  LogCapture logs;
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  rt.block_on([&]() -> runtime::Task<void> {
    auto spec = spec_on(mc.bootstraps());
    spec.session_ms = 3000;
    spec.max_poll_ms = 3000;
    auto s = services(rt);
    s.kafka.batch_max = kBatch;
    auto gauge = std::make_shared<runtime::AdmissionGauge>(runtime::AdmissionGauge::Bound{kBoundEvents, std::size_t{1} << 30});
    s.admission = gauge;
    KafkaCollector c(context_of({spec}), s);
    auto channels = types::ChannelRegistry::create();
    auto started = co_await c.start(channels, 10000, {});
    if (!started.ok()) ADD_FAILURE() << started.error().full();
    CO_ASSERT_TRUE(started.ok());
    auto rx = co_await channels->subscribe("k1");
    CO_ASSERT_TRUE(rx.has_value());

    std::vector<types::LogEventPtr> held;
    auto* g = gauge.get();
    EXPECT_TRUE(co_await read_until(*rx, held, [g] { return g->over(); }, no_pace, 20s));
    const auto deadline = runtime::Clock::now() + 10s;
    while (c.status().counts.at("waits_for_admission") == 0 && runtime::Clock::now() < deadline)
      co_await runtime::sleep_for(10ms);
    CO_ASSERT_TRUE(c.status().counts.at("waits_for_admission") > 0);
    // Past max_poll_interval_ms, nothing more comes.
    co_await runtime::sleep_for(3500ms);
    types::LogEventPtr e;
    while (rx->try_recv(e) == runtime::RecvStatus::ok) held.push_back(std::move(e));
    EXPECT_LE(held.size(), kBoundEvents + kBatch) << "decoded past the bound";
    EXPECT_EQ(c.status().counts.at("events"), held.size());

    // Let go, and let go of each as it comes: the rest arrives.
    std::set<int64_t> offsets;
    for (const auto& h : held) offsets.insert(offset_of(*h));
    std::size_t taken = held.size();
    held.clear();
    const auto end = runtime::Clock::now() + 30s;
    while (taken < static_cast<std::size_t>(kMessages) && runtime::Clock::now() < end) {
      if (rx->try_recv(e) == runtime::RecvStatus::ok) {
        offsets.insert(offset_of(*e));
        e.reset();
        ++taken;
      } else {
        co_await runtime::sleep_for(2ms);
      }
    }
    co_await runtime::sleep_for(300ms);  // a duplicate would come now
    while (rx->try_recv(e) == runtime::RecvStatus::ok) {
      offsets.insert(offset_of(*e));
      ++taken;
    }
    e.reset();
    EXPECT_EQ(taken, static_cast<std::size_t>(kMessages));
    EXPECT_EQ(offsets.size(), static_cast<std::size_t>(kMessages));
    co_await c.stop();
    EXPECT_EQ(gauge->events(), 0u);
  }());
  EXPECT_FALSE(logs.contains("max.poll.interval.ms")) << "evicted";
  EXPECT_FALSE(logs.contains("MAX_POLL_EXCEEDED")) << "evicted";
}

// After a stop the next consumer of the group starts at the next offset:
// neither a gap ("latest" would skip what came meanwhile) nor a repeat,
// whether the client commits by itself or not.
class StopCommits : public ::testing::TestWithParam<bool> {};

TEST_P(StopCommits, NextConsumerGoesOnAtTheNextOffset) {
  constexpr int kRound = 1000;
  MockCluster mc;
  mc.create_topic("events");
  Producer producer(mc.bootstraps());
  producer.send_numbered("events", 0, kRound);
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  rt.block_on([&]() -> runtime::Task<void> {
    auto spec = spec_on(mc.bootstraps());
    spec.auto_commit = GetParam();
    {
      KafkaCollector first(context_of({spec}), services(rt));
      auto channels = types::ChannelRegistry::create();
      auto started = co_await first.start(channels, 100, {});
      if (!started.ok()) ADD_FAILURE() << started.error().full();
    CO_ASSERT_TRUE(started.ok());
      auto rx = co_await channels->subscribe("k1");
      std::vector<types::LogEventPtr> got;
      EXPECT_TRUE(co_await read_until(*rx, got, [&] { return got.size() >= kRound; }, no_pace, 30s));
      co_await first.stop();
      EXPECT_EQ(first.consumer_count(), 0u);
    }
    producer.send_numbered("events", kRound, 2 * kRound);

    spec.offset_reset = "latest";
    KafkaCollector next(context_of({spec}), services(rt));
    auto channels = types::ChannelRegistry::create();
    auto started = co_await next.start(channels, 100, {});
    CO_ASSERT_TRUE(started.ok());
    auto rx = co_await channels->subscribe("k1");
    std::vector<types::LogEventPtr> got;
    EXPECT_TRUE(co_await read_until(*rx, got, [&] { return got.size() >= kRound; }, no_pace, 30s)) << got.size();
    co_await next.stop();
    CO_ASSERT_FALSE(got.empty());
    const auto offsets = offsets_of(got);
    EXPECT_EQ(offsets.front(), kRound);
    EXPECT_EQ(offsets.back(), 2 * kRound - 1);
  }());
}

INSTANTIATE_TEST_SUITE_P(AutoCommit, StopCommits, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "on" : "off"; });

// The offset the group has committed for `topic` partition 0, asked for by
// a client that does not join it; -1 when none.
int64_t committed_offset(const std::string& bootstraps, const std::string& group, const std::string& topic) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", group.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (!rk) return -1;
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(parts, topic.c_str(), 0);
  int64_t at = -1;
  if (rd_kafka_committed(rk, parts, 2000) == RD_KAFKA_RESP_ERR_NO_ERROR && parts->elems[0].err == 0)
    at = parts->elems[0].offset;
  rd_kafka_topic_partition_list_destroy(parts);
  rd_kafka_destroy(rk);
  return at < 0 ? -1 : at;
}

// Auto commit off and a full channel: the events placed are stored but
// not yet committed (that waits for the batch's end). A second member
// joining the group takes the partitions away, and the revocation asks for
// a commit of what was placed. librdkafka's mock refuses commits while the
// group rebalances (a broker takes them from the current generation), so
// the request shows either as the committed offset or as its refusal.
TEST(KafkaCollector, RevocationCommitsWhatWasPlaced) {
  // Slowed that much, the consumer hands the first fetch over in batches
  // of one or two, which end (and commit) before the channel is full: the
  // revocation would have nothing uncommitted to show.
  if (testing_support::kSlowdown >= 5) GTEST_SKIP() << "needs batches that outlast the channel's room";
  MockCluster mc;
  mc.create_topic("events");
  Producer(mc.bootstraps()).send_numbered("events", 0, 100);
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  std::atomic<bool> joined_done{false};
  std::thread joiner;
  std::string skipped;
  LogCapture logs;
  rt.block_on([&]() -> runtime::Task<void> {
    auto spec = spec_on(mc.bootstraps());
    spec.auto_commit = false;
    spec.session_ms = 3000;
    KafkaCollector c(context_of({spec}), services(rt));
    auto channels = types::ChannelRegistry::create();
    CO_ASSERT_TRUE((co_await c.start(channels, 10, {})).ok());
    auto rx = co_await channels->subscribe("k1");
    CO_ASSERT_TRUE(rx.has_value());
    // Nobody reads: the channel fills and the consumer waits for room.
    const auto deadline = runtime::Clock::now() + 10s;
    while (c.status().counts.at("waits_for_room") == 0 && runtime::Clock::now() < deadline)
      co_await runtime::sleep_for(10ms);
    CO_ASSERT_TRUE(c.status().counts.at("waits_for_room") > 0);
    const std::string boot = mc.bootstraps();
    auto committed = [boot] { return committed_offset(boot, "test-group", "events"); };
    // On a loaded machine the first fetch may reach the consumer in pieces
    // smaller than the channel's room, each committed when placed: then no
    // batch is half placed and the revocation has nothing to show.
    const int64_t before = co_await runtime::spawn_blocking(committed);
    if (before != -1) {
      skipped = "the first fetch came in pieces smaller than the channel's room (offset " + std::to_string(before) +
                " committed before it was full)";
    } else {
      joiner = std::thread([&] {
        char err[256];
        rd_kafka_conf_t* conf = rd_kafka_conf_new();
        rd_kafka_conf_set(conf, "bootstrap.servers", boot.c_str(), err, sizeof err);
        rd_kafka_conf_set(conf, "group.id", "test-group", err, sizeof err);
        rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
        rd_kafka_conf_set(conf, "session.timeout.ms", "3000", err, sizeof err);
        rd_kafka_conf_set(conf, "heartbeat.interval.ms", "300", err, sizeof err);
        rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
        rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
        if (!rk) return;
        rd_kafka_poll_set_consumer(rk);
        rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
        rd_kafka_topic_partition_list_add(topics, "events", RD_KAFKA_PARTITION_UA);
        rd_kafka_subscribe(rk, topics);
        rd_kafka_topic_partition_list_destroy(topics);
        while (!joined_done)
          if (rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 50)) rd_kafka_message_destroy(m);
        rd_kafka_consumer_close(rk);
        rd_kafka_destroy(rk);
      });
      const int64_t placed = static_cast<int64_t>(c.status().counts.at("events"));
      const std::string refused = "events[0]@" + std::to_string(placed) + "(Broker: Group rebalance in progress)";
      int64_t at = -1;
      bool asked = false;
      const auto until = runtime::Clock::now() + 15s;
      while (!asked && runtime::Clock::now() < until) {
        at = co_await runtime::spawn_blocking(committed);
        asked = at == placed || logs.contains(refused);
        if (!asked) co_await runtime::sleep_for(50ms);
      }
      EXPECT_GT(placed, 0);
      EXPECT_TRUE(asked) << "no commit at the revocation; committed " << at << ", placed " << placed;
    }
    joined_done = true;
    // Room again, so that the stop does not wait for it.
    types::LogEventPtr e;
    for (auto quiet = runtime::Clock::now() + 500ms; runtime::Clock::now() < quiet;) {
      if (rx->try_recv(e) == runtime::RecvStatus::ok) quiet = runtime::Clock::now() + 500ms;
      else co_await runtime::sleep_for(5ms);
    }
    co_await c.stop();
  }());
  joined_done = true;
  if (joiner.joinable()) joiner.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A tombstone is skipped (its offset stored), a payload that is not UTF-8
// is one plain event with U+FFFD, an array of events gives each; repeated
// kinds are logged once per interval with a count.
TEST(KafkaCollector, OddPayloadsAndTheirLogLines) {
  MockCluster mc;
  mc.create_topic("events");
  {
    Producer p(mc.bootstraps());
    p.send("events", std::nullopt);
    p.send("events", std::nullopt);
    p.send("events", std::string("bad \xff\xfe bytes"));
    p.send("events", std::string("\xc3"));
    p.send("events", std::string(R"([{"raw":"a","index":"i1"},{"raw":"b","index":"i2"}])"));
    p.send("events", std::string("plain"));
    p.flush();
  }
  LogCapture logs;
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  rt.block_on([&]() -> runtime::Task<void> {
    auto spec = spec_on(mc.bootstraps());
    KafkaCollector c(context_of({spec}), services(rt));
    auto channels = types::ChannelRegistry::create();
    CO_ASSERT_TRUE((co_await c.start(channels, 100, {})).ok());
    auto rx = co_await channels->subscribe("k1");
    std::vector<types::LogEventPtr> got;
    EXPECT_TRUE(co_await read_until(*rx, got, [&] { return got.size() >= 5; }, no_pace, 30s));
    co_await c.stop();
    CO_ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0]->raw_text(), "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
    EXPECT_EQ(offset_of(*got[0]), 2);
    EXPECT_EQ(got[1]->raw_text(), "\xEF\xBF\xBD");
    EXPECT_EQ(got[2]->raw_text(), "a");
    EXPECT_EQ(got[3]->raw_text(), "b");
    EXPECT_EQ(got[4]->raw_text(), "plain");
    EXPECT_EQ(got[4]->ip().view(), "");
    const auto counts = c.status().counts;
    EXPECT_EQ(counts.at("tombstones"), 2u);
    EXPECT_EQ(counts.at("invalid_utf8"), 2u);
  }());
  EXPECT_EQ(logs.count("Received empty message from topic events partition 0 offset 0"), 1u);
  EXPECT_EQ(logs.count("Received empty message from topic"), 1u);
  EXPECT_EQ(logs.count("Failed to parse Kafka message payload as UTF-8 from topic events: "), 1u);
}

// No broker: the client reports one error after another; the broker is
// said to be out of reach once and the errors are counted.
TEST(KafkaCollector, ErrorFloodIsLoggedOncePerKind) {
  LogCapture logs;
  uint64_t errors = 0;
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  rt.block_on([&]() -> runtime::Task<void> {
    auto spec = spec_on("127.0.0.1:1");
    spec.more = "    extra: {reconnect.backoff.ms: \"10\", reconnect.backoff.max.ms: \"20\"}\n";
    KafkaCollector c(context_of({spec}), services(rt));
    auto channels = types::ChannelRegistry::create();
    CO_ASSERT_TRUE((co_await c.start(channels, 100, {})).ok());
    const auto deadline = runtime::Clock::now() + 10s;
    while (c.status().counts.at("errors") < 3 && runtime::Clock::now() < deadline)
      co_await runtime::sleep_for(20ms);
    errors = c.status().counts.at("errors");
    co_await c.stop();
  }());
  EXPECT_GE(errors, 3u);
  // Transport failures and "all brokers down" are the broker out of reach:
  // said once, counted, never one line each.
  EXPECT_EQ(logs.count("Kafka broker 127.0.0.1:1 cannot be reached"), 1u);
  const auto first = logs.count("Kafka consumer error for k1: ");
  EXPECT_LT(first, errors);
  EXPECT_EQ(logs.count("Kafka error for k1, continuing: "), first);
}

// A start that fails at its second source closes the first one's consumer
// and ends its task: nothing runs while the collector reads as stopped.
TEST(KafkaCollector, FailedStartStopsWhatItStarted) {
  MockCluster mc;
  mc.create_topic("events");
  LogCapture logs;
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  rt.block_on([&]() -> runtime::Task<void> {
    auto good = spec_on(mc.bootstraps(), "k1");
    good.more = "    proxy: {http: \"http://127.0.0.1:3128\"}\n";
    auto unknown = spec_on(mc.bootstraps(), "k2");
    unknown.more = "    extra: {no.such.property: \"1\"}\n";
    auto refused = spec_on(mc.bootstraps(), "k3");
    refused.more = "    extra: {plugin.library.paths: \"/tmp/x.so\"}\n";
    auto channels = types::ChannelRegistry::create();
    for (const auto& bad : {unknown, refused}) {
      KafkaCollector c(context_of({good, bad}), services(rt));
      auto started = co_await c.start(channels, 100, {});
      CO_ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error().message().rfind("Failed to create Kafka consumer: ", 0), 0u)
          << started.error().message();
      EXPECT_FALSE(c.is_running());
      EXPECT_EQ(c.consumer_count(), 0u);
      EXPECT_TRUE(c.active_tasks().empty());
      EXPECT_EQ(c.status().counter, 0u);
    }
    KafkaCollector empty(context_of({}), services(rt));
    auto none = co_await empty.start(channels, 100, {});
    CO_ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "No Kafka configuration found in context");
  }());
  EXPECT_TRUE(logs.contains("Kafka source k1: `proxy` is set but the Kafka client cannot connect through a proxy"));
  EXPECT_TRUE(logs.contains("no.such.property"));
  EXPECT_TRUE(logs.contains("plugin.library.paths"));
}

// Two sources, two topics: counted, named and logged as such.
TEST(KafkaCollector, StartsOneConsumerPerSource) {
  MockCluster mc;
  mc.create_topic("t1");
  mc.create_topic("t2");
  LogCapture logs;
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  rt.block_on([&]() -> runtime::Task<void> {
    auto a = spec_on(mc.bootstraps(), "a");
    a.topic = "t1, t2";
    auto b = spec_on(mc.bootstraps(), "b");
    b.topic = "t2";
    b.group = "other";
    KafkaCollector c(context_of({a, b}), services(rt));
    auto channels = types::ChannelRegistry::create();
    CO_ASSERT_TRUE((co_await c.start(channels, 100, {})).ok());
    EXPECT_TRUE(c.is_running());
    EXPECT_EQ(c.status().counter, 2u);
    EXPECT_EQ(c.active_tasks(), std::vector<std::string>{"kafka"});
    co_await c.stop();
    EXPECT_FALSE(c.is_running());
    EXPECT_TRUE(c.active_tasks().empty());
  }());
  EXPECT_TRUE(logs.contains("Started Kafka consumer for 2 Kafka source(s)"));
  EXPECT_TRUE(logs.contains("Subscribed to Kafka topic t1 for source a"));
  EXPECT_TRUE(logs.contains("Subscribed to Kafka topic t2 for source a"));
  EXPECT_TRUE(logs.contains("Stopped Kafka consumer"));
}

}  // namespace
}  // namespace qf::collectors::kafka
