#pragma once
// Running blocking work (disk syncs, DNS, blocking library calls) on the
// runtime's blocking pool instead of a worker thread.

#include "runtime/runtime.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace qf::runtime {

namespace detail {

// g++ 12 destroys a closure twice when it is created inside a co_await
// expression (as an argument of the awaited call), so no closure here is
// created there: each is a named local, moved into the call.
//
// The callable lives on the heap and is destroyed on the pool thread right
// after it ran, before the caller's resumption is posted: what it captured is
// released by the time the caller goes on (the frame and the initiation only
// keep an empty pointer).
template <typename F>
Task<std::invoke_result_t<F>> run_blocking(boost::asio::thread_pool& pool, std::unique_ptr<F> f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto initiation = [&pool, f = std::move(f)](auto handler) mutable {
      boost::asio::post(pool, [handler = std::move(handler), f = std::move(f)]() mutable {
        std::exception_ptr e;
        try {
          std::move(*f)();
        } catch (...) {
          e = std::current_exception();
        }
        f.reset();
        auto ex = boost::asio::get_associated_executor(handler);
        boost::asio::post(ex, [handler = std::move(handler), e]() mutable { std::move(handler)(e); });
      });
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr)>(
        std::move(initiation), boost::asio::use_awaitable);
  } else {
    auto initiation = [&pool, f = std::move(f)](auto handler) mutable {
      boost::asio::post(pool, [handler = std::move(handler), f = std::move(f)]() mutable {
        std::exception_ptr e;
        std::optional<R> value;
        try {
          value.emplace(std::move(*f)());
        } catch (...) {
          e = std::current_exception();
        }
        f.reset();
        auto ex = boost::asio::get_associated_executor(handler);
        boost::asio::post(ex, [handler = std::move(handler), e, value = std::move(value)]() mutable {
          std::move(handler)(e, std::move(value));
        });
      });
    };
    std::optional<R> r =
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                             void(std::exception_ptr, std::optional<R>)>(std::move(initiation),
                                                                                         boost::asio::use_awaitable);
    co_return std::move(*r);
  }
}

template <typename F>
inline constexpr bool safe_callable_argument =
    std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::decay_t<F>>;

}  // namespace detail

// Runs `f` on `pool` and resumes the caller on its own executor with the
// result (or rethrows what `f` threw). The work itself cannot be aborted; an
// aborted caller ends once it has finished. `f` is copied (or moved) into the
// returned task, and that copy is destroyed on the pool before the caller
// resumes.
//
// A callable that owns something (a lambda capturing a shared_ptr or a
// string by value) must be passed as a named variable, not written inline in
// `co_await spawn_blocking(...)`: g++ 12 would destroy it twice.
template <typename F>
Task<std::invoke_result_t<std::decay_t<F>>> spawn_blocking(boost::asio::thread_pool& pool, F&& f) {
  static_assert(detail::safe_callable_argument<F>,
                "spawn_blocking: name a callable that owns resources and pass the variable (g++ 12 destroys "
                "such a temporary twice inside co_await)");
  return detail::run_blocking(pool, std::make_unique<std::decay_t<F>>(std::forward<F>(f)));
}

// Same, on the blocking pool of the current runtime.
template <typename F>
Task<std::invoke_result_t<std::decay_t<F>>> spawn_blocking(F&& f) {
  static_assert(detail::safe_callable_argument<F>,
                "spawn_blocking: name a callable that owns resources and pass the variable (g++ 12 destroys "
                "such a temporary twice inside co_await)");
  Runtime* rt = Runtime::current();
  if (!rt) throw std::logic_error("spawn_blocking: no runtime is running");
  return detail::run_blocking(rt->blocking_pool(), std::make_unique<std::decay_t<F>>(std::forward<F>(f)));
}

}  // namespace qf::runtime
