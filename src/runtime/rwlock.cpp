#include "runtime/rwlock.hpp"

#include "runtime/detail/wait.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cassert>

namespace qf::runtime {

namespace detail {

constexpr int kRead = 1;
constexpr int kWrite = 2;

struct RwLockState : WaitOwner {
  int readers = 0;
  bool writer = false;
  WaitList waiters;

  // Hands the lock to the waiters at the front, in order.
  void grant_locked(WaitList& wake) {
    while (WaitNode* n = waiters.front()) {
      if (n->tag == kWrite) {
        if (writer || readers > 0) return;
        writer = true;
        waiters.remove(n);
        wake.push_back(n);
        return;
      }
      if (writer) return;
      ++readers;
      waiters.remove(n);
      wake.push_back(n);
    }
  }

  // A waiter behind a cancelled one may now be first in line.
  void after_cancel(WaitList& wake) override { grant_locked(wake); }

  // A waiter was granted the lock but cancelled before it resumed: release it.
  void after_abandon(int tag, WaitList& wake) override {
    if (tag == kWrite) writer = false;
    else --readers;
    grant_locked(wake);
  }
};

}  // namespace detail

RawRwLock::RawRwLock() : s_(std::make_shared<detail::RwLockState>()) {}
RawRwLock::~RawRwLock() = default;

bool RawRwLock::try_lock_shared() {
  std::lock_guard lock(s_->mu);
  if (s_->writer || !s_->waiters.empty()) return false;
  ++s_->readers;
  return true;
}

bool RawRwLock::try_lock() {
  std::lock_guard lock(s_->mu);
  if (s_->writer || s_->readers > 0 || !s_->waiters.empty()) return false;
  s_->writer = true;
  return true;
}

Task<void> RawRwLock::lock_shared() {
  if (try_lock_shared()) co_return;
  auto s = s_;
  co_await detail::async_wait(
      s, s->waiters, detail::kRead,
      [&] {
        if (s->writer || !s->waiters.empty()) return false;
        ++s->readers;
        return true;
      },
      boost::asio::use_awaitable);
}

Task<void> RawRwLock::lock() {
  if (try_lock()) co_return;
  auto s = s_;
  co_await detail::async_wait(
      s, s->waiters, detail::kWrite,
      [&] {
        if (s->writer || s->readers > 0 || !s->waiters.empty()) return false;
        s->writer = true;
        return true;
      },
      boost::asio::use_awaitable);
}

void RawRwLock::unlock_shared() {
  detail::WaitList wake;
  {
    std::lock_guard lock(s_->mu);
    assert(s_->readers > 0);
    --s_->readers;
    s_->grant_locked(wake);
  }
  detail::complete_all(wake);
}

void RawRwLock::unlock() {
  detail::WaitList wake;
  {
    std::lock_guard lock(s_->mu);
    assert(s_->writer);
    s_->writer = false;
    s_->grant_locked(wake);
  }
  detail::complete_all(wake);
}

}  // namespace qf::runtime
