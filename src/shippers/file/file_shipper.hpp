#pragma once
// The shipper of the "file" sinks: each sink writes the events of its own
// inputs as NDJSON lines into `<path>/<identifier>-events.ndjson`, rotated by
// size. A write that fails (a full disk, a quota, an I/O error) is retried
// with a short back-off, and the sink tells the delivery queue it cannot
// write, so that the queue holds back what is owed to it. Once a sink has
// failed for longer than its `batch_interval`, it hands what it cannot write
// to the delivery queue, owed to itself, and keeps taking input, so a full
// disk under one sink does not stall the others that read the same inputs.
// A handed-back event it cannot write stays queued with no retry spent: the
// fault is the disk's, not the event's. With nothing fresh to write, it asks
// the queue for one of its events at the end of each back-off step, to find
// out whether the disk takes it again; after its next good write the queue
// hands the rest back. Only while the queue cannot take them (none, or
// refused) does the sink keep them, and its channel fills and slows its
// inputs. Nothing is lost either way. Events the queue hands back are
// written like the others and confirmed once written.

#include "config/channel_buffers.hpp"
#include "config/sinks/file_sink.hpp"
#include "shippers/shipper.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace qf::runtime {
class TaskSet;
}

namespace qf::shippers::file {

class FileShipper final : public Shipper {
 public:
  // How long a graceful stop works off what it holds before it cuts short.
  static constexpr std::chrono::seconds kStopDeadline{5};
  // Longest wait between two tries of a failing write.
  static constexpr std::chrono::milliseconds kMaxRetryDelay{1000};

  FileShipper(std::vector<config::FileSinkConfig> sinks, config::ChannelBufferConfig buffers,
              ShipperServices services = {});
  ~FileShipper() override;

  runtime::Task<Result<ShipperSender>> start(std::shared_ptr<types::ChannelRegistry> registry) override;
  Result<void> fast_stop() override;
  runtime::Task<Result<void>> stop() override;
  runtime::Task<void> handed_over() override;
  runtime::Task<Result<runtime::UpdateOutcome>> update_config(
      std::shared_ptr<const types::RuntimeContext> context) override;
  ComponentStatus status() const override;
  bool is_running() const override;
  config::ShipperType shipper_type() const override { return config::ShipperType::File; }
  void set_inventory(inventory::InventoryHandle handle) override;

  const std::vector<config::FileSinkConfig>& sinks() const { return sinks_; }

 private:
  struct Running;

  std::unique_ptr<Running> take_running();

  std::vector<config::FileSinkConfig> sinks_;
  config::ChannelBufferConfig buffers_;
  ShipperServices services_;
  inventory::InventoryHandle inventory_;
  // The hand-overs of fast stops still on their way to the delivery queue.
  std::unique_ptr<runtime::TaskSet> handing_over_;

  mutable std::mutex mu_;  // the status and the running state; never held across a wait
  ComponentStatus status_;
  std::unique_ptr<Running> running_;
};

}  // namespace qf::shippers::file
