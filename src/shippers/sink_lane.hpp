#pragma once
// What one sink of a shipper receives: its own bounded channel of items, fed
// by the shipper's forwarding tasks (the sink's inputs) and by its dispatcher
// (events the delivery queue handed back).

#include "config/shipper_type.hpp"
#include "inventory/delivery.hpp"
#include "inventory/inventory_handle.hpp"
#include "runtime/channel.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qf::shippers {

// How one sink finished with a handed-back event.
enum class Settled : uint8_t {
  delivered,  // the peer took it
  rejected,   // the peer answered and refused this event: one attempt spent
  untried,    // not sent, or the peer was away (refused, hung, overloaded):
              // no attempt spent, a later pass hands it back again
};

// The acknowledgement owed for one handed-back event, shared by the sinks it
// went to. Once every one of them has settled it, the queue is told once:
// delivered when all delivered it; released (no attempt) when none
// delivered and none rejected it; failed (one attempt) otherwise, so that a
// sink that keeps taking it is not sent it without end. One that was never
// settled by all (given up at a fast stop) is released on destruction: the
// queue may hand it back again, and no attempt is counted.
class HandBack {
 public:
  // No lane restriction: every lane the item is handed to.
  static constexpr size_t kEveryLane = std::numeric_limits<size_t>::max();
  // Owed to a sink the shipper does not have: no lane.
  static constexpr size_t kNoLane = kEveryLane - 1;

  HandBack(inventory::InventoryHandle queue, config::ShipperType kind, inventory::MessageId id, size_t sinks,
           size_t only_lane = kEveryLane)
      : queue_(std::move(queue)), kind_(kind), id_(id), only_lane_(only_lane), left_(sinks) {}
  ~HandBack() {
    if (left_.load(std::memory_order_acquire) > 0) queue_.release(kind_, id_);
  }
  HandBack(const HandBack&) = delete;
  HandBack& operator=(const HandBack&) = delete;

  // One sink is done with the event.
  void settle(Settled how) {
    const uint8_t bit = how == Settled::delivered ? kDelivered : how == Settled::rejected ? kRejected : kUntried;
    seen_.fetch_or(bit, std::memory_order_relaxed);
    if (left_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const uint8_t seen = seen_.load(std::memory_order_relaxed);
    if (seen == kDelivered) queue_.confirm(kind_, id_);
    else if ((seen & (kDelivered | kRejected)) == 0) queue_.release(kind_, id_);
    else queue_.report_failure(kind_, id_);
  }
  // Delivered, or refused by the peer for this event.
  void settle(bool delivered) { settle(delivered ? Settled::delivered : Settled::rejected); }

  inventory::MessageId id() const { return id_; }
  size_t only_lane() const { return only_lane_; }

 private:
  friend class HandBackRef;

  inventory::InventoryHandle queue_;
  config::ShipperType kind_;
  inventory::MessageId id_;
  size_t only_lane_;
  static constexpr uint8_t kDelivered = 1, kRejected = 2, kUntried = 4;

  std::atomic<size_t> left_;
  std::atomic<uint8_t> seen_{0};
  std::atomic<uint32_t> refs_{1};
};

// Shared ownership of a HandBack in one pointer's width (items are moved
// through channels as deep as a shipper's capacity, so their size is what
// those moves cost). Null for a fresh event; a fresh event owed to one lane
// carries that lane in place of the pointer, and still reads as null.
class HandBackRef {
 public:
  HandBackRef() = default;
  HandBackRef(std::nullptr_t) {}  // NOLINT: a fresh event's
  HandBackRef(const HandBackRef& o) noexcept : bits_(o.bits_) {
    if (HandBack* p = get()) p->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  HandBackRef(HandBackRef&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
  HandBackRef& operator=(HandBackRef o) noexcept {
    std::swap(bits_, o.bits_);
    return *this;
  }
  ~HandBackRef() { reset(); }

  template <typename... Args>
  static HandBackRef make(Args&&... args) {
    HandBackRef r;
    r.bits_ = reinterpret_cast<uintptr_t>(new HandBack(std::forward<Args>(args)...));
    return r;
  }
  // A fresh event owed to `lane` alone.
  static HandBackRef lane_only(size_t lane) {
    HandBackRef r;
    r.bits_ = (static_cast<uintptr_t>(lane) << 1) | 1u;
    return r;
  }

  void reset() noexcept {
    HandBack* p = get();
    bits_ = 0;
    if (p && p->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p;
  }
  HandBack* get() const noexcept { return (bits_ & 1u) ? nullptr : reinterpret_cast<HandBack*>(bits_); }
  HandBack* operator->() const noexcept { return get(); }
  HandBack& operator*() const noexcept { return *get(); }
  explicit operator bool() const noexcept { return get() != nullptr; }

  bool for_lane(size_t lane) const noexcept {
    if (bits_ & 1u) return (bits_ >> 1) == (static_cast<uintptr_t>(lane) & (~uintptr_t{0} >> 1));
    const HandBack* p = get();
    return !p || p->only_lane_ == HandBack::kEveryLane || p->only_lane_ == lane;
  }

 private:
  uintptr_t bits_ = 0;
};

struct SinkItem {
  types::LogEventPtr event;
  // Null for a fresh event. Also the one lane (position among the shipper's
  // sinks) the item is owed to, when it is owed to one.
  HandBackRef hand_back;

  bool for_lane(size_t lane) const { return hand_back.for_lane(lane); }
};

class SinkLane {
 public:
  // `capacity` items, and at most `bytes` of events in them (none: no byte
  // bound), weighed as the registry's channels weigh theirs.
  explicit SinkLane(size_t capacity, size_t bytes = SIZE_MAX) {
    const runtime::ByteBound<SinkItem> bound{bytes,
                                             [](const SinkItem& item) { return types::channel_bytes_of(item.event); }};
    auto [tx, rx] = runtime::channel<SinkItem>(capacity, bound);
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
