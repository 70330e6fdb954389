// Consuming from Kafka, rounds of 10,000 messages of a one-broker mock
// cluster that runs in a child process (so this process's CPU is the
// consumer's own):
// - LibrdkafkaConsume/K: librdkafka's own consumer (rd_kafka_consumer_poll),
//   the reference;
// - CollectorConsume/K: the Kafka collector into a counting channel reader.
// K = 0: plain 300-byte payloads; K = 1: arrays of 10 events (not run by
// default: the 2.0.2 mock stalls on rounds of 27 MB). Each round is
// a fresh topic and consumer, timed from its first message to its last
// (joining the group is not timed); messages/s and CPU seconds per million
// messages (the process's CPU time over the round). The mock's fetch cycle
// varies from round to round: compare the two over interleaved repetitions
// (--benchmark_repetitions=4 --benchmark_enable_random_interleaving=true).

#include "collectors/common/payload_events.hpp"
#include "collectors/kafka/collector.hpp"
#include "runtime/runtime.hpp"
#include "types/channel_registry.hpp"
#include "types/runtime_context.hpp"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

namespace rt = qf::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both sides rely on this count: the child produces this many messages and the consuming loops
// wait for as many, with no count sent over the pipe.
constexpr int kRound = 10000;

// --- the mock in its child process ---------------------------------------

int to_child = -1, from_child = -1;
pid_t child_pid = -1;
std::string bootstraps;

// Reads a byte at a time, so nothing past the newline is taken from the next line. End of pipe or
// an error also ends the line, so a closed pipe gives an empty string: mock_child quits on it, and
// new_round, which wants "ok", throws.
std::string read_line(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

void write_line(int fd, const std::string& s) {
  const std::string l = s + "\n";
  if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::_Exit(7);
}

// Kind 0 is the number i zero-padded to 300 characters. Any other kind is a JSON array of ten
// objects numbered i * 10 + j, so message 3 carries 30 to 39, in 2,871 bytes.
std::string payload(int kind, int i) {
  if (kind == 0) return fmt::format("{:0>300}", i);
  std::string out = "[";
  for (int j = 0; j < 10; ++j) {
    if (j) out += ",";
    out += fmt::format(R"({{"raw":"{:0>240}","index":"bench","sourcetype":"json"}})", i * 10 + j);
  }
  return out + "]";
}

// The child's whole life: it sends the bootstrap address once, then fills one topic per command
// line and answers each with "ok". It leaves only through _Exit, so it never runs the benchmarks
// or the parent's exit handlers.
[[noreturn]] void mock_child(int in, int out) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  // This client only hosts the mock cluster; the messages go through the second producer below.
  rd_kafka_t* owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(owner, 1);
  const std::string boot = rd_kafka_mock_cluster_bootstraps(mc);
  write_line(out, boot);
  rd_kafka_conf_t* pconf = rd_kafka_conf_new();
  rd_kafka_conf_set(pconf, "bootstrap.servers", boot.c_str(), err, sizeof err);
  rd_kafka_conf_set(pconf, "linger.ms", "5", err, sizeof err);
  rd_kafka_t* producer = rd_kafka_new(RD_KAFKA_PRODUCER, pconf, err, sizeof err);
  for (;;) {
    const std::string cmd = read_line(in);  // "<topic> <kind>"
    // An empty line means the parent has closed its end of the pipe.
    if (cmd.empty()) std::_Exit(0);
    const auto sp = cmd.find(' ');
    const std::string topic = cmd.substr(0, sp);
    const int kind = std::stoi(cmd.substr(sp + 1));
    // One partition, so the produce calls can name partition 0 and a single consumer gets the
    // whole round.
    rd_kafka_mock_topic_create(mc, topic.c_str(), 1, 1);
    for (int i = 0; i < kRound; ++i) {
      const std::string v = payload(kind, i);
      // Only a full local queue is retried, after a poll that serves delivery reports and so makes
      // room. The value is copied because v is gone before the message is sent.
      while (rd_kafka_producev(producer, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(0),
                               RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                               RD_KAFKA_V_VALUE(const_cast<char*>(v.data()), v.size()),
                               RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL)
        rd_kafka_poll(producer, 10);
    }
    // The answer waits for delivery, up to 60 s, so that filling the topic does not overlap the
    // consumer's timed round.
    rd_kafka_flush(producer, 60000);
    write_line(out, "ok");
  }
}

// Commands go down one pipe and answers come up the other. Each side closes the ends it does not
// use: if the child kept its copy of down[1], its read would never see the end of the pipe.
void start_mock() {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("pipe");
  child_pid = ::fork();
  if (child_pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    mock_child(down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  to_child = down[1];
  from_child = up[0];
  // Blocks until the child's cluster is up, as its address is the first line the child writes.
  bootstraps = read_line(from_child);
}

// Counts over both benchmarks, so no topic name repeats, nor a group id made from one.
int round_no = 0;

// A fresh topic holding a round of the kind.
std::string new_round(int kind) {
  const std::string topic = fmt::format("round-{}", ++round_no);
  write_line(to_child, fmt::format("{} {}", topic, kind));
  if (read_line(from_child) != "ok") throw std::runtime_error("the mock child failed");
  return topic;
}

// User plus system time of all this process's threads, librdkafka's included; RUSAGE_SELF leaves
// the mock child out.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Scales the CPU time to a million messages: 0.3 s over six rounds, 59,994 messages, gives about
// 5.0.
void report(benchmark::State& state, double cpu, int64_t messages) {
  state.SetItemsProcessed(messages);
  state.counters["cpu_s_per_M"] = benchmark::Counter(cpu / static_cast<double>(messages) * 1e6);
}

// --- librdkafka alone -------------------------------------------------------

void LibrdkafkaConsume(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  double cpu = 0;
  int64_t messages = 0;
  for (auto _ : state) {
    const std::string topic = new_round(kind);
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps.c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "group.id", ("raw-" + topic).c_str(), err, sizeof err);
    // The topic is filled before this new group joins, and the group has no committed offset.
    // Starting from the latest offset would skip the round, and the loop below would wait for
    // ever.
    rd_kafka_conf_set(conf, "auto.offset.reset", "earliest", err, sizeof err);
    // Each offset is stored by hand in the loop instead.
    rd_kafka_conf_set(conf, "enable.auto.offset.store", "false", err, sizeof err);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    // Sends the client's main queue to the consumer queue, so rd_kafka_consumer_poll alone serves
    // everything.
    rd_kafka_poll_set_consumer(rk);
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(list, topic.c_str(), RD_KAFKA_PARTITION_UA);
    rd_kafka_subscribe(rk, list);
    // rd_kafka_subscribe keeps its own copy of the list.
    rd_kafka_topic_partition_list_destroy(list);
    int n = 0;
    std::size_t bytes = 0;
    Clock::time_point first{};
    double cpu0 = 0;
    while (n < kRound) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
      if (!m) continue;
      if (!m->err) {
        // The clocks start when the first message is already here, which leaves out the group
        // join. The interval therefore covers the other 9,999, hence kRound - 1 below.
        if (n++ == 0) {
          first = Clock::now();
          cpu0 = cpu_seconds();
        }
        bytes += m->len;
        rd_kafka_offset_store(m->rkt, m->partition, m->offset);
      }
      // Messages that carry an error are not counted, but they must be destroyed too.
      rd_kafka_message_destroy(m);
    }
    const auto took = std::chrono::duration<double>(Clock::now() - first).count();
    cpu += cpu_seconds() - cpu0;
    state.SetIterationTime(took);
    messages += kRound - 1;
    benchmark::DoNotOptimize(bytes);
    // Leaves the group before the handle is destroyed, and after both clocks were read.
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
  }
  report(state, cpu, messages);
}

// --- the collector ------------------------------------------------------

qf::types::RuntimeContext context_for(const std::string& topic) {
  const std::string yaml = fmt::format(
      "sources:\n  bench:\n    type: kafka\n    topics: [{}]\n    bootstrap_servers: [\"{}\"]\n"
      "    group_id: c-{}\n    auto_offset_reset: earliest\n",
      topic, bootstraps, topic);
  auto cfg = qf::config::Config::from_yaml(yaml);
  if (!cfg) throw std::runtime_error(cfg.error().full());
  qf::types::RuntimeContext ctx;
  ctx.base_config = std::move(*cfg);
  return ctx;
}

void CollectorConsume(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  // The events a round makes, as the decoder reads the payloads.
  const std::size_t want =
      kRound * qf::collectors::common::payload_to_events(payload(kind, 0), {}, qf::collectors::common::KafkaMessage{})
                   .size();
  // The division is exact, since want is a multiple of kRound. One payload can stand for the round
  // because payloads of a kind differ only in their digits.
  state.counters["events_per_message"] = static_cast<double>(want / kRound);
  // Made once for all the rounds, so starting its threads falls outside the timings.
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  double cpu = 0;
  int64_t messages = 0;
  for (auto _ : state) {
    const std::string topic = new_round(kind);
    double took = 0, cpu_round = 0;
    // The coroutine reaches its captures through the closure, a temporary that lives until
    // block_on returns at the end of this statement. Results come out through took and cpu_round.
    runtime.block_on([&]() -> rt::Task<void> {
      qf::collectors::CollectorContext services;
      services.runtime = &runtime;
      services.device_identity = [](const qf::types::RuntimeContext&) {
        return qf::collectors::DeviceIdentity{"dev-1", std::nullopt, std::nullopt};
      };
      qf::collectors::kafka::KafkaCollector c(context_for(topic), services);
      auto channels = qf::types::ChannelRegistry::create();
      auto started = co_await c.start(channels, 100000, {});
      if (!started) throw std::runtime_error(started.error().full());
      auto rx = co_await channels->subscribe("bench");
      std::vector<qf::types::LogEventPtr> buf;
      std::size_t n = 0;
      Clock::time_point first{};
      double cpu0 = 0;
      while (n < want) {
        // Drops the last batch's event pointers but keeps the buffer's capacity.
        buf.clear();
        const std::size_t got = co_await rx->recv_many(buf, 4096);
        // An empty batch ends the round short of want instead of looping on.
        if (got == 0) break;
        if (n == 0) {
          first = Clock::now();
          cpu0 = cpu_seconds();
        }
        n += got;
      }
      // Read before stop, so shutting the collector down is not timed.
      took = std::chrono::duration<double>(Clock::now() - first).count();
      cpu_round = cpu_seconds() - cpu0;
      co_await c.stop();
    }());
    state.SetIterationTime(took);
    cpu += cpu_round;
    // Counts messages, not events, so the figures compare with LibrdkafkaConsume whatever the
    // kind.
    messages += kRound - 1;
  }
  report(state, cpu, messages);
}

// Manual time takes what SetIterationTime was given, so filling topics and joining groups do not
// count. The iterations are fixed because the library would otherwise choose their number, and
// each one costs a new topic of 10,000 messages.
BENCHMARK(LibrdkafkaConsume)->Arg(0)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(CollectorConsume)->Arg(0)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the mock's process is forked from a single-threaded one.
  start_mock();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(to_child);
  // Closing the command pipe gives the child its empty line, so it exits and this wait can end.
  int status = 0;
  ::waitpid(child_pid, &status, 0);
  return 0;
}
