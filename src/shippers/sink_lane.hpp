#pragma once
// What one sink of a shipper receives: its own bounded channel of items, fed
// by the shipper's forwarding tasks (the sink's inputs) and by its dispatcher
// (events the delivery queue handed back).

#include "config/shipper_type.hpp"
#include "inventory/delivery.hpp"
#include "inventory/inventory_handle.hpp"
#include "runtime/channel.hpp"
#include "types/log_event.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qf::shippers {

// The acknowledgement owed for one handed-back event, shared by the sinks it
// went to. Once every one of them has settled it, the queue is told once:
// delivered when all delivered it, failed otherwise. One that was never
// settled by all (given up at a fast stop) is released on destruction: the
// queue may hand it back again, and no attempt is counted.
class HandBack {
 public:
  HandBack(inventory::InventoryHandle queue, config::ShipperType kind, inventory::MessageId id, size_t sinks)
      : queue_(std::move(queue)), kind_(kind), id_(id), left_(sinks) {}
  ~HandBack() {
    if (left_.load(std::memory_order_acquire) > 0) queue_.release(kind_, id_);
  }
  HandBack(const HandBack&) = delete;
  HandBack& operator=(const HandBack&) = delete;

  // One sink is done with the event: delivered it, or failed it.
  void settle(bool delivered) {
    if (!delivered) failed_.store(true, std::memory_order_relaxed);
    if (left_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (failed_.load(std::memory_order_relaxed)) queue_.report_failure(kind_, id_);
    else queue_.confirm(kind_, id_);
  }

  inventory::MessageId id() const { return id_; }

 private:
  inventory::InventoryHandle queue_;
  config::ShipperType kind_;
  inventory::MessageId id_;
  std::atomic<size_t> left_;
  std::atomic<bool> failed_{false};
};

struct SinkItem {
  types::LogEventPtr event;
  std::shared_ptr<HandBack> hand_back;  // null for a fresh event
  // The one lane (position among the shipper's sinks) the item is owed to;
  // none: every lane it is handed to.
  std::optional<size_t> only_lane = std::nullopt;

  bool for_lane(size_t lane) const { return !only_lane || *only_lane == lane; }
};

class SinkLane {
 public:
  explicit SinkLane(size_t capacity) {
    auto [tx, rx] = runtime::channel<SinkItem>(capacity);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  SinkLane(const SinkLane&) = delete;
  SinkLane& operator=(const SinkLane&) = delete;

  const runtime::Sender<SinkItem>& sender() const { return tx_; }
  // The consumer's end: used by the sink's task, and by its owner once that
  // task has ended (take_rest).
  runtime::Receiver<SinkItem>& receiver() { return rx_; }

  // Once nothing feeds or consumes the lane any more: closes it and takes
  // what it still holds, its channel's contents first, then the spill.
  std::vector<SinkItem> take_rest() {
    rx_.close();
    std::vector<SinkItem> rest;
    while (rx_.try_recv_many(rest) == runtime::RecvStatus::ok) {
    }
    auto spilled = take_spilled();
    rest.insert(rest.end(), std::make_move_iterator(spilled.begin()), std::make_move_iterator(spilled.end()));
    return rest;
  }

  // Items a forwarder held when it was cut short (a fast stop, a deadline):
  // the sink's task takes them after the channel's contents in its last pass.
  void spill(std::vector<SinkItem> items) {
    if (items.empty()) return;
    std::lock_guard lock(mu_);
    if (spilled_.empty()) spilled_ = std::move(items);
    else spilled_.insert(spilled_.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  std::vector<SinkItem> take_spilled() {
    std::lock_guard lock(mu_);
    return std::move(spilled_);
  }

 private:
  runtime::Sender<SinkItem> tx_;
  runtime::Receiver<SinkItem> rx_;
  std::mutex mu_;
  std::vector<SinkItem> spilled_;
};

using SinkLanes = std::vector<std::shared_ptr<SinkLane>>;

}  // namespace qf::shippers
