#pragma once
// Bounding a wait. Included only where needed: it pulls in Asio's awaitable
// operators.

#include "runtime/task.hpp"
#include "runtime/time.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <variant>

namespace qf::runtime {

// The task's value, or none when `limit` passed first (the task is then
// cancelled at its pending wait).
template <typename T>
Task<std::optional<T>> timeout(Clock::duration limit, Task<T> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || sleep_for(limit));
  if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
  co_return std::nullopt;
}

// True when the task finished within `limit`.
inline Task<bool> timeout(Clock::duration limit, Task<void> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || sleep_for(limit));
  co_return r.index() == 0;
}

}  // namespace qf::runtime
