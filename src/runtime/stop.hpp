#pragma once
// Stopping cooperatively, and clean-up that an abort does not cut short.
//
// How a component stops by draining (nothing it accepted is lost):
//  1. Its `stop` requests the stop (StopSource::request_stop) and stops taking
//     input: listeners close, the component closes its Receivers
//     (Receiver::close), so senders see the channel closed and nothing new
//     comes in. What was sent before the close stays buffered.
//  2. Each task waits on its input beside the stop token, e.g.
//       while (auto batch = co_await until_stopped(stop, rx.recv_many(buf, n))) ...
//     and once the stop comes it works off what is buffered without waiting:
//       T item;
//       while (rx.try_recv(item) == RecvStatus::ok) ...
//     `try_recv` gives `closed` only once the channel is closed and empty;
//     a Receiver dropped before that discards what it still holds.
//  3. It flushes what it holds in hand (a batch to its sink, or to the
//     delivery queue) and ends. A flush that must happen even when the task
//     is aborted runs shielded (QF_CO_SHIELDED below).
//  4. The owner waits for its tasks under a deadline,
//       co_await timeout(deadline, tasks.join_all());
//     and only then aborts what is left (`co_await tasks.stop()`), counting
//     it in the log. `abort` is the last resort, not the way to stop.

#include "runtime/detail/wait.hpp"
#include "runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace qf::runtime {

namespace detail {

struct StopState final : WaitOwner {
  std::atomic<bool> requested{false};
  WaitList waiters;  // under mu
};

}  // namespace detail

// Tells whether a stop was requested, and waits for it. Cheap to copy; a
// default-constructed token never stops.
class StopToken {
 public:
  StopToken() = default;
  explicit StopToken(std::shared_ptr<detail::StopState> s) : s_(std::move(s)) {}

  bool stop_requested() const { return s_ && s_->requested.load(std::memory_order_acquire); }
  bool stop_possible() const { return s_ != nullptr; }
  // Completes once a stop is requested (at once if it was). Aborting the
  // waiter ends the wait. The returned task does not refer to this token.
  Task<void> wait() const;

 private:
  std::shared_ptr<detail::StopState> s_;
};

// The owner's end: requests the stop that every token of it sees.
class StopSource {
 public:
  StopSource() : s_(std::make_shared<detail::StopState>()) {}

  // True for the call that made the request; idempotent, any thread.
  bool request_stop() const;
  bool stop_requested() const { return s_->requested.load(std::memory_order_acquire); }
  StopToken token() const { return StopToken(s_); }

 private:
  std::shared_ptr<detail::StopState> s_;
};

namespace detail {

template <typename T>
Task<std::optional<T>> as_optional(Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

inline Task<std::optional<bool>> as_optional(Task<void> task) {
  co_await std::move(task);
  co_return std::optional<bool>(true);
}

bool is_operation_aborted(const std::exception_ptr& e);

// The end of a shielded task, waited for without cancellation.
template <typename T>
struct ShieldState final : WaitOwner {
  bool done = false;  // under mu
  std::exception_ptr error;
  std::optional<T> value;
  WaitList waiters;
};

}  // namespace detail

// True when the task finished, false when the stop was requested first.
// Its parallel group is built once, in the runtime's own objects.
Task<bool> until_stopped(StopToken stop, Task<void> task);

// The task's value, or none when the stop was requested first (the task is
// then cancelled at its pending wait, or not started at all when the stop was
// already requested). A value the task produced is never dropped, even when
// the stop came while it was being delivered; a channel's recv that is
// cancelled takes nothing, so no item is lost either way. An exception of the
// task other than the cancellation is rethrown.
//
// Each call runs the task and the stop wait as two child coroutines: on a hot
// path take batches (recv_many) rather than single items.
template <typename T>
Task<std::optional<T>> until_stopped(StopToken stop, Task<T> task) {
  std::optional<T> value;
  co_await until_stopped(std::move(stop), detail::store_into(std::move(task), value));
  co_return value;
}

// Runs `task` to its end even when the calling task is aborted meanwhile, and
// gives its value (or rethrows its exception). The task runs as a separate
// coroutine on the caller's executor that no abort reaches; the caller's
// abort takes effect at its first wait after this one.
//
// An aborted task throws at every co_await, this one included, so clean-up
// after an abort is written with the macro below, which lifts that for this
// one wait:
//   catch (...) {}  // the abort
//   QF_CO_SHIELDED(flush(std::move(batch)));
template <typename T>
Task<T> shielded(Task<T> task) {
  namespace asio = boost::asio;
  using V = std::conditional_t<std::is_void_v<T>, bool, T>;
  // Waits of this frame must not throw for a cancellation that is already
  // there: the one below does not take part in cancellation at all.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<detail::ShieldState<V>>();
  auto done = [st](std::exception_ptr e, std::optional<V> v) {
    detail::WaitList wake;
    {
      std::lock_guard lock(st->mu);
      st->done = true;
      st->error = e;
      st->value = std::move(v);
      st->waiters.take_all(wake);
    }
    detail::complete_all(wake);
  };
  asio::co_spawn(ex, detail::as_optional(std::move(task)), std::move(done));
  std::exception_ptr wait_error;
  try {
    co_await detail::async_wait(
        st, st->waiters, 0, [&st] { return st->done; },
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  } catch (...) {
    wait_error = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(true);
  if (wait_error) std::rethrow_exception(wait_error);
  std::exception_ptr e;
  std::optional<V> v;
  {
    std::lock_guard lock(st->mu);
    e = st->error;
    v = std::move(st->value);
  }
  if (e) std::rethrow_exception(e);
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(*v);
  }
}

}  // namespace qf::runtime

// `co_await shielded(task)` that also works in a task already aborted: an
// expression giving the task's value.
#define QF_CO_SHIELDED(task)                                                  \
  (co_await ::boost::asio::this_coro::throw_if_cancelled(false),              \
   co_await ::qf::runtime::shielded(task))
