/*
 * Setup helpers throw when a step fails, so tests use their results without checks. A typical test
 * passes recording_bridge to co_start, lets a flush hand messages to record_call, reads them from
 * the Recorder and answers through the manager's handle. The waiting helpers poll the manager's
 * counters and yield in between, so other coroutines keep running. They report a timeout as false
 * instead of throwing, so a caller has to check the result.
 */
#pragma once
// Shared pieces of the delivery queue tests: a runtime bound, events, a
// store in a temporary directory and a bridge that records what the queue
// hands back.

#include "inventory/delivery.hpp"
#include "inventory/manager.hpp"
#include "inventory/persistent_queue.hpp"
#include "runtime/log.hpp"
#include "runtime/log_sinks.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_support.hpp"
#include "runtime/timeout.hpp"
#include "storage/store.hpp"
#include "support/instrumented.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "types/log_event.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace qf::inventory::testing {

using namespace std::chrono_literals;
using config::ShipperType;

inline constexpr runtime::Clock::duration kBound = 30s * testing_support::kSlowdown;

inline void run(runtime::Runtime& rt, runtime::Task<void> body, runtime::Clock::duration bound = kBound) {
  runtime::testing::run(rt, std::move(body), bound);
}

inline types::LogEventPtr event(const std::string& raw) {
  auto r = types::LogEventBuilder().raw(raw).index("idx").build_shared();
  if (!r.ok()) throw std::runtime_error("event build failed");
  return std::move(r).value();
}

inline storage::Store open_store(const std::filesystem::path& dir) {
  auto s = storage::Store::open(dir);
  if (!s.ok()) throw std::runtime_error("store open failed: " + s.error().full());
  return std::move(s).value();
}

inline PersistentQueue open_queue(const storage::Store& store) {
  auto q = PersistentQueue::open(store);
  if (!q.ok()) throw std::runtime_error("queue open failed: " + q.error().full());
  return std::move(q).value();
}

// Posts the coroutine back to its own executor, so work already queued there gets a turn. No timer
// is involved, so it also works while a test's manual clock stands still.
inline runtime::Task<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Yields until `cond` holds (give it only reference captures: see the g++
// 12 note in the runtime's blocking header).
template <typename Cond>
runtime::Task<bool> yield_until(Cond cond, runtime::Clock::duration bound = 10s) {
  auto end = runtime::Clock::now() + bound;
  // The condition is tested before the deadline, so one that already holds returns true without
  // suspending, even with a bound of zero.
  while (!cond()) {
    if (runtime::Clock::now() > end) co_return false;
    co_await yield();
  }
  co_return true;
}

// Records every hand-back; answers with `answer` (success by default).
struct Recorder {
  struct Call {
    ShipperType kind;
    MessageId id;
    std::string payload;
  };
  std::mutex mu;
  std::vector<Call> calls;
  // Runs while mu is held, so it must not call take, size or ids: the mutex is not recursive.
  std::function<Result<void>(const Call&)> answer;

  // Reads and empties the list under one lock, so a hand-back arriving meanwhile lands either in
  // this result or in the next. Afterwards size and ids start again from nothing.
  std::vector<Call> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  std::vector<MessageId> ids() {
    std::lock_guard lock(mu);
    std::vector<MessageId> out;
    for (const auto& c : calls) out.push_back(c.id);
    return out;
  }
};

inline runtime::Task<Result<void>> record_call(std::shared_ptr<Recorder> rec, ShipperType kind, MessageId id,
                                               std::string payload) {
  Recorder::Call call{kind, id, std::move(payload)};
  Result<void> r = ok();
  {
    // The call is recorded whatever the answer is, so refused hand-backs are counted too.
    std::lock_guard lock(rec->mu);
    if (rec->answer) r = rec->answer(call);
    rec->calls.push_back(std::move(call));
  }
  co_return r;
}

// The lambda is no coroutine itself: it passes its arguments by value into record_call's frame,
// which also shares ownership of the recorder. A pending call thus does not depend on the lambda
// staying alive.
inline InventoryBridge recording_bridge(std::shared_ptr<Recorder> rec) {
  return [rec](ShipperType kind, MessageId id, std::string payload) {
    return record_call(rec, kind, id, std::move(payload));
  };
}

inline runtime::Task<std::shared_ptr<InventoryManager>> co_start(storage::Store store, config::InventoryConfig cfg,
                                                                 InventoryBridge bridge, ManagerOptions options = {}) {
  auto started = InventoryManager::start(std::move(store), std::move(cfg), std::move(bridge), std::move(options));
  auto r = co_await std::move(started);
  if (!r.ok()) throw std::runtime_error("manager start failed: " + r.error().full());
  co_return std::move(r).value();
}

// Waits until every hand-back has its outcome written.
inline runtime::Task<bool> settled(std::shared_ptr<InventoryManager> m) {
  // The condition captures a plain pointer, and the parameter m in this frame keeps the manager
  // alive while it is polled.
  auto* p = m.get();
  co_return co_await yield_until([p] { return p->stats().handed_back == 0; });
}

// Waits for exactly n, whether the count is rising or falling. A count that passes through n
// between two polls is missed, so use it where the count comes to rest.
inline runtime::Task<bool> stored_count(std::shared_ptr<InventoryManager> m, std::uint64_t n) {
  auto* p = m.get();
  co_return co_await yield_until([p, n] { return p->stats().count == n; });
}

using qf::testing_support::LogCapture;

}  // namespace qf::inventory::testing
