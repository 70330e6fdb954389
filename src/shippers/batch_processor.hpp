#pragma once
// Batching for the sink kinds that deliver in batches: events are added to a
// bounded pending queue (the adder waits while it is full, so a slow sink
// slows its inputs), and one processor task takes them out in batches of at
// most `max_events` events or `max_bytes` bytes, or whatever came within
// `interval` of a batch's first event, and delivers each batch holding no
// lock: the pending queue is only locked to swap a batch out.

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/stop.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

namespace qf::shippers {

struct BatchLimits {
  size_t max_events = 500;
  size_t max_bytes = 10 * 1024 * 1024;
  runtime::Clock::duration interval = std::chrono::seconds(1);
  size_t max_pending = 100000;  // events waiting for the processor; adders wait beyond
};

template <typename Item>
class BatchProcessor {
 public:
  using SizeOf = std::function<size_t(const Item&)>;
  // Delivers (or queues) the batch. Items it is done with it may erase; when
  // it is aborted, what is left in the vector goes to the abandon callback.
  using Deliver = std::function<runtime::Task<void>(std::vector<Item>&)>;
  // Takes what a processor cut short still held (to queue it), without
  // waiting.
  using Abandon = std::function<void(std::vector<Item>)>;

  BatchProcessor(BatchLimits limits, SizeOf size_of, runtime::TimeSourcePtr clock = runtime::real_time())
      : limits_(normalised(limits)), size_of_(std::move(size_of)), clock_(std::move(clock)) {
    auto [tx, rx] = runtime::channel<Item>(limits_.max_pending);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // Waits while the pending queue is full; false once the processor has
  // stopped taking items.
  runtime::Task<bool> add(Item item) const { return tx_.send(std::move(item)); }
  const runtime::Sender<Item>& sender() const { return tx_; }

  // The processor: run it as one task, once. `drain` ends the intake; what was
  // added before is still delivered, then the task ends. Aborted, it hands
  // what it holds (its batch and the pending queue) to `abandon`. Name the
  // callables before passing them (g++ 12 and temporaries in co_await).
  runtime::Task<void> run(Deliver deliver, Abandon abandon, runtime::StopToken drain) {
    auto rx = std::move(rx_);
    const BatchLimits lim = limits_;
    auto size_of = size_of_;
    auto clock = clock_;
    std::vector<Item> batch;
    std::vector<Item> carry;  // beyond the last batch's byte limit
    std::exception_ptr failure;
    try {
      for (;;) {
        batch = std::move(carry);
        carry.clear();
        if (batch.empty()) {
          auto n = co_await runtime::until_stopped(drain, rx.recv_many(batch, lim.max_events));
          if (!n || *n == 0) break;
        }
        const auto deadline = clock->deadline_after(lim.interval);
        size_t bytes = 0;
        size_t counted = 0;
        for (;;) {
          for (; counted < batch.size(); ++counted) {
            bytes += size_of(batch[counted]);
            if (bytes >= lim.max_bytes) {
              ++counted;
              break;
            }
          }
          if (counted < batch.size()) {
            carry.assign(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(counted)),
                         std::make_move_iterator(batch.end()));
            batch.resize(counted);
          }
          if (batch.size() >= lim.max_events || bytes >= lim.max_bytes) break;
          if (rx.try_recv_many(batch, lim.max_events - batch.size()) == runtime::RecvStatus::ok) continue;
          const auto now = clock->now();
          if (now >= deadline || drain.stop_requested()) break;
          auto more = co_await runtime::timeout(
              *clock, deadline - now,
              runtime::until_stopped(drain, rx.recv_many(batch, lim.max_events - batch.size())));
          if (!more || !*more || **more == 0) break;
        }
        co_await deliver(batch);
        batch.clear();
      }
      // Drain: nothing new is taken; what was added before is delivered.
      rx.close();
      batch = std::move(carry);
      carry.clear();
      for (;;) {
        if (batch.empty() && rx.try_recv_many(batch, lim.max_events) != runtime::RecvStatus::ok) break;
        co_await deliver(batch);
        batch.clear();
      }
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    rx.close();
    batch.insert(batch.end(), std::make_move_iterator(carry.begin()), std::make_move_iterator(carry.end()));
    while (rx.try_recv_many(batch) == runtime::RecvStatus::ok) {
    }
    if (!batch.empty()) abandon(std::move(batch));
    std::rethrow_exception(failure);
  }

 private:
  static BatchLimits normalised(BatchLimits l) {
    l.max_events = std::max<size_t>(l.max_events, 1);
    l.max_bytes = std::max<size_t>(l.max_bytes, 1);
    l.max_pending = std::max(l.max_pending, l.max_events);
    return l;
  }

  BatchLimits limits_;
  SizeOf size_of_;
  runtime::TimeSourcePtr clock_;
  runtime::Sender<Item> tx_;
  runtime::Receiver<Item> rx_;
};

}  // namespace qf::shippers
