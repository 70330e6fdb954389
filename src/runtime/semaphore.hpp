#pragma once
// A counting semaphore for tasks. A permit is a slot of a bounded channel:
// taking one is a send that waits while every slot is taken (so waiting,
// cancelling and fairness are the channel's), giving it back takes the slot
// out again. Permits may outlive the semaphore.

#include "runtime/channel.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace qf::runtime {

class Semaphore {
  struct Slots {
    Sender<char> tx;
    Receiver<char> rx;
  };

 public:
  // A held permit; released when destroyed or reset.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : slots_(std::move(o.slots_)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        slots_ = std::move(o.slots_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { reset(); }

    bool held() const { return slots_ != nullptr; }
    void reset() {
      if (!slots_) return;
      char c;
      (void)slots_->rx.try_recv(c);
      slots_.reset();
    }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Slots> s) : slots_(std::move(s)) {}
    std::shared_ptr<Slots> slots_;
  };

  // At least one permit.
  explicit Semaphore(std::size_t permits) : permits_(std::max<std::size_t>(permits, 1)) {
    auto [tx, rx] = channel<char>(permits_);
    slots_ = std::make_shared<Slots>(Slots{std::move(tx), std::move(rx)});
  }

  // Waits for a permit. Cancelling the wait takes none. The returned task
  // keeps the semaphore's state alive, not the semaphore.
  Task<Permit> acquire() const { return acquire_on(slots_); }

  std::optional<Permit> try_acquire() const {
    if (slots_->tx.try_send('\0') != SendStatus::ok) return std::nullopt;
    return Permit(slots_);
  }

  std::size_t permits() const { return permits_; }
  std::size_t available() const { return permits_ - std::min(permits_, slots_->rx.size()); }

 private:
  static Task<Permit> acquire_on(std::shared_ptr<Slots> s) {
    co_await s->tx.send('\0');  // never closed: the state holds its receiver
    co_return Permit(std::move(s));
  }

  std::size_t permits_;
  std::shared_ptr<Slots> slots_;
};

}  // namespace qf::runtime
