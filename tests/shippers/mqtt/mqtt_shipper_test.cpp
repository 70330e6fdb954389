// The MQTT shipper against Debian's mosquitto, and against a broker that
// takes messages and never acknowledges them.

#include "shippers/mqtt/mqtt_shipper.hpp"

#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "types/channel_registry.hpp"
#include "types/runtime_context.hpp"

#include "shippers/back_off.hpp"
#include "shippers/mqtt/silent_broker.hpp"
#include "shippers/shippers_support.hpp"
#include "support/co_assert.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto/mosquitto.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qf::shippers::mqtt {
namespace {

using namespace std::chrono_literals;
using inventory::ShipperEvent;
using testing::eventually;
using testing::RecordingQueue;
using testing_support::Mosquitto;
using testing_support::MosquittoSubscriber;
using testing_support::MqttClientOptions;
using testing_support::MqttMessage;
using testing_support::SilentBroker;

using Away = std::vector<std::pair<std::string, bool>>;

// What the sink logged, for a failure's message.
std::string said(const testing_support::LogCapture& logs) {
  std::string out;
  for (const auto& line : logs.lines()) out += line + "\n";
  return out;
}

// What the sinks told the queue of their peer since their start, where each
// starts as reachable (false, told by the start itself).
Away told(const RecordingQueue& queue) {
  Away out;
  std::set<std::string> seen;
  for (const auto& c : queue.away_calls()) {
    const bool first = seen.insert(c.first).second;
    if (first && !c.second) continue;  // the start's own
    out.push_back(c);
  }
  return out;
}

config::MqttSinkConfig sink(const std::string& id, const std::string& url, std::vector<std::string> inputs) {
  config::MqttSinkConfig s;
  s.identifier = id;
  s.url = url;
  s.inputs = std::move(inputs);
  s.rate_limit.batch_interval = 20;
  return s;
}

std::string url(uint16_t port, const std::string& client_id, const std::string& more = "") {
  return "mqtt://127.0.0.1:" + std::to_string(port) + "?client_id=" + client_id + more;
}

types::LogEventPtr doc(const std::string& raw, std::optional<std::string> index = "logs",
                       std::optional<std::string> prefix = "acme") {
  types::LogEventBuilder b;
  std::move(b).raw(types::SharedBytes(raw));
  if (index) std::move(b).index(types::SharedText(*index));
  if (prefix) std::move(b).tenant_prefix(types::SharedText(*prefix));
  return std::move(b).build_shared().value();
}

// The payloads of the events each topic got, in arrival order.
std::map<std::string, std::vector<std::string>> events_by_topic(const std::vector<MqttMessage>& messages) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& m : messages) {
    auto events = types::LogEvent::from_json_list(m.payload);
    if (!events) {
      ADD_FAILURE() << "not an event array on " << m.topic << ": " << m.payload.substr(0, 80);
      continue;
    }
    for (const auto& e : *events) out[m.topic].push_back(std::string(e.raw_text().view()));
  }
  return out;
}

size_t event_count(const std::vector<MqttMessage>& messages) {
  size_t n = 0;
  for (const auto& [topic, events] : events_by_topic(messages)) n += events.size();
  return n;
}

// Polls a condition another thread brings about, outside the runtime.
bool eventually_sync(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A handed-back event. Named before it meets co_await: g++ 12 destroys a
// braced temporary in a co_await argument twice.
ShipperEvent back(types::LogEventPtr event, inventory::MessageId id, std::optional<std::string> sink = std::nullopt) {
  return ShipperEvent{std::move(event), id, std::move(sink)};
}

std::vector<inventory::MessageId> sorted(std::vector<inventory::MessageId> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class MqttShipperTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::Runtime::Options{2, 2}};
  std::shared_ptr<types::ChannelRegistry> registry_ = types::ChannelRegistry::create();
  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();

  std::unique_ptr<MqttShipper> shipper(std::vector<config::MqttSinkConfig> sinks) {
    auto s = std::make_unique<MqttShipper>(std::move(sinks), config::ChannelBufferConfig{});
    s->set_inventory(inventory::InventoryHandle::for_test(queue_));
    return s;
  }

  runtime::Task<types::EventSender> input(std::string id) { return registry_->get_or_create_sender(std::move(id), 64); }

  // Waits until the sink's client is connected: a connection slower than a
  // batch interval (a loaded machine, a sanitizer) would rightly queue what
  // is sent before it.
  static runtime::Task<bool> connected(const testing_support::LogCapture& logs) {
    co_return co_await eventually([&] { return logs.contains("established"); });
  }
};

// Fresh and handed-back events go out as one JSON array per topic; a
// handed-back one is confirmed once the broker acknowledged it.
TEST_F(MqttShipperTest, PublishesOneArrayPerTopicAndConfirmsOnPuback) {
  Mosquitto broker;
  MosquittoSubscriber sub(broker, {"#"});
  auto cfg = sink("main", url(broker.port(), "sink-main"), {"in"});
  // One cycle takes the four, closed by their count: a timer could cut it
  // where a loaded machine holds the sender up, and a third message would
  // then be missed by the wait for two.
  cfg.rate_limit.batch_size = 4;
  cfg.rate_limit.batch_interval = 60'000;
  auto s = shipper({cfg});
  testing_support::LogCapture logs;
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    CO_ASSERT_TRUE(co_await connected(logs));
    auto in = co_await input("in");
    co_await in.send(doc("a1"));
    co_await in.send(doc("b1", "other", std::nullopt));
    co_await in.send(doc("a2"));
    co_await tx->send(back(doc("h1"), 7));
    EXPECT_TRUE(co_await eventually([&] { return queue_->confirmed().size() == 1; }));
    EXPECT_TRUE((co_await s->stop()).ok());
  }());
  auto got = events_by_topic(sub.wait_for(2, 5s));
  // The inputs and the hand-backs reach the sink on roads of their own.
  std::sort(got["acme_logs"].begin(), got["acme_logs"].end());
  EXPECT_EQ(got["acme_logs"], (std::vector<std::string>{"a1", "a2", "h1"}));
  EXPECT_EQ(got["other"], std::vector<std::string>{"b1"});
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(queue_->confirmed(), std::vector<inventory::MessageId>{7});
  EXPECT_EQ(queue_->enqueued(), 0u);
  EXPECT_FALSE(s->is_running());
}


// Hands back `event` as the queue would on each probe the sink asks for,
// until `done`; false when that did not come within `limit`.
runtime::Task<bool> answer_probes(const std::shared_ptr<RecordingQueue>& queue, const ShipperSender& tx,
                                  std::function<ShipperEvent()> event, std::function<bool()> done,
                                  std::chrono::milliseconds limit = 20s) {
  size_t probes = queue->probes().size();
  co_return co_await eventually(
      [&] {
        if (done()) return true;
        if (queue->probes().size() > probes) {
          probes = queue->probes().size();
          (void)tx.try_send(event());
        }
        return false;
      },
      limit);
}

// Events queued while the broker was away come back by a redelivery pass:
// none is asked for while it is away, the queue is told it is away (once);
// connected again, the sink asks for a probe, and the probe's
// acknowledgement tells the queue it is back (which runs the pass).
TEST_F(MqttShipperTest, WhileTheBrokerIsAwayOnlyProbesAreAskedForAndItsFirstAcknowledgementEndsTheOutage) {
  Mosquitto broker;
  broker.stop();
  auto cfg = sink("main", url(broker.port(), "sink-flush", "&inflight_num=1"), {"in"});
  cfg.rate_limit.batch_size = 1;
  cfg.rate_limit.batch_interval = 100;
  auto s = shipper({cfg});
  testing_support::LogCapture logs;
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    auto in = co_await input("in");
    for (const char* e : {"f1", "f2", "f3"}) co_await in.send(doc(e));
    // Nothing held for a broker that is away: all queued for this sink.
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 3; }));
    EXPECT_EQ(queue_->flushes(), 0u);
    EXPECT_EQ(told(*queue_), (Away{{"main", true}}));
    broker.start();
    EXPECT_TRUE(co_await eventually([&] { return logs.contains("established"); }, 15s));
    EXPECT_TRUE(co_await answer_probes(
        queue_, *tx, [] { return back(doc("f1"), 1, std::string("main")); },
        [&] { return !queue_->confirmed().empty(); }));
    // Told after the confirm: waited for, not raced.
    EXPECT_TRUE(co_await eventually([&] { return told(*queue_).size() == 2; }));
    EXPECT_EQ(told(*queue_), (Away{{"main", true}, {"main", false}}));
    EXPECT_TRUE((co_await s->stop()).ok());
  }(), 40s);
  EXPECT_EQ(queue_->owed(), std::vector<std::string>(3, "main"));
  EXPECT_EQ(queue_->confirmed(), std::vector<inventory::MessageId>{1});
  EXPECT_TRUE(queue_->failed().empty());
}

// While the broker is away nothing is handed to the client: after the
// batch interval handed-back events are released untried, fresh ones queued
// for the sink. Back, the broker gets them all when handed back again.
TEST_F(MqttShipperTest, WhileTheBrokerIsAwayNothingIsHeldAndEverythingIsQueued) {
  Mosquitto broker;
  broker.stop();
  auto cfg = sink("main", url(broker.port(), "sink-away", "&inflight_num=2"), {"in"});
  cfg.rate_limit.batch_size = 1;
  cfg.rate_limit.batch_interval = 100;
  auto s = shipper({cfg});
  std::unique_ptr<MosquittoSubscriber> sub;
  testing_support::LogCapture logs;
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    for (inventory::MessageId id = 1; id <= 6; ++id) co_await tx->send(back(doc("h" + std::to_string(id)), id));
    EXPECT_TRUE(co_await eventually([&] { return queue_->released().size() == 6; }));
    EXPECT_EQ(sorted(queue_->released()), (std::vector<inventory::MessageId>{1, 2, 3, 4, 5, 6}));
    auto in = co_await input("in");
    co_await in.send(doc("f1"));
    co_await in.send(doc("f2"));
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 2; }));
    EXPECT_EQ(queue_->owed(), std::vector<std::string>(2, "main"));
    EXPECT_TRUE(queue_->confirmed().empty());
    EXPECT_TRUE(queue_->failed().empty());

    broker.start();
    sub = std::make_unique<MosquittoSubscriber>(broker, std::vector<std::string>{"#"});
    EXPECT_TRUE(co_await eventually([&] { return logs.contains("established"); }, 15s));
    // Away until the probe is acknowledged; then the queue's pass hands
    // back the rest.
    EXPECT_TRUE(co_await answer_probes(
        queue_, *tx, [] { return back(doc("h1"), 1, std::string("main")); },
        [&] { return !queue_->confirmed().empty(); }));
    // Told after the confirm: waited for, not raced.
    EXPECT_TRUE(co_await eventually([&] { return told(*queue_).size() == 2; }));
    EXPECT_EQ(told(*queue_), (Away{{"main", true}, {"main", false}}));
    for (inventory::MessageId id = 2; id <= 6; ++id)
      co_await tx->send(back(doc("h" + std::to_string(id)), id, std::string("main")));
    co_await tx->send(back(doc("f1"), 11, std::string("main")));
    co_await tx->send(back(doc("f2"), 12, std::string("main")));
    EXPECT_TRUE(co_await eventually([&] { return queue_->confirmed().size() == 8; }, 15s));
    EXPECT_TRUE((co_await s->stop()).ok());
  }(), 40s);
  EXPECT_EQ(sorted(queue_->confirmed()), (std::vector<inventory::MessageId>{1, 2, 3, 4, 5, 6, 11, 12}));
  EXPECT_TRUE(queue_->failed().empty());
  EXPECT_EQ(queue_->enqueued(), 2u) << "nothing more was queued";
  for (auto id : queue_->released()) EXPECT_LE(id, 6u) << "released while away only";
  ASSERT_TRUE(sub);
  auto later = events_by_topic(sub->wait_for(8, 5s))["acme_logs"];
  for (const char* e : {"h1", "h2", "h3", "h4", "h5", "h6", "f1", "f2"})
    EXPECT_EQ(std::count(later.begin(), later.end(), e), 1) << e;
}

// Messages the client held when its broker went away (sent, never
// acknowledged) go to the delivery queue: within a batch interval, with no
// further event to wake the sink, or at a stop (graceful or fast) that comes
// first. Fresh ones are queued for the sink, handed-back ones released.
TEST_F(MqttShipperTest, WhatTheClientHeldWhenTheBrokerWentIsQueued) {
  enum class End { interval, stop, fast_stop };
  for (End end : {End::interval, End::stop, End::fast_stop}) {
    SCOPED_TRACE(static_cast<int>(end));
    queue_ = std::make_shared<RecordingQueue>();
    std::optional<SilentBroker> broker;
    broker.emplace();
    auto cfg = sink("main", url(broker->port(), "sink-gone"), {"in"});
    cfg.rate_limit.batch_size = 1;
    cfg.rate_limit.batch_interval = end == End::interval ? 200 : 20'000;
    auto s = shipper({cfg});
    s->set_stop_deadline(500ms);
    testing_support::LogCapture logs;
    testing::run(rt_, [&]() -> runtime::Task<void> {
      auto tx = co_await s->start(registry_);
      CO_ASSERT_TRUE(tx.ok());
      CO_ASSERT_TRUE(co_await connected(logs));
      co_await tx->send(back(doc("h1"), 5));
      auto in = co_await input("in");
      co_await in.send(doc("f1"));
      co_await in.send(doc("f2"));
      EXPECT_TRUE(co_await eventually([&] { return broker->publishes() == 3; }));
      EXPECT_EQ(queue_->enqueued(), 0u);
      broker.reset();  // gone, its port closed
      if (end == End::interval) {
        EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 2 && queue_->released().size() == 1; }));
        EXPECT_TRUE(logs.contains("the 3 messages its client held go to the delivery queue"));
      }
      if (end == End::stop) {
        EXPECT_TRUE((co_await s->stop()).ok());
      } else {
        EXPECT_TRUE(s->fast_stop().ok());
        co_await s->handed_over();
      }
    }());
    EXPECT_EQ(queue_->owed(), std::vector<std::string>(2, "main"));
    EXPECT_EQ(queue_->released(), std::vector<inventory::MessageId>{5});
    EXPECT_TRUE(queue_->confirmed().empty());
    EXPECT_TRUE(queue_->failed().empty());
  }
}

// A hung broker (SIGSTOP: its connections stay up, nothing is answered) is
// away once the messages its client held waited the stall limit for their
// acknowledgement: they are queued (fresh) or released (handed back), what
// comes meanwhile is queued at once, and the queue is told. The broker
// going on, the sink's probe is acknowledged and the outage ends; a message
// sent before the hang may come twice, none is lost.
TEST_F(MqttShipperTest, AHungBrokerIsAwayAtTheStallLimit) {
  Mosquitto broker;
  MqttClientOptions qos1;
  qos1.qos = 1;
  MosquittoSubscriber sub(broker, {"#"}, qos1);
  auto cfg = sink("main", url(broker.port(), "sink-hung"), {"in"});
  cfg.rate_limit.batch_size = 1;
  cfg.rate_limit.batch_interval = 100;
  auto s = shipper({cfg});
  testing_support::LogCapture logs;
  struct Cont {
    Mosquitto& b;
    ~Cont() { b.signal(SIGCONT); }
  } cont{broker};
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    CO_ASSERT_TRUE(co_await connected(logs));
    auto in = co_await input("in");
    // Acknowledged to the sink (not only passed on to the subscriber)
    // before the broker stops.
    co_await tx->send(back(doc("before"), 4));
    CO_ASSERT_TRUE(co_await eventually([&] { return queue_->confirmed().size() == 1; }));
    broker.signal(SIGSTOP);
    const auto hung_at = runtime::Clock::now();
    co_await tx->send(back(doc("h1"), 5));
    co_await in.send(doc("f1"));
    co_await in.send(doc("f2"));
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 2 && queue_->released().size() == 1; },
                                    20s * testing_support::kSlowdown))
        << said(logs);
    EXPECT_GE(runtime::Clock::now() - hung_at, stall_limit(100ms) - 500ms) << "the broker was given the stall limit";
    EXPECT_TRUE(logs.contains("the broker acknowledged nothing for 5000 ms"));
    EXPECT_EQ(told(*queue_), (Away{{"main", true}}));
    // Meanwhile: queued at once, nothing held for the hung broker.
    co_await in.send(doc("f3"));
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 3; }, 2s * testing_support::kSlowdown));

    broker.signal(SIGCONT);
    EXPECT_TRUE(co_await answer_probes(
        queue_, *tx, [] { return back(doc("probe"), 6, std::string("main")); },
        [&] { return queue_->confirmed().size() == 2; }, 30s));
    EXPECT_TRUE(co_await eventually([&] {
      const auto got = events_by_topic(sub.messages())["acme_logs"];
      return std::count(got.begin(), got.end(), "probe") > 0;
    }));
    // Told after the confirm: waited for, not raced.
    EXPECT_TRUE(co_await eventually([&] { return told(*queue_).size() == 2; }));
    EXPECT_EQ(told(*queue_), (Away{{"main", true}, {"main", false}}));
    EXPECT_TRUE((co_await s->stop()).ok());
  }(), 60s);
  EXPECT_EQ(queue_->confirmed(), (std::vector<inventory::MessageId>{4, 6}));
  EXPECT_EQ(queue_->released(), std::vector<inventory::MessageId>{5});
  EXPECT_TRUE(queue_->failed().empty());
  EXPECT_EQ(queue_->owed(), std::vector<std::string>(3, "main"));
  // What the sink had written to the hung broker's connection may reach
  // the subscriber too once it goes on (queued as well: a duplicate).
  auto got = events_by_topic(sub.messages())["acme_logs"];
  EXPECT_EQ(std::count(got.begin(), got.end(), "probe"), 1);
}

// A graceful stop while the broker hangs ends within its deadline: the
// messages awaiting acknowledgement and what the sink still held are
// queued, not awaited for the whole keep-alive.
TEST_F(MqttShipperTest, AStopWhileTheBrokerHangsIsBoundedAndQueuesWhatIsHeld) {
  Mosquitto broker;
  auto cfg = sink("main", url(broker.port(), "sink-hung-stop"), {"in"});
  cfg.rate_limit.batch_size = 1;
  cfg.rate_limit.batch_interval = 100;
  auto s = shipper({cfg});
  s->set_stop_deadline(2s);
  testing_support::LogCapture logs;
  struct Cont {
    Mosquitto& b;
    ~Cont() { b.signal(SIGCONT); }
  } cont{broker};
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    CO_ASSERT_TRUE(co_await connected(logs));
    broker.signal(SIGSTOP);
    co_await tx->send(back(doc("h1"), 5));
    auto in = co_await input("in");
    for (int i = 0; i < 20; ++i) co_await in.send(doc("f" + std::to_string(i)));
    // Upstream of the shipper they would not be its to queue.
    CO_ASSERT_TRUE(co_await registry_->wait_drained(20s));
    const auto stop_at = runtime::Clock::now();
    EXPECT_TRUE((co_await s->stop()).ok());
    EXPECT_LT(runtime::Clock::now() - stop_at, 2s + 3s * testing_support::kSlowdown);
  }(), 30s);
  EXPECT_EQ(queue_->owed(), std::vector<std::string>(20, "main")) << said(logs);
  EXPECT_EQ(queue_->released(), std::vector<inventory::MessageId>{5});
  EXPECT_TRUE(queue_->confirmed().empty());
  EXPECT_TRUE(queue_->failed().empty());
}

// Topics no broker takes stay in the queue, each logged once per interval;
// the valid topic of the same cycle goes out.
TEST_F(MqttShipperTest, InvalidTopicsStayQueuedAndAreLoggedOncePerInterval) {
  Mosquitto broker;
  MosquittoSubscriber sub(broker, {"#"});
  auto s = shipper({sink("main", url(broker.port(), "sink-topics"), {"in"})});
  const std::vector<std::optional<std::string>> bad = {"a+b", "x/#", std::nullopt, std::string("nul\0x", 5),
                                                       std::string(65'536, 't')};
  testing_support::LogCapture logs;
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto tx = co_await s->start(registry_);
    CO_ASSERT_TRUE(tx.ok());
    CO_ASSERT_TRUE(co_await connected(logs));
    auto in = co_await input("in");
    for (const auto& index : bad) co_await in.send(doc("bad", index, std::nullopt));
    co_await in.send(doc("fine", "fine", std::nullopt));
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == bad.size() && !sub.messages().empty(); }));
    // Again, and handed back: queued (or failed) once more, not logged again.
    co_await in.send(doc("bad", "a+b", std::nullopt));
    co_await tx->send(back(doc("bad", "a+b", std::nullopt), 9));
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == bad.size() + 1 && queue_->failed().size() == 1; }));
    EXPECT_TRUE((co_await s->stop()).ok());
  }());
  EXPECT_EQ(queue_->owed(), std::vector<std::string>(bad.size() + 1, "main"));
  // Refused for what it holds: one attempt spent. The broker is not away.
  EXPECT_EQ(queue_->failed(), std::vector<inventory::MessageId>{9});
  EXPECT_TRUE(told(*queue_).empty());
  EXPECT_EQ(logs.count("not sent, kept in the delivery queue"), bad.size());
  EXPECT_EQ(events_by_topic(sub.messages())["fine"], std::vector<std::string>{"fine"});
  EXPECT_EQ(events_by_topic(sub.messages()).size(), 1u);
}

// Messages are cut at batch_max_bytes; an event alone over it stays queued.
TEST_F(MqttShipperTest, MessagesAreCutAtTheByteLimitAndALoneOversizedEventStaysQueued) {
  Mosquitto broker;
  MosquittoSubscriber sub(broker, {"#"});
  const size_t len = doc("e0")->json_len();
  auto cfg = sink("main", url(broker.port(), "sink-cut"), {"in"});
  cfg.rate_limit.batch_max_bytes = 3 * len + 4;  // three events to an array
  cfg.rate_limit.batch_interval = 300;
  auto s = shipper({cfg});
  testing_support::LogCapture logs;
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    CO_ASSERT_TRUE(co_await connected(logs));
    auto in = co_await input("in");
    for (int i = 0; i < 7; ++i) co_await in.send(doc("e" + std::to_string(i)));
    co_await in.send(doc(std::string(4 * len, 'x')));
    EXPECT_TRUE(co_await eventually([&] { return event_count(sub.messages()) == 7 && queue_->enqueued() == 1; }));
    EXPECT_TRUE((co_await s->stop()).ok());
  }());
  const auto messages = sub.messages();
  EXPECT_GE(messages.size(), 3u);
  for (const auto& m : messages) {
    EXPECT_LE(m.payload.size(), cfg.rate_limit.batch_max_bytes);
    EXPECT_NE(m.payload, "[]");
  }
  auto got = events_by_topic(messages)["acme_logs"];
  EXPECT_EQ(got, (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "e5", "e6"}));
  EXPECT_TRUE(logs.contains("over the message limit")) << "the oversized event is logged";
}

// A graceful stop awaits the acknowledgements until its deadline, then says
// DISCONNECT; what stayed unacknowledged is queued (fresh) or released
// (handed back), never confirmed. A fast stop does the same without the
// wait and the DISCONNECT.
TEST_F(MqttShipperTest, StopsQueueWhatTheBrokerNeverAcknowledged) {
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "stop" : "fast_stop");
    SilentBroker broker;
    queue_ = std::make_shared<RecordingQueue>();
    auto cfg = sink("main", url(broker.port(), "sink-silent"), {"in"});
    cfg.rate_limit.batch_size = 1;
    auto s = shipper({cfg});
    s->set_stop_deadline(500ms);
    testing_support::LogCapture logs;
    testing::run(rt_, [&]() -> runtime::Task<void> {
      auto tx = co_await s->start(registry_);
      CO_ASSERT_TRUE(tx.ok());
      CO_ASSERT_TRUE(co_await connected(logs));
      co_await tx->send(back(doc("h1"), 5));
      auto in = co_await input("in");
      co_await in.send(doc("f1"));
      co_await in.send(doc("f2"));
      EXPECT_TRUE(co_await eventually([&] { return broker.publishes() == 3; }));
      const auto before = runtime::Clock::now();
      if (graceful) {
        EXPECT_TRUE((co_await s->stop()).ok());
        EXPECT_GE(runtime::Clock::now() - before, 400ms) << "the acknowledgements were awaited";
      } else {
        EXPECT_TRUE(s->fast_stop().ok());
        co_await s->handed_over();
      }
      EXPECT_LT(runtime::Clock::now() - before, 5s);
    }());
    EXPECT_EQ(queue_->released(), std::vector<inventory::MessageId>{5});
    EXPECT_TRUE(queue_->confirmed().empty());
    EXPECT_TRUE(queue_->failed().empty());
    EXPECT_EQ(queue_->owed(), std::vector<std::string>(2, "main"));
    if (graceful) {
      EXPECT_TRUE(eventually_sync([&] { return broker.disconnected(); }));
      EXPECT_TRUE(logs.contains("Flushed 0 pending events to sink main"));
    } else {
      EXPECT_FALSE(broker.disconnected());
    }
    EXPECT_FALSE(s->is_running());
  }
}

// Sinks whose settings fail keep their lanes: their events are queued for
// them and the failure is their last error; the other sinks publish.
TEST_F(MqttShipperTest, ASinkThatCannotBeSetUpKeepsItsEventsQueued) {
  Mosquitto broker;
  MosquittoSubscriber sub(broker, {"#"});
  auto anon = sink("anon", url(broker.port(), "sink-anon"), {"in"});
  anon.auth = config::MqttAuthBasic{"", "pw"};
  auto s = shipper({sink("main", url(broker.port(), "sink-one"), {"in"}),
                    sink("bad", "mqtt://127.0.0.1:" + std::to_string(broker.port()), {"in"}),
                    sink("twin", url(broker.port(), "sink-one"), {"in"}), anon});
  testing_support::LogCapture logs;
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    CO_ASSERT_TRUE(co_await connected(logs));  // main's
    auto in = co_await input("in");
    co_await in.send(doc("e1"));
    EXPECT_TRUE(co_await eventually([&] { return queue_->enqueued() == 3 && !sub.messages().empty(); }));
    EXPECT_TRUE(s->status().last_error.has_value());
    EXPECT_TRUE(s->is_running());
    EXPECT_TRUE((co_await s->stop()).ok());
  }());
  auto owed = queue_->owed();
  std::sort(owed.begin(), owed.end());
  EXPECT_EQ(owed, (std::vector<std::string>{"anon", "bad", "twin"}));
  EXPECT_TRUE(logs.contains("Failed to connect to MQTT sink bad: Failed to parse MQTT URL: Missing client ID."));
  EXPECT_TRUE(logs.contains("Failed to connect to MQTT sink twin: the MQTT sinks main and twin use the same broker"));
  EXPECT_TRUE(logs.contains("Failed to connect to MQTT sink anon: the MQTT sink's basic auth has an empty username"));
  EXPECT_FALSE(logs.contains("pw"));
  EXPECT_EQ(events_by_topic(sub.messages())["acme_logs"], std::vector<std::string>{"e1"});
}

std::shared_ptr<const types::RuntimeContext> context_with(std::vector<std::pair<std::string, config::SinkType>> sinks) {
  auto ctx = std::make_shared<types::RuntimeContext>();
  config::Config cfg;
  for (auto& [id, entry] : sinks) cfg.sinks.entries.emplace(id, std::move(entry));
  ctx->config = cfg;
  return ctx;
}

// Every change of the sinks (TLS material included) asks for a rebuild.
TEST_F(MqttShipperTest, AnyChangedSinkAsksForARebuild) {
  auto cfg = sink("main", url(1, "x"), {"in"});
  auto tls_changed = cfg;
  tls_changed.tls = config::MqttTlsConfig{"/etc/ca.pem", std::nullopt, std::nullopt, false};
  const auto same_ctx = context_with({{"main", cfg}});
  const auto empty_ctx = context_with({});
  const auto file_ctx = context_with({{"f", config::FileSinkConfig{}}});
  const auto changed_ctx = context_with({{"main", tls_changed}});
  auto s = shipper({cfg});
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await s->start(registry_)).ok());
    auto same = co_await s->update_config(same_ctx);
    CO_ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, runtime::UpdateOutcome::applied);
    EXPECT_EQ((co_await s->update_config(empty_ctx)).error().message(), "No sink configured");
    EXPECT_EQ((co_await s->update_config(file_ctx)).error().message(), "No MQTT configuration found in config");
    auto rebuilt = co_await s->update_config(changed_ctx);
    CO_ASSERT_TRUE(rebuilt.ok());
    EXPECT_EQ(*rebuilt, runtime::UpdateOutcome::restart_needed);
    EXPECT_TRUE(s->is_running());
    EXPECT_TRUE(s->sinks().at(0).tls.has_value());
    EXPECT_TRUE(s->fast_stop().ok());
    co_await s->handed_over();
  }());
}

}  // namespace
}  // namespace qf::shippers::mqtt
