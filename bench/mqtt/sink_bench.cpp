// The MQTT sink publishing 300-byte events at QoS 1 in 500-event batches,
// all acknowledged (the graceful stop awaits every PUBACK), into the
// embedded broker and into Debian's mosquitto; beside it, in the same run,
// the references: the load tool (raw sockets, one ready frame) publishing
// messages of the same size at QoS 1 into each broker, and one client of
// ours publishing them with nothing of the shipper around it. Each broker
// runs in a child process, so the CPU counted here is the publisher's own.
//
// Counters: events/s (a message carries 500 events), the publisher's CPU
// seconds per million events, and the broker's.

#include "broker_process.hpp"

#include "config/channel_buffers.hpp"
#include "config/sinks/mqtt_sink.hpp"
#include "mqtt/client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "shippers/mqtt/mqtt_shipper.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

namespace rt = qf::runtime;
using qf::bench_mqtt::BrokerKind;
using qf::bench_mqtt::BrokerProcess;
using qf::types::LogEventBuilder;
using qf::types::LogEventPtr;

constexpr size_t kEventBytes = 300;  // the event's JSON text
constexpr size_t kBatch = 500;
constexpr size_t kEvents = size_t{1} << 18;
constexpr size_t kMessages = kEvents / kBatch;
// The load tool's and our client's window, as the sink's default.
constexpr size_t kWindow = 100;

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

// What a 500-event message of the sink carries: "[", events, ",", "]".
const std::string& batch_payload() {
  static const std::string p(kBatch * (kEventBytes + 1) + 1, 'x');
  return p;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

BrokerKind kind_of(const benchmark::State& state) {
  return state.range(0) == 0 ? BrokerKind::ours : BrokerKind::mosquitto;
}

void report(benchmark::State& state, double events_each, double cpu, double broker_cpu) {
  const double n = static_cast<double>(state.iterations()) * events_each;
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["cpu_s_per_M"] = cpu / n * 1e6;
  state.counters["broker_cpu_s_per_M"] = broker_cpu / n * 1e6;
}

// Times `once` per iteration (its seconds; below 0: `failure`), with this
// process's CPU and the broker's over it, then reports `events_each`.
template <typename Once>
void measure(benchmark::State& state, BrokerProcess& broker, double events_each, const char* failure, Once once) {
  double cpu = 0, broker_cpu = 0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const double broker_before = broker.cpu_seconds();
    const double elapsed = once();
    cpu += cpu_seconds() - cpu_before;
    broker_cpu += broker.cpu_seconds() - broker_before;
    if (elapsed < 0) {
      state.SkipWithError(failure);
      break;
    }
    state.SetIterationTime(elapsed);
  }
  report(state, events_each, cpu, broker_cpu);
}

// From the first send to the end of the graceful stop.
void BM_MqttSink(benchmark::State& state) {
  const auto& evs = events();
  BrokerProcess broker(kind_of(state));
  if (!broker.up()) {
    state.SkipWithError(broker.start_error());
    return;
  }
  rt::Runtime runtime(rt::Runtime::Options{2, 2});
  double stop_seconds = 0;
  measure(state, broker, static_cast<double>(kEvents), "start failed", [&] {
    qf::config::MqttSinkConfig sink;
    sink.identifier = "bench";
    sink.url = "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "?client_id=bench-sink";
    sink.inputs = std::vector<std::string>{"in"};
    sink.rate_limit.batch_size = kBatch;
    sink.rate_limit.batch_interval = 5;
    qf::shippers::mqtt::MqttShipper shipper({sink}, qf::config::ChannelBufferConfig{});
    auto registry = qf::types::ChannelRegistry::create();
    double stopping = 0;
    auto elapsed = runtime.block_on([](qf::shippers::mqtt::MqttShipper* shipper,
                                       std::shared_ptr<qf::types::ChannelRegistry> registry,
                                       const std::vector<LogEventPtr>* evs, double* stopping) -> rt::Task<double> {
      // Fed as a source feeds it: through the channel of the sink's input.
      auto started = co_await shipper->start(registry);
      if (!started.ok()) co_return -1.0;
      auto tx = co_await registry->get_or_create_sender("in", qf::config::ChannelBufferConfig{}.orchestrator_capacity);
      const auto begin = std::chrono::steady_clock::now();
      constexpr size_t kChunk = 1024;
      for (size_t i = 0; i < evs->size(); i += kChunk)
        co_await tx.send_all(std::span(evs->data() + i, std::min(kChunk, evs->size() - i)));
      const auto sent = std::chrono::steady_clock::now();
      (void)co_await shipper->stop();
      const auto end = std::chrono::steady_clock::now();
      *stopping = std::chrono::duration<double>(end - sent).count();
      co_return std::chrono::duration<double>(end - begin).count();
    }(&shipper, registry, &evs, &stopping));
    stop_seconds += stopping;
    return elapsed;
  });
  // Of the time, what the graceful stop took after the last send: the
  // events still in the lanes and the window, and the DISCONNECT.
  state.counters["stop_ms"] = stop_seconds * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MqttSink)->ArgNames({"mosquitto"})->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference the goal is set against: the load tool's messages of the
// sink's size, published and acknowledged.
void BM_LoadToolQos1(benchmark::State& state) {
  BrokerProcess broker(kind_of(state));
  if (!broker.up()) {
    state.SkipWithError(broker.start_error());
    return;
  }
  measure(state, broker, static_cast<double>(kMessages * kBatch), "not all acknowledged", [&] {
    return qf::bench_mqtt::publish_qos1(broker.port(), "logs", batch_payload(), kMessages, kWindow);
  });
}
BENCHMARK(BM_LoadToolQos1)->ArgNames({"mosquitto"})->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Our client alone: what the shipper adds is the sink's figure less this.
void BM_ClientQos1(benchmark::State& state) {
  BrokerProcess broker(kind_of(state));
  if (!broker.up()) {
    state.SkipWithError(broker.start_error());
    return;
  }
  rt::Runtime runtime(rt::Runtime::Options{2, 2});
  measure(state, broker, static_cast<double>(kMessages * kBatch), "not all acknowledged", [&] {
    qf::mqtt::MqttOptions o;
    o.transport.host = "127.0.0.1";
    o.transport.port = broker.port();
    o.client_id = "bench-client";
    o.inflight = kWindow;
    o.max_outgoing_packet_size = 100u << 20;
    return runtime.block_on([](qf::mqtt::MqttOptions o) -> rt::Task<double> {
      qf::mqtt::Client client(std::move(o));
      client.start(co_await rt::current_executor());
      while (!client.session().connected()) co_await rt::sleep_for(std::chrono::milliseconds(1));
      auto done = std::make_shared<std::atomic<size_t>>(0);
      const auto begin = std::chrono::steady_clock::now();
      for (size_t i = 0; i < kMessages; ++i)
        (void)client.publish(qf::mqtt::OutgoingMessage{"logs", batch_payload(), qf::mqtt::Qos::at_least_once, false},
                             [done](qf::mqtt::MqttStatus st) { done->fetch_add(st ? 0 : 1); });
      co_await client.stop(std::chrono::seconds(30));
      co_return done->load() == kMessages
          ? std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count()
          : -1.0;
    }(o));
  });
}
BENCHMARK(BM_ClientQos1)->ArgNames({"mosquitto"})->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The broker child of BrokerProcess runs this same executable.
int main(int argc, char** argv) {
  if (int code = 0; qf::bench_mqtt::run_broker_child(argc, argv, code)) return code;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
