#pragma once
// A bound on fresh events in flight: events an input that can be slowed
// (TCP, a broker subscription, a consumer, an RPC) has taken from its sender
// and that are not yet delivered by every sink they went to, stored in the
// delivery queue, or dropped. Channels are sized in events each; this one
// count spans all of them, so what a kill -9 can lose stays within the
// bound whatever the channels could hold.
//
// Counting follows the events themselves: each holds an AdmissionRef, a
// share of the ticket of the batch it was read in (one TCP read, one poll),
// and copies of an event share it too. The ticket gives its batch's count
// back to the gauge when its last holder is gone, wherever that happens, so
// no hop has to count. The producer charges a batch once, when it hands it
// on; an event costs no atomic operation at the producer (AdmissionBatch
// hands out shares under a bias) and one uncontended decrement when freed.
//
// Inputs ask `over()` (two relaxed loads) before they take more from their
// senders and wait in `wait_room` while it holds. Waiters are woken all at
// once by the release that brings the count under the resume mark, an
// eighth below the bound, so that a wake-up gives room for many reads and
// not one: at the bound itself each release would wake every waiting input
// for one read's worth. Each looks again before it reads. What passes the
// bound is at most what the inputs took in their last reads.

#include "runtime/admission_ref.hpp"
#include "runtime/detail/wait.hpp"
#include "runtime/stop.hpp"
#include "runtime/task.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace qf::runtime {

class AdmissionGauge final : public detail::WaitOwner {
 public:
  struct Bound {
    std::size_t events;
    std::size_t bytes;
  };
  // Far above what the sinks hold in flight when they keep up (a batch of
  // `batch_size`, 500 by default, per delivery under way, per sink, and a
  // fan-out batch of 1024 per channel), so a pipeline that keeps up never
  // meets it; a second or less of what one core's input reads, so what a
  // crash can lose stays small. The bytes bound the same for long lines
  // (a raw event of 2 KB reaches it at 32 k events).
  static constexpr Bound kDefaultBound{32 * 1024, std::size_t{64} << 20};

  // Made through std::make_shared (its waiters hold it). A bound of 0
  // counts as 1.
  explicit AdmissionGauge(Bound bound = kDefaultBound) noexcept;

  // The bound in force: the configured one, lowered to the room when that
  // is less.
  Bound bound() const noexcept {
    return {bound_events_.load(std::memory_order_relaxed), bound_bytes_.load(std::memory_order_relaxed)};
  }
  // A new bound (the sinks' batches changed); a higher one lets waiters go
  // when the count is under it.
  void set_bound(Bound bound) noexcept;
  // What the delivery queue's store still has room for (its disk nearly
  // full): the bound is the less of it and the configured one, so what the
  // inputs read can still be stored; no room stops them. Unlimited until
  // set.
  void set_room(Bound room) noexcept;
  static constexpr Bound kUnlimited{SIZE_MAX, SIZE_MAX};
  // The bound as configured, before the room lowers it.
  Bound configured() const noexcept {
    std::lock_guard lock(bounds_mu_);
    return configured_;
  }
  // Events and raw bytes admitted and not yet given back.
  std::size_t events() const noexcept { return events_.load(std::memory_order_relaxed); }
  std::size_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }
  // At or past the bound in events or in bytes: inputs wait before they
  // take more.
  bool over() const noexcept {
    return events_.load(std::memory_order_relaxed) >= bound_events_.load(std::memory_order_relaxed) ||
           bytes_.load(std::memory_order_relaxed) >= bound_bytes_.load(std::memory_order_relaxed);
  }
  // Where waiters are woken: the bound less an eighth of it.
  static constexpr std::size_t resume_mark(std::size_t bound) noexcept { return bound - bound / 8; }

  // Returns at once when the gauge is under its bound; else once it has
  // fallen under the resume mark (and is still under the bound when the
  // waiter looks): true. False when `stop` was requested first (also when
  // it already was and the gauge is over). A default token never stops.
  // The returned task holds the gauge.
  Task<bool> wait_room(StopToken stop = {});

  // How many times a wait_room call found the gauge over its bound.
  std::uint64_t waits() const noexcept { return waits_.load(std::memory_order_relaxed); }
  // Waiters queued now.
  std::size_t waiting() const noexcept { return queued_.load(std::memory_order_relaxed); }

 private:
  friend class AdmissionBatch;
  friend void detail::release_ticket(detail::AdmissionTicket* t) noexcept;

  void charge(std::size_t events, std::size_t bytes) noexcept;
  void release(std::size_t events, std::size_t bytes) noexcept;
  bool over_seq_cst() const noexcept {
    return events_.load() >= bound_events_.load() || bytes_.load() >= bound_bytes_.load();
  }
  bool under_resume_seq_cst() const noexcept {
    return events_.load() < resume_mark(bound_events_.load()) && bytes_.load() < resume_mark(bound_bytes_.load());
  }
  // Wakes every waiter when the gauge is under its resume mark (`resume`),
  // or else under its bound.
  void wake_if_room(bool resume) noexcept;
  // Under mu: true when there is room; else counts the waiter that
  // async_wait queues next.
  bool room_or_queue_locked() noexcept;
  void after_cancel(detail::WaitList& wake) override;
  Task<void> wait_once();

  // Sets the bound in force from the configured one and the room.
  void apply_bounds() noexcept;

  mutable std::mutex bounds_mu_;  // the two below, and writes of the bound in force
  Bound configured_;
  Bound room_ = kUnlimited;
  std::atomic<std::size_t> bound_events_;
  std::atomic<std::size_t> bound_bytes_;
  alignas(64) std::atomic<std::size_t> events_{0};
  std::atomic<std::size_t> bytes_{0};
  // Waiters in `waiters_`, read by releasers without the lock.
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> waits_{0};
  detail::WaitList waiters_;  // under mu
};

}  // namespace qf::runtime
