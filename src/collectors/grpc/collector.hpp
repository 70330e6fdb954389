#pragma once
// The gRPC collector: it owns no socket. The embedded ingest server routes
// each message through the route table, which this collector fills when it
// starts (one route per gRPC source) and clears when it stops.

#include "collectors/collector.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qf::collectors::grpc {

class GrpcRouteTable;

class GrpcCollector final : public Collector {
 public:
  explicit GrpcCollector(const types::RuntimeContext& context, CollectorContext services = {});
  ~GrpcCollector() override;

  ContextGuard context() override;
  runtime::Task<Result<void>> start(std::shared_ptr<types::ChannelRegistry> channels, std::size_t capacity,
                                    TicketSender ticket_sender) override;
  runtime::Task<Result<runtime::UpdateOutcome>> update_context(types::RuntimeContext context) override;
  runtime::Task<void> stop() override;
  CollectorStatus status() const override;
  std::vector<std::string> active_tasks() const override;
  bool is_running() const override;
  CollectorType collector_type() const override { return CollectorType::Grpc; }

  const std::shared_ptr<GrpcRouteTable>& route_table() const { return table_; }

 private:
  // The routes of the gRPC sources of `ctx`; the count of sources in `sources`.
  runtime::Task<Result<std::size_t>> install_routes(const types::RuntimeContext& ctx);

  CollectorContext services_;
  std::shared_ptr<GrpcRouteTable> table_;
  mutable std::mutex ctx_mu_;
  types::RuntimeContext context_;
  CollectorStatus status_;
  std::shared_ptr<types::ChannelRegistry> channels_;  // of the current start
  std::size_t capacity_ = 1;
  DeviceIdentity identity_;  // read once per start
};

}  // namespace qf::collectors::grpc
