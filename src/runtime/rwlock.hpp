#pragma once
// A fair asynchronous read/write lock: waiters are granted in request order,
// so a stream of readers cannot starve a writer. Never held across a blocking
// call; a waiting task can be aborted.

#include "runtime/task.hpp"

#include <memory>
#include <utility>

namespace qf::runtime {

namespace detail {
struct RwLockState;
}

class RawRwLock {
 public:
  RawRwLock();
  ~RawRwLock();
  RawRwLock(const RawRwLock&) = delete;
  RawRwLock& operator=(const RawRwLock&) = delete;

  Task<void> lock_shared();
  bool try_lock_shared();
  void unlock_shared();
  Task<void> lock();
  bool try_lock();
  void unlock();

 private:
  std::shared_ptr<detail::RwLockState> s_;
};

// A value behind a RawRwLock. Guards release the lock when destroyed.
template <typename T>
class RwLock {
 public:
  class ReadGuard {
   public:
    explicit ReadGuard(RwLock* l) : l_(l) {}
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (l_) l_->raw_.unlock_shared();
    }
    const T& operator*() const { return l_->value_; }
    const T* operator->() const { return &l_->value_; }

   private:
    RwLock* l_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(RwLock* l) : l_(l) {}
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (l_) l_->raw_.unlock();
    }
    T& operator*() const { return l_->value_; }
    T* operator->() const { return &l_->value_; }

   private:
    RwLock* l_;
  };

  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}

  Task<ReadGuard> read() {
    co_await raw_.lock_shared();
    co_return ReadGuard(this);
  }
  Task<WriteGuard> write() {
    co_await raw_.lock();
    co_return WriteGuard(this);
  }

 private:
  RawRwLock raw_;
  T value_{};
};

}  // namespace qf::runtime
