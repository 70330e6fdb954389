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
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace qf::runtime {

// Runs `f` on `pool` and resumes the caller on its own executor with the
// result (or rethrows what `f` threw). The work itself cannot be aborted; an
// aborted caller ends once it has finished.
template <typename F>
Task<std::invoke_result_t<F>> spawn_blocking(boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [&pool, f = std::move(f)](auto handler) mutable {
          boost::asio::post(pool, [handler = std::move(handler), f = std::move(f)]() mutable {
            std::exception_ptr e;
            try {
              f();
            } catch (...) {
              e = std::current_exception();
            }
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, [handler = std::move(handler), e]() mutable { std::move(handler)(e); });
          });
        },
        boost::asio::use_awaitable);
  } else {
    std::optional<R> r = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                              void(std::exception_ptr, std::optional<R>)>(
        [&pool, f = std::move(f)](auto handler) mutable {
          boost::asio::post(pool, [handler = std::move(handler), f = std::move(f)]() mutable {
            std::exception_ptr e;
            std::optional<R> value;
            try {
              value.emplace(f());
            } catch (...) {
              e = std::current_exception();
            }
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, [handler = std::move(handler), e, value = std::move(value)]() mutable {
              std::move(handler)(e, std::move(value));
            });
          });
        },
        boost::asio::use_awaitable);
    co_return std::move(*r);
  }
}

// Same, on the blocking pool of the current runtime.
template <typename F>
Task<std::invoke_result_t<F>> spawn_blocking(F f) {
  Runtime* rt = Runtime::current();
  if (!rt) throw std::logic_error("spawn_blocking: no runtime is running");
  co_return co_await spawn_blocking(rt->blocking_pool(), std::move(f));
}

}  // namespace qf::runtime
