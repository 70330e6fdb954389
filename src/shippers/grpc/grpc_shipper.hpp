#pragma once
// The shipper of the "grpc" sinks: each sink calls its peer's ingest
// service (orvk.mevo.LogIngestService) with the events of its own inputs,
// one request per event, in chunks per topic (PublishStream; Publish per
// event when `use_streaming` is false), a few calls at once. Every answer
// is read, and a handed-back event is confirmed only by an accepted one.
// What the peer refused (`accepted` false, INVALID_ARGUMENT) goes to the
// delivery queue owed to its sink and spends an attempt. A call that
// failed otherwise tried nothing: the peer is away (not reached, timed
// out, overloaded, refusing the sink's calls). A call waits at most the
// stall limit (a hung peer is away too); then what it carried and what
// comes meanwhile is queued unsent, spending no attempt, the queue is told
// the peer is away, the sink backs off (250 ms doubling to 5 s) and its
// next call is the probe: fresh events, or at the end of each back-off
// one the queue hands back. Its channels retry at the same pace, and one
// whose last connection attempt failed is made afresh for the probe, so a
// peer that is back is found within seconds. After `accepted` false the
// sink backs off the same way, without telling the queue. An event over the
// peer's message limit (the sink's own, or the one the peer named when it
// cut a stream) is dropped and counted, never sent or queued; a stream cut
// at such an event settles the events before it and sends those after it
// again. Each call carries the sink's headers and the device's current
// token under "x-device-token". An event without index or tenant prefix
// has no topic: it stays in the queue, never sent.

#include "config/channel_buffers.hpp"
#include "config/sinks/grpc_sink.hpp"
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

namespace qf::shippers::grpc {

class GrpcShipper final : public Shipper {
 public:
  // One deadline for a graceful stop, calls in flight included.
  static constexpr std::chrono::seconds kStopDeadline{10};
  static constexpr std::chrono::milliseconds kFirstRetryDelay = BackOff::kFirstDelay;
  static constexpr std::chrono::milliseconds kMaxRetryDelay = BackOff::kMostDelay;
  // How often a sink logs the events it keeps for want of a topic.
  static constexpr std::chrono::minutes kEmptyTopicLogInterval{1};

  GrpcShipper(std::vector<config::GrpcSinkConfig> sinks, config::ChannelBufferConfig buffers,
              ShipperServices services = {});
  ~GrpcShipper() override;

  runtime::Task<Result<ShipperSender>> start(std::shared_ptr<types::ChannelRegistry> registry) override;
  Result<void> fast_stop() override;
  runtime::Task<Result<void>> stop() override;
  runtime::Task<Result<runtime::UpdateOutcome>> update_config(
      std::shared_ptr<const types::RuntimeContext> context) override;
  runtime::Task<void> handed_over() override;
  ComponentStatus status() const override;
  bool is_running() const override;
  config::ShipperType shipper_type() const override { return config::ShipperType::Grpc; }
  void set_inventory(inventory::InventoryHandle handle) override;

  const std::vector<config::GrpcSinkConfig>& sinks() const { return sinks_; }
  // The graceful stop's deadline (kStopDeadline unless set; tests shorten it).
  void set_stop_deadline(std::chrono::milliseconds deadline) { stop_deadline_ = deadline; }

  struct Sink;
  using Status = SharedStatus;

 private:
  struct Running;

  std::unique_ptr<Running> take_running();

  std::vector<config::GrpcSinkConfig> sinks_;
  config::ChannelBufferConfig buffers_;
  ShipperServices services_;
  inventory::InventoryHandle inventory_;
  std::chrono::milliseconds stop_deadline_{kStopDeadline};
  std::shared_ptr<Status> status_;
  // The hand-overs of fast stops still on their way to the delivery queue.
  std::unique_ptr<runtime::TaskSet> handing_over_;

  mutable std::mutex mu_;  // the running state; never held across a wait
  std::unique_ptr<Running> running_;
};

}  // namespace qf::shippers::grpc
