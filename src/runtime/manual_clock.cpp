#include "runtime/manual_clock.hpp"

#include "runtime/detail/wait.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <utility>

namespace qf::runtime {

namespace detail {

struct ManualSleep {
  Clock::time_point deadline;
  WaitList list;  // holds the one waiter while it is queued
  bool woken = false;  // under the clock's mutex: woken by an advance, not yet resumed
};

struct ManualClockState final : WaitOwner {
  ManualClockState(SystemClock::time_point system, Clock::time_point steady)
      : now(steady), steady_base(steady), system_base(system) {}

  // Every field below is guarded by `mu`.
  Clock::time_point now;
  // The wall clock reads system_base + (now - steady_base).
  Clock::time_point steady_base;
  SystemClock::time_point system_base;
  uint64_t next_seq = 0;
  // Queued sleeps by deadline, then by the order they went to sleep. An entry
  // whose list is empty was cancelled or destroyed with its context.
  std::map<std::pair<Clock::time_point, uint64_t>, std::shared_ptr<ManualSleep>> queued;
  // Woken sleepers whose tasks have not yet reached their next wait.
  size_t resuming = 0;
  WaitList settle_waiters;  // wait for resuming == 0
  WaitList count_waiters;   // tag: the number of sleepers awaited

  size_t sleepers_locked() const {
    return static_cast<size_t>(
        std::count_if(queued.begin(), queued.end(), [](const auto& e) { return !e.second->list.empty(); }));
  }

  void wake_counters_locked(size_t count, WaitList& wake) {
    for (WaitNode* n = count_waiters.front(); n;) {
      WaitNode* next = n->next;
      if (static_cast<size_t>(n->tag) <= count) {
        count_waiters.remove(n);
        wake.push_back(n);
      }
      n = next;
    }
  }

  void after_cancel(WaitList& wake) override {
    (void)wake;
    // A cancelled sleep leaves its entry behind; drop it. (Cancelled waits
    // on the other lists leave nothing.)
    std::erase_if(queued, [](const auto& e) { return e.second->list.empty(); });
  }

  // The earliest sleeper due by `target` into `wake`, with the clock set to
  // its deadline; false when none is due.
  bool pop_due_locked(Clock::time_point target, WaitList& wake) {
    while (!queued.empty()) {
      auto it = queued.begin();
      if (it->first.first > target) return false;
      std::shared_ptr<ManualSleep> sleep = std::move(it->second);
      queued.erase(it);
      WaitNode* n = sleep->list.pop_front();
      if (!n) continue;
      now = std::max(now, sleep->deadline);
      sleep->woken = true;
      ++resuming;
      wake.push_back(n);
      return true;
    }
    return false;
  }

  // The task of a sleep has run up to its next wait (or the sleep is gone).
  void resumed(ManualSleep& sleep) {
    WaitList wake;
    {
      std::lock_guard lock(mu);
      if (!sleep.woken) return;
      sleep.woken = false;
      if (--resuming == 0) settle_waiters.take_all(wake);
    }
    complete_all(wake);
  }
};

namespace {

// Wraps the sleeping task's handler, to tell the clock once the task has run
// on after its wake-up: when the handler returns, the coroutine has reached
// its next suspension. A handler destroyed unrun (its context shut down)
// tells it too, so that an advance never waits for it.
template <typename Handler>
class SleepHandler {
 public:
  SleepHandler(Handler h, std::shared_ptr<ManualClockState> state, std::shared_ptr<ManualSleep> sleep)
      : inner_(std::move(h)), state_(std::move(state)), sleep_(std::move(sleep)) {}
  SleepHandler(SleepHandler&&) noexcept = default;
  SleepHandler& operator=(SleepHandler&&) = delete;
  ~SleepHandler() { finish(); }

  void operator()(error_code ec) {
    std::move(inner_)(ec);
    finish();
  }

  using executor_type = boost::asio::associated_executor_t<Handler>;
  executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(inner_); }
  using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return boost::asio::get_associated_cancellation_slot(inner_);
  }

 private:
  void finish() {
    if (auto st = std::move(state_)) st->resumed(*sleep_);
  }

  Handler inner_;
  std::shared_ptr<ManualClockState> state_;  // null once moved from or finished
  std::shared_ptr<ManualSleep> sleep_;       // keeps the list the waiter points at
};

struct StartSleep {
  std::shared_ptr<ManualClockState> state;
  Clock::time_point deadline;

  template <typename Handler>
  void operator()(Handler handler) const {
    auto sleep = std::make_shared<ManualSleep>();
    sleep->deadline = deadline;
    ManualClockState* st = state.get();
    std::shared_ptr<ManualSleep>* entry = &sleep;
    WaitList wake;
    WaitList* woken_counters = &wake;
    auto try_now = [st, entry, woken_counters] {
      if ((*entry)->deadline <= st->now) return true;
      st->queued.emplace(std::pair((*entry)->deadline, st->next_seq++), *entry);
      // The waiter is queued right after this returns: count it already.
      st->wake_counters_locked(st->sleepers_locked() + 1, *woken_counters);
      return false;
    };
    WaitList& list = sleep->list;
    SleepHandler<Handler> wrapped(std::move(handler), state, sleep);
    async_wait(state, list, 0, try_now, std::move(wrapped));
    complete_all(wake);
  }
};

Task<void> sleep_on(std::shared_ptr<ManualClockState> state, Clock::time_point t) {
  // Named first: g++ 12 destroys an aggregate built inside co_await twice.
  StartSleep start{std::move(state), t};
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(error_code)>(
      start, boost::asio::use_awaitable);
}

Task<void> advance_on(std::shared_ptr<ManualClockState> state, Clock::time_point target) {
  ManualClockState* st = state.get();
  for (;;) {
    WaitList wake;
    bool due;
    {
      std::lock_guard lock(st->mu);
      due = st->pop_due_locked(target, wake);
      if (!due) st->now = std::max(st->now, target);
    }
    if (!due) co_return;
    complete_all(wake);
    co_await async_wait(
        state, st->settle_waiters, 0, [st] { return st->resuming == 0; }, boost::asio::use_awaitable);
  }
}

Task<void> wait_for_count(std::shared_ptr<ManualClockState> state, size_t n) {
  ManualClockState* st = state.get();
  const int tag = static_cast<int>(std::min<size_t>(n, INT_MAX));
  co_await async_wait(
      state, st->count_waiters, tag, [st, n] { return st->sleepers_locked() >= n; }, boost::asio::use_awaitable);
}

}  // namespace

}  // namespace detail

ManualClock::ManualClock(SystemClock::time_point system_start, Clock::time_point steady_start)
    : state_(std::make_shared<detail::ManualClockState>(system_start, steady_start)) {}

ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

SystemClock::time_point ManualClock::system_now() const {
  std::lock_guard lock(state_->mu);
  return state_->system_base +
         std::chrono::duration_cast<SystemClock::duration>(state_->now - state_->steady_base);
}

void ManualClock::set_system_now(SystemClock::time_point t) {
  std::lock_guard lock(state_->mu);
  state_->steady_base = state_->now;
  state_->system_base = t;
}

Task<void> ManualClock::sleep_until(Clock::time_point t) const { return detail::sleep_on(state_, t); }

Task<void> ManualClock::advance(Clock::duration d) {
  // The target is fixed now, not when the advance starts.
  return detail::advance_on(state_, saturating_add(now(), d));
}

Task<void> ManualClock::advance_to(Clock::time_point t) { return detail::advance_on(state_, t); }

size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mu);
  return state_->sleepers_locked();
}

std::optional<Clock::time_point> ManualClock::next_deadline() const {
  std::lock_guard lock(state_->mu);
  for (const auto& [key, sleep] : state_->queued)
    if (!sleep->list.empty()) return key.first;
  return std::nullopt;
}

Task<void> ManualClock::wait_for_sleepers(size_t n) const { return detail::wait_for_count(state_, n); }

}  // namespace qf::runtime
