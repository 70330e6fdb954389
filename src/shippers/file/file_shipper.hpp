#pragma once
// The shipper of the "file" sinks: each sink writes the events of its own
// inputs as NDJSON lines into `<path>/<identifier>-events.ndjson`, rotated by
// size. It never queues: a write that fails is retried with back-off while
// the sink's channel fills and slows its inputs, so nothing is lost; events
// the delivery queue hands back are written like the others and confirmed
// once written.

#include "config/channel_buffers.hpp"
#include "config/sinks/file_sink.hpp"
#include "shippers/shipper.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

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

  mutable std::mutex mu_;  // the status and the running state; never held across a wait
  ComponentStatus status_;
  std::unique_ptr<Running> running_;
};

}  // namespace qf::shippers::file
