#pragma once
// Helpers shared by the runtime tests.

#include "runtime/log.hpp"
#include "runtime/log_sinks.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop.hpp"
#include "runtime/timeout.hpp"
#include "support/instrumented.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace qf::runtime::testing {

using namespace std::chrono_literals;

// Every test body runs under this bound, so that a lost wake-up fails the
// test instead of hanging it.
inline constexpr Clock::duration kBound = 20s * testing_support::kSlowdown;

inline void run(Runtime& runtime, Task<void> body, Clock::duration bound = kBound) {
  if (!runtime.block_on(timeout(bound, std::move(body)))) ADD_FAILURE() << "the test task did not finish in time";
}

inline Runtime::Options workers(unsigned n) { return Runtime::Options{n, 2}; }

// Lets every handler already queued on the caller's strand run first.
inline Task<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Yields until `cond` holds, for conditions that cannot be awaited directly.
// g++ 12 destroys a lambda (or any aggregate) twice when it is built in the
// argument list of a coroutine call inside co_await: give `cond` only
// trivially destructible captures (references, raw pointers).
template <typename Cond>
Task<bool> yield_until(Cond cond, Clock::duration bound = 10s) {
  static_assert(std::is_trivially_destructible_v<Cond>,
                "capture references or raw pointers: g++ 12 may destroy this argument twice");
  auto end = Clock::now() + bound;
  while (!cond()) {
    if (Clock::now() > end) co_return false;
    co_await yield();
  }
  co_return true;
}

inline bool is_aborted(const std::exception_ptr& e) { return detail::is_operation_aborted(e); }

// An operation started as a child on the caller's strand, with a
// cancellation signal the test controls. The child runs up to its first wait
// before start() returns, so the test can decide exactly what happens between
// its wake-up and its resumption.
class Child {
 public:
  Task<void> start(Task<void> op) {
    auto ex = co_await boost::asio::this_coro::executor;
    // The state (and the signal in it) lives as long as the child does.
    boost::asio::co_spawn(ex, body(std::move(op), state_),
                          boost::asio::bind_cancellation_slot(state_->signal.slot(), [st = state_](std::exception_ptr e) {
                            st->error = e;
                            st->done = true;
                          }));
    // Once the child has started, it runs on this strand up to its first
    // wait before anything else here does.
    State* st = state_.get();
    co_await yield_until([st] { return st->started; });
  }
  void cancel() { state_->signal.emit(boost::asio::cancellation_type::terminal); }
  bool done() const { return state_->done; }
  std::exception_ptr error() const { return state_->error; }
  Task<bool> wait() {
    State* st = state_.get();
    co_return co_await yield_until([st] { return st->done; });
  }

 private:
  struct State {
    boost::asio::cancellation_signal signal;
    bool started = false;
    bool done = false;
    std::exception_ptr error;
  };
  static Task<void> body(Task<void> op, std::shared_ptr<State> st) {
    st->started = true;
    co_await std::move(op);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Counts live instances, to see what a container keeps.
struct Tracked {
  static inline std::atomic<long> live{0};
  int value = 0;
  Tracked() { ++live; }
  explicit Tracked(int v) : value(v) { ++live; }
  Tracked(const Tracked& o) : value(o.value) { ++live; }
  Tracked(Tracked&& o) noexcept : value(o.value) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) noexcept = default;
  ~Tracked() { --live; }
};

using qf::testing_support::LogCapture;

}  // namespace qf::runtime::testing
