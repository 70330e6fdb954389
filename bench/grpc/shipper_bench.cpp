// The gRPC shipper into the agent's own ingest server over loopback:
// 200-byte payloads, chunks of 500, answers read, 4 calls in flight, one
// sink. Beside it, in the same run, the bare generated client doing the
// same calls (4 threads, each one PublishStream of 500 requests after the
// other, each thread on its own connection as the shipper's calls are)
// into the same server: what gRPC alone costs.
//
// Counters: events/s and CPU seconds of the whole process per million
// events (client and server together in both).

#include "collectors/grpc/routing.hpp"
#include "config/sinks/grpc_sink.hpp"
#include "inventory/inventory_handle.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "servers/grpc/server.hpp"
#include "shippers/grpc/grpc_shipper.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"

#include "log_ingest.grpc.pb.h"

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

namespace {

namespace cg = qf::collectors::grpc;
namespace rt = qf::runtime;
using namespace std::chrono_literals;

// The bare client splits these evenly: 200,000 / 500 / 4 is 100 streams per thread. Keep the
// division exact, or it sends fewer events than it then waits for.
constexpr int kEvents = 200000;
constexpr int kChunk = 500;
constexpr int kCalls = 4;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Both benchmarks build the event once, outside the timed loop, so making events is not part of
// the result.
qf::types::LogEventPtr bench_event() {
  return qf::types::LogEventBuilder()
      .raw(qf::types::SharedBytes(std::string(200, 'x')))
      .index("bench")
      .build_shared()
      .value();
}

// The agent's server over one route whose channel a task empties, counting.
struct AgentServer {
  // Route and reader are in place before the server accepts calls, and target is known only after
  // the start, since the port is chosen by the system.
  AgentServer() {
    auto [tx, rx] = rt::channel<qf::types::LogEventPtr>(100000);
    cg::GrpcRoute r;
    r.identifier = "bench";
    r.patterns = cg::compile_include_patterns({"*"});
    r.sender = std::move(tx);
    std::vector<cg::GrpcRoute> routes;
    routes.push_back(std::move(r));
    table->install(std::move(routes));
    reader = rt::spawn(runtime.executor(), count(std::move(rx), &counted));
    qf::config::GrpcServerConfig cfg;
    cfg.listen_addr = "127.0.0.1:0";
    cfg.reflection.enabled = false;
    qf::servers::grpc::GrpcServerServices s;
    s.routes = table;
    s.runtime = &runtime;
    auto started = runtime.block_on(qf::servers::grpc::GrpcIngestServer::start(cfg, s));
    if (!started) throw std::runtime_error(started.error().full());
    server = std::move(started).value();
    target = "127.0.0.1:" + std::to_string(server->port());
  }
  // Stops incoming calls before clearing the routes they deliver to, and ends the reader last.
  ~AgentServer() {
    runtime.block_on(server->stop());
    runtime.block_on(table->clear());
    reader.abort();
  }
  static rt::Task<void> count(rt::Receiver<qf::types::LogEventPtr> rx, std::atomic<uint64_t>* n) {
    std::vector<qf::types::LogEventPtr> batch;
    for (;;) {
      batch.clear();
      if (co_await rx.recv_many(batch, 4096) == 0) co_return;
      n->fetch_add(batch.size(), std::memory_order_relaxed);
    }
  }
  // Polls until the total since this server was created reaches n, not the count of one iteration.
  // There is no time limit: if fewer events arrive, the benchmark stays here.
  void wait_for(uint64_t n) const {
    while (counted.load(std::memory_order_relaxed) < n) std::this_thread::sleep_for(100us);
  }
  rt::Runtime runtime{rt::Runtime::Options{4, 2}};
  std::shared_ptr<cg::GrpcRouteTable> table = std::make_shared<cg::GrpcRouteTable>();
  std::atomic<uint64_t> counted{0};
  rt::TaskHandle reader;
  std::unique_ptr<qf::servers::grpc::GrpcIngestServer> server;
  std::string target;
};

// Events must be above zero, as it divides the CPU time. With 1,000,000 events, 1.2 CPU seconds
// give 1.2 per million.
void report(benchmark::State& state, uint64_t events, double cpu0) {
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["cpu_s_per_M"] = (cpu_seconds() - cpu0) / (static_cast<double>(events) / 1e6);
}

void BM_Shipper(benchmark::State& state) {
  AgentServer server;
  // The shipper gets a runtime of its own, so client and server do not compete for the same
  // workers. The server is declared first and outlives it.
  rt::Runtime runtime{rt::Runtime::Options{4, 2}};
  auto registry = qf::types::ChannelRegistry::create();
  qf::config::GrpcSinkConfig sink;
  sink.identifier = "bench";
  sink.url = "http://" + server.target;
  sink.inputs = std::vector<std::string>{"in"};
  sink.rate_limit.batch_size = kChunk;
  sink.rate_limit.batch_interval = 5;
  sink.max_concurrent_requests = kCalls;
  qf::shippers::grpc::GrpcShipper shipper({sink}, qf::config::ChannelBufferConfig{});
  if (!runtime.block_on(shipper.start(registry)).ok()) std::abort();
  // The sender is for the same name as the sink's input, "in"; through the registry both ends meet
  // at one channel.
  auto tx = runtime.block_on(registry->get_or_create_sender("in", 100000));
  const auto ev = bench_event();
  const double cpu0 = cpu_seconds();
  uint64_t events = 0;
  for (auto _ : state) {
    // Sends one shared event over and over, so only handles are copied. Passing tx by reference
    // works because block_on returns only when the coroutine is done.
    runtime.block_on([](qf::types::EventSender& tx, qf::types::LogEventPtr ev) -> rt::Task<void> {
      for (int i = 0; i < kEvents; ++i) co_await tx.send(ev);
    }(tx, ev));
    events += kEvents;
    // A finished send only means the event is in the channel. Waiting for the server's count makes
    // the iteration cover the whole way; the third one waits for 600,000.
    server.wait_for(events);
  }
  report(state, events, cpu0);
  (void)runtime.block_on(shipper.stop());
}

void BM_BareClient(benchmark::State& state) {
  AgentServer server;
  std::string log;
  // Serialized once before the clock starts, so the bare client pays nothing per event for making
  // the text.
  bench_event()->serialize(log);
  const double cpu0 = cpu_seconds();
  uint64_t events = 0;
  // A connection per thread, as the shipper has one per call in flight.
  std::vector<std::unique_ptr<orvk::mevo::LogIngestService::Stub>> stubs;
  for (int c = 0; c < kCalls; ++c) {
    grpc::ChannelArguments args;
    // The channels have equal arguments and would otherwise share a connection from the global
    // pool; a local pool gives each its own.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stubs.push_back(orvk::mevo::LogIngestService::NewStub(
        grpc::CreateCustomChannel(server.target, grpc::InsecureChannelCredentials(), args)));
  }
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < kCalls; ++c) {
      // The stub is captured by value because c moves on while the thread runs. Threads are new in
      // every iteration, but the connections stay open across them.
      threads.emplace_back([&, stub = stubs[static_cast<std::size_t>(c)].get()] {
        orvk::mevo::LogRequest r;
        r.set_topic("bench");
        r.set_log(log);
        for (int chunk = 0; chunk < kEvents / kChunk / kCalls; ++chunk) {
          grpc::ClientContext ctx;
          orvk::mevo::LogResponse resp;
          auto w = stub->PublishStream(&ctx, &resp);
          // All but the last message carry the buffer hint. The last one (i = 499) goes without
          // it, so the chunk is flushed at that point.
          for (int i = 0; i < kChunk; ++i) w->Write(r, i + 1 < kChunk ? grpc::WriteOptions().set_buffer_hint() : grpc::WriteOptions());
          w->WritesDone();
          // Checks both the call's status and the server's own answer, since a call can succeed
          // and still report the chunk as not accepted.
          if (!w->Finish().ok() || !resp.accepted()) std::abort();
        }
      });
    }
    for (auto& t : threads) t.join();
    events += kEvents;
    // An answered call does not show that the reader task has counted its events, so both
    // benchmarks end an iteration by the same measure.
    server.wait_for(events);
  }
  report(state, events, cpu0);
}

}  // namespace

BENCHMARK(BM_Shipper)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
