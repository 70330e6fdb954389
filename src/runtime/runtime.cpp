#include "runtime/runtime.hpp"

#include "runtime/detail/wait.hpp"
#include "runtime/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace qf::runtime {

namespace {
std::mutex current_mu;
Runtime* current_rt = nullptr;

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : io_(static_cast<int>(options.worker_threads ? options.worker_threads : cores())),
      blocking_(options.blocking_threads ? options.blocking_threads : std::max(4u, cores())) {
  // Register the strand service before the waiter service so that, at
  // shutdown, waiters are destroyed while strands can still take posts.
  (void)boost::asio::make_strand(io_);
  (void)detail::wait_service_for(io_);
  guard_.emplace(io_.get_executor());
  unsigned n = options.worker_threads ? options.worker_threads : cores();
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          // A handler threw: report it and keep the worker alive.
          log::get("runtime").error("worker caught an exception: {}", e.what());
        }
      }
    });
  }
  std::lock_guard lock(current_mu);
  previous_ = current_rt;
  current_rt = this;
}

Runtime::~Runtime() {
  shutdown();
  {
    std::lock_guard lock(current_mu);
    if (current_rt == this) current_rt = previous_;
  }
  // Destroying the context destroys every pending task frame and waiter.
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

Runtime* Runtime::current() {
  std::lock_guard lock(current_mu);
  return current_rt;
}

void Runtime::run_detached(Task<void> task, std::function<void(std::exception_ptr)> done) {
  boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task), std::move(done));
}

}  // namespace qf::runtime
