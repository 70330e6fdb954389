#pragma once
// The shipper of the Kafka sinks: each sink produces the events of its own
// inputs to its cluster, one message per event (topic from the event's
// tenant prefix and index, key its source identifier, value its JSON text).
// Delivery is observed: an event counts as delivered only when its delivery
// report says so; one that fails (or that a stop purges) goes to the
// delivery queue owed to its sink, and a handed-back event is confirmed only
// by its report. Only a refusal of that very event (too large, an invalid or
// unknown topic, not authorised, a record the broker rejects) spends one of
// its attempts; one that was not sent, or sent while the brokers were away,
// spends none.
//
// Brokers that take nothing, whether they refuse or hang, are away: once a
// produced batch has had no report for the stall limit, what the producers
// still hold is purged from them and queued, the queue is told the sink is
// away, and the sink tries again after a growing delay (its next batch, or
// a probe the queue hands back); the first delivery ends it. A sink whose
// clients cannot be made keeps its events (in the queue) the same way. A
// sink with a transactional id produces each batch in one transaction and
// settles it after the commit; a transaction that does not commit is
// aborted and its batch sent again; one whose messages have no reports
// within the stall limit, or whose commit is not answered while the
// transaction may live, is queued and its producer replaced.

#include "config/channel_buffers.hpp"
#include "config/sinks/kafka_sink.hpp"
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

namespace qf::shippers::kafka {

class KafkaShipper final : public Shipper {
 public:
  // One deadline for a graceful stop: the lanes drained, then the
  // producers flushed; what is left then is purged and queued.
  static constexpr std::chrono::seconds kStopDeadline{10};
  // How long purged messages' reports are waited for at a stop.
  static constexpr std::chrono::seconds kPurgeWait{3};
  // Back-off of a sink whose brokers are away or whose clients cannot be
  // made.
  static constexpr std::chrono::milliseconds kFirstRetryDelay = BackOff::kFirstDelay;
  static constexpr std::chrono::milliseconds kMaxRetryDelay = BackOff::kMostDelay;
  // Delivery failures, client errors and invalid topic names are logged
  // per sink at most once per interval, with a count.
  static constexpr std::chrono::seconds kFailureLogInterval{10};
  // Transactions one batch is tried in before it is queued. An abort or the
  // producer's set-up that fails retriably (a time-out) is made again until
  // the stall limit; a commit, once the brokers reported its messages,
  // until its transaction's time-out.
  static constexpr int kTxnAttempts = 3;
  // How often at most a sink with messages in its producers looks at their
  // reports (stalls, failed ones to queue).
  static constexpr std::chrono::milliseconds kWatchInterval{250};
  // Events a full delivery queue (back-pressure) refused wait this long
  // before they are tried again.
  static constexpr std::chrono::seconds kHeldRetry{1};

  KafkaShipper(std::vector<config::KafkaSinkConfig> sinks, config::ChannelBufferConfig buffers,
               ShipperServices services = {});
  ~KafkaShipper() override;

  runtime::Task<Result<ShipperSender>> start(std::shared_ptr<types::ChannelRegistry> registry) override;
  Result<void> fast_stop() override;
  runtime::Task<Result<void>> stop() override;
  runtime::Task<Result<runtime::UpdateOutcome>> update_config(
      std::shared_ptr<const types::RuntimeContext> context) override;
  runtime::Task<void> handed_over() override;
  ComponentStatus status() const override;
  bool is_running() const override;
  config::ShipperType shipper_type() const override { return config::ShipperType::Kafka; }
  void set_inventory(inventory::InventoryHandle handle) override;

  const std::vector<config::KafkaSinkConfig>& sinks() const { return sinks_; }

  struct Sink;
  using Status = SharedStatus;

 private:
  struct Running;

  std::unique_ptr<Running> take_running();

  std::vector<config::KafkaSinkConfig> sinks_;
  config::ChannelBufferConfig buffers_;
  ShipperServices services_;
  inventory::InventoryHandle inventory_;
  std::shared_ptr<Status> status_;
  // The hand-overs of fast stops still on their way to the delivery queue.
  std::unique_ptr<runtime::TaskSet> handing_over_;

  mutable std::mutex mu_;  // the running state; never held across a wait
  std::unique_ptr<Running> running_;
};

}  // namespace qf::shippers::kafka
