/*
 * Runs a real collector and ingest server in the test process, joined by one route table. start()
 * parses the YAML, starts the collector, subscribes to its source and opens the server last;
 * stop() takes the server down first, then the collector. The route table and channel registry
 * belong to the peer itself, so they outlast a stop and serve the next start.
 */
#pragma once
// The agent's own ingest side as a gRPC sink's peer: the embedded server on
// 127.0.0.1 and a gRPC collector whose source channel the test reads.

#include "collectors/collector_context.hpp"
#include "collectors/grpc/collector.hpp"
#include "collectors/grpc/routing.hpp"
#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "servers/grpc/server.hpp"
#include "types/channel_registry.hpp"
#include "types/runtime_context.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qf::shippers::grpc::testing {

class GrpcPeer {
 public:
  // `sources_yaml`: the peer's sources; every test reads the source "peer".
  explicit GrpcPeer(runtime::Runtime& rt, std::string sources_yaml = "sources: {peer: {type: grpc}}\n")
      : rt_(rt), yaml_(std::move(sources_yaml)) {}
  // The runtime is held by reference and blocked on here, so it must outlive the peer.
  ~GrpcPeer() { stop(); }

  // Starts the collector and the server (on `port`, 0: any free one).
  void start(config::GrpcServerConfig cfg = {}, servers::grpc::IssuedTokenLookup issued = nullptr,
             uint16_t port = 0) {
    // A failed fatal assertion returns from start() only; the calling test carries on with a
    // half-started peer.
    auto parsed = config::Config::from_yaml(yaml_);
    ASSERT_TRUE(parsed.ok()) << parsed.error().full();
    types::RuntimeContext ctx;
    ctx.base_config = std::move(*parsed);
    collectors::CollectorContext services;
    services.runtime = &rt_;
    services.grpc_routes = table_;
    services.device_identity = [](const types::RuntimeContext&) {
      return collectors::DeviceIdentity{"peer-dev", std::nullopt, std::nullopt};
    };
    collector_ = std::make_unique<collectors::grpc::GrpcCollector>(ctx, std::move(services));
    ASSERT_TRUE(rt_.block_on(collector_->start(registry_, 100000, {})).ok());
    // Subscribing before the server listens means no event can arrive ahead of the receiver. A
    // restart replaces the receiver, so a reference taken from events() earlier must be fetched
    // again.
    auto rx = rt_.block_on(registry_->subscribe("peer"));
    ASSERT_TRUE(rx.has_value());
    rx_ = std::make_unique<types::EventReceiver>(std::move(*rx));
    cfg.listen_addr = "127.0.0.1:" + std::to_string(port);
    servers::grpc::GrpcServerServices s;
    s.routes = table_;
    s.issued_token = std::move(issued);
    s.runtime = &rt_;
    s.shutdown_deadline = std::chrono::seconds(1);
    auto started = rt_.block_on(servers::grpc::GrpcIngestServer::start(std::move(cfg), std::move(s)));
    ASSERT_TRUE(started.ok()) << started.error().full();
    server_ = std::move(*started);
    port_ = server_->port();
  }

  // The null checks let the destructor repeat an explicit stop or clean up after a start() that
  // ended early. `port_` keeps its value.
  void stop() {
    if (server_) rt_.block_on(server_->stop());
    server_.reset();
    if (collector_) rt_.block_on(collector_->stop());
    collector_.reset();
  }

  uint16_t port() const { return port_; }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  // Valid only once start() has subscribed; before that `rx_` is null.
  types::EventReceiver& events() { return *rx_; }

 private:
  runtime::Runtime& rt_;
  std::string yaml_;
  std::shared_ptr<collectors::grpc::GrpcRouteTable> table_ = std::make_shared<collectors::grpc::GrpcRouteTable>();
  std::shared_ptr<types::ChannelRegistry> registry_ = types::ChannelRegistry::create();
  std::unique_ptr<collectors::grpc::GrpcCollector> collector_;
  std::unique_ptr<servers::grpc::GrpcIngestServer> server_;
  std::unique_ptr<types::EventReceiver> rx_;
  uint16_t port_ = 0;
};

}  // namespace qf::shippers::grpc::testing
