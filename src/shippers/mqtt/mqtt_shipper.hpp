#pragma once
// The shipper of the "mqtt" sinks: each sink publishes the events of its own
// inputs to its broker at QoS 1, one message per topic (cut at the sink's
// byte limit and the packet limit), and counts an event delivered only once
// the broker acknowledged it (PUBACK). A sink hands its client at most its
// in-flight window of messages, and only on a live connection. A broker
// not reached for a batch interval, or that acknowledged nothing for the
// stall limit (hung, its connection up), is away: what the client held is
// queued (it may come twice, it is never lost) and the client made anew,
// what comes meanwhile is queued at once, owed to the sink alone, spending
// no attempt, and the queue is told, so that it hands the sink nothing.
// The client reconnects at the sink's back-off pace (250 ms doubling to
// 5 s); connected again, the sink asks the queue for a probe, one message
// at a time until an acknowledgement says the broker is back, whereupon
// the queue hands back the rest. What the broker cannot take (an invalid
// topic, an event alone over the limit) stays queued and spends an
// attempt. A sink whose settings fail keeps its events in the queue and
// tries them again with back-off.

#include "config/channel_buffers.hpp"
#include "config/sinks/mqtt_sink.hpp"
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

namespace qf::shippers::mqtt {

class MqttShipper final : public Shipper {
 public:
  // One deadline for a graceful stop, acknowledgements awaited included.
  static constexpr std::chrono::seconds kStopDeadline{10};
  // Back-off of a sink whose settings could not be made into a client.
  static constexpr std::chrono::milliseconds kFirstRetryDelay = BackOff::kFirstDelay;
  static constexpr std::chrono::milliseconds kMaxRetryDelay = BackOff::kMostDelay;
  // How often one refused topic (or oversized event's topic) is logged.
  static constexpr std::chrono::minutes kRefusalLogInterval{1};

  MqttShipper(std::vector<config::MqttSinkConfig> sinks, config::ChannelBufferConfig buffers,
              ShipperServices services = {});
  ~MqttShipper() override;

  runtime::Task<Result<ShipperSender>> start(std::shared_ptr<types::ChannelRegistry> registry) override;
  Result<void> fast_stop() override;
  runtime::Task<Result<void>> stop() override;
  runtime::Task<Result<runtime::UpdateOutcome>> update_config(
      std::shared_ptr<const types::RuntimeContext> context) override;
  runtime::Task<void> handed_over() override;
  ComponentStatus status() const override;
  bool is_running() const override;
  config::ShipperType shipper_type() const override { return config::ShipperType::Mqtt; }
  void set_inventory(inventory::InventoryHandle handle) override;

  const std::vector<config::MqttSinkConfig>& sinks() const { return sinks_; }
  // The graceful stop's deadline (kStopDeadline unless set; tests shorten it).
  void set_stop_deadline(std::chrono::milliseconds deadline) { stop_deadline_ = deadline; }

  struct Sink;
  using Status = SharedStatus;

 private:
  struct Running;

  std::unique_ptr<Running> take_running();

  std::vector<config::MqttSinkConfig> sinks_;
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

}  // namespace qf::shippers::mqtt
