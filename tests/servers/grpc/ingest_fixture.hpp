/*
 * Runs a real server inside the test process and lets a test play both the sender and the source
 * that reads the events. A test calls install() to put a route in the table, start() to serve that
 * table, then stub() for a client. What a call publishes goes through the route's channel to rx_,
 * and drain() moves it into received_. The table is shared with the running server, so a test can
 * swap or clear routes between calls.
 */
#pragma once
// The embedded ingest server on 127.0.0.1 port 0, a route table with one
// source channel, and generated clients.

#include "collectors/grpc/routing.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_support.hpp"
#include "servers/grpc/server.hpp"
#include "support/instrumented.hpp"
#include "types/log_event.hpp"

#include "log_ingest.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qf::servers::grpc::testing {

namespace cg = qf::collectors::grpc;
namespace rt = qf::runtime;
using namespace std::chrono_literals;
using Metadata = std::vector<std::pair<std::string, std::string>>;

inline orvk::mevo::LogRequest request(const std::string& topic, const std::string& log) {
  orvk::mevo::LogRequest r;
  r.set_topic(topic);
  r.set_log(log);
  return r;
}

inline void add(::grpc::ClientContext& ctx, const Metadata& md, std::chrono::milliseconds deadline = 20s) {
  for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
  // The deadline is an absolute time counted from here, so call this just before the RPC, with a
  // fresh context for each one.
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
}

class IngestServerTest : public ::testing::Test {
 public:
  ~IngestServerTest() override {
    // The server stops before its routes are cleared, and both steps need runtime_, which still
    // exists in the destructor body.
    stop();
    runtime_.block_on(table_->clear());
  }

  // One source "src" taking every topic, with a channel of `capacity`.
  void install(std::size_t capacity = 100000) {
    auto [tx, rx] = rt::channel<types::LogEventPtr>(capacity);
    cg::GrpcRoute r;
    r.identifier = "src";
    r.patterns = cg::compile_include_patterns({"*"});
    r.sender = std::move(tx);
    std::vector<cg::GrpcRoute> routes;
    routes.push_back(std::move(r));
    table_->install(std::move(routes));
    // The previous receiver is dropped only after the table has the new route; received_ is kept,
    // so counts run on across installs.
    rx_ = std::make_unique<rt::Receiver<types::LogEventPtr>>(std::move(rx));
  }

  Result<void> start(config::GrpcServerConfig cfg, IssuedTokenLookup issued = nullptr,
                     std::chrono::milliseconds shutdown = 1s,
                     const std::function<void(GrpcServerServices&)>& tweak = nullptr) {
    GrpcServerServices s;
    s.routes = table_;
    s.issued_token = std::move(issued);
    s.runtime = &runtime_;
    s.shutdown_deadline = shutdown;
    // Runs last so that a test can override the defaults set above.
    if (tweak) tweak(s);
    auto started = runtime_.block_on(GrpcIngestServer::start(std::move(cfg), std::move(s)));
    if (!started) return std::move(started).error();
    server_ = std::move(started).value();
    return ok();
  }

  static config::GrpcServerConfig loopback() {
    config::GrpcServerConfig c;
    c.listen_addr = "127.0.0.1:0";
    return c;
  }

  void stop() {
    // Does nothing without a server, so a test may stop early and the destructor can call this
    // again.
    if (server_) runtime_.block_on(server_->stop());
    server_.reset();
  }

  // Needs a successful start(): port 0 lets the system choose, and only the server knows the
  // result.
  std::string target() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  std::unique_ptr<orvk::mevo::LogIngestService::Stub> stub(
      std::shared_ptr<::grpc::ChannelCredentials> creds = ::grpc::InsecureChannelCredentials(),
      const ::grpc::ChannelArguments& args = {}) {
    return orvk::mevo::LogIngestService::NewStub(::grpc::CreateCustomChannel(target(), creds, args));
  }

  // Events taken off the source channel so far.
  std::size_t drain() {
    std::vector<types::LogEventPtr> got;
    rx_->try_recv_many(got);
    for (auto& e : got) received_.push_back(e->raw_text().str());
    // The total since the fixture was built, not this call's catch: after wait_events(5), a
    // drain() that finds nothing still returns 5.
    return received_.size();
  }
  // Waits (bounded) until `n` events were taken.
  bool wait_events(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + 20s * testing_support::kSlowdown;
    // Each pass also empties the channel, which lets senders blocked on a full one continue.
    while (drain() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Declared first so that it is destroyed last, after the server, receiver and table.
  rt::Runtime runtime_{rt::testing::workers(4)};
  std::shared_ptr<cg::GrpcRouteTable> table_ = std::make_shared<cg::GrpcRouteTable>(500ms);
  std::unique_ptr<rt::Receiver<types::LogEventPtr>> rx_;
  std::vector<std::string> received_;
  std::unique_ptr<GrpcIngestServer> server_;
};

}  // namespace qf::servers::grpc::testing
