// The ingest calls over loopback, 200-byte payloads, into a counting
// channel reader, beside the same client against a dispatch that only
// counts (the bare dispatch) and a plain generated sync service.
//
// Counters: items/s or calls/s, and CPU seconds of the whole process per
// million items or calls.

#include "collectors/grpc/routing.hpp"
#include "proto/ingest.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "servers/grpc/server.hpp"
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

// User and system time of the whole process are summed, so server threads and client threads count
// alike. Only the difference of two readings means anything: 3.5 s before and 4.3 s after a run is
// 0.8 s spent.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

const std::string kPayload(200, 'x');

// The agent's server over a route whose channel a task empties, counting.
struct AgentServer {
  // The route is installed and the counting task spawned before the server starts, so the first
  // item to arrive already finds a route and a reader emptying its channel. A failed start throws,
  // and no benchmark runs against a missing server.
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
    // Port 0 lets the system choose a free port; the chosen one is read back from the server once
    // it runs and goes into target.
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
  // The server stops first, so its calls are over before the routes they use are cleared. The
  // counting task goes last and can take items until then.
  ~AgentServer() {
    runtime.block_on(server->stop());
    runtime.block_on(table->clear());
    reader.abort();
  }
  // Takes up to 4096 events per wake-up and adds them to the count in one step. A result of zero
  // ends the task. The batch is cleared before each wait, so its event handles are let go while
  // its capacity is kept.
  static rt::Task<void> count(rt::Receiver<qf::types::LogEventPtr> rx, std::atomic<uint64_t>* n) {
    std::vector<qf::types::LogEventPtr> batch;
    for (;;) {
      batch.clear();
      if (co_await rx.recv_many(batch, 4096) == 0) co_return;
      n->fetch_add(batch.size(), std::memory_order_relaxed);
    }
  }
  // Declared first and so destroyed last: the server and the task handle below go away while the
  // runtime they were started on still exists.
  rt::Runtime runtime{rt::Runtime::Options{4, 2}};
  std::shared_ptr<cg::GrpcRouteTable> table = std::make_shared<cg::GrpcRouteTable>();
  std::atomic<uint64_t> counted{0};
  rt::TaskHandle reader;
  std::unique_ptr<qf::servers::grpc::GrpcIngestServer> server;
  std::string target;
};

// The dispatch alone: items are pulled and counted, nothing routed.
class CountingImpl final : public qf::proto::LogIngestImpl {
 public:
  // Answers inside the call itself, without looking at the request, so what is measured is gRPC
  // and the dispatch around it.
  void publish(qf::proto::IngestRequest, qf::proto::CallInfo, qf::proto::IngestReply reply) override {
    reply.respond({true, "ok"});
  }
  // Each stream gets its own counter, starting at zero and handed along the chain of pull
  // callbacks.
  void publish_stream(std::shared_ptr<qf::proto::IngestRequestStream> stream, qf::proto::CallInfo,
                      qf::proto::IngestReply reply) override {
    pull(std::move(stream), std::move(reply), std::make_shared<uint64_t>(0));
  }

 private:
  // Asks for one item and lets the callback ask for the next, so a stream has one request for an
  // item outstanding at a time and no thread waits in a loop. An item that is not a message ends
  // the chain with the reply: after three messages it reads "ok; accepted=3 failed=0".
  static void pull(std::shared_ptr<qf::proto::IngestRequestStream> stream, qf::proto::IngestReply reply,
                   std::shared_ptr<uint64_t> n) {
    // Taken before the capture below moves the shared pointer away; from then on the callback owns
    // the stream.
    auto* s = stream.get();
    s->next([stream = std::move(stream), reply, n](qf::proto::StreamItem item) mutable {
      if (item.kind != qf::proto::StreamItem::Kind::message) {
        reply.respond({true, "ok; accepted=" + std::to_string(*n) + " failed=0"});
        return;
      }
      // The count is raised before n is moved into the next pull; after that move this callback no
      // longer holds it.
      ++*n;
      pull(std::move(stream), std::move(reply), std::move(n));
    });
  }
};

// A plain generated sync service.
class PlainService final : public orvk::mevo::LogIngestService::Service {
  grpc::Status Publish(grpc::ServerContext*, const orvk::mevo::LogRequest*, orvk::mevo::LogResponse* r) override {
    r->set_accepted(true);
    r->set_message("ok");
    return grpc::Status::OK;
  }
  // Blocks in Read until the client has finished writing, so every open stream occupies a server
  // thread. One request object is reused for all reads.
  grpc::Status PublishStream(grpc::ServerContext*, grpc::ServerReader<orvk::mevo::LogRequest>* reader,
                             orvk::mevo::LogResponse* r) override {
    orvk::mevo::LogRequest req;
    uint64_t n = 0;
    while (reader->Read(&req)) ++n;
    r->set_accepted(true);
    r->set_message("ok; accepted=" + std::to_string(n) + " failed=0");
    return grpc::Status::OK;
  }
};

// Hosts either the counting dispatch (bare) or the plain service, so the two runs differ only in
// the service registered.
struct PlainServer {
  explicit PlainServer(bool bare) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    if (bare) {
      service = qf::proto::make_log_ingest_service(std::make_shared<CountingImpl>());
    } else {
      service = std::make_unique<PlainService>();
    }
    b.RegisterService(service.get());
    // The builder writes the bound port into port here, so target can only be put together
    // afterwards.
    server = b.BuildAndStart();
    target = "127.0.0.1:" + std::to_string(port);
  }
  // Calls still open after one second are cancelled; Wait then returns when the server has fully
  // shut down.
  ~PlainServer() {
    server->Shutdown(std::chrono::system_clock::now() + 1s);
    server->Wait();
  }
  int port = 0;
  // Must outlive the server, because RegisterService takes only a raw pointer. Declared above it,
  // it is destroyed after it.
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  std::string target;
};

// One iteration with four streams therefore sends 200,000 items.
constexpr int kItemsPerStream = 50000;

// `streams` concurrent streams, each on its own channel.
void stream_items(const std::string& target, int streams) {
  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&target, s] {
      grpc::ChannelArguments args;
      args.SetInt("bench.stream", s);  // a channel (connection) per stream
      auto stub = orvk::mevo::LogIngestService::NewStub(
          grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
      grpc::ClientContext ctx;
      orvk::mevo::LogResponse resp;
      auto w = stub->PublishStream(&ctx, &resp);
      orvk::mevo::LogRequest r;
      r.set_topic("bench.logs");
      r.set_log(kPayload);
      // Lets gRPC hold small messages back and send several in one write. WritesDone at the end
      // pushes out whatever is still held.
      const auto hint = grpc::WriteOptions().set_buffer_hint();
      for (int i = 0; i < kItemsPerStream; ++i) w->Write(r, hint);
      w->WritesDone();
      // The results of the single writes are not looked at, as a broken stream shows in the final
      // status. A failure ends the process, so no rate is reported for it.
      if (!w->Finish().ok()) std::abort();
    });
  }
  for (auto& t : threads) t.join();
}

// Works with any server type that has a target. The server is already running when cpu0 is read,
// so its start-up is not charged; connecting the streams is. Five iterations of four streams are
// 1,000,000 items, so 0.8 CPU seconds are reported as 0.8 per million.
template <typename Server>
void run_streams(benchmark::State& state, Server& server) {
  const int streams = static_cast<int>(state.range(0));
  const double cpu0 = cpu_seconds();
  uint64_t items = 0;
  for (auto _ : state) {
    stream_items(server.target, streams);
    items += static_cast<uint64_t>(streams) * kItemsPerStream;
  }
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
  state.counters["cpu_s_per_M"] = (cpu_seconds() - cpu0) / (static_cast<double>(items) / 1e6);
}

void BM_PublishStream_Agent(benchmark::State& state) {
  AgentServer server;
  run_streams(state, server);
}
void BM_PublishStream_BareDispatch(benchmark::State& state) {
  PlainServer server(true);
  run_streams(state, server);
}
void BM_PublishStream_PlainService(benchmark::State& state) {
  PlainServer server(false);
  run_streams(state, server);
}
// The work happens on other threads while the benchmark thread waits in join, so rates must be
// taken over wall-clock time. The argument is the number of streams.
BENCHMARK(BM_PublishStream_Agent)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PublishStream_BareDispatch)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PublishStream_PlainService)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kCallsPerClient = 2000;

// Each client waits for its answer before the next call, so at most `clients` calls are in flight.
// Sixteen clients make 32,000 calls per iteration.
void publish_calls(const std::string& target, int clients) {
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&target, c] {
      grpc::ChannelArguments args;
      // Channels with equal arguments could share one connection; a different value for each
      // client keeps them apart.
      args.SetInt("bench.client", c);
      auto stub = orvk::mevo::LogIngestService::NewStub(
          grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
      orvk::mevo::LogRequest r;
      r.set_topic("bench.logs");
      r.set_log(kPayload);
      for (int i = 0; i < kCallsPerClient; ++i) {
        // A client context serves a single call, so each call needs a new one, while the request
        // is reused.
        grpc::ClientContext ctx;
        orvk::mevo::LogResponse resp;
        if (!stub->Publish(&ctx, r, &resp).ok()) std::abort();
      }
    });
  }
  for (auto& t : threads) t.join();
}

template <typename Server>
void run_publish(benchmark::State& state, Server& server) {
  const int clients = static_cast<int>(state.range(0));
  const double cpu0 = cpu_seconds();
  uint64_t calls = 0;
  for (auto _ : state) {
    publish_calls(server.target, clients);
    calls += static_cast<uint64_t>(clients) * kCallsPerClient;
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  state.counters["cpu_s_per_M"] = (cpu_seconds() - cpu0) / (static_cast<double>(calls) / 1e6);
}

void BM_Publish_Agent(benchmark::State& state) {
  AgentServer server;
  run_publish(state, server);
}
void BM_Publish_BareDispatch(benchmark::State& state) {
  PlainServer server(true);
  run_publish(state, server);
}
void BM_Publish_PlainService(benchmark::State& state) {
  PlainServer server(false);
  run_publish(state, server);
}
BENCHMARK(BM_Publish_Agent)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Publish_BareDispatch)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Publish_PlainService)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
