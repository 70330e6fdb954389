#include "runtime/runtime.hpp"

#include "runtime/detail/wait.hpp"
#include "runtime/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

namespace qf::runtime {

namespace {
std::mutex current_mu;
// Live runtimes in order of construction; they need not die in reverse order.
std::vector<Runtime*>& live_runtimes() {
  static auto* v = new std::vector<Runtime*>();  // never destroyed: a runtime may outlive static destructors
  return *v;
}

// The cores this process may run on: its CPU affinity (taskset, a container's
// cpuset), not every core of the machine, so that a pinned agent does not
// start more workers than it has cores to run them.
unsigned cores() {
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  // Sized for the machine, which may have more CPUs than a cpu_set_t holds.
  const unsigned max_cpus = std::max(n, 1024u);
  cpu_set_t* set = CPU_ALLOC(max_cpus);
  if (set == nullptr) return n;
  const size_t size = CPU_ALLOC_SIZE(max_cpus);
  CPU_ZERO_S(size, set);
  if (::sched_getaffinity(0, size, set) == 0) {
    const int allowed = CPU_COUNT_S(size, set);
    if (allowed > 0) n = static_cast<unsigned>(allowed);
  }
  CPU_FREE(set);
  return n;
}
}  // namespace

unsigned Runtime::available_cores() { return cores(); }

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
        } catch (...) {
          log::get("runtime").error("worker caught an unknown exception");
        }
      }
    });
  }
  std::lock_guard lock(current_mu);
  live_runtimes().push_back(this);
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(current_mu);
    auto& v = live_runtimes();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  shutdown();
  // Destroying the context destroys every pending task frame and waiter.
}

void Runtime::shutdown() {
  if (stopped_.exchange(true)) return;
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
  auto& v = live_runtimes();
  return v.empty() ? nullptr : v.back();
}

void Runtime::check_block_on() {
  if (stopped_.load()) throw std::logic_error("block_on: the runtime is shut down");
  if (io_.get_executor().running_in_this_thread())
    throw std::logic_error("block_on: called on a worker thread of the runtime");
}

void Runtime::run_detached(Task<void> task, std::function<void(std::exception_ptr)> done) {
  boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task), std::move(done));
}

}  // namespace qf::runtime
