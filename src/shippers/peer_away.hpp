#pragma once
// Whether one sink's peer is away (it refused, hung or was overloaded) and
// when to try it again, with what the delivery queue is told about it:
// set_away on the transitions only, and while away one probe (a queued
// event owed to the sink, handed back) at the end of each back-off delay
// when the sink has nothing fresh to try. The first delivery after an
// outage tells the queue the peer is back, which runs a pass for the sink.
//
// Thread-safe: a sink's task, its deliveries and a client library's
// completion threads use it at once; nothing is called out under its lock.
// delivered() costs atomic loads only while the peer is neither away nor
// backed off, so it may be called per delivered event.

#include "config/shipper_type.hpp"
#include "inventory/inventory_handle.hpp"
#include "runtime/clock.hpp"
#include "shippers/back_off.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qf::shippers {

class PeerAway {
 public:
  using Duration = runtime::Clock::duration;
  using TimePoint = runtime::Clock::time_point;

  PeerAway() = default;
  PeerAway(const PeerAway&) = delete;
  PeerAway& operator=(const PeerAway&) = delete;

  // The queue this sink's transitions and probes go to; until then (and
  // with an empty handle) nobody is told.
  void attach(inventory::InventoryHandle queue, config::ShipperType kind, std::string sink) {
    std::lock_guard lock(mu_);
    queue_ = std::move(queue);
    kind_ = kind;
    sink_ = std::move(sink);
  }

  bool away() const { return away_.load(std::memory_order_acquire); }
  // True while a failure's delay has not passed.
  bool waiting(TimePoint now) const {
    if (!delayed_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(mu_);
    return backoff_.waiting(now);
  }
  TimePoint resume_at() const {
    std::lock_guard lock(mu_);
    return backoff_.resume_at();
  }

  // A delivery failed. With `away` the peer took nothing (refused, not
  // reached, hung, overloaded): it is away from now on (the queue is told
  // once, and hands the sink nothing until it is back). Without, the peer
  // answered and refused the events themselves: the sink only waits. The
  // next try waits a growing delay; a failure while the delay runs does not
  // lengthen it. Returns the delay.
  Duration fail(TimePoint now, bool away = true) {
    bool tell = false;
    Duration delay;
    Target to;
    {
      std::lock_guard lock(mu_);
      if (!backoff_.waiting(now)) backoff_.fail(now);
      delayed_.store(true, std::memory_order_release);
      if (away && !away_.load(std::memory_order_relaxed)) {
        away_.store(true, std::memory_order_release);
        tell = true;
        to = target_locked();
      }
      probe_at_ = backoff_.resume_at();
      delay = backoff_.delay();
      probe_gap_ = std::max<Duration>(delay, BackOff::kFirstDelay);
    }
    if (tell) to.queue.set_away(to.kind, to.sink, true);
    return delay;
  }

  // The peer took a delivery: the next failure starts from the first delay
  // (a delay that another delivery's failure started still runs, unless the
  // peer was away). True when it was away: the queue is told it is back,
  // which asks for a pass.
  bool delivered(TimePoint now) {
    if (!away_.load(std::memory_order_acquire) && !delayed_.load(std::memory_order_acquire)) return false;
    Target to;
    {
      std::lock_guard lock(mu_);
      const bool was_away = away_.load(std::memory_order_relaxed);
      if (!was_away && backoff_.waiting(now)) return false;
      backoff_.reset();
      delayed_.store(false, std::memory_order_release);
      if (!was_away) return false;
      away_.store(false, std::memory_order_release);
      to = target_locked();
    }
    to.queue.set_away(to.kind, to.sink, false);
    return true;
  }

  // While away: when the next probe is due (at the end of the current
  // delay; after a probe that brought no failure, a growing while later,
  // up to the longest delay); none otherwise.
  std::optional<TimePoint> next_probe() const {
    if (!away_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mu_);
    if (!away_.load(std::memory_order_relaxed)) return std::nullopt;
    return probe_at_;
  }

  // Away and the probe due: asks the queue for one event owed to the sink
  // (it comes like any hand-back; nothing comes when nothing is owed). The
  // next one is due a while later (see next_probe).
  void probe_if_due(TimePoint now) { ask_probe(now, false); }
  // Away: asks for a probe at once (the peer looks reachable again).
  void probe_now(TimePoint now) { ask_probe(now, true); }

 private:
  struct Target {
    inventory::InventoryHandle queue;
    config::ShipperType kind = config::ShipperType::File;
    std::string sink;
  };
  Target target_locked() const { return Target{queue_, kind_, sink_}; }

  void ask_probe(TimePoint now, bool at_once) {
    Target to;
    {
      std::lock_guard lock(mu_);
      if (!away_.load(std::memory_order_relaxed)) return;
      if (!at_once && now < probe_at_) return;
      probe_at_ = now + probe_gap_;
      probe_gap_ = std::min<Duration>(probe_gap_ * 2, BackOff::kMostDelay);
      to = target_locked();
    }
    to.queue.probe(to.kind, to.sink);
  }

  mutable std::mutex mu_;
  inventory::InventoryHandle queue_;
  config::ShipperType kind_ = config::ShipperType::File;
  std::string sink_;
  std::atomic<bool> away_{false};
  std::atomic<bool> delayed_{false};  // the back-off has a delay
  BackOff backoff_;
  TimePoint probe_at_{};
  Duration probe_gap_ = BackOff::kFirstDelay;
};

}  // namespace qf::shippers
