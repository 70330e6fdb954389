#pragma once
// The shipper of the "quorlen" sinks: each sink bulk-indexes the events of
// its own inputs into its OpenSearch cluster. Every document's answer is
// read: what the cluster did not take (or a sink that cannot be reached)
// goes to the delivery queue, and a handed-back event is confirmed only once
// its document was stored. A sink that cannot connect keeps its events (in
// the queue) and connects again with back-off; after a transport failure,
// no answer within the stall limit (a hung cluster), 429, 5xx or refused
// credentials (401, 403) the rest of its cycle is queued unsent and it backs
// off. Its cluster is then away: the delivery queue is told (it hands the
// sink nothing meanwhile), one delivery at a time tries the cluster, and a
// sink with nothing fresh asks the queue for a probe at the end of each
// back-off. Only a refusal of the event itself (a document's own 400, a
// request refused as such) spends one of a handed-back event's attempts.

#include "config/channel_buffers.hpp"
#include "config/sinks/opensearch_sink.hpp"
#include "shippers/back_off.hpp"
#include "shippers/shipper.hpp"
#include "shippers/shipper_status.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace qf::runtime {
class TaskSet;
}

namespace qf::shippers::opensearch {

class IndexCache;

class OpenSearchShipper final : public Shipper {
 public:
  // One deadline for a graceful stop, requests in flight included.
  static constexpr std::chrono::seconds kStopDeadline{10};
  // Back-off of a sink after a failed connect, transport failure, 429, 5xx,
  // 401 or 403.
  static constexpr std::chrono::milliseconds kFirstRetryDelay = BackOff::kFirstDelay;
  static constexpr std::chrono::milliseconds kMaxRetryDelay = BackOff::kMostDelay;

  OpenSearchShipper(std::vector<config::OpenSearchSinkConfig> sinks, config::ChannelBufferConfig buffers,
                    ShipperServices services = {});
  ~OpenSearchShipper() override;

  runtime::Task<Result<ShipperSender>> start(std::shared_ptr<types::ChannelRegistry> registry) override;
  Result<void> fast_stop() override;
  runtime::Task<Result<void>> stop() override;
  runtime::Task<Result<runtime::UpdateOutcome>> update_config(
      std::shared_ptr<const types::RuntimeContext> context) override;
  runtime::Task<void> handed_over() override;
  ComponentStatus status() const override;
  bool is_running() const override;
  config::ShipperType shipper_type() const override { return config::ShipperType::QuorLen; }
  void set_inventory(inventory::InventoryHandle handle) override;

  const std::vector<config::OpenSearchSinkConfig>& sinks() const { return sinks_; }

  struct Sink;
  using Status = SharedStatus;

 private:
  struct Running;

  std::unique_ptr<Running> take_running();

  std::vector<config::OpenSearchSinkConfig> sinks_;
  config::ChannelBufferConfig buffers_;
  ShipperServices services_;
  inventory::InventoryHandle inventory_;
  std::shared_ptr<IndexCache> index_cache_;
  std::shared_ptr<Status> status_;
  // The hand-overs of fast stops still on their way to the delivery queue.
  std::unique_ptr<runtime::TaskSet> handing_over_;

  mutable std::mutex mu_;  // the running state; never held across a wait
  std::unique_ptr<Running> running_;
};

}  // namespace qf::shippers::opensearch
