#pragma once
// The shares of admission that events carry, and the producer's side of a
// batch: light enough for the event model's header. The gauge they count
// against, and what the counting is for, are in runtime/admission.hpp.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace qf::runtime {

class AdmissionGauge;

namespace detail {

// The count of one sealed batch, shared by the events read in it.
struct AdmissionTicket {
  // Holders; a bias while the batch is open (see AdmissionBatch).
  std::atomic<std::size_t> refs;
  std::shared_ptr<AdmissionGauge> gauge;
  std::size_t events = 0;
  std::size_t bytes = 0;
};

// Gives the ticket's count back to its gauge and frees it.
void release_ticket(AdmissionTicket* t) noexcept;

}  // namespace detail

// One holder's share of a batch's ticket (8 bytes). Copying it is an atomic
// increment; the last share to go gives the batch back. Empty: counts for
// nothing (an event of an input that is never slowed, or handed back by the
// delivery queue).
class AdmissionRef {
 public:
  AdmissionRef() noexcept = default;
  AdmissionRef(const AdmissionRef& o) noexcept : t_(o.t_) {
    if (t_) t_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  AdmissionRef(AdmissionRef&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
  AdmissionRef& operator=(AdmissionRef o) noexcept {
    std::swap(t_, o.t_);
    return *this;
  }
  ~AdmissionRef() { reset(); }

  void reset() noexcept {
    if (auto* t = std::exchange(t_, nullptr)) {
      if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) detail::release_ticket(t);
    }
  }
  explicit operator bool() const noexcept { return t_ != nullptr; }
  bool same_ticket(const AdmissionRef& o) const noexcept { return t_ == o.t_; }

 private:
  friend class AdmissionBatch;
  explicit AdmissionRef(detail::AdmissionTicket* t) noexcept : t_(t) {}
  detail::AdmissionTicket* t_ = nullptr;
};

// The producer's side of one batch: hands out one share per event it makes
// and charges the gauge with the batch when sealed (by seal() or its
// destruction). Used from one thread at a time. Without a gauge it hands out
// empty shares.
//
// The ticket starts with a large bias in place of the shares handed out, so
// handing one out touches no atomic; sealing takes back the bias less the
// shares, after which the count is exact. An event freed before the seal
// only lowers the bias, so the ticket cannot reach zero before it.
class AdmissionBatch {
 public:
  AdmissionBatch() = default;
  explicit AdmissionBatch(std::shared_ptr<AdmissionGauge> gauge) noexcept : gauge_(std::move(gauge)) {}
  AdmissionBatch(AdmissionBatch&& o) noexcept
      : gauge_(std::move(o.gauge_)),
        open_(std::exchange(o.open_, nullptr)),
        handed_(std::exchange(o.handed_, 0)),
        bytes_(std::exchange(o.bytes_, 0)) {}
  AdmissionBatch& operator=(AdmissionBatch&& o) noexcept {
    if (this != &o) {
      seal();
      gauge_ = std::move(o.gauge_);
      open_ = std::exchange(o.open_, nullptr);
      handed_ = std::exchange(o.handed_, 0);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  AdmissionBatch(const AdmissionBatch&) = delete;
  AdmissionBatch& operator=(const AdmissionBatch&) = delete;
  ~AdmissionBatch() { seal(); }

  // The share of one more event of `bytes` raw bytes.
  AdmissionRef add(std::size_t bytes);
  // Charges the gauge with the events added since the last seal and lets
  // their ticket go: from now on the events alone hold it. Adds after it
  // start a new ticket.
  void seal() noexcept;

  bool counts() const noexcept { return gauge_ != nullptr; }
  const std::shared_ptr<AdmissionGauge>& gauge() const noexcept { return gauge_; }
  // Events added and not yet sealed.
  std::size_t open_events() const noexcept { return handed_; }

 private:
  std::shared_ptr<AdmissionGauge> gauge_;
  detail::AdmissionTicket* open_ = nullptr;
  std::size_t handed_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace qf::runtime
