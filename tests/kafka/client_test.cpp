// The client handle against librdkafka's mock cluster: a message produced
// and consumed through the queue bridge, the bridge's deadline, close on the
// blocking pool, and the library's log lines and errors in the agent's
// logger with credentials masked.

#include "kafka/client.hpp"

#include "config/sinks/kafka_security.hpp"
#include "config/sinks/kafka_sink.hpp"
#include "config/sources/kafka_source.hpp"
#include "kafka/mask.hpp"
#include "kafka/mock_cluster.hpp"
#include "kafka/queue_bridge.hpp"
#include "runtime/log.hpp"
#include "runtime/log_sinks.hpp"
#include "runtime/runtime.hpp"
#include "support/co_assert.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>

namespace qf::kafka {
namespace {

using namespace std::chrono_literals;
using testing::MockCluster;

// The consumer starts from earliest so that a message produced before the group has its partitions
// is still read; the group has no committed offset to start from.
config::KafkaSourceConfig source_on(const MockCluster& mc, const std::string& topic) {
  config::KafkaSourceConfig s;
  s.bootstrap_servers = {mc.bootstraps()};
  s.group_id = "test-group";
  s.topics = {topic};
  s.auto_offset_reset = config::KafkaOffsetReset::earliest;
  s.session_timeout_ms = 6000;
  s.heartbeat_interval_ms = 1000;
  return s;
}

config::KafkaSinkConfig sink_on(const std::string& bootstraps) {
  config::KafkaSinkConfig s;
  s.bootstrap_servers = {bootstraps};
  return s;
}

// Follows one message through two clients: produce queues it, serve hands its delivery report to
// on_delivery, and the consumer polls it, stores its offset and commits. Each side awaits
// wait_ready between steps instead of polling in a tight loop.
TEST(KafkaClient, ProducedMessageWakesTheConsumer) {
  MockCluster mc;
  mc.create_topic("events");
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  rt.block_on([&]() -> runtime::Task<void> {
    auto cprops = consumer_properties(source_on(mc, "events"));
    // CO_ASSERT_* stands in for ASSERT_*, whose plain return does not compile in a coroutine.
    CO_ASSERT_TRUE(cprops.ok());
    auto consumer = co_await Client::create(ClientKind::consumer, std::move(cprops).value());
    CO_ASSERT_TRUE(consumer.ok());
    std::vector<std::string> topics{"events"};
    auto sub = co_await (*consumer)->subscribe(topics);
    CO_ASSERT_TRUE(sub.ok());

    std::atomic<int> delivered{0};
    std::atomic<int> failed{0};
    ClientOptions opts;
    opts.on_delivery = [&](const rd_kafka_message_t& m) { (m.err ? failed : delivered)++; };
    auto producer = co_await Client::create(ClientKind::producer, *producer_properties(sink_on(mc.bootstraps())),
                                            std::move(opts));
    CO_ASSERT_TRUE(producer.ok());
    // No error here means the message was queued locally, not that a broker has it; that is told
    // by the delivery report.
    EXPECT_EQ((*producer)->produce("events", "src-1", "hello kafka"), RD_KAFKA_RESP_ERR_NO_ERROR);

    // One deadline covers both loops, so a slow delivery leaves less time for consuming.
    const auto deadline = runtime::Clock::now() + 30s;
    while (delivered + failed == 0 && runtime::Clock::now() < deadline) {
      // A false from wait_ready here is just a second without events; the loop then checks the
      // deadline again.
      if (co_await (*producer)->wait_ready(1s)) (*producer)->serve();
    }
    EXPECT_EQ(delivered.load(), 1);

    bool found = false;
    while (!found && runtime::Clock::now() < deadline) {
      if (!co_await (*consumer)->wait_ready(1s)) continue;
      for (auto& m : (*consumer)->poll_messages(64)) {
        if (m.is_error()) continue;
        EXPECT_EQ(m.topic(), std::string_view("events"));
        EXPECT_EQ(m.payload(), std::optional<std::string_view>("hello kafka"));
        // The offset has to be stored before the commit below, which is given no offset of its
        // own.
        EXPECT_TRUE((*consumer)->store_offset(m).ok());
        found = true;
      }
    }
    EXPECT_TRUE(found);
    auto committed = co_await (*consumer)->commit();
    EXPECT_TRUE(committed.ok());

    co_await (*consumer)->close();
    co_await (*producer)->close();
    EXPECT_TRUE((*consumer)->is_closed());
    EXPECT_FALSE(co_await (*consumer)->wait_ready(10ms));
  }());
}

// The bridge on a producer's main queue of the test's own: an empty queue
// waits out the deadline, a delivery report wakes it.
TEST(KafkaClient, BridgeWaitsForEventOrDeadline) {
  MockCluster mc;
  mc.create_topic("bridged");
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 1});
  rt.block_on([&]() -> runtime::Task<void> {
    std::array<char, 256> err{};
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", mc.bootstraps().c_str(), err.data(), err.size());
    // Delivery reports are to arrive as events on the queue, where the bridge can see them, and
    // not through a callback.
    rd_kafka_conf_set_events(conf, RD_KAFKA_EVENT_DR);
    // On success the library takes over conf, so it is not destroyed here.
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err.data(), err.size());
    CO_ASSERT_TRUE(rk != nullptr);
    auto bridge = QueueBridge::open(co_await runtime::current_executor(), rd_kafka_queue_get_main(rk),
                                    runtime::real_time());
    CO_ASSERT_TRUE(bridge.ok());

    const auto start = runtime::Clock::now();
    // Nothing has been produced, so this wait is expected to end at its deadline with false.
    EXPECT_FALSE(co_await (*bridge)->wait(100ms));
    EXPECT_GE(runtime::Clock::now() - start, 100ms);

    // Twice: the wake-up must re-arm after the queue was served.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(rd_kafka_producev(rk, RD_KAFKA_V_TOPIC("bridged"), RD_KAFKA_V_VALUE(const_cast<char*>("x"), 1),
                                  RD_KAFKA_V_END),
                RD_KAFKA_RESP_ERR_NO_ERROR);
      EXPECT_TRUE(co_await (*bridge)->wait(20s));
      // The timeout is 0 because wait has already announced the event. Taking it off empties the
      // queue, so the second round tests a new wake-up and not a leftover.
      rd_kafka_event_t* ev = rd_kafka_queue_poll((*bridge)->queue(), 0);
      EXPECT_NE(ev, nullptr);
      if (ev) {
        EXPECT_EQ(rd_kafka_event_type(ev), RD_KAFKA_EVENT_DR);
        rd_kafka_event_destroy(ev);
      }
    }
    (*bridge)->close();
    // The bridge works on the client's queue, so it has to go before the client is destroyed.
    bridge->reset();
    rd_kafka_destroy(rk);

    // The mock cluster has no controller for admin requests: the call ends
    // at its limit with a timed-out error instead of hanging.
    auto producer = co_await Client::create(ClientKind::producer, *producer_properties(sink_on(mc.bootstraps())));
    CO_ASSERT_TRUE(producer.ok());
    std::vector<NewTopic> wanted{{"t2", 3, 1}};
    auto created = co_await (*producer)->create_topics(wanted, 500ms);
    CO_ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().kind(), ErrorKind::timed_out);
    co_await (*producer)->close();
  }());
}

// The library logs its "Terminating instance" line on the thread that
// destroys the client: that must be a blocking-pool thread, never the
// runtime's only worker.
TEST(KafkaClient, CloseRunsOnTheBlockingPool) {
  MockCluster mc;
  mc.create_topic("events");
  // Sinks and filter are shared by the whole process, so the old sinks are kept here and put back
  // before the assertions at the end run.
  const auto saved = log::sinks();
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
  // Each line starts with the id of the thread that logged it, as in 1234|text; the loop at the
  // end cuts it off at the bar and compares it with the worker's.
  ring->set_pattern("%t|%v");
  log::set_sinks({ring});
  log::set_filter("info,kafka::close_test=debug");

  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 1});
  pid_t worker = 0;
  rt.block_on([&]() -> runtime::Task<void> {
    // Taken inside the coroutine, because block_on's caller and the worker may be different
    // threads.
    worker = ::gettid();
    auto src = source_on(mc, "events");
    // The line searched for below is a debug line of the library, so it needs this setting, and
    // log_target must match the name in the filter for it to pass.
    src.extra = {{"debug", "generic"}};
    ClientOptions opts;
    opts.log_target = "kafka::close_test";
    auto consumer = co_await Client::create(ClientKind::consumer, *consumer_properties(src), std::move(opts));
    CO_ASSERT_TRUE(consumer.ok());
    std::vector<std::string> topics{"events"};
    auto sub = co_await (*consumer)->subscribe(topics);
    CO_ASSERT_TRUE(sub.ok());
    co_await (*consumer)->close();
  }());

  log::set_sinks(saved);
  log::set_filter("info");
  int terminating = 0;
  for (const auto& line : ring->last_formatted()) {
    if (line.find("Terminating instance") == std::string::npos) continue;
    ++terminating;
    EXPECT_NE(line.substr(0, line.find('|')), std::to_string(worker)) << line;
  }
  // With no matching line the loop would check nothing, so the count is part of the test.
  EXPECT_EQ(terminating, 1);
}

TEST(KafkaClient, LogsAndErrorsReachTheLoggerMasked) {
  const std::string password = "Sup3r-S3cret-Pw";
  testing_support::LogCapture capture;
  log::set_filter("info,kafka::mask_test=debug");
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 1});
  rt.block_on([&]() -> runtime::Task<void> {
    // Nothing listens on port 1: the library logs the failed connects and
    // reports the brokers down through the error callback.
    auto sink = sink_on("127.0.0.1:1");
    config::KafkaSaslConfig sasl;
    sasl.username = "agent";
    sasl.password = password;
    sink.security = config::KafkaSecuritySasl{sasl};
    // These debug contexts make the library log its configuration and security setup, where a
    // password could turn up; the short backoff makes it retry the connection quickly.
    sink.extra = {{"debug", "conf,security,broker"}, {"reconnect.backoff.ms", "10"}};
    auto props = producer_properties(sink);
    CO_ASSERT_TRUE(props.ok());

    std::vector<ClientError> errors;
    ClientOptions opts;
    opts.log_target = "kafka::mask_test";
    // The vector is declared before the producer, so it outlives the callback that fills it.
    opts.on_error = [&](const ClientError& e) { errors.push_back(e); };
    auto producer = co_await Client::create(ClientKind::producer, *props, std::move(opts));
    CO_ASSERT_TRUE(producer.ok());
    // A producer connects only once it has something to send.
    EXPECT_EQ((*producer)->produce("t", "k", "v"), RD_KAFKA_RESP_ERR_NO_ERROR);
    const auto deadline = runtime::Clock::now() + 20s;
    while (errors.empty() && runtime::Clock::now() < deadline) {
      if (co_await (*producer)->wait_ready(1s)) (*producer)->serve();
    }
    CO_ASSERT_FALSE(errors.empty());
    // The library may report the failed connection or the loss of the whole broker list first, so
    // both codes are accepted.
    EXPECT_TRUE(errors[0].code == RD_KAFKA_RESP_ERR__TRANSPORT ||
                errors[0].code == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN)
        << rd_kafka_err2name(errors[0].code);
    co_await (*producer)->close();

    // A creation error about a credential-like property keeps its value out.
    config::KafkaTlsConfig tls;
    tls.key_location = "/nonexistent/Very-Secret-Key.pem";
    auto tls_sink = sink_on("127.0.0.1:1");
    tls_sink.security = config::KafkaSecurityTls{tls};
    // The key file does not exist, so creation fails, and its path is the value that must stay out
    // of the message.
    auto failed = co_await Client::create(ClientKind::producer, *producer_properties(tls_sink));
    CO_ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().full().find("Very-Secret-Key"), std::string::npos) << failed.error().full();
  }());

  // Shows that debug lines were captured at all; without them the absence of the password would
  // prove nothing.
  EXPECT_GT(capture.count("kafka::mask_test debug"), 0u);
  EXPECT_GT(capture.count("kafka::mask_test error"), 0u);  // the failed connects
  EXPECT_FALSE(capture.contains(password));
  EXPECT_FALSE(capture.contains("Very-Secret-Key"));
}

TEST(KafkaClient, RepeatedLibraryWarningsAreLoggedOncePerInterval) {
  testing_support::LogCapture capture;
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 1});
  rt.block_on([&]() -> runtime::Task<void> {
    // Reconnects to a closed port every 10 ms: the library logs each failure.
    auto sink = sink_on("127.0.0.1:1");
    // Equal bounds keep the backoff from growing, so many failures fall into the 1.5 s the loop
    // runs.
    sink.extra = {{"reconnect.backoff.ms", "10"}, {"reconnect.backoff.max.ms", "10"}};
    auto props = producer_properties(sink);
    CO_ASSERT_TRUE(props.ok());
    ClientOptions opts;
    opts.log_target = "kafka::gate_test";
    opts.on_error = [](const ClientError&) {};
    auto producer = co_await Client::create(ClientKind::producer, *props, std::move(opts));
    CO_ASSERT_TRUE(producer.ok());
    EXPECT_EQ((*producer)->produce("t", "k", "v"), RD_KAFKA_RESP_ERR_NO_ERROR);
    const auto until = runtime::Clock::now() + 1500ms;
    while (runtime::Clock::now() < until) {
      if (co_await (*producer)->wait_ready(100ms)) (*producer)->serve();
    }
    co_await (*producer)->close();
  }());
  // The broker out of reach is told once, not as the library's own line.
  EXPECT_EQ(capture.count("Kafka broker 127.0.0.1:1 cannot be reached"), 1u);
  EXPECT_EQ(capture.count("[FAIL]"), 0u);
}

TEST(KafkaClient, MaskReplacesEverySecret) {
  // pw1 is the start of pw12: replacing it first would leave ***2, giving away the end of the
  // longer secret.
  EXPECT_EQ(mask_secrets("a pw1 and pw12 and pw1", {"pw12", "pw1"}), "a *** and *** and ***");
  EXPECT_EQ(mask_secrets("nothing here", {}), "nothing here");
}

}  // namespace
}  // namespace qf::kafka
