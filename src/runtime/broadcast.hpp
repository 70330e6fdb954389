#pragma once
// A broadcast channel: every receiver sees every value sent after it
// subscribed. The sender never waits; the channel keeps the last `capacity`
// values, and a receiver that falls further behind is told how many it missed
// and continues with the oldest value still kept.

#include "runtime/detail/wait.hpp"
#include "runtime/task.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace qf::runtime {

template <typename T>
struct BroadcastRecv {
  enum class Status { ok, lagged, closed, empty };
  Status status = Status::closed;
  std::optional<T> value;  // set when ok
  uint64_t skipped = 0;    // set when lagged

  bool ok() const { return status == Status::ok; }
};

namespace detail {

template <typename T>
struct BroadcastState final : WaitOwner {
  explicit BroadcastState(size_t capacity) : cap(std::max<size_t>(capacity, 1)), ring(cap) {}

  uint64_t oldest_locked() const { return tail > cap ? tail - cap : 0; }

  BroadcastRecv<T> take_locked(uint64_t& next) {
    BroadcastRecv<T> r;
    uint64_t oldest = oldest_locked();
    if (next < oldest) {
      r.status = BroadcastRecv<T>::Status::lagged;
      r.skipped = oldest - next;
      next = oldest;
    } else if (next < tail) {
      r.status = BroadcastRecv<T>::Status::ok;
      r.value = ring[next % cap];
      ++next;
    } else {
      r.status = closed ? BroadcastRecv<T>::Status::closed : BroadcastRecv<T>::Status::empty;
    }
    return r;
  }

  void drop_sender() {
    if (senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    WaitList wake;
    {
      std::lock_guard lock(mu);
      closed = true;
      waiters.take_all(wake);
    }
    complete_all(wake);
  }

  const size_t cap;
  std::vector<std::optional<T>> ring;
  uint64_t tail = 0;  // sequence number of the next value
  bool closed = false;
  std::atomic<size_t> senders{0};
  std::atomic<size_t> receivers{0};
  WaitList waiters;
};

}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {
    if (s_) s_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  BroadcastSender(const BroadcastSender& o) : BroadcastSender(o.s_) {}
  BroadcastSender(BroadcastSender&& o) noexcept : s_(std::move(o.s_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() {
    if (s_) s_->drop_sender();
  }

  // Returns how many receivers the value was offered to; with none the value
  // is dropped and 0 is returned.
  size_t send(T v) const {
    if (!s_) return 0;
    detail::WaitList wake;
    size_t n;
    {
      std::lock_guard lock(s_->mu);
      n = s_->receivers.load(std::memory_order_relaxed);
      if (n == 0) return 0;
      s_->ring[s_->tail % s_->cap] = std::move(v);
      ++s_->tail;
      s_->waiters.take_all(wake);
    }
    detail::complete_all(wake);
    return n;
  }

  BroadcastReceiver<T> subscribe() const;
  size_t receiver_count() const { return s_ ? s_->receivers.load() : 0; }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, uint64_t next) : s_(std::move(s)), next_(next) {
    if (s_) s_->receivers.fetch_add(1, std::memory_order_relaxed);
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  bool valid() const { return s_ != nullptr; }

  BroadcastRecv<T> try_recv() {
    if (!s_) return {};
    std::lock_guard lock(s_->mu);
    return s_->take_locked(next_);
  }

  // The next value, a lag notice, or closed once every sender is gone and
  // everything kept has been received.
  Task<BroadcastRecv<T>> recv() {
    auto s = s_;
    if (!s) co_return BroadcastRecv<T>{};
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        auto r = s->take_locked(next_);
        if (r.status != BroadcastRecv<T>::Status::empty) co_return r;
      }
      co_await detail::async_wait(
          s, s->waiters, 0, [&] { return next_ < s->tail || s->closed; }, boost::asio::use_awaitable);
    }
  }

 private:
  void release() {
    if (auto s = std::move(s_)) s->receivers.fetch_sub(1, std::memory_order_relaxed);
  }

  std::shared_ptr<detail::BroadcastState<T>> s_;
  uint64_t next_ = 0;
};

template <typename T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  if (!s_) return {};
  uint64_t next;
  {
    std::lock_guard lock(s_->mu);
    next = s_->tail;
  }
  return BroadcastReceiver<T>(s_, next);
}

// A broadcast channel keeping the last `capacity` values (0 is raised to 1).
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(size_t capacity) {
  auto s = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> tx(s);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace qf::runtime
