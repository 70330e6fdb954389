// The MQTT sink publishing 300-byte events at QoS 1 in 500-event batches
// into Debian's mosquitto, all acknowledged (the graceful stop awaits every
// PUBACK), beside the reference of the same run: one client of ours
// publishing 500-event-sized messages at QoS 1 (window 100) straight into
// the same broker. The broker runs as a child process, so the CPU time
// counted is ours. Reported: events/s and CPU seconds per million events.

#include "config/channel_buffers.hpp"
#include "config/sinks/mqtt_sink.hpp"
#include "mqtt/client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "shippers/mqtt/mqtt_shipper.hpp"
#include "support/mosquitto/mosquitto.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

namespace rt = qf::runtime;
using qf::types::LogEventBuilder;
using qf::types::LogEventPtr;

constexpr size_t kEventBytes = 300;  // the event's JSON text
constexpr size_t kBatch = 500;
constexpr size_t kEvents = size_t{1} << 17;

const std::vector<LogEventPtr>& events() {
  static const std::vector<LogEventPtr> table = [] {
    const size_t base = LogEventBuilder().raw(std::string_view("")).index("logs").build().value().json_len();
    const std::string raw(kEventBytes - base, 'x');
    std::vector<LogEventPtr> out;
    out.reserve(kEvents);
    for (size_t i = 0; i < kEvents; ++i)
      out.push_back(LogEventBuilder().raw(std::string_view(raw)).index("logs").build_shared().value());
    return out;
  }();
  return table;
}

qf::testing_support::Mosquitto& broker() {
  static qf::testing_support::Mosquitto b;
  return b;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void report(benchmark::State& state, double cpu) {
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(kEvents);
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["cpu_s_per_M"] = cpu / n * 1e6;
}

// From the first send to the end of the graceful stop.
void BM_MqttSink(benchmark::State& state) {
  const auto& evs = events();
  rt::Runtime runtime(rt::Runtime::Options{2, 2});
  double cpu = 0;
  for (auto _ : state) {
    qf::config::MqttSinkConfig sink;
    sink.identifier = "bench";
    sink.url = "mqtt://127.0.0.1:" + std::to_string(broker().port()) + "?client_id=bench-sink";
    sink.inputs = std::vector<std::string>{"in"};
    sink.rate_limit.batch_size = kBatch;
    sink.rate_limit.batch_interval = 5;
    qf::shippers::mqtt::MqttShipper shipper({sink}, qf::config::ChannelBufferConfig{});
    auto registry = qf::types::ChannelRegistry::create();
    const double cpu_before = cpu_seconds();
    auto elapsed = runtime.block_on([](qf::shippers::mqtt::MqttShipper* shipper,
                                       std::shared_ptr<qf::types::ChannelRegistry> registry,
                                       const std::vector<LogEventPtr>* evs) -> rt::Task<double> {
      auto started = co_await shipper->start(registry);
      if (!started.ok()) co_return -1.0;
      auto tx = std::move(*started);
      const auto begin = std::chrono::steady_clock::now();
      constexpr size_t kChunk = 1024;
      for (size_t i = 0; i < evs->size(); i += kChunk) {
        std::vector<qf::inventory::ShipperEvent> chunk;
        for (size_t j = i; j < std::min(i + kChunk, evs->size()); ++j) chunk.push_back({(*evs)[j], std::nullopt});
        co_await tx.send_batch(std::move(chunk));
      }
      (void)co_await shipper->stop();
      co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }(&shipper, registry, &evs));
    cpu += cpu_seconds() - cpu_before;
    if (elapsed < 0) {
      state.SkipWithError("start failed");
      break;
    }
    state.SetIterationTime(elapsed);
  }
  report(state, cpu);
}
BENCHMARK(BM_MqttSink)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference: messages of the same size, published and acknowledged
// with nothing of the shipper around them.
void BM_ClientQos1Reference(benchmark::State& state) {
  rt::Runtime runtime(rt::Runtime::Options{2, 2});
  const std::string payload(kBatch * (kEventBytes + 1) + 1, 'x');
  const size_t messages = kEvents / kBatch;
  double cpu = 0;
  for (auto _ : state) {
    qf::mqtt::MqttOptions o;
    o.transport.host = "127.0.0.1";
    o.transport.port = broker().port();
    o.client_id = "bench-reference";
    o.max_outgoing_packet_size = 100u << 20;
    const double cpu_before = cpu_seconds();
    auto elapsed = runtime.block_on([](qf::mqtt::MqttOptions o, const std::string* payload,
                                       size_t messages) -> rt::Task<double> {
      qf::mqtt::Client client(std::move(o));
      client.start(co_await rt::current_executor());
      while (!client.session().connected()) co_await rt::sleep_for(std::chrono::milliseconds(1));
      auto done = std::make_shared<std::atomic<size_t>>(0);
      const auto begin = std::chrono::steady_clock::now();
      for (size_t i = 0; i < messages; ++i)
        (void)client.publish(qf::mqtt::OutgoingMessage{"logs", *payload, qf::mqtt::Qos::at_least_once, false},
                             [done](qf::mqtt::MqttStatus st) { done->fetch_add(st ? 0 : 1); });
      co_await client.stop(std::chrono::seconds(30));
      co_return done->load() == messages ? std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count()
                                         : -1.0;
    }(o, &payload, messages));
    cpu += cpu_seconds() - cpu_before;
    if (elapsed < 0) {
      state.SkipWithError("not all acknowledged");
      break;
    }
    state.SetIterationTime(elapsed);
  }
  report(state, cpu);
}
BENCHMARK(BM_ClientQos1Reference)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
