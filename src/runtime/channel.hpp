#pragma once
// Multi-producer, single-consumer channels, bounded and unbounded.
//
// The fast paths never suspend: a send into a channel with room and a receive
// from a non-empty channel take the mutex once, trying a little before they
// sleep on it (ChannelLock). A waiting receiver is woken only when the buffer
// goes from empty to non-empty, and it takes the buffer in batches
// (recv_many); before it waits it looks again a few times, so a
// receiver that keeps up with busy senders goes on draining without a wake-up
// per send. Values are moved, never copied, while the mutex is held; a batch
// send hands a whole vector over at once when the buffer is empty.
// Closing keeps what was sent before: the receiver drains it, then sees the end.
//
// A bounded channel may be bounded in bytes as well as in items (ByteBound):
// a send then waits (or try_send answers full) while the item would take the
// channel past its bytes, so a channel of long items holds no more memory
// than one of short ones. An item is always let into an empty channel, so
// one larger than the bound still passes, alone.

#include "runtime/detail/wait.hpp"
#include "runtime/task.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qf::runtime {

enum class SendStatus { ok, full, closed };
enum class RecvStatus { ok, empty, closed };

// What a channel's items weigh, and how much of it the channel holds at most.
// `weigh` must give the same size for an item all the time it is queued
// (the items of a byte-bounded channel are immutable, or weighed by what of
// them cannot change). Without `weigh`, or without a limit in `bytes`,
// there is no byte bound and nothing is weighed.
template <typename T>
struct ByteBound {
  std::size_t bytes = std::numeric_limits<std::size_t>::max();
  std::size_t (*weigh)(const T&) = nullptr;
};

namespace detail {

// Tags of the two kinds of waiters.
inline constexpr int kRecvWaiter = 0;
inline constexpr int kSendWaiter = 1;

// How many times a receiver that found the channel empty lets the other
// handlers of its thread run and looks again before it waits. Each look is a
// deferred resumption on the receiver's own thread (no other thread is woken);
// together they last a few microseconds, about the time between two sends of
// a busy producer, and they spare that producer a wake-up per send.
inline constexpr int kRecvSpins = 32;

// Lets the other handlers of the caller's thread run, then resumes there.
// Throws operation_aborted when the task was cancelled (aborted, timed out)
// meanwhile, so that an operation looking again after it takes nothing.
inline Task<void> spin_once() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::defer(ex, boost::asio::use_awaitable);
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Holds a channel's mutex, trying a few times before sleeping on it. Its
// holders keep it for a few moves only, far shorter than a sleep and a
// wake-up; a producer that slept on it whenever its receiver was taking a
// batch would lose its core to a context switch each time.
class ChannelLock {
 public:
  explicit ChannelLock(std::mutex& m) : m_(m) {
    for (int i = 0; i < kTries; ++i) {
      if (m_.try_lock()) return;
      cpu_relax();
    }
    m_.lock();
  }
  ~ChannelLock() { m_.unlock(); }
  ChannelLock(const ChannelLock&) = delete;
  ChannelLock& operator=(const ChannelLock&) = delete;

 private:
  static constexpr int kTries = 32;
  std::mutex& m_;
};

template <typename T>
class ChannelState final : public WaitOwner {
 public:
  explicit ChannelState(size_t capacity, ByteBound<T> bytes = {})
      : capacity_(std::max<size_t>(capacity, 1)),
        byte_capacity_(bytes.weigh ? std::max<size_t>(bytes.bytes, 1) : std::numeric_limits<size_t>::max()),
        // Weighing is per item sent and received: skipped where it bounds nothing.
        weigh_(byte_capacity_ == std::numeric_limits<size_t>::max() ? nullptr : bytes.weigh) {}

  size_t capacity() const { return capacity_; }
  size_t byte_capacity() const { return byte_capacity_; }

  // Under mu.
  size_t size_locked() const { return buf_.size() - head_; }
  size_t bytes_locked() const { return bytes_; }
  bool closed_locked() const { return closed_; }
  // Room for something: a sender woken by it looks whether its item fits.
  bool has_room_locked() const { return size_locked() < capacity_ && (bytes_ < byte_capacity_ || size_locked() == 0); }
  size_t weight(const T& v) const { return weigh_ ? weigh_(v) : 0; }
  // Room for an item of `w` bytes.
  bool fits_locked(size_t w) const {
    const size_t n = size_locked();
    if (n >= capacity_) return false;
    return n == 0 || w <= byte_capacity_ - std::min(bytes_, byte_capacity_);
  }

  // A receiver only waits on an empty buffer, so only the send that makes it
  // non-empty has anyone to wake.
  void push_locked(T&& v, size_t w, WaitList& wake) {
    const bool was_empty = size_locked() == 0;
    buf_.push_back(std::move(v));
    bytes_ += w;
    if (was_empty) wake_receivers_locked(wake);
  }

  // Moves items[next...] in while there is room; advances `next`. A batch
  // that finds the buffer empty and fits is handed over whole: `items` gets
  // the buffer's old (empty) storage back.
  void push_many_locked(std::vector<T>& items, size_t& next, WaitList& wake) {
    const bool was_empty = size_locked() == 0;
    if (weigh_) {
      push_weighed_locked(items, next);
    } else if (was_empty && next == 0 && buf_.empty() && items.size() <= capacity_) {
      buf_.swap(items);
      keep_spare_locked(items);
      items.clear();
      next = buf_.size();
    } else {
      const size_t n = std::min(items.size() - next, capacity_ - size_locked());
      if (n == 0) return;
      buf_.insert(buf_.end(), std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(next)),
                  std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(next + n)));
      next += n;
    }
    if (was_empty && size_locked() > 0) wake_receivers_locked(wake);
  }

  // Whether items[next] fits (a send waiting on it looks at this).
  bool next_fits_locked(const std::vector<T>& items, size_t next) const {
    return next >= items.size() || fits_locked(weight(items[next]));
  }

  T pop_locked(WaitList& wake) {
    T v = std::move(buf_[head_]);
    // The last item takes all there is: a receiver that keeps up weighs nothing.
    if (weigh_) bytes_ = size_locked() == 1 ? 0 : bytes_ - std::min(bytes_, weigh_(v));
    ++head_;
    compact_locked();
    if (WaitNode* n = send_waiters.pop_front()) wake.push_back(n);
    return v;
  }

  size_t take_locked(std::vector<T>& out, size_t max, WaitList& wake) {
    size_t n = std::min(size_locked(), max);
    if (n == 0) return 0;
    if (head_ == 0 && n == buf_.size() && out.empty()) {
      out.swap(buf_);
      bytes_ = 0;
      // Sends go on into the larger of the storage handed in and the spare.
      if (buf_.capacity() < spare_.capacity()) buf_.swap(spare_);
    } else {
      if (weigh_) {
        if (n == size_locked()) {
          bytes_ = 0;
        } else {
          size_t taken = 0;
          for (size_t i = head_; i < head_ + n; ++i) taken += weigh_(buf_[i]);
          bytes_ -= std::min(bytes_, taken);
        }
      }
      out.insert(out.end(), std::make_move_iterator(buf_.begin() + static_cast<std::ptrdiff_t>(head_)),
                 std::make_move_iterator(buf_.begin() + static_cast<std::ptrdiff_t>(head_ + n)));
      head_ += n;
      compact_locked();
    }
    // Room for n more: wake up to n waiting senders.
    for (size_t i = 0; i < n; ++i) {
      WaitNode* w = send_waiters.pop_front();
      if (!w) break;
      wake.push_back(w);
    }
    return n;
  }

  void wake_receivers_locked(WaitList& wake) {
    if (!recv_waiters.empty()) recv_waiters.take_all(wake);
  }

  void close_locked(WaitList& wake) {
    closed_ = true;
    recv_waiters.take_all(wake);
    send_waiters.take_all(wake);
  }

  void close() {
    WaitList wake;
    {
      ChannelLock lock(mu);
      close_locked(wake);
    }
    complete_all(wake);
  }

  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }
  void drop_sender() {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) close();
  }
  void drop_receiver() {
    WaitList wake;
    std::vector<T> drained;
    {
      ChannelLock lock(mu);
      receiver_gone_ = true;
      close_locked(wake);
      drained.swap(buf_);  // destroyed outside the lock
      head_ = 0;
      bytes_ = 0;
    }
    complete_all(wake);
  }
  bool receiver_gone_locked() const { return receiver_gone_; }

  // A sender woken for room was cancelled before it could use it: pass the
  // room on. A woken receiver took nothing, so there is nothing to give back.
  void after_abandon(int tag, WaitList& wake) override {
    if (tag != kSendWaiter || !has_room_locked()) return;
    if (WaitNode* n = send_waiters.pop_front()) wake.push_back(n);
  }

  WaitList recv_waiters;
  WaitList send_waiters;

 private:
  // Moves items[next...] in while each fits: a batch that finds the buffer
  // empty and fits whole is handed over whole, as unweighed ones are.
  void push_weighed_locked(std::vector<T>& items, size_t& next) {
    if (next == 0 && buf_.empty() && !items.empty() && items.size() <= capacity_) {
      size_t total = 0;
      for (const auto& v : items) {
        total += weigh_(v);
        if (total > byte_capacity_) break;  // not whole: weighed one by one below
      }
      if (total <= byte_capacity_) {
        buf_.swap(items);
        keep_spare_locked(items);
        items.clear();
        next = buf_.size();
        bytes_ = total;
        return;
      }
    }
    while (next < items.size()) {
      const size_t w = weigh_(items[next]);
      if (!fits_locked(w)) return;
      buf_.push_back(std::move(items[next]));
      bytes_ += w;
      ++next;
    }
  }

  // Keeps the larger of `v`'s (empty) storage and the spare as the spare, so
  // that the buffer need not regrow from nothing after each whole hand-over;
  // `v` gets the other.
  void keep_spare_locked(std::vector<T>& v) {
    if (v.capacity() > spare_.capacity()) spare_.swap(v);
  }

  // Items before head_ are moved-from; drop them once they make up half of
  // the buffer, or the buffer grows for as long as it is never fully drained.
  void compact_locked() {
    if (head_ == buf_.size()) {
      buf_.clear();
      head_ = 0;
    } else if (head_ >= 1024 && head_ * 2 >= buf_.size()) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  const size_t capacity_;
  const size_t byte_capacity_;
  size_t (*const weigh_)(const T&);
  size_t bytes_ = 0;  // what the queued items weigh
  std::vector<T> buf_;
  std::vector<T> spare_;  // empty; storage for the buffer once it is taken whole
  size_t head_ = 0;
  bool closed_ = false;
  bool receiver_gone_ = false;
  std::atomic<size_t> senders_{0};
};

template <typename T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {
    if (s_) s_->add_sender();
  }
  SenderBase(const SenderBase& o) : s_(o.s_) {
    if (s_) s_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept : s_(std::move(o.s_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~SenderBase() { reset(); }

  void reset() {
    if (auto s = std::move(s_)) s->drop_sender();
  }
  bool valid() const { return s_ != nullptr; }
  // True once the channel no longer accepts sends.
  bool is_closed() const {
    if (!s_) return true;
    ChannelLock lock(s_->mu);
    return s_->closed_locked();
  }
  size_t capacity() const { return s_ ? s_->capacity() : 0; }
  // The bound in bytes (the largest size_t without one).
  size_t byte_capacity() const { return s_ ? s_->byte_capacity() : 0; }
  // Items queued and not yet received.
  size_t size() const {
    if (!s_) return 0;
    ChannelLock lock(s_->mu);
    return s_->size_locked();
  }
  // What the queued items weigh (0 without a byte bound).
  size_t bytes() const {
    if (!s_) return 0;
    ChannelLock lock(s_->mu);
    return s_->bytes_locked();
  }
  // True when both handles refer to the same channel.
  bool same_channel(const SenderBase& o) const { return s_ == o.s_; }

  // Leaves `v` untouched unless the result is `ok`.
  SendStatus try_send(T&& v) const {
    if (!s_) return SendStatus::closed;
    const size_t w = s_->weight(v);
    WaitList wake;
    {
      ChannelLock lock(s_->mu);
      if (s_->closed_locked()) return SendStatus::closed;
      if (!s_->fits_locked(w)) return SendStatus::full;
      s_->push_locked(std::move(v), w, wake);
    }
    complete_all(wake);
    return SendStatus::ok;
  }
  // Moves items[next...] in while there is room, without waiting; `next`
  // moves past each item taken (a batch taken whole may leave `items`
  // emptied, with `next` at its old size). `full` when some stay.
  SendStatus try_send_from(std::vector<T>& items, size_t& next) const {
    if (!s_) return SendStatus::closed;
    const size_t total = items.size();
    WaitList wake;
    {
      ChannelLock lock(s_->mu);
      if (s_->closed_locked()) return SendStatus::closed;
      if (next < total) s_->push_many_locked(items, next, wake);
    }
    complete_all(wake);
    return next >= total ? SendStatus::ok : SendStatus::full;
  }
  // The copy is made before the lock is taken, and dropped when refused.
  SendStatus try_send(const T& v) const {
    T copy(v);
    return try_send(std::move(copy));
  }

 protected:
  std::shared_ptr<ChannelState<T>> s_;
};

}  // namespace detail

// The sending end of a bounded channel. Copyable: the channel closes when the
// last sender is gone.
template <typename T>
class Sender : public detail::SenderBase<T> {
  using Base = detail::SenderBase<T>;

 public:
  using Base::Base;

  // Waits while the channel is full. False when the channel is closed (the
  // value is then dropped). An aborted send sends nothing. The returned task
  // does not refer to this handle.
  Task<bool> send(T v) const { return send_on(this->s_, std::move(v)); }

  // Sends copies of every item in order, waiting for room as needed. Returns
  // how many were accepted (fewer than items.size() only when closed). The
  // returned task refers to `items` until it ends.
  Task<size_t> send_all(std::span<const T> items) const { return send_all_on(this->s_, items); }

  // Moves every item in, in order, waiting for room as needed: the batch form
  // of send(). Returns how many were accepted (fewer than the batch only when
  // closed; the rest is dropped). The returned task owns the batch.
  Task<size_t> send_batch(std::vector<T> items) const { return send_batch_on(this->s_, std::move(items)); }

  // Moves items[next...] in, in order, waiting for room as needed; `next`
  // moves past each item as the channel takes it, so an aborted call leaves
  // exactly the items from `next` on unsent. False when the channel is
  // closed (the items from `next` on stay). A batch taken whole may leave
  // `items` emptied, with `next` at its old size. The returned task refers to
  // both until it ends.
  Task<bool> send_from(std::vector<T>& items, size_t& next) const { return send_from_on(this->s_, items, next); }

 private:
  static Task<bool> send_on(std::shared_ptr<detail::ChannelState<T>> s, T v) {
    if (!s) co_return false;
    const size_t w = s->weight(v);
    for (;;) {
      detail::WaitList wake;
      bool pushed = false;
      {
        detail::ChannelLock lock(s->mu);
        if (s->closed_locked()) co_return false;
        if (s->fits_locked(w)) {
          s->push_locked(std::move(v), w, wake);
          pushed = true;
        }
      }
      if (pushed) {
        detail::complete_all(wake);
        co_return true;
      }
      co_await detail::async_wait(
          s, s->send_waiters, detail::kSendWaiter, [&] { return s->closed_locked() || s->fits_locked(w); },
          boost::asio::use_awaitable);
    }
  }

  static Task<size_t> send_all_on(std::shared_ptr<detail::ChannelState<T>> s, std::span<const T> items) {
    // Copied here, outside the lock, and moved in.
    std::vector<T> copies(items.begin(), items.end());
    co_return co_await send_batch_on(std::move(s), std::move(copies));
  }

  static Task<size_t> send_batch_on(std::shared_ptr<detail::ChannelState<T>> s, std::vector<T> items) {
    size_t sent = 0;
    co_await send_from_on(std::move(s), items, sent);
    co_return sent;
  }

  static Task<bool> send_from_on(std::shared_ptr<detail::ChannelState<T>> s, std::vector<T>& items, size_t& next) {
    if (!s) co_return false;
    const size_t total = items.size();
    while (next < total) {
      detail::WaitList wake;
      bool closed = false;
      {
        detail::ChannelLock lock(s->mu);
        if (s->closed_locked()) closed = true;
        else s->push_many_locked(items, next, wake);
      }
      detail::complete_all(wake);
      if (closed) co_return false;
      if (next >= total) break;
      co_await detail::async_wait(
          s, s->send_waiters, detail::kSendWaiter,
          [&] { return s->closed_locked() || s->next_fits_locked(items, next); }, boost::asio::use_awaitable);
    }
    co_return true;
  }
};

// The sending end of an unbounded channel: sending never waits.
template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
  using Base = detail::SenderBase<T>;

 public:
  using Base::Base;

  // False when the receiver is gone or the channel was closed.
  bool send(T v) const { return this->try_send(std::move(v)) == SendStatus::ok; }
};

// The receiving end (one per channel, move-only).
//
// Dropping it closes the channel and discards whatever is still buffered, as
// nobody can receive it any more. An owner that stops without losing what its
// senders were granted drains first:
//
//   rx.close();                                      // no further sends
//   while (rx.try_recv_many(batch) == RecvStatus::ok)  // what was sent before
//     handle(batch);
//   rx.reset();                                      // nothing left to lose
//
// After close() no send succeeds, so what is buffered is all there will be;
// recv() and recv_many() also hand it out and then end without waiting.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  void reset() {
    if (auto s = std::move(s_)) s->drop_receiver();
  }
  bool valid() const { return s_ != nullptr; }
  size_t capacity() const { return s_ ? s_->capacity() : 0; }

  // Stops further sends; what was sent before is still received.
  void close() {
    if (s_) s_->close();
  }

  size_t size() const {
    if (!s_) return 0;
    detail::ChannelLock lock(s_->mu);
    return s_->size_locked();
  }

  RecvStatus try_recv(T& out) {
    if (!s_) return RecvStatus::closed;
    detail::WaitList wake;
    {
      detail::ChannelLock lock(s_->mu);
      if (s_->size_locked() == 0) return s_->closed_locked() ? RecvStatus::closed : RecvStatus::empty;
      out = s_->pop_locked(wake);
    }
    detail::complete_all(wake);
    return RecvStatus::ok;
  }

  // Appends up to `max` buffered items (a `max` of 0 counts as 1) without
  // waiting: ok when it took any, else empty, or closed once the channel is
  // closed and drained.
  RecvStatus try_recv_many(std::vector<T>& out, size_t max = std::numeric_limits<size_t>::max()) {
    if (!s_) return RecvStatus::closed;
    detail::WaitList wake;
    {
      detail::ChannelLock lock(s_->mu);
      if (s_->take_locked(out, std::max<size_t>(max, 1), wake) == 0)
        return s_->closed_locked() ? RecvStatus::closed : RecvStatus::empty;
    }
    detail::complete_all(wake);
    return RecvStatus::ok;
  }

  // The next item, or none once the channel is closed and drained. An
  // aborted receive takes nothing. The returned task does not refer to this
  // handle.
  Task<std::optional<T>> recv() { return recv_on(s_); }

  // Appends between 1 and `max` items to `out` (a `max` of 0 counts as 1); 0
  // once closed and drained.
  Task<size_t> recv_many(std::vector<T>& out, size_t max = std::numeric_limits<size_t>::max()) {
    return recv_many_on(s_, out, std::max<size_t>(max, 1));
  }

 private:
  static Task<std::optional<T>> recv_on(std::shared_ptr<detail::ChannelState<T>> s) {
    if (!s) co_return std::nullopt;
    for (int spins = detail::kRecvSpins;; --spins) {
      detail::WaitList wake;
      std::optional<T> v;
      {
        detail::ChannelLock lock(s->mu);
        if (s->size_locked() > 0) v.emplace(s->pop_locked(wake));
        else if (s->closed_locked()) co_return std::nullopt;
      }
      if (v) {
        detail::complete_all(wake);
        co_return v;
      }
      if (spins > 0) {
        co_await detail::spin_once();
        continue;
      }
      co_await detail::async_wait(
          s, s->recv_waiters, detail::kRecvWaiter, [&] { return s->size_locked() > 0 || s->closed_locked(); },
          boost::asio::use_awaitable);
    }
  }

  static Task<size_t> recv_many_on(std::shared_ptr<detail::ChannelState<T>> s, std::vector<T>& out, size_t max) {
    if (!s) co_return 0;
    for (int spins = detail::kRecvSpins;; --spins) {
      detail::WaitList wake;
      size_t n = 0;
      {
        detail::ChannelLock lock(s->mu);
        n = s->take_locked(out, max, wake);
        if (n == 0 && s->closed_locked()) co_return 0;
      }
      if (n > 0) {
        detail::complete_all(wake);
        co_return n;
      }
      if (spins > 0) {
        co_await detail::spin_once();
        continue;
      }
      co_await detail::async_wait(
          s, s->recv_waiters, detail::kRecvWaiter, [&] { return s->size_locked() > 0 || s->closed_locked(); },
          boost::asio::use_awaitable);
    }
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A bounded channel; a capacity of 0 is raised to 1, and so is a byte bound
// of 0.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity, ByteBound<T> bytes = {}) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity, bytes);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<size_t>::max());
  return {UnboundedSender<T>(s), Receiver<T>(s)};
}

}  // namespace qf::runtime
