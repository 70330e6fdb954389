#include "runtime/admission.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace qf::runtime {

namespace {

// Far above any count of shares one batch hands out, far below overflow.
constexpr std::size_t kBias = std::size_t{1} << 48;

}  // namespace

namespace detail {

void release_ticket(AdmissionTicket* t) noexcept {
  if (t->gauge) t->gauge->release(t->events, t->bytes);
  delete t;
}

}  // namespace detail

AdmissionRef AdmissionBatch::add(std::size_t bytes) {
  if (!gauge_) return {};
  if (!open_) open_ = new detail::AdmissionTicket{{kBias}, gauge_, 0, 0};
  ++handed_;
  bytes_ += bytes;
  return AdmissionRef(open_);
}

void AdmissionBatch::seal() noexcept {
  detail::AdmissionTicket* t = std::exchange(open_, nullptr);
  if (!t) return;
  const std::size_t handed = std::exchange(handed_, 0);
  t->events = handed;
  t->bytes = std::exchange(bytes_, 0);
  // Charged before the holders can give it back: the count never dips
  // below what is really out.
  t->gauge->charge(t->events, t->bytes);
  const std::size_t unbias = kBias - handed;
  if (t->refs.fetch_sub(unbias, std::memory_order_acq_rel) == unbias) detail::release_ticket(t);
}

AdmissionGauge::AdmissionGauge(Bound bound) noexcept
    : configured_(bound),
      bound_events_(std::max<std::size_t>(bound.events, 1)),
      bound_bytes_(std::max<std::size_t>(bound.bytes, 1)) {}

void AdmissionGauge::apply_bounds() noexcept {
  // No room is none: inputs wait until the store has some again.
  bound_events_.store(std::min(std::max<std::size_t>(configured_.events, 1), room_.events));
  bound_bytes_.store(std::min(std::max<std::size_t>(configured_.bytes, 1), room_.bytes));
}

void AdmissionGauge::set_bound(Bound bound) noexcept {
  {
    std::lock_guard lock(bounds_mu_);
    configured_ = bound;
    apply_bounds();
  }
  wake_if_room(false);
}

void AdmissionGauge::set_room(Bound room) noexcept {
  {
    std::lock_guard lock(bounds_mu_);
    if (room.events == room_.events && room.bytes == room_.bytes) return;
    room_ = room;
    apply_bounds();
  }
  wake_if_room(false);
}

void AdmissionGauge::charge(std::size_t events, std::size_t bytes) noexcept {
  events_.fetch_add(events, std::memory_order_relaxed);
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void AdmissionGauge::release(std::size_t events, std::size_t bytes) noexcept {
  // Sequentially consistent with the waiter's registration below: either it
  // sees this release, or this sees it queued.
  events_.fetch_sub(events);
  bytes_.fetch_sub(bytes);
  wake_if_room(true);
}

void AdmissionGauge::wake_if_room(bool resume) noexcept {
  // A waiter queued only when it found the gauge over its bound; it is
  // woken below the resume mark, so that it finds room for more than one
  // read. Counts between the mark and the bound still have events out, and
  // their release comes.
  const auto room = [&] { return resume ? under_resume_seq_cst() : !over_seq_cst(); };
  if (queued_.load() == 0 || !room()) return;
  detail::WaitList wake;
  {
    std::lock_guard lock(mu);
    if (room()) {
      waiters_.take_all(wake);
      queued_.store(0);
    }
  }
  detail::complete_all(wake);
}

bool AdmissionGauge::room_or_queue_locked() noexcept {
  queued_.fetch_add(1);
  if (!over_seq_cst()) {
    queued_.fetch_sub(1);
    return true;
  }
  return false;
}

void AdmissionGauge::after_cancel(detail::WaitList&) { queued_.fetch_sub(1); }

Task<void> AdmissionGauge::wait_once() {
  auto self = std::static_pointer_cast<AdmissionGauge>(shared_from_this());
  co_await detail::async_wait(
      self, waiters_, 0, [this] { return room_or_queue_locked(); }, boost::asio::use_awaitable);
}

Task<bool> AdmissionGauge::wait_room(StopToken stop) {
  // Holds the gauge while it waits.
  auto self = std::static_pointer_cast<AdmissionGauge>(shared_from_this());
  if (!over()) co_return true;
  waits_.fetch_add(1, std::memory_order_relaxed);
  // Woken with the others once there is room: the first to read may take
  // it again, so look before going on.
  while (over()) {
    if (stop.stop_requested()) co_return false;
    if (stop.stop_possible()) {
      if (!co_await until_stopped(stop, wait_once())) co_return false;
    } else {
      co_await wait_once();
    }
  }
  co_return true;
}

}  // namespace qf::runtime
