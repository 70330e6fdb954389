#pragma once
// The asynchronous runtime: a multi-threaded scheduler plus a blocking pool.

#include "runtime/task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace qf::runtime {

class Runtime {
 public:
  struct Options {
    unsigned worker_threads = 0;    // 0: one per available core
    unsigned blocking_threads = 0;  // 0: max(4, available cores)
  };

  // The cores this process may run on: its CPU affinity, at least 1.
  static unsigned available_cores();

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return io_; }
  Executor executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }
  unsigned worker_threads() const { return static_cast<unsigned>(workers_.size()); }

  TaskHandle spawn(Task<void> task, std::string_view target = kTaskTarget) {
    return runtime::spawn(io_, std::move(task), target);
  }
  TaskHandle spawn(Task<Result<void>> task, std::string_view target = kTaskTarget) {
    return runtime::spawn(io_, std::move(task), target);
  }

  // Runs a task to completion from a thread that is not a worker of this
  // runtime and returns its value (or rethrows its exception). Throws
  // std::logic_error on a worker thread or after shutdown, where it could
  // only hang.
  template <typename T>
  T block_on(Task<T> task);

  // Stops the workers and the blocking pool; idempotent. Tasks still pending
  // are destroyed with the runtime. Not to be called from a worker thread.
  void shutdown();

  // The runtime most recently constructed and still alive, or null.
  static Runtime* current();

 private:
  void check_block_on();
  void run_detached(Task<void> task, std::function<void(std::exception_ptr)> done);

  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopped_{false};
};

template <typename T>
T Runtime::block_on(Task<T> task) {
  check_block_on();
  auto promise = std::make_shared<std::promise<T>>();
  auto fut = promise->get_future();
  struct Runner {
    static Task<void> run(Task<T> t, std::shared_ptr<std::promise<T>> p) {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p->set_value();
      } else {
        p->set_value(co_await std::move(t));
      }
    }
  };
  run_detached(Runner::run(std::move(task), promise), [promise](std::exception_ptr e) {
    if (e) {
      try {
        promise->set_exception(e);
      } catch (const std::future_error&) {
        // value already set
      }
    }
  });
  return fut.get();
}

}  // namespace qf::runtime
