// Producing 300-byte events to a one-broker mock cluster (in a child
// process) with every delivery report served: librdkafka alone (the same
// properties, a report callback that only counts), and the whole Kafka
// shipper (a registry channel, the forwarding task, the sink's lane, the
// producers and their reporters). Events are built once beforehand; a run
// ends when the topic holds all of them. "cpu_s_per_M" is the process's CPU
// (librdkafka's threads included, the mock's not) per million events.

#include "config/channel_buffers.hpp"
#include "config/sinks/kafka_sink.hpp"
#include "kafka/properties.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "shippers/kafka/kafka_shipper.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"

#include <benchmark/benchmark.h>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace rt = qf::runtime;
using namespace std::chrono_literals;

constexpr size_t kEvents = 200'000;
constexpr size_t kValueBytes = 300;
const std::string kTopic = "acme_bench";

std::string g_bootstraps;

std::vector<qf::types::LogEventPtr>& events() {
  static std::vector<qf::types::LogEventPtr> table = [] {
    const size_t base = qf::types::LogEventBuilder()
                            .raw(std::string_view(""))
                            .index(qf::types::SharedText("bench"))
                            .tenant_prefix(qf::types::SharedText("acme"))
                            .source_identifier(qf::types::SharedText("src-00"))
                            .build()
                            .value()
                            .json_len();
    const std::string raw(kValueBytes - base, 'x');
    std::vector<qf::types::LogEventPtr> out;
    out.reserve(kEvents);
    for (size_t i = 0; i < kEvents; ++i) {
      out.push_back(qf::types::LogEventBuilder()
                        .raw(std::string_view(raw))
                        .index(qf::types::SharedText("bench"))
                        .tenant_prefix(qf::types::SharedText("acme"))
                        .source_identifier(qf::types::SharedText("src-" + std::to_string(10 + i % 90)))
                        .build_shared()
                        .value());
    }
    return out;
  }();
  return table;
}

qf::config::KafkaSinkConfig sink_config() {
  qf::config::KafkaSinkConfig s;
  s.identifier = "bench";
  s.bootstrap_servers = {g_bootstraps};
  s.inputs = std::vector<std::string>{"in"};
  s.producer_pool_size = 1;
  s.batching.linger_ms = 5;
  s.rate_limit.batch_size = 1000;
  s.rate_limit.batch_interval = 5;
  return s;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The end offset of the bench topic (a separate client, so the producer
// measured does no extra work).
int64_t end_offset(rd_kafka_t* reader) {
  int64_t lo = -1, hi = -1;
  if (rd_kafka_query_watermark_offsets(reader, kTopic.c_str(), 0, &lo, &hi, 5000) != RD_KAFKA_RESP_ERR_NO_ERROR)
    return -1;
  return hi;
}

rd_kafka_t* new_reader() {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[256];
  rd_kafka_conf_set(conf, "bootstrap.servers", g_bootstraps.c_str(), err, sizeof err);
  return rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
}

void report(benchmark::State& state, double cpu) {
  const double n = static_cast<double>(state.iterations() * kEvents);
  state.counters["events_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["cpu_s_per_M"] = cpu / n * 1e6;
}

std::atomic<size_t> g_reported{0};
std::atomic<size_t> g_failed{0};

void on_report(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  g_reported.fetch_add(1, std::memory_order_relaxed);
  if (m->err) g_failed.fetch_add(1, std::memory_order_relaxed);
}

// librdkafka alone, serialising the same events (as a shipper must).
void BM_LibrdkafkaAlone(benchmark::State& state) {
  auto props = qf::kafka::producer_properties(sink_config());
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  for (const auto& [k, v] : props->entries) rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err);
  rd_kafka_conf_set_dr_msg_cb(conf, on_report);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  const auto& evs = events();
  double cpu = 0;
  for (auto _ : state) {
    g_reported = 0;
    const double c0 = cpu_seconds();
    for (const auto& e : evs) {
      const std::string value = e->to_json_string();
      const auto key = e->source_identifier()->view();
      while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(kTopic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                               RD_KAFKA_V_KEY(key.data(), key.size()),
                               RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                               RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL)
        rd_kafka_poll(rk, 1);
      rd_kafka_poll(rk, 0);
    }
    while (g_reported.load() < evs.size()) rd_kafka_poll(rk, 10);
    cpu += cpu_seconds() - c0;
  }
  if (g_failed) state.SkipWithError("reports failed");
  report(state, cpu);
  rd_kafka_flush(rk, 10000);
  rd_kafka_destroy(rk);
}

void BM_KafkaShipper(benchmark::State& state) {
  rt::Runtime runtime(rt::Runtime::Options{4, 2});
  auto registry = qf::types::ChannelRegistry::create();
  qf::shippers::kafka::KafkaShipper shipper({sink_config()}, qf::config::ChannelBufferConfig{});
  rd_kafka_t* reader = new_reader();
  const auto& evs = events();
  double cpu = 0;
  runtime.block_on([&]() -> rt::Task<void> {
    auto started = co_await shipper.start(registry);
    if (!started.ok()) {
      state.SkipWithError("the shipper did not start");
      co_return;
    }
    auto in = co_await registry->get_or_create_sender("in", 4096);
    for (auto _ : state) {
      auto query = [reader] { return end_offset(reader); };
      const int64_t base = co_await rt::spawn_blocking(query);
      const double c0 = cpu_seconds();
      for (const auto& e : evs) co_await in.send(e);
      // Done once the topic holds them all (each stored message was reported).
      // Each look is a request to the cluster made by a client in this
      // process: looking every millisecond cost a third of the CPU counted.
      for (;;) {
        const int64_t at = co_await rt::spawn_blocking(query);
        if (at - base >= static_cast<int64_t>(evs.size())) break;
        co_await rt::sleep_for(5ms);
      }
      cpu += cpu_seconds() - c0;
    }
    (void)co_await shipper.stop();
  }());
  rd_kafka_destroy(reader);
  report(state, cpu);
}

BENCHMARK(BM_LibrdkafkaAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_KafkaShipper)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The mock cluster in a child: it prints its bootstrap address and serves
// until its standard input closes.
pid_t start_mock() {
  int to_parent[2], to_child[2];
  if (pipe(to_parent) != 0 || pipe(to_child) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char err[256];
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    rd_kafka_t* owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(owner, 1);
    rd_kafka_mock_topic_create(mc, kTopic.c_str(), 1, 1);
    const std::string b = std::string(rd_kafka_mock_cluster_bootstraps(mc)) + "\n";
    (void)!write(to_parent[1], b.data(), b.size());
    char c;
    while (read(to_child[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(to_parent[1]);
  close(to_child[0]);
  std::string line;
  char c;
  while (read(to_parent[0], &c, 1) == 1 && c != '\n') line += c;
  close(to_parent[0]);
  g_bootstraps = line;
  // to_child[1] stays open for our lifetime; the child ends when we do.
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t mock = start_mock();
  (void)events();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(mock, SIGTERM);
  waitpid(mock, nullptr, 0);
  return 0;
}
