// The Kafka shipper against librdkafka's mock cluster: every event settled
// by its delivery report (queued owed to its sink when it fails), an
// attempt spent only on a refusal of that very event, brokers that refuse
// or hang given up within the stall limit (what the producers hold purged
// and queued, the queue told, probes, resumption), a full producer queue
// waited out, a full delivery queue holding events, stops that purge and
// queue what the library still holds, topic creation off the send path,
// topic-name checks, sinks kept apart, a sink whose clients cannot be made,
// and transactions.

#include "shippers/kafka/kafka_shipper.hpp"

#include "config/config.hpp"
#include "kafka/client.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "shippers/kafka/kafka_mock.hpp"
#include "shippers/kafka/topics.hpp"
#include "types/channel_registry.hpp"

#include "shippers/shippers_support.hpp"
#include "support/co_assert.hpp"
#include "support/log_capture.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qf::shippers::kafka {
namespace {

using namespace std::chrono_literals;
using inventory::ShipperEvent;
using shippers::testing::eventually;
using shippers::testing::RecordingQueue;
using testing::KafkaMock;
using types::ChannelRegistry;

config::KafkaSinkConfig sink(const std::string& id, const KafkaMock& mock, std::vector<std::string> inputs) {
  config::KafkaSinkConfig s;
  s.identifier = id;
  s.bootstrap_servers = {mock.bootstraps()};
  s.inputs = std::move(inputs);
  s.producer_pool_size = 2;
  s.rate_limit.batch_interval = 5;
  // Long enough for a first connection on a loaded machine.
  s.timeouts.request_timeout_ms = 3000;
  s.timeouts.message_timeout_ms = 5000;
  s.retries.max_retries = 2;
  s.retries.backoff_ms = 10;
  return s;
}

types::LogEventPtr event(const std::string& raw, const std::string& index = "logs") {
  types::LogEventBuilder b;
  std::move(b).raw(types::SharedBytes(raw)).index(types::SharedText(index)).tenant_prefix(types::SharedText("acme"));
  std::move(b).source_identifier(types::SharedText("src-" + raw));
  return std::move(b).build_shared().value();
}

// The stall limit of the test sinks (their batch interval is short).
const runtime::Clock::duration kStall = stall_limit(std::chrono::milliseconds(5));

// Plays the delivery queue's part in redelivery as a sink sees it: the
// events owed to the sink wait here; while the sink says its brokers are
// away, one of them (the probe) is handed back each time it asks, and once
// it says they are back, all of them are. One it lets go untried (or
// fails) waits again; one it confirms is done. True once all are confirmed.
runtime::Task<bool> redeliver(const ShipperSender& tx, const RecordingQueue& q, std::string sink,
                              std::map<inventory::MessageId, std::string> owed,
                              runtime::Clock::duration limit = 30s) {
  auto pending = owed;
  std::set<inventory::MessageId> out, done;
  size_t released_seen = q.released().size(), failed_seen = q.failed().size(), probes_seen = q.probes().size();
  const auto deadline = runtime::Clock::now() + limit;
  while (done.size() < owed.size()) {
    if (runtime::Clock::now() >= deadline) {
      ADD_FAILURE() << done.size() << " of " << owed.size() << " confirmed, " << pending.size() << " pending";
      co_return false;
    }
    for (auto id : q.confirmed())
      if (out.erase(id)) done.insert(id);
    const auto back_again = [&](const std::vector<inventory::MessageId>& ids, size_t& seen) {
      for (; seen < ids.size(); ++seen)
        if (out.erase(ids[seen])) pending[ids[seen]] = owed[ids[seen]];
    };
    back_again(q.released(), released_seen);
    back_again(q.failed(), failed_seen);
    bool away = false;
    for (const auto& [name, a] : q.away_calls())
      if (name == sink) away = a;
    std::vector<inventory::MessageId> hand;
    const size_t probes = q.probes().size();
    if (!away) {
      for (const auto& [id, raw] : pending) hand.push_back(id);
    } else if (probes > probes_seen && !pending.empty()) {
      hand.push_back(pending.begin()->first);
    }
    probes_seen = probes;
    for (auto id : hand) {
      ShipperEvent ev{event(pending[id]), id};
      pending.erase(id);
      out.insert(id);
      co_await tx.send(std::move(ev));
    }
    co_await runtime::sleep_for(10ms);
  }
  co_return true;
}

// The sink's away/back calls, as (away) in order, but for the "not away"
// every start tells the queue first.
std::vector<bool> away_calls(const RecordingQueue& q, const std::string& sink) {
  std::vector<bool> out;
  for (const auto& [name, away] : q.away_calls())
    if (name == sink && (away || !out.empty())) out.push_back(away);
  return out;
}

// Waits until `topic` holds `n` messages; the query waits, so it runs on
// the blocking pool.
runtime::Task<bool> holds(KafkaMock& mock, std::string topic, int64_t n, runtime::Clock::duration limit = 10s) {
  const auto deadline = runtime::Clock::now() + limit;
  for (;;) {
    auto query = [&mock, topic] { return mock.end_offset(topic); };
    const int64_t at = co_await runtime::spawn_blocking(query);
    if (at == n) co_return true;
    if (at > n || runtime::Clock::now() >= deadline) {
      ADD_FAILURE() << topic << " holds " << at << " messages, expected " << n;
      co_return false;
    }
    co_await runtime::sleep_for(10ms);
  }
}

// How many times a read_committed consumer reads each event (by its raw
// text) from `topic`; the read waits, so it runs on the blocking pool.
runtime::Task<std::map<std::string, int>> committed_raws(KafkaMock& mock, std::string topic) {
  auto read = [&mock, topic] { return mock.read_committed(topic); };
  std::map<std::string, int> seen;
  for (const auto& v : co_await runtime::spawn_blocking(read))
    ++seen[std::string(boost::json::parse(v).at("raw").as_string())];
  co_return seen;
}

// `batch`: what a test sends at once, one batch (one transaction) closed by
// its count; a timer could cut it where a loaded machine holds the sender
// up. A later, smaller batch goes by the interval.
config::KafkaSinkConfig transactional_sink(const KafkaMock& mock, uint64_t batch) {
  auto cfg = sink("tx", mock, {"in"});
  cfg.transactional_id = "qf-test-tx";
  cfg.timeouts.request_timeout_ms = 5000;
  cfg.timeouts.message_timeout_ms = 5000;
  cfg.rate_limit.batch_size = batch;
  cfg.rate_limit.batch_interval = 300;
  return cfg;
}

class KafkaShipperTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::Runtime::Options{2, 2}};
  std::shared_ptr<ChannelRegistry> registry_ = ChannelRegistry::create();
  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
  KafkaMock mock_;

  void SetUp() override { mock_.create_topic("acme_logs"); }

  std::unique_ptr<KafkaShipper> shipper(std::vector<config::KafkaSinkConfig> sinks) {
    auto s = std::make_unique<KafkaShipper>(std::move(sinks), config::ChannelBufferConfig{});
    s->set_inventory(inventory::InventoryHandle::for_test(queue_));
    return s;
  }

  runtime::Task<types::EventSender> input(std::string id) { return registry_->get_or_create_sender(std::move(id), 64); }
};

TEST(KafkaTopicName, NamesAndTheirCheck) {
  EXPECT_EQ(kafka_topic_name(std::string_view("acme"), std::string_view("logs")), "acme_logs");
  EXPECT_EQ(kafka_topic_name(std::nullopt, std::string_view("logs")), "logs");
  EXPECT_EQ(kafka_topic_name(std::string_view(""), std::string_view("logs")), "logs");
  EXPECT_EQ(kafka_topic_name(std::string_view("acme"), std::nullopt), "acme_");
  EXPECT_EQ(kafka_topic_name(std::nullopt, std::nullopt), "");
  struct Case {
    std::string name;
    bool valid;
  };
  for (const Case& c : {Case{"acme_logs", true}, Case{"a.b-c_D9", true}, Case{std::string(249, 'x'), true},
                        Case{std::string(250, 'x'), false}, Case{"", false}, Case{".", false}, Case{"..", false},
                        Case{"...", true}, Case{"bad name", false}, Case{"a/b", false}, Case{"t\xc3\xa9", false},
                        Case{std::string("a\0b", 3), false}}) {
    EXPECT_EQ(check_topic_name(c.name).ok(), c.valid) << c.name;
  }
}

// All brokers down from the start, the messages failing at their (short)
// message time-out: each is queued owed to the sink, spending no attempt,
// the failures logged once with a count, and the queue told once that the
// sink is away. Brokers up again: the sink's probe is delivered, the queue
// told it is back, and every handed-back event delivered and confirmed
// once.
TEST_F(KafkaShipperTest, BrokersDownThenUpQueuesAndRedeliversEachEventOnce) {
  testing_support::LogCapture logs;
  mock_.set_down(true);
  auto cfg = sink("k", mock_, {"in"});
  cfg.timeouts.request_timeout_ms = 500;
  cfg.timeouts.message_timeout_ms = 1500;
  auto s = shipper({cfg});
  shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    auto in = co_await input("in");
    for (int i = 0; i < 20; ++i) co_await in.send(event("e" + std::to_string(i)));
    CO_ASSERT_TRUE(co_await eventually([&] { return queue_->enqueued() == 20; }, 15s));
    EXPECT_EQ(queue_->owed(), std::vector<std::string>(20, "k"));
    EXPECT_TRUE(s->status().last_error.has_value());
    // Nothing delivered: no redelivery pass asked for; away, and asking
    // for probes at the end of its back-off.
    EXPECT_EQ(queue_->flushes(), 0u);
    EXPECT_EQ(away_calls(*queue_, "k"), std::vector<bool>{true});
    EXPECT_TRUE(co_await eventually([&] { return !queue_->probes().empty(); }));

    mock_.set_down(false);
    std::map<inventory::MessageId, std::string> owed;
    for (uint64_t id = 1; id <= 20; ++id) owed[inventory::MessageId(id)] = "e" + std::to_string(id - 1);
    EXPECT_TRUE(co_await redeliver(*tx, *queue_, "k", owed));
    EXPECT_TRUE(co_await holds(mock_, "acme_logs", 20));
    EXPECT_EQ(away_calls(*queue_, "k"), (std::vector<bool>{true, false}));
    // Good reports ask the queue for its next redelivery pass.
    EXPECT_TRUE(co_await eventually([&] { return queue_->flushes() > 0; }));
    EXPECT_TRUE((co_await s->stop()).ok());
  }(), 45s);
  auto confirmed = queue_->confirmed();
  EXPECT_EQ(std::set<inventory::MessageId>(confirmed.begin(), confirmed.end()).size(), 20u);
  EXPECT_EQ(confirmed.size(), 20u);
  EXPECT_TRUE(queue_->failed().empty());
  EXPECT_EQ(queue_->enqueued(), 20u);
  EXPECT_EQ(logs.count("Kafka delivery failed (sink k)"), 1u);
}

// What a refusal of a handed-back event spends: one attempt when the
// broker refused that very event for good, none when it was not taken for
// any other reason (the broker overloaded or not ready), which also counts
// the brokers as away.
TEST_F(KafkaShipperTest, ARefusalSpendsAnAttemptOnlyWhenItIsThatEventsOwn) {
  struct Case {
    rd_kafka_resp_err_t err;
    bool attempt;
  };
  for (const Case& c : {Case{RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE, true}, Case{RD_KAFKA_RESP_ERR_INVALID_MSG, true},
                        Case{RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, true},
                        Case{RD_KAFKA_RESP_ERR_INVALID_RECORD, true},
                        Case{RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS, false},
                        Case{RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT, false}}) {
    SCOPED_TRACE(rd_kafka_err2name(c.err));
    queue_ = std::make_shared<RecordingQueue>();
    auto cfg = sink("k", mock_, {"in"});
    cfg.retries.max_retries = 0;
    auto s = shipper({cfg});
    shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
      auto tx = co_await s->start(registry_);
      CO_ASSERT_TRUE(tx.ok());
      mock_.fail_produce(1, c.err);
      {
        ShipperEvent ev{event("h"), inventory::MessageId(5)};
        co_await tx->send(std::move(ev));
      }
      CO_ASSERT_TRUE(co_await eventually([&] { return queue_->failed().size() + queue_->released().size() == 1; }));
      EXPECT_TRUE((co_await s->stop()).ok());
    }());
    EXPECT_EQ(queue_->failed().size(), c.attempt ? 1u : 0u);
    EXPECT_EQ(queue_->released().size(), c.attempt ? 0u : 1u);
    EXPECT_TRUE(queue_->confirmed().empty());
    EXPECT_EQ(away_calls(*queue_, "k"), c.attempt ? std::vector<bool>{} : std::vector<bool>{true});
  }
}

// A producer queue of ten messages: a burst of 500 waits for room while
// the reports are served, and none is queued or lost.
TEST_F(KafkaShipperTest, ASmallProducerQueueLosesNothing) {
  auto cfg = sink("k", mock_, {"in"});
  cfg.extra["queue.buffering.max.messages"] = "10";
  cfg.rate_limit.batch_size = 500;
  auto s = shipper({cfg});
  shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    auto in = co_await input("in");
    for (int i = 0; i < 500; ++i) co_await in.send(event("e" + std::to_string(i)));
    EXPECT_TRUE(co_await holds(mock_, "acme_logs", 500));
    EXPECT_TRUE((co_await s->stop()).ok());
  }());
  EXPECT_EQ(queue_->enqueued(), 0u);
}

// The cluster refuses a produce request (no retries): a fresh event is
// queued owed to the sink, a handed-back one counts a failed attempt; the
// next one is delivered and confirmed.
TEST_F(KafkaShipperTest, RefusedProduceRequestsAreSettledByTheirReports) {
  auto cfg = sink("k", mock_, {"in"});
  cfg.retries.max_retries = 0;
  auto s = shipper({cfg});
  shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    auto in = co_await input("in");
    mock_.fail_produce(1, RD_KAFKA_RESP_ERR_INVALID_MSG);
    co_await in.send(event("fresh"));
    CO_ASSERT_TRUE(co_await eventually([&] { return queue_->enqueued() == 1; }));
    mock_.fail_produce(1, RD_KAFKA_RESP_ERR_INVALID_MSG);
    ShipperEvent first{event("h1"), inventory::MessageId(1)};
    co_await tx->send(std::move(first));
    CO_ASSERT_TRUE(co_await eventually([&] { return queue_->failed().size() == 1; }));
    ShipperEvent second{event("h2"), inventory::MessageId(2)};
    co_await tx->send(std::move(second));
    EXPECT_TRUE(co_await eventually([&] { return queue_->confirmed().size() == 1; }));
    EXPECT_TRUE(co_await holds(mock_, "acme_logs", 1));
    EXPECT_TRUE((co_await s->stop()).ok());
  }());
  EXPECT_EQ(queue_->owed(), std::vector<std::string>{"k"});
  EXPECT_EQ(queue_->failed(), std::vector<inventory::MessageId>{1});
  EXPECT_EQ(queue_->confirmed(), std::vector<inventory::MessageId>{2});
}

// Events the library holds (brokers refusing or hung, a long message
// time-out) when the shipper stops: purged and queued, by the graceful stop
// (which waits for the brokers no longer than the stall limit) and by the
// fast one alike; handed-back ones are released.
TEST_F(KafkaShipperTest, StopsPurgeAndQueueWhatTheLibraryHolds) {
  for (bool hung : {false, true}) {
    for (bool fast : {false, true}) {
      SCOPED_TRACE(std::string(hung ? "hung" : "refusing") + (fast ? ", fast stop" : ", stop"));
      queue_ = std::make_shared<RecordingQueue>();
      if (hung) mock_.hang(true);
      else mock_.set_down(true);
      auto cfg = sink("k", mock_, {"in"});
      cfg.timeouts.request_timeout_ms = 30000;
      cfg.timeouts.message_timeout_ms = 60000;
      auto s = shipper({cfg});
      shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
        auto tx = co_await s->start(registry_);
        CO_ASSERT_TRUE(tx.ok());
        auto in = co_await input("in");
        for (int i = 0; i < 10; ++i) co_await in.send(event("e" + std::to_string(i)));
        {
          ShipperEvent ev{event("h"), inventory::MessageId(7)};
          co_await tx->send(std::move(ev));
        }
        // Whether the events are still in the lane or already in the
        // library, none may be lost; still upstream of the shipper, they
        // would not be its to queue.
        CO_ASSERT_TRUE(co_await registry_->wait_drained(20s));
        co_await runtime::sleep_for(100ms);
        const auto began = runtime::Clock::now();
        if (fast) {
          EXPECT_TRUE(s->fast_stop().ok());
          co_await s->handed_over();
        } else {
          EXPECT_TRUE((co_await s->stop()).ok());
        }
        EXPECT_LT(runtime::Clock::now() - began, kStall + KafkaShipper::kPurgeWait);
      }());
      EXPECT_EQ(queue_->enqueued(), 10u);
      EXPECT_EQ(queue_->owed(), std::vector<std::string>(10, "k"));
      EXPECT_EQ(queue_->released(), std::vector<inventory::MessageId>{7});
      EXPECT_TRUE(queue_->confirmed().empty());
      EXPECT_TRUE(queue_->failed().empty());
      EXPECT_FALSE(s->is_running());
      mock_.set_down(false);
      mock_.hang(false);
    }
  }
}

// Brokers that take nothing, whether they refuse or hang, with messages
// that would wait in the producers for a minute: within the stall limit of
// the produce, what the producers hold is purged and queued owed to the
// sink (no attempt spent), and the queue is told once that the sink is
// away. Meanwhile batches go to the queue at once and handed-back events
// are let go untried; at the end of each back-off the sink asks for a
// probe. The brokers back, the probe is delivered, the queue told, and
// every event owed reaches the topic (one purged in flight may come twice,
// none is missing).
TEST_F(KafkaShipperTest, BrokersAwayAreGivenUpWithinTheStallLimitAndProbed) {
  for (bool hung : {false, true}) {
    SCOPED_TRACE(hung ? "hung" : "refusing");
    testing_support::LogCapture logs;
    queue_ = std::make_shared<RecordingQueue>();
    const std::string index = hung ? "hung" : "refusing";
    const std::string topic = "acme_" + index;
    mock_.create_topic(topic);
    auto cfg = sink("k", mock_, {"in"});
    cfg.timeouts.request_timeout_ms = 30000;
    cfg.timeouts.message_timeout_ms = 60000;
    auto s = shipper({cfg});
    shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
      auto tx = co_await s->start(registry_);
      CO_ASSERT_TRUE(tx.ok());
      auto in = co_await input("in");
      co_await in.send(event("first", index));
      CO_ASSERT_TRUE(co_await holds(mock_, topic, 1));
      if (hung) mock_.hang(true);
      else mock_.set_down(true);

      const auto produced = runtime::Clock::now();
      for (int i = 0; i < 5; ++i) co_await in.send(event("held" + std::to_string(i), index));
      // Handed to the library, where they wait for the brokers.
      co_await runtime::sleep_for(200ms);
      EXPECT_EQ(queue_->enqueued(), 0u);
      CO_ASSERT_TRUE(co_await eventually([&] { return queue_->enqueued() == 5; }, kStall + 10s));
      const auto queued_after = runtime::Clock::now() - produced;
      EXPECT_GE(queued_after, kStall - 100ms);
      EXPECT_LT(queued_after, kStall + 3s * testing_support::kSlowdown);
      EXPECT_EQ(away_calls(*queue_, "k"), std::vector<bool>{true});

      // Away: batches go to the queue at once, hand-backs untried.
      const auto began = runtime::Clock::now();
      for (int i = 0; i < 5; ++i) co_await in.send(event("late" + std::to_string(i), index));
      {
        ShipperEvent ev{event("h", index), inventory::MessageId(100)};
        co_await tx->send(std::move(ev));
      }
      CO_ASSERT_TRUE(co_await eventually([&] { return queue_->enqueued() >= 10 && !queue_->released().empty(); },
                                         kStall + 5s));
      EXPECT_EQ(queue_->released(), std::vector<inventory::MessageId>{100});
      EXPECT_TRUE(queue_->failed().empty());
      EXPECT_TRUE(queue_->confirmed().empty());
      // At once, unless the back-off ended first and they were the try.
      if (queue_->probes().empty()) {
        EXPECT_LT(runtime::Clock::now() - began, 2s * testing_support::kSlowdown);
      }
      EXPECT_TRUE(co_await eventually([&] { return !queue_->probes().empty(); }, 10s));

      if (hung) mock_.hang(false);
      else mock_.set_down(false);
      const auto back = runtime::Clock::now();
      std::map<inventory::MessageId, std::string> owed;
      for (int i = 0; i < 5; ++i) {
        owed[inventory::MessageId(1 + i)] = "held" + std::to_string(i);
        owed[inventory::MessageId(11 + i)] = "late" + std::to_string(i);
      }
      owed[inventory::MessageId(100)] = "h";
      CO_ASSERT_TRUE(co_await redeliver(*tx, *queue_, "k", owed));
      // The sink resumes within seconds: its longest back-off, a reconnect.
      EXPECT_LT(runtime::Clock::now() - back, BackOff::kMostDelay + kStall + 3s * testing_support::kSlowdown);
      EXPECT_EQ(away_calls(*queue_, "k"), (std::vector<bool>{true, false}));
      EXPECT_TRUE((co_await s->stop()).ok());
    }(), 60s);
    EXPECT_TRUE(queue_->failed().empty());
    EXPECT_EQ(queue_->owed(), std::vector<std::string>(10, "k"));
    // Logged once per interval, whatever the stalls.
    EXPECT_GE(logs.count("the brokers seem out of reach"), 1u);
    EXPECT_NE(s->status().last_error.value_or("").find("no delivery report"), std::string::npos);
    mock_.set_down(false);
    mock_.hang(false);
  }
}

// While the brokers are away and the delivery queue is full (back-pressure
// refuses the sink's offers), the sink holds what it could not deliver and
// tries it again, delivery first: nothing is lost. The queue taking events
// again, they are queued, each once.
TEST_F(KafkaShipperTest, AFullDeliveryQueueHoldsTheEventsOfAnAwaySink) {
  mock_.set_down(true);
  auto cfg = sink("k", mock_, {"in"});
  cfg.timeouts.request_timeout_ms = 30000;
  cfg.timeouts.message_timeout_ms = 1000;
  auto s = shipper({cfg});
  queue_->refuse_offers(true);
  shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    auto in = co_await input("in");
    for (int i = 0; i < 5; ++i) co_await in.send(event("e" + std::to_string(i)));
    CO_ASSERT_TRUE(co_await eventually([&] { return queue_->refused_offers() >= 2; }, 15s));
    EXPECT_EQ(queue_->enqueued(), 0u);
    for (int i = 5; i < 10; ++i) co_await in.send(event("e" + std::to_string(i)));
    co_await runtime::sleep_for(500ms);
    EXPECT_EQ(queue_->enqueued(), 0u);
    queue_->refuse_offers(false);
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 10; }, 15s));
    EXPECT_TRUE((co_await s->stop()).ok());
  }(), 45s);
  EXPECT_EQ(queue_->enqueued(), 10u);
  EXPECT_EQ(queue_->owed(), std::vector<std::string>(10, "k"));
  mock_.set_down(false);
}

// A topic is asked for once while it is known, again once forgotten; the
// names remembered are bounded, the memory then starts afresh.
TEST_F(KafkaShipperTest, TopicCreationOncePerTopicAndBoundedMemory) {
  shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
    qf::kafka::ClientProperties props;
    props.entries = {{"bootstrap.servers", mock_.bootstraps()}, {"log_level", "0"}};
    auto live = co_await qf::kafka::Client::create(qf::kafka::ClientKind::producer, props);
    CO_ASSERT_TRUE(live.ok());
    {
      // The mock never answers: the request is still in flight.
      TopicCreator creator("k", *live, runtime::real_time());
      EXPECT_TRUE(creator.ensure("acme_new"));
      EXPECT_FALSE(creator.ensure("acme_new"));
      EXPECT_TRUE(creator.ensure("acme_other"));
      EXPECT_EQ(creator.known(), 2u);
      creator.forget("acme_new");
      EXPECT_TRUE(creator.ensure("acme_new"));
      EXPECT_FALSE(creator.ensure("acme_new"));
    }
    co_await (*live)->close();

    // A closed client: each request ends at once, its name stays known.
    auto closed = co_await qf::kafka::Client::create(qf::kafka::ClientKind::producer, props);
    CO_ASSERT_TRUE(closed.ok());
    co_await (*closed)->close();
    TopicCreator creator("k", *closed, runtime::real_time());
    for (size_t i = 0; i < TopicCreator::kMaxKnownTopics; ++i)
      EXPECT_TRUE(creator.ensure("t" + std::to_string(i)));
    EXPECT_EQ(creator.known(), TopicCreator::kMaxKnownTopics);
    EXPECT_FALSE(creator.ensure("t0"));
    EXPECT_TRUE(creator.ensure("one-more"));
    EXPECT_EQ(creator.known(), 1u);
    EXPECT_TRUE(creator.ensure("t0"));
  }());
}

// The mock never answers a topic creation: delivery to new topics goes on
// meanwhile, and the stop does not wait for the answer.
TEST_F(KafkaShipperTest, UnansweredTopicCreationDoesNotStallDelivery) {
  auto s = shipper({sink("k", mock_, {"in"})});
  shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    auto in = co_await input("in");
    for (int i = 0; i < 5; ++i) co_await in.send(event("n" + std::to_string(i), "fresh"));
    EXPECT_TRUE(co_await holds(mock_, "acme_fresh", 5, 5s));
    for (int i = 0; i < 5; ++i) co_await in.send(event("m" + std::to_string(i), "newer"));
    EXPECT_TRUE(co_await holds(mock_, "acme_newer", 5, 5s));
    const auto began = runtime::Clock::now();
    EXPECT_TRUE((co_await s->stop()).ok());
    EXPECT_LT(runtime::Clock::now() - began, 3s * testing_support::kSlowdown);
  }());
  EXPECT_EQ(queue_->enqueued(), 0u);
}

// An index outsiders chose that makes no topic name: the event stays in
// the queue, logged once per name; the others are delivered.
TEST_F(KafkaShipperTest, InvalidTopicNamesStayQueued) {
  testing_support::LogCapture logs;
  auto s = shipper({sink("k", mock_, {"in"})});
  shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    auto in = co_await input("in");
    co_await in.send(event("a", "bad name"));
    co_await in.send(event("b", "bad name"));
    co_await in.send(event("c", std::string(300, 'x')));
    co_await in.send(event("ok"));
    {
      ShipperEvent ev{event("h", "a/b"), inventory::MessageId(9)};
      co_await tx->send(std::move(ev));
    }
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 3 && queue_->failed().size() == 1; }));
    EXPECT_TRUE(co_await holds(mock_, "acme_logs", 1));
    EXPECT_TRUE((co_await s->stop()).ok());
  }());
  EXPECT_EQ(queue_->owed(), std::vector<std::string>(3, "k"));
  EXPECT_EQ(logs.count("acme_bad name"), 1u);
  EXPECT_EQ(logs.count("kept in the delivery queue"), 3u);
}

// Each sink gets its own inputs, on its own cluster.
TEST_F(KafkaShipperTest, TwoSinksWithDifferentInputs) {
  KafkaMock other;
  other.create_topic("acme_logs");
  auto s = shipper({sink("a", mock_, {"in-a"}), sink("b", other, {"in-b"})});
  shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    auto a = co_await input("in-a");
    auto b = co_await input("in-b");
    for (int i = 0; i < 3; ++i) co_await a.send(event("a" + std::to_string(i)));
    for (int i = 0; i < 2; ++i) co_await b.send(event("b" + std::to_string(i)));
    EXPECT_TRUE(co_await holds(mock_, "acme_logs", 3));
    EXPECT_TRUE(co_await holds(other, "acme_logs", 2));
    EXPECT_TRUE((co_await s->stop()).ok());
  }());
  EXPECT_EQ(queue_->enqueued(), 0u);
}

// A sink whose clients cannot be made keeps its lane: its events are
// queued owed to it, its error is the status's, the queue is told it is
// away, and it tries again after its back-off; the other sink is served
// meanwhile.
TEST_F(KafkaShipperTest, ASinkThatCannotConnectQueuesItsEventsAndRetries) {
  testing_support::LogCapture logs;
  auto broken = sink("broken", mock_, {"in"});
  broken.extra["queue.buffering.max.messages"] = "many";
  auto s = shipper({broken, sink("good", mock_, {"in"})});
  shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    auto in = co_await input("in");
    co_await in.send(event("e1"));
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 1; }));
    co_await runtime::sleep_for(KafkaShipper::kFirstRetryDelay + 50ms);
    co_await in.send(event("e2"));
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 2; }));
    EXPECT_TRUE(co_await holds(mock_, "acme_logs", 2));
    EXPECT_TRUE((co_await s->stop()).ok());
  }());
  EXPECT_EQ(queue_->owed(), (std::vector<std::string>{"broken", "broken"}));
  EXPECT_NE(s->status().last_error.value_or("").find("queue.buffering.max.messages"), std::string::npos);
  EXPECT_GE(logs.count("Failed to connect to Kafka sink broken"), 2u);
  EXPECT_EQ(away_calls(*queue_, "broken"), std::vector<bool>{true});
  EXPECT_TRUE(away_calls(*queue_, "good").empty());
}

// A transactional sink commits each batch; its handed-back events are
// confirmed only after the commit.
TEST_F(KafkaShipperTest, ATransactionalSinkCommitsEachBatch) {
  auto cfg = sink("tx", mock_, {"in"});
  cfg.transactional_id = "qf-test-tx";
  cfg.enable_idempotence = true;
  cfg.acks = config::KafkaAcks::All;
  cfg.timeouts.request_timeout_ms = 5000;
  cfg.timeouts.message_timeout_ms = 5000;
  auto s = shipper({cfg});
  shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    auto in = co_await input("in");
    for (int i = 0; i < 4; ++i) co_await in.send(event("e" + std::to_string(i)));
    for (uint64_t id = 1; id <= 3; ++id) {
      ShipperEvent ev{event("h"), inventory::MessageId(id)};
      co_await tx->send(std::move(ev));
    }
    EXPECT_TRUE(co_await eventually([&] { return queue_->confirmed().size() == 3; }, 15s));
    EXPECT_TRUE((co_await s->stop()).ok());
  }());
  EXPECT_EQ(queue_->enqueued(), 0u);
  EXPECT_TRUE(queue_->failed().empty());
  EXPECT_FALSE(s->status().last_error.has_value()) << *s->status().last_error;
}

// A commit much slower than its time-out (a retriable failure, many times
// over) is made again until it completes: no abort, no queueing, the next
// batches go out on the same producer, a read_committed consumer reads each
// event once, and the handed-back events are confirmed only once the commit
// has returned.
TEST_F(KafkaShipperTest, ASlowCommitIsRetriedAndTheNextBatchesFollow) {
  testing_support::LogCapture logs;
  auto cfg = transactional_sink(mock_, 5);
  cfg.timeouts.request_timeout_ms = 400;
  auto s = shipper({cfg});
  shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    auto in = co_await input("in");
    mock_.delay_end_txn(3000);
    for (int i = 0; i < 3; ++i) co_await in.send(event("a" + std::to_string(i)));
    for (uint64_t id = 1; id <= 2; ++id) {
      ShipperEvent ev{event("h" + std::to_string(id)), inventory::MessageId(id)};
      co_await tx->send(std::move(ev));
    }
    // Produced, the commit still waiting for its answer: nothing confirmed.
    EXPECT_TRUE(co_await holds(mock_, "acme_logs", 5));
    EXPECT_TRUE(queue_->confirmed().empty());
    CO_ASSERT_TRUE(co_await eventually([&] { return queue_->confirmed().size() == 2; }, 15s));
    for (int i = 0; i < 5; ++i) co_await in.send(event("b" + std::to_string(i)));
    CO_ASSERT_TRUE(co_await eventually([&] { return queue_->flushes() >= 2; }, 15s));
    const auto seen = co_await committed_raws(mock_, "acme_logs");
    EXPECT_EQ(seen.size(), 10u);
    for (const auto& [raw, n] : seen) EXPECT_EQ(n, 1) << raw;
    EXPECT_TRUE((co_await s->stop()).ok());
  }(), 45s);
  EXPECT_EQ(queue_->enqueued(), 0u);
  EXPECT_TRUE(queue_->failed().empty());
  EXPECT_EQ(logs.count("Conflicting"), 0u);
  EXPECT_EQ(logs.count("Kafka transaction failed"), 0u);
}

// A commit still unanswered when its transaction's time-out has passed:
// never aborted while it is in progress; its outcome unknown, the batch is
// queued (fresh events owed to the sink, handed-back ones stay stored
// untried, nothing confirmed) and the sink is away; its probe commits on a
// new producer.
TEST_F(KafkaShipperTest, ACommitUnansweredForItsTransactionTimeOutQueuesTheBatch) {
  testing_support::LogCapture logs;
  mock_.create_topic("acme_u");
  auto cfg = transactional_sink(mock_, 4);
  cfg.timeouts.request_timeout_ms = 400;
  cfg.timeouts.message_timeout_ms = 1500;
  cfg.timeouts.socket_timeout_ms = 1500;
  cfg.extra["transaction.timeout.ms"] = "1500";
  auto s = shipper({cfg});
  shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    auto in = co_await input("in");
    mock_.delay_end_txn(8000);
    for (int i = 0; i < 2; ++i) co_await in.send(event("e" + std::to_string(i), "u"));
    for (uint64_t id = 1; id <= 2; ++id) {
      ShipperEvent ev{event("h" + std::to_string(id), "u"), inventory::MessageId(id)};
      co_await tx->send(std::move(ev));
    }
    // The hand-backs are settled before the fresh events reach the queue.
    CO_ASSERT_TRUE(
        co_await eventually([&] { return queue_->released().size() == 2 && queue_->enqueued() >= 2; }, 15s));
    EXPECT_EQ(queue_->enqueued(), 2u);
    EXPECT_TRUE(queue_->confirmed().empty());
    EXPECT_TRUE(queue_->failed().empty());
    EXPECT_EQ(away_calls(*queue_, "tx"), std::vector<bool>{true});
    std::map<inventory::MessageId, std::string> owed;
    owed[inventory::MessageId(3)] = "next";
    EXPECT_TRUE(co_await redeliver(*tx, *queue_, "tx", owed));
    EXPECT_EQ(away_calls(*queue_, "tx"), (std::vector<bool>{true, false}));
    EXPECT_TRUE((co_await s->stop()).ok());
  }(), 45s);
  EXPECT_EQ(queue_->confirmed(), std::vector<inventory::MessageId>{3});
  EXPECT_EQ(queue_->owed(), std::vector<std::string>(2, "tx"));
  EXPECT_EQ(logs.count("its outcome is unknown"), 1u);
  EXPECT_EQ(logs.count("Conflicting"), 0u);
  EXPECT_EQ(logs.count("aborted"), 0u);
}

// A stop while a commit is still unanswered (the coordinator answers after
// the stop deadline): the stop ends in time, nothing is confirmed for the
// transaction that did not commit, the fresh events are queued owed to the
// sink and the handed-back ones stay stored.
TEST_F(KafkaShipperTest, AStopDuringAnUnansweredCommitConfirmsNothing) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast stop" : "stop");
    queue_ = std::make_shared<RecordingQueue>();
    const std::string index = fast ? "sf" : "sg";
    mock_.create_topic("acme_" + index);
    auto cfg = transactional_sink(mock_, 4);
    cfg.timeouts.request_timeout_ms = 400;
    auto s = shipper({cfg});
    shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
      auto tx = co_await s->start(registry_);
      CO_ASSERT_TRUE(tx.ok());
      auto in = co_await input("in");
      mock_.delay_end_txn(std::chrono::duration_cast<std::chrono::milliseconds>(KafkaShipper::kStopDeadline + 10s).count());
      for (int i = 0; i < 2; ++i) co_await in.send(event("e" + std::to_string(i), index));
      for (uint64_t id = 1; id <= 2; ++id) {
        ShipperEvent ev{event("h" + std::to_string(id), index), inventory::MessageId(id)};
        co_await tx->send(std::move(ev));
      }
      // Produced; the commit waits for its answer.
      CO_ASSERT_TRUE(co_await holds(mock_, "acme_" + index, 4));
      co_await runtime::sleep_for(500ms);
      const auto began = runtime::Clock::now();
      if (fast) {
        EXPECT_TRUE(s->fast_stop().ok());
        co_await s->handed_over();
      } else {
        EXPECT_TRUE((co_await s->stop()).ok());
      }
      EXPECT_LT(runtime::Clock::now() - began, KafkaShipper::kStopDeadline + 5s);
    }(), 45s);
    EXPECT_TRUE(queue_->confirmed().empty());
    EXPECT_EQ(queue_->owed(), std::vector<std::string>(2, "tx"));
    auto kept = queue_->failed();
    for (auto id : queue_->released()) kept.push_back(id);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<inventory::MessageId>{1, 2}));
    EXPECT_FALSE(s->is_running());
  }
}

// A transactional sink whose brokers hang while its transaction is open:
// within the stall limit of the produce its batch is queued (fresh events
// owed to the sink, handed-back ones untried, nothing confirmed) and the
// sink is away. The brokers back, its probe commits on a new producer, and
// a read_committed consumer reads every event (at least once).
TEST_F(KafkaShipperTest, ATransactionalSinkWhoseBrokersHangQueuesItsBatchWithinTheStallLimit) {
  mock_.create_topic("acme_th");
  auto s = shipper({transactional_sink(mock_, 4)});
  shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    auto in = co_await input("in");
    mock_.hang(true);
    const auto produced = runtime::Clock::now();
    for (int i = 0; i < 2; ++i) co_await in.send(event("e" + std::to_string(i), "th"));
    for (uint64_t id = 1; id <= 2; ++id) {
      ShipperEvent ev{event("h" + std::to_string(id), "th"), inventory::MessageId(id)};
      co_await tx->send(std::move(ev));
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return queue_->released().size() == 2 && queue_->enqueued() == 2; },
                                       kStall + 10s));
    EXPECT_LT(runtime::Clock::now() - produced, kStall + 3s * testing_support::kSlowdown);
    EXPECT_TRUE(queue_->confirmed().empty());
    EXPECT_TRUE(queue_->failed().empty());
    EXPECT_EQ(away_calls(*queue_, "tx"), std::vector<bool>{true});

    mock_.hang(false);
    std::map<inventory::MessageId, std::string> owed;
    owed[inventory::MessageId(1)] = "h1";
    owed[inventory::MessageId(2)] = "h2";
    owed[inventory::MessageId(3)] = "e0";
    owed[inventory::MessageId(4)] = "e1";
    CO_ASSERT_TRUE(co_await redeliver(*tx, *queue_, "tx", owed, 40s));
    EXPECT_EQ(away_calls(*queue_, "tx"), (std::vector<bool>{true, false}));
    EXPECT_TRUE((co_await s->stop()).ok());
  }(), 60s);
  EXPECT_EQ(queue_->owed(), std::vector<std::string>(2, "tx"));
  EXPECT_TRUE(queue_->failed().empty());
}

// EndTxn failing with librdkafka's other classes: an abortable failure is
// aborted and the batch sent again in a new transaction; a fatal one makes
// a new producer, which sends it again. No handed-back event is confirmed
// (deleted from the store) for a transaction that did not commit: when every
// attempt fails the batch is queued, spending none of the events' attempts
// (no event was refused), the sink backs off, and its next batch after the
// back-off still commits.
// The mock answers the EndTxn of an abort from the same pushed errors as a
// commit's (an abort after "Unknown Producer Id" bumps the epoch and still
// succeeds), so failing every attempt takes two errors per attempt.
TEST_F(KafkaShipperTest, AFailedCommitSendsTheBatchAgainAndConfirmsOnlyACommit) {
  struct Case {
    const char* name;
    rd_kafka_resp_err_t err;
    int pushed;          // EndTxn errors pushed
    int failed_commits;  // transactions that did not commit
    bool committed;
  };
  constexpr int kAll = KafkaShipper::kTxnAttempts;
  for (const Case& c : {Case{"abortable", RD_KAFKA_RESP_ERR_UNKNOWN_PRODUCER_ID, 1, 1, true},
                        Case{"fatal", RD_KAFKA_RESP_ERR_PRODUCER_FENCED, 1, 1, true},
                        Case{"abortable every time", RD_KAFKA_RESP_ERR_UNKNOWN_PRODUCER_ID, 2 * kAll, kAll, false}}) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs;
    queue_ = std::make_shared<RecordingQueue>();
    const std::string topic = std::string("acme_") + (c.committed ? "t" : "q") + std::to_string(c.err);
    mock_.create_topic(topic);
    auto s = shipper({transactional_sink(mock_, 5)});
    const std::string index = topic.substr(5);
    shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
      auto tx = co_await s->start(registry_);
      CO_ASSERT_TRUE(tx.ok());
      auto in = co_await input("in");
      mock_.fail_end_txn(c.pushed, c.err);
      for (int i = 0; i < 2; ++i) co_await in.send(event("e" + std::to_string(i), index));
      for (uint64_t id = 1; id <= 3; ++id) {
        ShipperEvent ev{event("h" + std::to_string(id), index), inventory::MessageId(id)};
        co_await tx->send(std::move(ev));
      }
      if (c.committed) {
        CO_ASSERT_TRUE(co_await eventually([&] { return queue_->confirmed().size() == 3; }, 20s));
      } else {
        // The hand-backs are settled before the fresh events reach the queue.
        CO_ASSERT_TRUE(co_await eventually(
            [&] { return queue_->released().size() == 3 && queue_->enqueued() >= 2; }, 20s));
        EXPECT_EQ(queue_->enqueued(), 2u);
        EXPECT_TRUE(queue_->failed().empty());
        EXPECT_EQ(away_calls(*queue_, "tx"), std::vector<bool>{true});
        co_await runtime::sleep_for(KafkaShipper::kFirstRetryDelay + 100ms);
      }
      EXPECT_EQ(mock_.end_txn_answers_left(), 0u);
      // The producer is not stuck: the next batch commits.
      co_await in.send(event("next", index));
      CO_ASSERT_TRUE(co_await eventually([&] { return queue_->flushes() >= (c.committed ? 2u : 1u); }, 15s));
      const auto seen = co_await committed_raws(mock_, topic);
      EXPECT_EQ(seen.count("next"), 1u);
      // Each attempt sent all five (the mock keeps aborted messages).
      EXPECT_EQ(seen.size(), 6u);
      for (const auto& [raw, n] : seen) {
        if (raw == "next") continue;
        EXPECT_EQ(n, c.failed_commits + (c.committed ? 1 : 0)) << raw;
      }
      EXPECT_TRUE((co_await s->stop()).ok());
    }(), 50s);
    const auto confirmed = queue_->confirmed();
    if (c.committed) {
      EXPECT_EQ((std::set<inventory::MessageId>{confirmed.begin(), confirmed.end()}).size(), 3u);
      EXPECT_TRUE(queue_->failed().empty());
      EXPECT_EQ(queue_->enqueued(), 0u);
    } else {
      EXPECT_TRUE(confirmed.empty());
      EXPECT_EQ(queue_->owed(), std::vector<std::string>(2, "tx"));
    }
    EXPECT_EQ(logs.count("Kafka transaction failed"), static_cast<size_t>(c.failed_commits));
  }
}

// A transactional id with every other setting at its default starts and
// delivers: the client settings a transactional producer needs are derived.
TEST_F(KafkaShipperTest, ATransactionalSinkWithDefaultsDelivers) {
  config::KafkaSinkConfig cfg;
  cfg.identifier = "tx";
  cfg.bootstrap_servers = {mock_.bootstraps()};
  cfg.inputs = std::vector<std::string>{"in"};
  cfg.transactional_id = "qf-test-defaults";
  auto s = shipper({cfg});
  shippers::testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    auto in = co_await input("in");
    for (int i = 0; i < 3; ++i) co_await in.send(event("d" + std::to_string(i)));
    {
      ShipperEvent ev{event("h"), inventory::MessageId(1)};
      co_await tx->send(std::move(ev));
    }
    EXPECT_TRUE(co_await eventually([&] { return queue_->confirmed().size() == 1; }, 20s));
    EXPECT_EQ((co_await committed_raws(mock_, "acme_logs")).size(), 4u);
    EXPECT_TRUE((co_await s->stop()).ok());
  }(), 45s);
  EXPECT_EQ(queue_->enqueued(), 0u);
  EXPECT_FALSE(s->status().last_error.has_value()) << *s->status().last_error;
}

}  // namespace
}  // namespace qf::shippers::kafka
